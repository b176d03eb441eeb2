// The block-wise base64 coders against the plain character-at-a-time ones
// they replaced: on any text both decoders accept or refuse with the same
// words and give the same bytes, in both alphabets; on any bytes both
// encoders write the same text.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"

namespace {

constexpr char std_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Reference {
  bool ok = false;
  std::string error;
  std::vector<std::uint8_t> bytes;
};

// The accumulator only needs its low bits: older bits shift off the top of the unsigned value, and
// the mask with 63 hides the rest.
std::string reference_encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  // One or two bytes left over leave 2 or 4 bits, filled up with zeros. The byte 0x4D gives T
  // (19), keeps the bits 01, and those become 010000, which is Q, so the padded text is "TQ==".
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  while (pad && out.size() % 4 != 0) out += '=';
  return out;
}

Reference reference_body(std::string_view text, const char* alphabet) {
  // A lone last character carries 6 bits, too few for a byte. This is tested before the
  // characters, so the length error wins when both are wrong.
  if (text.size() % 4 == 1) return {false, "invalid base64 length", {}};
  std::array<int, 256> rev{};
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<unsigned char>(alphabet[i])] = i;
  Reference r{true, {}, {}};
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = rev[static_cast<unsigned char>(c)];
    if (v < 0) return {false, "invalid base64 character", {}};
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      r.bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // Two characters leave 4 spare bits and three leave 2, and they must be zero so that one byte
  // string has one text. "TQ" passes, while "TR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return {false, "non-canonical base64", {}};
  return r;
}

Reference reference_decode(std::string_view text) {
  if (text.size() % 4 != 0) return {false, "invalid base64 length", {}};
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const auto body = text.substr(0, text.size() - pad);
  // At most two signs were cut off, so "A===" still has one here and fails for its padding, not
  // for its character.
  if (body.find('=') != std::string_view::npos) return {false, "invalid base64 padding", {}};
  return reference_body(body, std_alphabet);
}

template <class R>
void agree(const Reference& expected, const R& got) {
  if (expected.ok != got.has_value()) std::abort();
  if (!expected.ok && got.error() != expected.error) std::abort();
  if (expected.ok && *got != expected.bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expected = reference_decode(text);
  agree(expected, qv::encoding::base64_decode(text));
  // The extra byte keeps the vector from being empty for short input, when data() might be null.
  std::vector<std::uint8_t> into(size / 4 * 3 + 1);
  const auto written = qv::encoding::base64_decode_to(text, into.data());
  if (written.has_value() != expected.ok) std::abort();
  if (written && std::vector<std::uint8_t>(into.begin(), into.begin() + static_cast<long>(*written)) != expected.bytes)
    std::abort();
  // This form takes no padding, so '=' is an invalid character here.
  agree(reference_body(text, url_alphabet), qv::encoding::base64url_decode(text));

  if (qv::encoding::base64_encode(text) != reference_encode(text, std_alphabet, true)) std::abort();
  if (qv::encoding::base64url_encode(text) != reference_encode(text, url_alphabet, false)) std::abort();
  std::string appended = "x";
  qv::encoding::base64_append(appended, qv::as_bytes(text));
  if (appended != "x" + reference_encode(text, std_alphabet, true)) std::abort();
  return 0;
}
