// An item's sealed files and the cached copies of vault attachments: each
// one a file <app data folder>/device-only-files/<32 lowercase hex>, sealed
// under a key of its own that only the store's record holds.
//
// File layout: "QVDF", version 1, a 12-byte nonce, the AES-256-GCM
// ciphertext, the 16-byte tag (33 + n bytes for n plaintext bytes). The
// associated data is purpose, 0, item id, 0, file or attachment id, so a
// sealed file moved to another entry or purpose does not open.
//
// A blob name comes from the store, so it is checked before it becomes part
// of a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/app_error.hpp"
#include "common/bytes.hpp"
#include "common/random.hpp"
#include "vault/aes_gcm.hpp"

namespace qv::vault {

inline constexpr std::string_view device_files_folder = "device-only-files";
inline constexpr std::size_t device_file_overhead = 4 + 1 + gcm_nonce_size + gcm_tag_size;

// Where a sealed file belongs: the purpose (device_file_purpose or
// device_file_cache_purpose), the item id, and the file or attachment id.
struct DeviceFilePlace {
  std::string_view purpose;
  std::string_view item_id;
  std::string_view entry_id;
};

// purpose || 0 || item id || 0 || entry id
Bytes device_file_aad(const DeviceFilePlace& place);

// True for exactly 32 characters of 0-9 and a-f.
bool valid_blob_name(std::string_view blob);

// The blob's path; "this device's file could not be opened" for a name that
// is not a valid blob name (nothing on disk is touched).
AppResult<std::filesystem::path> device_file_path(const std::filesystem::path& app_data_dir,
                                                  std::string_view blob);

// A new sealed file on disk: its blob name and its key (standard base64).
struct SealedBlob {
  std::string blob;
  std::string key;
};

// Draws the key, the nonce and the blob name, seals `plaintext` and writes
// it with write_file_atomic, creating the folder when missing. Failures:
// "no randomness", "the file's key is not usable", "the file could not be
// sealed", Io.
// The plaintext buffer is taken over and sealed where it lies (it grows by
// the 33-byte frame, in place when its capacity allows), so a 50 MiB file
// needs no second buffer.
AppResult<SealedBlob> seal_device_file(Random& random, const std::filesystem::path& app_data_dir,
                                       const DeviceFilePlace& place, Bytes plaintext);
// The plaintext of a sealed file; "this device's file could not be opened"
// for a bad name, an unreadable or damaged file, a key that is not 32 bytes
// of base64, or a file that belongs elsewhere.
AppResult<Bytes> open_device_file(const std::filesystem::path& app_data_dir, std::string_view blob,
                                  std::string_view key, const DeviceFilePlace& place);

// The file's bytes in memory, with a given key and nonce (the parts of
// seal_device_file and open_device_file that touch no disk).
AppResult<Bytes> seal_device_file_bytes(ByteView key, const GcmNonce& nonce, const DeviceFilePlace& place,
                                        ByteView plaintext);
// The same over a buffer that holds the plaintext and becomes the file.
AppResult<Unit> seal_device_file_in_place(ByteView key, const GcmNonce& nonce, const DeviceFilePlace& place,
                                          Bytes& buffer);
AppResult<Bytes> open_device_file_bytes(ByteView file, std::string_view key, const DeviceFilePlace& place);

// A byte count for messages: "512 bytes", "1 KB" (rounded down), "50 MB",
// "1.5 MB" (one decimal, rounded to the nearest).
std::string size_text(std::uint64_t n);

// Deletes a blob's file; every failure, the name check included, is ignored.
void remove_device_file(const std::filesystem::path& app_data_dir, std::string_view blob);

}  // namespace qv::vault
