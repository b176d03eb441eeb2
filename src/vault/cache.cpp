/*
 * Keeps sealed copies of attachments on disk, with a list of them in the device store. The
 * commands work on the store under the device store lock, and those that change the list save it
 * before they let go. The order of writes keeps list and disk in step: a new blob is written
 * before the store names it, and an old one is deleted only once a saved store has stopped naming
 * it. An interruption in between can leave a blob that no entry names, but not an entry whose blob
 * was deleted here.
 */
#include "vault/cache.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "vault/data_key.hpp"
#include "vault/device_files.hpp"
#include "vault/file_content.hpp"
#include "vault/ids.hpp"
#include "vault/local_items.hpp"
#include "vault/open_copies.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

// CacheView and the lists of them go out in the record's own key order.
using Json = nlohmann::ordered_json;

namespace {

// Sealing and opening both build the place here, so a blob is opened under the same purpose and
// ids it was sealed under.
constexpr DeviceFilePlace cached_copy(std::string_view item_id, std::string_view attachment_id) {
  return {device_file_cache_purpose, item_id, attachment_id};
}

bool usable_id(std::string_view id) { return !id.empty() && id.find('\0') == std::string_view::npos; }

// Without `item_id` the whole list goes out; with it, only that item's entries. Stored order is
// kept either way.
Json views_of(const std::vector<CachedFile>& cache, std::optional<std::string_view> item_id = std::nullopt) {
  Json out = Json::array();
  for (const auto& entry : cache)
    if (!item_id || entry.item_id == *item_id) out.push_back(cache_view(entry));
  return out;
}

// Saves the store and only then deletes the blobs it no longer names.
AppResult<Unit> save_then_remove(VaultServices& services, const OpenedAt& o, const std::vector<CachedFile>& removed) {
  QV_TRY(save_store(services, o));
  for (const auto& entry : removed) remove_device_file(o.dir, entry.blob);
  return ok_unit;
}

}  // namespace

Json cache_view(const CachedFile& entry) {
  Json out = Json::object();
  out["item_id"] = entry.item_id;
  out["attachment_id"] = entry.attachment_id;
  out["name"] = entry.name;
  out["size"] = entry.size;
  out["cached_at"] = entry.cached_at;
  return out;
}

AppResult<Json> local_cache_list(VaultServices& services) {
  std::lock_guard lock(device_store_lock());
  const auto o = QV_TRY(open_store(services, false));
  return views_of(o.opened.store.cache);
}

AppResult<Json> local_cache_put(VaultServices& services, std::string_view item_id, std::string_view attachment_id,
                                std::string_view name, FileArgument content) {
  if (!usable_id(item_id) || !usable_id(attachment_id)) return err(AppError::message("No such file."));
  // Decoding and cleaning the name come before the lock, so large content does not hold up other
  // commands and a bad argument fails before the store is opened.
  auto bytes = QV_TRY(decode_file_content(content));
  // Taken now because `bytes` is moved away when it is sealed. This is the size of the plain
  // content, not of the blob.
  const std::uint64_t size = bytes.size();
  auto cleaned = QV_TRY(file_display_name(name));
  std::lock_guard lock(device_store_lock());
  auto o = QV_TRY(open_store(services, true));
  if (!o.opened.key) return err(AppError::message("no key to keep this device's files"));
  auto sealed = QV_TRY(seal_device_file(services.random, o.dir, cached_copy(item_id, attachment_id), std::move(bytes)));
  // The key is moved but the blob's name is copied, since the failure path below still needs it.
  CachedFile entry{std::string(item_id), std::string(attachment_id), std::move(cleaned), size,
                   sealed.blob, std::move(sealed.key), unix_now(services.clock)};
  Json view = cache_view(entry);
  auto& cache = o.opened.store.cache;
  std::vector<CachedFile> replaced;
  const auto same = std::find_if(cache.begin(), cache.end(), [&](const CachedFile& e) {
    return e.item_id == item_id && e.attachment_id == attachment_id;
  });
  if (same != cache.end()) {
    // The new entry takes the old one's slot, so a file cached again keeps its position and stays
    // the one entry for its pair of ids.
    replaced.push_back(std::move(*same));
    *same = std::move(entry);
  } else {
    cache.push_back(std::move(entry));
  }
  // A failed save leaves the stored list naming the old blob, which is still there. Only the new
  // blob, which nothing names, is deleted.
  if (auto saved = save_then_remove(services, o, replaced); !saved) {
    remove_device_file(o.dir, sealed.blob);
    return err(std::move(saved.error()));
  }
  return view;
}

AppResult<Json> local_cache_open(VaultServices& services, std::string_view item_id, std::string_view attachment_id) {
  QV_TRY(require_unlocked(services));
  std::string name;
  Bytes bytes;
  {
    // The lock covers finding and decrypting the copy, not opening it for the person. `name` and
    // `bytes` are declared outside because the entry goes away with this block.
    std::lock_guard lock(device_store_lock());
    const auto o = QV_TRY(open_store(services, false));
    const auto& cache = o.opened.store.cache;
    const auto entry = std::find_if(cache.begin(), cache.end(), [&](const CachedFile& e) {
      return e.item_id == item_id && e.attachment_id == attachment_id;
    });
    if (entry == cache.end()) return err(AppError::message("No copy of this file on this device."));
    bytes = QV_TRY(open_device_file(o.dir, entry->blob, entry->key, cached_copy(entry->item_id, entry->attachment_id)));
    name = entry->name;
  }
  QV_TRY(open_plain_copy(services, name, bytes));
  return Json(nullptr);
}

AppResult<Json> local_cache_evict(VaultServices& services, std::string_view item_id,
                                  const std::vector<std::string>& keep) {
  std::lock_guard lock(device_store_lock());
  auto o = QV_TRY(open_store(services, false));
  auto& cache = o.opened.store.cache;
  std::vector<CachedFile> kept, removed;
  // For an item with files a, b and c and a `keep` of a and c, only b is dropped. An empty `keep`
  // drops all of the item's copies; other items' entries stay.
  for (auto& entry : cache) {
    const bool drop =
        entry.item_id == item_id && std::find(keep.begin(), keep.end(), entry.attachment_id) == keep.end();
    (drop ? removed : kept).push_back(std::move(entry));
  }
  cache = std::move(kept);
  // With nothing to drop the store is not rewritten.
  if (!removed.empty()) QV_TRY(save_then_remove(services, o, removed));
  return views_of(cache, item_id);
}

AppResult<Json> local_cache_clear(VaultServices& services) {
  {
    std::lock_guard lock(device_store_lock());
    auto o = QV_TRY(open_store(services, false));
    auto removed = std::move(o.opened.store.cache);
    o.opened.store.cache.clear();
    if (!removed.empty()) QV_TRY(save_then_remove(services, o, removed));
  }
  // Runs even when the cache was empty, but not when the save failed, as that has already
  // returned.
  clear_open_files(services.open_files_dirs());
  return Json(nullptr);
}

}  // namespace qv::vault
