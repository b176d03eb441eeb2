// The device key: an ECDSA P-256 key in the device key store whose public
// half the identity server knows this computer by. state.json names it:
// `pending_key` while a pairing is under way, `active_key` once committed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "vault/services.hpp"

namespace qv::platform {
class KeyStore;
}

namespace qv::vault {

using KeyProviders = std::vector<platform::KeyStore*>;

// The 26 bytes in front of the point in every P-256 SubjectPublicKeyInfo.
inline constexpr std::uint8_t spki_prefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// The 91-byte DER SubjectPublicKeyInfo of an uncompressed point (65 bytes
// beginning 0x04); KeyStore when the point is not one.
AppResult<Bytes> public_key_info(ByteView point);

// One half of a raw P-256 signature (32 big-endian bytes) as a DER INTEGER:
// leading zeros dropped (one byte kept), a zero put in front of a set top bit.
Bytes der_integer(ByteView half);
// The DER ECDSA-Sig-Value of a raw r || s; KeyStore "not a P-256 signature"
// unless it is 64 bytes.
AppResult<Bytes> der_signature(ByteView raw);

// A fresh key name: the app identifier, ".device.", 24 lowercase hex digits.
AppResult<std::string> new_device_key_name(Random& random, std::string_view app_identifier);

// The first provider that holds the key; KeyStore "the device key is
// missing from the key store" when none does.
AppResult<platform::KeyStore*> open_device_key(const KeyProviders& providers, std::string_view name);
AppResult<Unit> delete_device_key(const KeyProviders& providers, std::string_view name);
// Hashes `message` with SHA-256, signs it with the named key and answers the
// DER signature (begins 0x30, at most 72 bytes). Failures are KeyStore
// errors; nothing is retried. Safe from several threads and processes.
AppResult<Bytes> sign_with_device_key(const KeyProviders& providers, std::string_view name,
                                      ByteView message);

// The four commands. Answers as the front end receives them.
AppResult<nlohmann::json> device_key_create(VaultServices& services);
AppResult<nlohmann::json> device_key_commit(VaultServices& services);
AppResult<nlohmann::json> device_key_forget(VaultServices& services);
AppResult<nlohmann::json> device_key_sign(VaultServices& services, std::string_view message);

}  // namespace qv::vault
