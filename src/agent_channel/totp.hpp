// One-time codes from a login's authenticator key: TOTP with HMAC-SHA-1,
// 30-second steps and six digits. The key is read as base32 leniently, the
// way people paste it: either case, white space, '-' and '=' anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace qv::agent_channel {

// The key bytes; nothing for a character outside the alphabet or a key that
// gives no byte. Bits left over at the end are dropped.
std::optional<Bytes> read_base32_key(std::string_view text);

struct TotpCode {
  std::string code;             // six digits
  std::uint64_t valid_for = 0;  // 1 to 30 seconds
};

std::optional<TotpCode> totp_code(std::string_view key_text, std::uint64_t now);

}  // namespace qv::agent_channel
