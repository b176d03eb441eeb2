// Random identifiers and the time as the vault's records keep them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ipc/app_error.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"

namespace qv::vault {

// Fills `out` from the system random generator; "no randomness" when it fails.
AppResult<Unit> random_bytes(Random& random, std::span<std::uint8_t> out);

// `n` random bytes as 2n lowercase hex digits (16 for identifiers, blob names
// and tokens; 8 for the subfolders of opened copies); "no randomness" when
// the generator fails.
AppResult<std::string> random_hex_token(Random& random, std::size_t n);

// The system clock in whole Unix seconds, rounded down; 0 before 1970.
inline std::uint64_t unix_now(const Clock& clock) { return clock.unix_now(); }

}  // namespace qv::vault
