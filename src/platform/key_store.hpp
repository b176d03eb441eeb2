// One provider of the device key store (the stand-in for a key storage
// provider of the system's key store).
//
// Keys are ECDSA P-256, persisted under a name, never exported in private
// form, and used without any prompt. A handle is never kept between calls,
// so two processes may use the same key at once.
#pragma once

#include <string>
#include <string_view>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"

namespace qv::platform {

// The detail of every operation on a key that the provider does not hold.
inline constexpr const char* key_missing_text = "the device key is missing from the key store";

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The storage name the server is told ("tpm", "software_ksp").
  virtual std::string storage_name() const = 0;

  // Creates and persists a new key under `name` (create and finalise).
  // KeyStore error with the provider's text on failure.
  virtual AppResult<Unit> create_key(std::string_view name) = 0;
  // The key's public point, uncompressed: 0x04, X (32 bytes), Y (32 bytes).
  virtual AppResult<Bytes> export_public_point(std::string_view name) = 0;
  // True when the provider holds a usable key under `name`.
  virtual bool holds_key(std::string_view name) = 0;
  // Signs a 32-byte SHA-256 digest; the raw signature r || s, each half
  // 32 big-endian bytes.
  virtual AppResult<Bytes> sign_digest(std::string_view name, ByteView digest) = 0;
  // KeyStore key_missing_text when there is no such key.
  virtual AppResult<Unit> delete_key(std::string_view name) = 0;
};

}  // namespace qv::platform
