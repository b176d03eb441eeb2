// Verification of minisign signatures (Ed25519), as the release feed signs
// its packages.
//
// The configured public key is the base64 text of a whole two-line public
// key file; a signature as the feed carries it is the base64 text of a whole
// four-line .minisig file. Both the legacy "Ed" form (the signature covers
// the bytes) and the prehashed "ED" form (it covers their BLAKE2b-512 digest)
// are accepted; the trusted comment's own signature is always checked.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv::platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over BLAKE2b-512 of the bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as the build carries it: base64 of the two-line key file.
Result<PublicKey, std::string> parse_configured_key(std::string_view base64_text);
// The text of a public key file (an untrusted comment, then the key line).
Result<PublicKey, std::string> parse_key_file(std::string_view text);
// The text of a .minisig file.
Result<Signature, std::string> parse_signature_file(std::string_view text);

// Checks `data` against a signature given as the feed gives it (base64 of
// the .minisig text). The error is the updater's text for the failure.
Status<std::string> verify(const PublicKey& key, std::string_view signature_base64,
                           std::span<const std::uint8_t> data);
Status<std::string> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> data);

}  // namespace qv::platform::minisign
