#include "agent_access/store.hpp"

#include <utility>

#include "common/files.hpp"
#include "common/json.hpp"
#include "vault/data_key.hpp"
#include "vault/envelope.hpp"
#include "vault/kept.hpp"

namespace qv::agent_access {
namespace {

// Far above what 200 grants, 20 pairings and 500 entries can take; a file
// beyond it is not one of ours.
constexpr std::size_t store_file_limit = 256u << 20;

AppError unreadable() { return AppError::message(std::string(vault::agent_access_store.unreadable)); }

// The store the last load read or the last save wrote, with the device
// store and data key it came with: every request of the channel loads the
// store, and most change nothing. Guarded by agent_access_lock().
std::optional<vault::Kept<LoadedAgentStore>>& kept_store() {
  static std::optional<vault::Kept<LoadedAgentStore>> kept;
  return kept;
}

// The changes made to the kept store and not yet held by a save on its way,
// each with whom to tell. Guarded by agent_access_lock().
struct Waiting {
  ipc::Executor* saver;
  std::function<void(AppResult<Unit>)> done;
};
struct SharedSave {
  std::vector<Waiting> waiting;
  bool scheduled = false;
};
SharedSave& shared_save() {
  static SharedSave shared;
  return shared;
}

void settle(std::vector<Waiting> batch, const AppResult<Unit>& outcome) {
  for (auto& w : batch) w.saver->post([done = std::move(w.done), outcome]() { done(outcome); });
}

// Forgets the kept store. The changes waiting for a shared save go with it:
// `written` tells whether the file now holds them (a save of a store that
// carried them), else they fail.
void forget_kept(bool written) {
  kept_store().reset();
  auto& shared = shared_save();
  if (shared.waiting.empty()) return;
  settle(std::exchange(shared.waiting, {}),
         written ? AppResult<Unit>(ok_unit)
                 : AppResult<Unit>(err(AppError::message("The agent access changed before this use was saved."))));
}

// The agent store's own file first: a save rewrites only that one.
std::optional<vault::KeptStamps> store_stamps(const std::filesystem::path& dir, bool written_here) {
  return vault::KeptStamps::take({agent_store_path(dir), vault::device_store_path(dir), vault::data_key_path(dir)},
                                 written_here);
}

AppResult<LoadedAgentStore> read_agent_store_files(platform::DataKeyProtector& protector, Random& random,
                                                   const std::filesystem::path& app_data_dir, bool may_create_key);

}  // namespace

std::mutex& agent_access_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path agent_store_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / std::string(vault::agent_access_store.file_name);
}

AppResult<LoadedAgentStore*> open_agent_store(platform::DataKeyProtector& protector, Random& random,
                                              const std::filesystem::path& app_data_dir, bool may_create_key) {
  auto& kept = kept_store();
  // Taken before the read: a change made while it reads shows next time.
  auto stamps = store_stamps(app_data_dir, false);
  // A load that may make the key reads again when the kept copy has none.
  if (kept && stamps && kept->dir == app_data_dir && kept->stamps.still_stands(*stamps) &&
      (kept->value.key || !may_create_key))
    return &kept->value;
  forget_kept(false);
  auto loaded = QV_TRY(read_agent_store_files(protector, random, app_data_dir, may_create_key));
  // Without stamps the copy is still handed out, but no later load trusts it.
  kept = vault::Kept<LoadedAgentStore>{app_data_dir, stamps ? std::move(*stamps) : vault::KeptStamps{},
                                       std::move(loaded)};
  return &kept->value;
}

AppResult<LoadedAgentStore> load_agent_store(platform::DataKeyProtector& protector, Random& random,
                                             const std::filesystem::path& app_data_dir, bool may_create_key) {
  return *QV_TRY(open_agent_store(protector, random, app_data_dir, may_create_key));
}

namespace {

AppResult<LoadedAgentStore> read_agent_store_files(platform::DataKeyProtector& protector, Random& random,
                                                   const std::filesystem::path& app_data_dir, bool may_create_key) {
  std::optional<Bytes> content;
  auto read = files::read_file_bounded(agent_store_path(app_data_dir), store_file_limit);
  if (read) {
    if (read->size() > store_file_limit) return err(unreadable());
    content = std::move(*read);
  } else if (read.error() == std::errc::file_too_large) {
    return err(unreadable());
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return err(AppError::io(read.error()));
  }

  auto opened = [&] {
    std::lock_guard device_lock(vault::device_store_lock());
    return vault::open_device_store(protector, random, app_data_dir, may_create_key && !content);
  }();
  if (!opened) return err(std::move(opened).error());

  LoadedAgentStore loaded{AgentStore{}, std::move(opened->store), std::move(opened->key)};
  if (!content) return loaded;
  if (!loaded.key) return err(AppError::message(std::string(vault::agent_access_store.key_missing)));

  auto plain = vault::open_envelope(*loaded.key, vault::agent_access_store.purpose, *content);
  if (!plain) return err(unreadable());
  auto value = json::parse_strict_bulk(as_text(*plain));
  if (!value) return err(unreadable());
  auto store = read_agent_store(*value);
  if (!store) return err(unreadable());
  loaded.store = std::move(*store);
  return loaded;
}

}  // namespace

AppResult<Unit> save_agent_store(Random& random, const std::filesystem::path& app_data_dir,
                                 const vault::DataKey& key, const AgentStore& store) {
  auto sealed = vault::seal_envelope(random, key, vault::agent_access_store.purpose, to_bytes(agent_store_text(store)));
  if (!sealed) {
    // The changes in the kept copy, if it is the one saved, are on no disk.
    if (auto& kept = kept_store(); kept && &kept->value.store == &store) forget_kept(false);
    return err(std::move(sealed).error());
  }
  auto& kept = kept_store();
  auto written = files::write_file_atomic(agent_store_path(app_data_dir), *sealed);
  if (!written) {
    forget_kept(false);
    return err(AppError::io(written.error()));
  }
  // The saved store becomes the kept one, as long as the device store and
  // the data key are still the ones it was loaded with.
  auto stamps = store_stamps(app_data_dir, true);
  if (stamps && kept && kept->dir == app_data_dir && kept->stamps.same_from(1, *stamps)) {
    if (&kept->value.store != &store) kept->value.store = store;
    kept->value.key = key;
    kept->stamps = std::move(*stamps);
  } else {
    forget_kept(true);
  }
  return ok_unit;
}

namespace {

// One shared save: every change waiting when it starts, in one write.
void run_shared_save(Random& random) {
  std::vector<Waiting> batch;
  AppResult<Unit> outcome = ok_unit;
  {
    std::lock_guard lock(agent_access_lock());
    auto& shared = shared_save();
    shared.scheduled = false;
    batch = std::exchange(shared.waiting, {});
    if (batch.empty()) return;
    // Changes wait only on a kept store with a key: dropping it settles them.
    auto& kept = kept_store();
    const vault::DataKey key = *kept->value.key;
    const std::filesystem::path dir = kept->dir;
    outcome = save_agent_store(random, dir, key, kept->value.store);
  }
  settle(std::move(batch), outcome);
}

}  // namespace

void save_agent_store_shared(ipc::Executor& saver, Random& random, std::function<void(AppResult<Unit>)> done) {
  auto& kept = kept_store();
  if (!kept || !kept->value.key) {
    // A change made to a copy that cannot be saved must not outlive the lock.
    forget_kept(false);
    saver.post([done = std::move(done)]() {
      done(err(AppError::message(std::string(vault::agent_access_store.key_missing))));
    });
    return;
  }
  auto& shared = shared_save();
  shared.waiting.push_back(Waiting{&saver, std::move(done)});
  if (shared.scheduled) return;
  shared.scheduled = true;
  saver.post([&random]() { run_shared_save(random); });
}

}  // namespace qv::agent_access
