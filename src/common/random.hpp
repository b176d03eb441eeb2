// The system's random source, behind an interface so tests can script it.
//
// Fakes: common/testing/fake_random.hpp (header only; any test folder can
// include it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"

namespace qv {

struct RandomError {
  std::string detail;
  bool operator==(const RandomError&) const = default;
};

class Random {
 public:
  virtual ~Random() = default;
  // Fills every byte or fails; a failure leaves the buffer's content unspecified.
  virtual Status<RandomError> fill(std::span<std::uint8_t> out) = 0;
};

// The cryptographically secure generator (OpenSSL's RAND_bytes).
class SystemRandom final : public Random {
 public:
  Status<RandomError> fill(std::span<std::uint8_t> out) override;
};

// `bytes` random bytes as lowercase hex (16 bytes give the 32 digits of an
// identifier).
Result<std::string, RandomError> random_hex(Random& random, std::size_t bytes = 16);

}  // namespace qv
