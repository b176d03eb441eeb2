// The sealed-store envelope.
//
// Every store this computer keeps sealed is one file whose whole content is
// {"v":1,"nonce":"<b64 12 bytes>","ct":"<b64 ciphertext || tag>"}: AES-256-GCM
// under the device data key, with the store's purpose string as associated
// data so that one store's file never opens as another's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "common/random.hpp"
#include "vault/aes_gcm.hpp"

namespace qv::vault {

// The device data key: 32 random bytes, one for every sealed store of this
// user. Its bytes are wiped when a copy goes.
struct DataKey {
  std::array<std::uint8_t, gcm_key_size> bytes{};

  DataKey() = default;
  DataKey(const DataKey&) = default;
  DataKey& operator=(const DataKey&) = default;
  ~DataKey();
  ByteView view() const { return {bytes.data(), bytes.size()}; }
  bool operator==(const DataKey&) const = default;
};

// One sealed store: its file, the associated data, and what its opener says
// when the key is missing or the file does not open.
struct StorePurpose {
  std::string_view file_name;
  std::string_view purpose;
  std::string_view key_missing;
  std::string_view unreadable;
};

inline constexpr StorePurpose device_only_store{
    "device-only.vidor", "quorel-vidor/device-only/v1",
    "this device's key for its own items is missing, so they cannot be opened",
    "this device's own items could not be opened"};
inline constexpr StorePurpose share_history_store{
    "share-history.vidor", "quorel-vidor/share-history/v1",
    "this computer's key for its share history is missing, so it cannot be opened",
    "this computer's share history could not be opened"};
inline constexpr StorePurpose agent_access_store{
    "agent-access.vidor", "quorel-vidor/agent-access/v1",
    "this computer's key for its agent access is missing, so it cannot be opened",
    "this computer's agent access could not be opened"};

inline constexpr std::string_view device_file_purpose = "quorel-vidor/device-file/v1";
inline constexpr std::string_view device_file_cache_purpose = "quorel-vidor/device-file-cache/v1";

// The key made ready for one operation; "the data key is not usable" when
// the cipher cannot take it.
AppResult<GcmKey> import_data_key(ByteView key);

// Seals `plaintext` under a fresh random nonce and answers the envelope
// text; the caller writes it with write_file_atomic. Failures: "no
// randomness", "the data key is not usable", "the store could not be
// sealed".
AppResult<std::string> seal_envelope(Random& random, const DataKey& key, std::string_view purpose,
                                     ByteView plaintext);
// The same, sealing `plaintext` where it stands: it ends as the ciphertext
// and its tag, and no second buffer of its size is made (reserve
// gcm_tag_size more than its size, or it moves once to grow).
AppResult<std::string> seal_envelope_in_place(Random& random, const DataKey& key, std::string_view purpose,
                                              std::string& plaintext);
// The same with a given nonce, for known-answer checks.
AppResult<std::string> seal_envelope_with_nonce(const DataKey& key, std::string_view purpose,
                                                const GcmNonce& nonce, ByteView plaintext);

// The plaintext, or nothing for anything that is not an envelope of this
// purpose under this key. It never says why: the store's opener answers its
// own message.
std::optional<Bytes> open_envelope(const DataKey& key, std::string_view purpose, ByteView content);

}  // namespace qv::vault
