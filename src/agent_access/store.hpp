// agent-access.vidor: loaded whole, changed in memory and saved whole, all
// under agent_access_lock(). The last store loaded or saved is kept in
// memory while its file, device-only.vidor and the data key's file are the
// ones it came with (see vault/kept.hpp). The kept copy may run ahead of the
// file by the changes waiting for a shared save, never by any other.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "agent_access/records.hpp"
#include "ipc/app_error.hpp"
#include "common/random.hpp"
#include "ipc/ipc.hpp"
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
// order: this lock, then vault::device_store_lock() or the shared save's
// write gate (store.cpp), never the other way.
std::mutex& agent_access_lock();

// <app data folder>/agent-access.vidor
std::filesystem::path agent_store_path(const std::filesystem::path& app_data_dir);

// The caller holds agent_access_lock(). `may_create_key` lets the device data
// key be made, and only when neither store file exists yet.
AppResult<LoadedAgentStore> load_agent_store(platform::DataKeyProtector& protector, Random& random,
                                             const std::filesystem::path& app_data_dir, bool may_create_key);

// load_agent_store without the copy: the kept store itself, to read or to
// change in place, valid while the caller keeps holding agent_access_lock().
// A change made to it is saved before the lock is released, with
// save_agent_store or save_agent_store_shared, so the file stays the truth.
AppResult<LoadedAgentStore*> open_agent_store(platform::DataKeyProtector& protector, Random& random,
                                              const std::filesystem::path& app_data_dir, bool may_create_key);

// The caller holds agent_access_lock() since the load this store came from,
// so the store carries every change waiting for a shared save. A fresh nonce
// each time; the file is replaced whole or not at all.
AppResult<Unit> save_agent_store(Random& random, const std::filesystem::path& app_data_dir,
                                 const vault::DataKey& key, const AgentStore& store);

// Saves a change already made to the kept store (through open_agent_store,
// under agent_access_lock(), which the caller still holds) together with
// every other change made while a save was on its way: one seal, write and
// sync for all of them, run on `saver`, a pool of threads of its own (never
// one that runs work inline: the caller holds the lock the save takes). The
// write runs outside agent_access_lock(): meanwhile loads use the kept copy
// and take the next changes, and anything else that would read or write the
// file waits for the write to end.
// `done` is posted to `saver` once, to run without the lock, after the save
// that holds the change completed, with that save's outcome: never before
// the change is on disk. A failed save, or a kept store dropped or read
// again before the save (the file changed, or another save failed), fails
// every change it held.
void save_agent_store_shared(ipc::Executor& saver, Random& random, std::function<void(AppResult<Unit>)> done);

}  // namespace qv::agent_access
