#include "common/encoding.hpp"

#include <array>
#include <cstring>

namespace qv::encoding {
namespace {

constexpr char std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bulk texts (sealed stores of megabytes, files crossing the page boundary)
// go through whole blocks: three bytes become two lookups of twelve bits
// each, and four characters become one OR of four lookups whose values come
// shifted into place, an invalid character setting bits above the 24 that a
// block can carry.

// Two characters for each 12-bit value.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable pairs(const char* alphabet) {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) t[i] = {alphabet[i >> 6], alphabet[i & 63]};
  return t;
}
constexpr auto std_pairs = pairs(std_alphabet);
constexpr auto url_pairs = pairs(url_alphabet);

constexpr std::uint32_t invalid = 0xFF000000;
// One table per position in the block: the character's six bits already
// shifted to where they belong in the block's 24.
using DecodeTables = std::array<std::array<std::uint32_t, 256>, 4>;
constexpr DecodeTables decode_tables(const char* alphabet) {
  DecodeTables t{};
  for (auto& position : t)
    for (auto& v : position) v = invalid;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    t[0][c] = i << 18;
    t[1][c] = i << 12;
    t[2][c] = i << 6;
    t[3][c] = i;
  }
  return t;
}
constexpr auto std_tables = decode_tables(std_alphabet);
constexpr auto url_tables = decode_tables(url_alphabet);

// Writes the text of `in`, padded or not; answers where it ended.
char* encode_to(ByteView in, char* out, const PairTable& pair, bool pad) {
  const std::uint8_t* p = in.data();
  const std::uint8_t* const whole_end = p + in.size() / 3 * 3;
  for (; p != whole_end; p += 3, out += 4) {
    const std::uint32_t n = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    std::memcpy(out, pair[n >> 12].data(), 2);
    std::memcpy(out + 2, pair[n & 0xFFF].data(), 2);
  }
  const std::size_t rest = in.size() % 3;
  if (rest == 0) return out;
  const std::uint32_t n = std::uint32_t{p[0]} << 16 | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
  std::memcpy(out, pair[n >> 12].data(), 2);
  out += 2;
  if (rest == 2) *out++ = pair[n & 0xFFF][0];
  if (pad) {
    *out++ = '=';
    if (rest == 1) *out++ = '=';
  }
  return out;
}

std::size_t unpadded_size(std::size_t n, bool pad) {
  if (pad) return base64_encoded_size(n);
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

std::string encode(ByteView in, const PairTable& pair, bool pad) {
  std::string out(unpadded_size(in.size(), pad), '\0');
  encode_to(in, out.data(), pair, pad);
  return out;
}

// Decodes the unpadded body into `out`: `text` holds no "="; its length mod
// 4 is 0, 2 or 3. Answers the number of bytes, or nothing when a character
// is not of the alphabet (or is "="). The bits a short last block leaves
// over must be zero, or two texts would give the same bytes.
enum class BodyError { None, Character, NonCanonical };
BodyError decode_body(std::string_view text, const DecodeTables& t, std::uint8_t* out, std::size_t& written) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const whole_end = p + text.size() / 4 * 4;
  std::uint8_t* const start = out;
  for (; p != whole_end; p += 4, out += 3) {
    const std::uint32_t n = t[0][p[0]] | t[1][p[1]] | t[2][p[2]] | t[3][p[3]];
    if (n & invalid) return BodyError::Character;
    out[0] = static_cast<std::uint8_t>(n >> 16);
    out[1] = static_cast<std::uint8_t>(n >> 8);
    out[2] = static_cast<std::uint8_t>(n);
  }
  const std::size_t rest = text.size() % 4;
  if (rest != 0) {
    std::uint32_t n = t[0][p[0]] | t[1][p[1]];
    if (rest == 3) n |= t[2][p[2]];
    if (n & invalid) return BodyError::Character;
    if ((n & (rest == 2 ? 0xFFFFu : 0xFFu)) != 0) return BodyError::NonCanonical;
    *out++ = static_cast<std::uint8_t>(n >> 16);
    if (rest == 3) *out++ = static_cast<std::uint8_t>(n >> 8);
  }
  written = static_cast<std::size_t>(out - start);
  return BodyError::None;
}

// The standard text's body (its padding checked and taken off), or the
// error that refuses it.
Result<std::string_view, std::string> padded_body(std::string_view text) {
  if (text.size() % 4 != 0) return err(std::string("invalid base64 length"));
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // "Z===" and "====" leave a "=" in the body, which decoding refuses.
  return text.substr(0, text.size() - pad);
}

Result<std::size_t, std::string> decode_checked(std::string_view body, const DecodeTables& t, std::uint8_t* out,
                                                bool padded) {
  if (body.size() % 4 == 1) return err(std::string("invalid base64 length"));
  std::size_t written = 0;
  switch (decode_body(body, t, out, written)) {
    case BodyError::None: return written;
    case BodyError::NonCanonical: return err(std::string("non-canonical base64"));
    case BodyError::Character: break;
  }
  // A "=" before the padding is the padding's fault, wherever it stands.
  if (padded && body.find('=') != std::string_view::npos) return err(std::string("invalid base64 padding"));
  return err(std::string("invalid base64 character"));
}

Result<Bytes, std::string> decode_to_bytes(std::string_view body, const DecodeTables& t, bool padded,
                                           std::size_t room) {
  Bytes out;
  const std::size_t most = body.size() / 4 * 3 + 2;
  out.reserve(most + room);
  out.resize(most);
  const auto written = QV_TRY(decode_checked(body, t, out.data(), padded));
  out.resize(written);
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, std_pairs, true); }

void base64_encode_to(ByteView bytes, char* out) { encode_to(bytes, out, std_pairs, true); }

void base64_append(std::string& out, ByteView bytes) {
  const std::size_t at = out.size();
  out.resize(at + base64_encoded_size(bytes.size()));
  encode_to(bytes, out.data() + at, std_pairs, true);
}

Result<Bytes, std::string> base64_decode(std::string_view text) { return base64_decode_with_room(text, 0); }

Result<Bytes, std::string> base64_decode_with_room(std::string_view text, std::size_t room) {
  const auto body = QV_TRY(padded_body(text));
  return decode_to_bytes(body, std_tables, true, room);
}

Result<std::size_t, std::string> base64_decode_to(std::string_view text, std::uint8_t* out) {
  const auto body = QV_TRY(padded_body(text));
  return decode_checked(body, std_tables, out, true);
}

std::string base64url_encode(ByteView bytes) { return encode(bytes, url_pairs, false); }

Result<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode_to_bytes(text, url_tables, false, 0);
}

std::string hex_encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Bytes, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return err(std::string("odd hex length"));
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return err(std::string("invalid hex digit"));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace qv::encoding
