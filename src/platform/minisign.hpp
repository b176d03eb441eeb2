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
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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

// A package file read whole for the check: one buffer of the file's size,
// filled by reads straight into it.
class PackageFile {
 public:
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

 private:
  friend Result<PackageFile, std::string> read_package(const std::filesystem::path& path, std::size_t limit);
  struct Unmap {
    std::size_t length;
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Unmap> data_;
  std::size_t size_ = 0;
};

// Reads the package at `path`. Refused: anything but a regular file, a file
// larger than `limit` (checked before any of it is read), and a file whose
// size changes while it is read.
Result<PackageFile, std::string> read_package(const std::filesystem::path& path, std::size_t limit);
// read_package, then verify.
Status<std::string> verify_file(const PublicKey& key, std::string_view signature_base64,
                                const std::filesystem::path& path, std::size_t limit);

}  // namespace qv::platform::minisign
