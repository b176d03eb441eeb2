#include "agent_access/store.hpp"

#include <condition_variable>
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
// each with whom to tell, and the state of the shared saves. Guarded by
// agent_access_lock().
struct Waiting {
  ipc::Executor* saver;
  std::function<void(AppResult<Unit>)> done;
};
struct SharedSave {
  std::vector<Waiting> waiting;
  bool running = false;  // a saver is scheduled or writing
  // Counts the kept copies: a new one each time the kept store is dropped.
  std::uint64_t generation = 0;
  // Counts the saves of the file that went through save_agent_store.
  std::uint64_t direct_writes = 0;
  // While a shared save writes the kept copy of this generation (and until
  // it is back under the lock), the agent file is its to replace: loads
  // trust the kept copy without its stamp.
  std::optional<std::uint64_t> writing_generation;
};
SharedSave& shared_save() {
  static SharedSave shared;
  return shared;
}

// Whether a shared save is writing the file outside agent_access_lock(). The
// saver clears it without agent_access_lock(); whoever else reads or writes
// the file waits for it, holding agent_access_lock(). Lock order:
// agent_access_lock(), then this one, which is never held around anything.
struct WriteGate {
  std::mutex mutex;
  std::condition_variable done;
  bool writing = false;
};
WriteGate& write_gate() {
  static WriteGate gate;
  return gate;
}

void set_writing(bool writing) {
  auto& gate = write_gate();
  {
    std::lock_guard lock(gate.mutex);
    gate.writing = writing;
  }
  if (!writing) gate.done.notify_all();
}

// The caller holds agent_access_lock().
void wait_for_shared_write() {
  auto& gate = write_gate();
  std::unique_lock lock(gate.mutex);
  gate.done.wait(lock, [&gate] { return !gate.writing; });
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
  ++shared.generation;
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
  auto& shared = shared_save();
  // Taken before the read: a change made while it reads shows next time.
  auto stamps = store_stamps(app_data_dir, false);
  // A load that may make the key reads again when the kept copy has none.
  if (kept && stamps && kept->dir == app_data_dir && (kept->value.key || !may_create_key)) {
    const bool being_written = shared.writing_generation == shared.generation;
    if (being_written ? kept->stamps.same_from(1, *stamps) : kept->stamps.still_stands(*stamps)) return &kept->value;
  }
  forget_kept(false);
  // Never read a file a shared save is replacing: its copy would be lost.
  wait_for_shared_write();
  stamps = store_stamps(app_data_dir, false);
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
  // The store carries what a shared save is writing: this write comes after.
  wait_for_shared_write();
  auto& kept = kept_store();
  ++shared_save().direct_writes;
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

// What one shared save takes from under the lock.
struct SaveJob {
  std::vector<Waiting> batch;
  std::string text;
  vault::DataKey key;
  std::filesystem::path dir;
  std::uint64_t generation = 0;
  std::uint64_t direct_writes = 0;
};

// Under agent_access_lock(): the changes waiting and the text of the kept
// store that holds them, or nothing when none waits.
std::optional<SaveJob> take_save_job() {
  auto& shared = shared_save();
  if (shared.waiting.empty()) {
    shared.running = false;
    return std::nullopt;
  }
  // Changes wait only on a kept store with a key: dropping it settles them.
  auto& kept = kept_store();
  SaveJob job{std::exchange(shared.waiting, {}), agent_store_text(kept->value.store), *kept->value.key, kept->dir,
              shared.generation, shared.direct_writes};
  shared.writing_generation = shared.generation;
  set_writing(true);
  return job;
}

// Back under agent_access_lock() after the write: the kept copy takes the
// stamps of the file written, unless something else changed the files or
// the copy since.
void finish_save_job(const SaveJob& job, bool written, const std::optional<vault::KeptStamps>& stamps) {
  auto& shared = shared_save();
  shared.writing_generation.reset();
  auto& kept = kept_store();
  if (!kept || shared.generation != job.generation) return;  // dropped meanwhile: read from the file next time
  if (!written) return forget_kept(false);
  if (shared.direct_writes != job.direct_writes) return;  // a later save replaced the file and took its stamps
  if (stamps && kept->stamps.same_from(1, *stamps))
    kept->stamps = *stamps;
  else
    forget_kept(false);
}

// Saves until no change waits. The write itself runs outside the lock, so
// the next changes are judged and recorded in the kept copy meanwhile; they
// make up the next save.
void run_shared_saves(Random& random) {
  for (;;) {
    std::optional<SaveJob> job;
    {
      std::lock_guard lock(agent_access_lock());
      job = take_save_job();
    }
    if (!job) return;
    auto sealed = vault::seal_envelope(random, job->key, vault::agent_access_store.purpose, to_bytes(job->text));
    AppResult<Unit> outcome = ok_unit;
    if (!sealed) {
      outcome = err(std::move(sealed).error());
    } else if (auto written = files::write_file_atomic(agent_store_path(job->dir), *sealed); !written) {
      outcome = err(AppError::io(written.error()));
    }
    auto stamps = outcome ? store_stamps(job->dir, true) : std::nullopt;
    set_writing(false);
    {
      std::lock_guard lock(agent_access_lock());
      finish_save_job(*job, static_cast<bool>(outcome), stamps);
    }
    settle(std::move(job->batch), outcome);
  }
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
  if (shared.running) return;
  shared.running = true;
  saver.post([&random]() { run_shared_saves(random); });
}

}  // namespace qv::agent_access
