// A random source for tests: a predictable byte sequence, or failure.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "common/random.hpp"

namespace qv::testing {

class FakeRandom final : public Random {
 public:
  // Bytes count up from `start` (wrapping), so consecutive draws differ.
  explicit FakeRandom(std::uint8_t start = 0) : next_(start) {}

  Status<RandomError> fill(std::span<std::uint8_t> out) override {
    std::lock_guard lock(mutex_);
    if (fail_) return err(RandomError{"fake random failure"});
    for (auto& b : out) b = next_++;
    return ok_unit;
  }
  void set_failing(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }

 private:
  std::mutex mutex_;
  std::uint8_t next_;
  bool fail_ = false;
};

}  // namespace qv::testing
