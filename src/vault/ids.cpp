/*
 * Turns a failed draw from the random source into one AppError, so that callers can pass it on and
 * not go on with unfilled bytes.
 */
#include "vault/ids.hpp"

namespace qv::vault {

namespace {
AppError no_randomness() { return AppError::message("no randomness"); }
}  // namespace

AppResult<Unit> random_bytes(Random& random, std::span<std::uint8_t> out) {
  if (!random.fill(out)) return err(no_randomness());
  return ok_unit;
}

AppResult<std::string> random_hex_token(Random& random, std::size_t n) {
  auto hex = random_hex(random, n);
  if (!hex) return err(no_randomness());
  return std::move(*hex);
}

}  // namespace qv::vault
