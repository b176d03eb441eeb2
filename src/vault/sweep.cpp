#include "vault/sweep.hpp"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "common/json.hpp"
#include "vault/data_key.hpp"
#include "vault/device_files.hpp"
#include "vault/local_items.hpp"
#include "vault/open_copies.hpp"

namespace qv::vault {

namespace fs = std::filesystem;

namespace {

// <32 hex>.tmp: what write_file_atomic leaves of a sealed file when the
// process dies before its rename. Nothing ever names such a file.
bool sealed_write_leftover(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  return name.size() == 32 + suffix.size() && name.substr(32) == suffix && valid_blob_name(name.substr(0, 32));
}

}  // namespace

void sweep_device_files(VaultServices& services) {
  clear_open_files(services.open_files_dirs());
  std::lock_guard lock(device_store_lock());
  auto o = open_store(services, false);
  // A store that does not open, or no key at all: nothing here can be
  // judged, so nothing is deleted.
  if (!o || !o->opened.key) return;
  std::set<std::string, std::less<>> referenced;
  for (const auto& item : o->opened.store.items)
    for (const auto& file : item.files) referenced.insert(file.blob);
  for (const auto& entry : o->opened.store.cache) referenced.insert(entry.blob);

  const fs::path folder = o->dir / device_files_folder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = json::valid_utf8(it->path().filename().string());
    std::error_code kind_ec;
    // Only plain files (never a link or folder that happens to carry such a name).
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    const bool orphan = valid_blob_name(name) && !referenced.contains(name);
    if (orphan || sealed_write_leftover(name)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace qv::vault
