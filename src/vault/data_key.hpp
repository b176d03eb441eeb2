// The device data key's file and its one-time creation.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "ipc/app_error.hpp"
#include "common/random.hpp"
#include "vault/envelope.hpp"

namespace qv::platform {
class DataKeyProtector;
}

namespace qv::vault {

// <app data folder>/data-key.key
std::filesystem::path data_key_path(const std::filesystem::path& app_data_dir);

// The data key, or nothing when data-key.key does not exist. Io for other
// read failures; KeyStore when the protection refuses or the secret is not
// 32 bytes ("the protected data key is not a key"). Call it under
// device_store_lock().
AppResult<std::optional<DataKey>> load_data_key(platform::DataKeyProtector& protector,
                                                const std::filesystem::path& app_data_dir);
// Protects and writes the key (through data-key.key.tmp, flushed, moved
// into place). Call it under device_store_lock().
AppResult<Unit> save_data_key(platform::DataKeyProtector& protector,
                              const std::filesystem::path& app_data_dir, const DataKey& key);

// Loads the data key and, only when none loads and `may_create` holds (the
// opener's own rule), makes a new one and saves it. An existing key is never
// replaced. Call it under device_store_lock().
AppResult<std::optional<DataKey>> load_or_create_data_key(platform::DataKeyProtector& protector,
                                                          Random& random,
                                                          const std::filesystem::path& app_data_dir,
                                                          bool may_create);

// The process-wide lock over device-only.vidor and the creation of the data
// key. Lock order: the share-history and agent-access locks come first.
std::mutex& device_store_lock();

}  // namespace qv::vault
