// Base64 (standard and URL-safe) and lowercase hex.
//
// Decoders are strict: what crosses IPC or a file must have exactly one
// spelling, so padding is required for standard base64, white space is never
// skipped, and trailing bits that a canonical encoder leaves zero must be
// zero. Errors are short lower-case phrases for logs and tests; callers give
// the person their own sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"

namespace qv::encoding {

// Length of the encoded text of `n` bytes (standard, padded).
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Standard alphabet (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_encode(ByteView bytes);
inline std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
// Writes exactly base64_encoded_size(bytes.size()) characters at `out`.
void base64_encode_to(ByteView bytes, char* out);
// Appends the text to `out`, encoded where it lands.
void base64_append(std::string& out, ByteView bytes);
Result<Bytes, std::string> base64_decode(std::string_view text);
// The same, in a buffer with capacity for `room` more bytes, so the caller
// can grow it in place (a file framed for sealing) without a second copy.
Result<Bytes, std::string> base64_decode_with_room(std::string_view text, std::size_t room);
// Decodes into `out`, which must hold text.size() / 4 * 3 bytes; answers how
// many it wrote. On an error the bytes at `out` are unspecified.
Result<std::size_t, std::string> base64_decode_to(std::string_view text, std::uint8_t* out);

// URL-safe alphabet (A-Z a-z 0-9 - _) without padding; the decoder refuses
// "=" as well as the standard alphabet's "+" and "/".
std::string base64url_encode(ByteView bytes);
inline std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }
Result<Bytes, std::string> base64url_decode(std::string_view text);

// Lowercase hexadecimal. The decoder accepts both letter cases and refuses
// an odd length.
std::string hex_encode(ByteView bytes);
inline std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }
Result<Bytes, std::string> hex_decode(std::string_view text);
// The value of one hex digit of either letter case, or -1 for another byte.
int hex_digit_value(char c);
// True for a text of exactly `digits` lowercase hex digits (identifiers,
// tokens, digests).
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace qv::encoding
