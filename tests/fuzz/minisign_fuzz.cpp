// The minisign verifier: any signature file and package bytes verify or are
// refused, never a crash, and the feed's base64 form gives the same verdict.
// The input is the .minisig text, then a NUL byte, then the signed bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "common/encoding.hpp"
#include "platform/minisign.hpp"

namespace {

namespace minisign = qv::platform::minisign;

// The public half of a throwaway key that signed the seed corpus; its
// secret half was never kept.
constexpr std::string_view public_key_file =
    "untrusted comment: minisign public key CE545790FFD7D6B9\n"
    "RWS51tf/kFdUzuQFeOSQtj/3CviOw0xo63z7Iw9omfCU/iz1d5jI9uij\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const minisign::PublicKey key = minisign::parse_key_file(public_key_file).value();
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_size = nul ? static_cast<std::size_t>(nul - data) : size;
  const std::string_view text(reinterpret_cast<const char*>(data), text_size);
  const std::span<const std::uint8_t> signed_bytes(data + (nul ? text_size + 1 : size), nul ? size - text_size - 1 : 0);

  (void)minisign::parse_key_file(text);
  (void)minisign::parse_configured_key(text);
  auto signature = minisign::parse_signature_file(text);
  auto by_feed = minisign::verify(key, qv::encoding::base64_encode(text), signed_bytes);
  if (!signature) {
    if (by_feed) std::abort();
    return 0;
  }
  auto direct = minisign::verify(key, *signature, signed_bytes);
  if (direct.has_value() != by_feed.has_value()) std::abort();
  return 0;
}
