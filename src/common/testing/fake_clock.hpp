// A clock for tests: time moves only when the test says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace qv::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t unix_seconds = 1'700'000'000) { set_unix(unix_seconds); }

  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(system_ns_.load()));
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
  }

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d) {
    system_ns_ += d.count();
    steady_ns_ += d.count();
  }
  // Moves only the system clock (a sleep, a manual change), either way.
  void jump_system(std::chrono::nanoseconds d) { system_ns_ += d.count(); }
  void set_unix(std::int64_t seconds) { system_ns_ = seconds * 1'000'000'000; }

 private:
  std::atomic<std::int64_t> system_ns_{0};
  std::atomic<std::int64_t> steady_ns_{1'000'000'000};
};

}  // namespace qv::testing
