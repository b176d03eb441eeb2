#include "common/encoding.hpp"

#include <array>

namespace qv::encoding {
namespace {

constexpr char std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> reverse(const char* alphabet) {
  std::array<int, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = i;
  return r;
}
constexpr auto std_reverse = reverse(std_alphabet);
constexpr auto url_reverse = reverse(url_alphabet);

// Written through a pointer into text sized once: the sealed stores are
// encoded on every save, and appending a character at a time cost several
// times the encoding itself.
std::string encode(ByteView in, const char* alphabet, bool pad) {
  const std::size_t whole = in.size() / 3, rest = in.size() % 3;
  std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  for (std::size_t k = 0; k < whole; ++k, p += 3, o += 4) {
    const std::uint32_t n = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = alphabet[(n >> 18) & 63];
    o[1] = alphabet[(n >> 12) & 63];
    o[2] = alphabet[(n >> 6) & 63];
    o[3] = alphabet[n & 63];
  }
  if (rest == 0) return out;
  const std::uint32_t n = (std::uint32_t{p[0]} << 16) | (rest == 2 ? std::uint32_t{p[1]} << 8 : 0);
  o[0] = alphabet[(n >> 18) & 63];
  o[1] = alphabet[(n >> 12) & 63];
  if (rest == 2) o[2] = alphabet[(n >> 6) & 63];
  if (pad) {
    if (rest == 1) o[2] = '=';
    o[3] = '=';
  }
  return out;
}

// Decodes the unpadded body: `text` holds no "="; its length mod 4 is 0, 2
// or 3.
Result<Bytes, std::string> decode_body(std::string_view text, const std::array<int, 256>& rev,
                                       std::size_t room = 0) {
  if (text.size() % 4 == 1) return err(std::string("invalid base64 length"));
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2 + room);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return err(std::string("invalid base64 character"));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero, or two texts would give the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return err(std::string("non-canonical base64"));
  return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) { return encode(bytes, std_alphabet, true); }

Result<Bytes, std::string> base64_decode(std::string_view text) { return base64_decode_with_room(text, 0); }

Result<Bytes, std::string> base64_decode_with_room(std::string_view text, std::size_t room) {
  if (text.size() % 4 != 0) return err(std::string("invalid base64 length"));
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.find('=') != std::string_view::npos) return err(std::string("invalid base64 padding"));
  return decode_body(body, std_reverse, room);
}

std::string base64url_encode(ByteView bytes) { return encode(bytes, url_alphabet, false); }

Result<Bytes, std::string> base64url_decode(std::string_view text) {
  return decode_body(text, url_reverse);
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
