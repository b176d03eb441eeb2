// AES-256-GCM with a 96-bit nonce and a 128-bit tag appended to the
// ciphertext: the one cipher of the sealed stores and the device files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bytes.hpp"

namespace qv::vault {

inline constexpr std::size_t gcm_key_size = 32;
inline constexpr std::size_t gcm_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

using GcmNonce = std::array<std::uint8_t, gcm_nonce_size>;

// A 32-byte key made ready for one or more operations; its bytes are wiped
// when it goes.
class GcmKey {
 public:
  // Nothing when the bytes are not 32 long or the cipher is not available.
  static std::optional<GcmKey> import(ByteView key);

  GcmKey(GcmKey&&) noexcept;
  GcmKey& operator=(GcmKey&&) noexcept;
  ~GcmKey();

  // Encrypts `plaintext` in place and appends the tag: the answer is
  // ciphertext || tag. Nothing when the cipher refuses.
  std::optional<Bytes> seal(const GcmNonce& nonce, ByteView aad, Bytes plaintext) const;
  // Encrypts into `out`, which must hold plaintext.size() + 16 bytes; `out`
  // may begin at `plaintext` itself. False when the cipher refuses.
  bool seal_into(const GcmNonce& nonce, ByteView aad, ByteView plaintext, std::uint8_t* out) const;
  // Checks the tag of `sealed` (ciphertext || tag) and answers the
  // plaintext; nothing when it is shorter than the tag or does not verify.
  std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView sealed) const;
  // The same, decrypting `sealed` where it stands: the answer is its
  // buffer, without the tag.
  std::optional<Bytes> open_in_place(ByteView nonce, ByteView aad, Bytes&& sealed) const;

 private:
  struct Impl;
  explicit GcmKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::vault
