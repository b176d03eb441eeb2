#include "agent_access/store.hpp"

#include "common/files.hpp"
#include "common/json.hpp"
#include "vault/data_key.hpp"
#include "vault/envelope.hpp"

namespace qv::agent_access {
namespace {

// Far above what 200 grants, 20 pairings and 500 entries can take; a file
// beyond it is not one of ours.
constexpr std::size_t store_file_limit = 256u << 20;

AppError unreadable() { return AppError::message(std::string(vault::agent_access_store.unreadable)); }

}  // namespace

std::mutex& agent_access_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path agent_store_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / std::string(vault::agent_access_store.file_name);
}

AppResult<LoadedAgentStore> load_agent_store(platform::DataKeyProtector& protector, Random& random,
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

AppResult<Unit> save_agent_store(Random& random, const std::filesystem::path& app_data_dir,
                                 const vault::DataKey& key, const AgentStore& store) {
  auto sealed = vault::seal_envelope(random, key, vault::agent_access_store.purpose, to_bytes(agent_store_text(store)));
  if (!sealed) return err(std::move(sealed).error());
  auto written = files::write_file_atomic(agent_store_path(app_data_dir), *sealed);
  if (!written) return err(AppError::io(written.error()));
  return ok_unit;
}

}  // namespace qv::agent_access
