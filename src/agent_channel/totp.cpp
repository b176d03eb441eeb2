/*
 * Computes six-digit time-based one-time codes (TOTP with HMAC-SHA-1 and 30-second steps) from a
 * base32 key text. The key is decoded first, and a text that yields no key yields no code.
 */
#include "agent_channel/totp.hpp"

#include <array>
#include <cstdio>

#include <openssl/hmac.h>

#include "common/text.hpp"

namespace qv::agent_channel {

std::optional<Bytes> read_base32_key(std::string_view text) {
  Bytes out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size();) {
    text::Decoded d = text::decode_at(text, i);
    // Steps at least one byte even when nothing was decoded, so the loop always ends.
    i += d.length == 0 ? 1 : d.length;
    char32_t c = d.value;
    if (c == '-' || c == '=' || text::is_white_space(c)) continue;
    int value;
    if (c >= 'A' && c <= 'Z') value = static_cast<int>(c - 'A');
    else if (c >= 'a' && c <= 'z') value = static_cast<int>(c - 'a');
    else if (c >= '2' && c <= '7') value = static_cast<int>(c - '2') + 26;
    else return std::nullopt;
    // Each character adds five bits, and a byte leaves once eight are held. "ME" is 12 and 4, or
    // 01100 00100: the first eight bits give 0x61 and the last two are dropped. At most 12 bits
    // are pending, so older ones may shift out.
    bits = (bits << 5) | static_cast<std::uint32_t>(value);
    held += 5;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> held) & 0xFF));
    }
  }
  // A single character holds only five bits, so it gives no key either.
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<TotpCode> totp_code(std::string_view key_text, std::uint64_t now) {
  auto key = read_base32_key(key_text);
  if (!key) return std::nullopt;
  std::uint64_t counter = now / 30;
  std::array<std::uint8_t, 8> message{};
  // The counter goes in big-endian, lowest byte last, as TOTP requires.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[static_cast<std::size_t>(i)] = counter & 0xFF;
  std::array<std::uint8_t, 20> digest{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), message.data(), message.size(), digest.data(), &len);
  // The low four bits give an offset of 0 to 15, so the four bytes read end at index 18 at most.
  // Masking with 0x7F keeps the number within 31 bits.
  std::size_t offset = digest[19] & 0x0F;
  std::uint32_t number = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                         (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(digest[offset + 2]) << 8) | digest[offset + 3];
  char code[8];
  std::snprintf(code, sizeof code, "%06u", number % 1'000'000);
  // The second value is the seconds left in this step, from 30 down to 1: at 59 it is 1, at 60 it
  // is 30. The padding above keeps leading zeros, so 4321 reads "004321".
  return TotpCode{code, 30 - now % 30};
}

}  // namespace qv::agent_channel
