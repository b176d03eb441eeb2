// Wall clock and monotonic clock, behind an interface so tests can move time.
//
// Fakes: common/testing/fake_clock.hpp (header only; any test folder can
// include it).
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;
  // The system (real-time) clock; it can jump, e.g. across a sleep.
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  // A clock that never goes back, for time limits and intervals.
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;

  // The system clock in whole Unix seconds, rounded down; 0 before 1970.
  std::uint64_t unix_now() const { return unix_seconds(system_now()); }

  static std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace qv
