// agent-access.vidor: loaded whole, changed in memory and saved whole, all
// under agent_access_lock(). The last store loaded or saved is kept in
// memory while its file, device-only.vidor and the data key's file are the
// ones it came with (see vault/kept.hpp).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "agent_access/records.hpp"
#include "ipc/app_error.hpp"
#include "common/random.hpp"
#include "vault/device_store.hpp"

namespace qv::platform {
class DataKeyProtector;
}

namespace qv::agent_access {

struct LoadedAgentStore {
  AgentStore store;
  // The device-only store opened to find the data key; its items are what
  // grants may name.
  vault::Store items;
  // None when this computer has no data key yet; saving needs one.
  std::optional<vault::DataKey> key;
};

// The one process-wide lock over every load-change-save of the store. Lock
// order: this lock, then vault::device_store_lock(), never the other way.
std::mutex& agent_access_lock();

// <app data folder>/agent-access.vidor
std::filesystem::path agent_store_path(const std::filesystem::path& app_data_dir);

// The caller holds agent_access_lock(). `may_create_key` lets the device data
// key be made, and only when neither store file exists yet.
AppResult<LoadedAgentStore> load_agent_store(platform::DataKeyProtector& protector, Random& random,
                                             const std::filesystem::path& app_data_dir, bool may_create_key);

// The caller holds agent_access_lock() since the load this store came from.
// A fresh nonce each time; the file is replaced whole or not at all.
AppResult<Unit> save_agent_store(Random& random, const std::filesystem::path& app_data_dir,
                                 const vault::DataKey& key, const AgentStore& store);

}  // namespace qv::agent_access
