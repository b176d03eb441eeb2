/*
 * Adds, removes, exports and opens the files attached to device-only items. Each file's content is
 * sealed as a blob of its own, while the item's record in the store keeps the blob's name and key.
 * The commands hold device_store_lock from opening the store until it is saved or read, so two
 * changes cannot overwrite each other. Order matters: adding seals the blob before the store is
 * saved and removes it again if a later step fails, while removing saves the store first and
 * deletes the blob last. A failure on either way thus leaves no saved record pointing at a blob
 * deleted here.
 */
#include "vault/file_commands.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "common/files.hpp"
#include "vault/data_key.hpp"
#include "vault/device_files.hpp"
#include "vault/file_content.hpp"
#include "vault/ids.hpp"
#include "vault/local_items.hpp"
#include "vault/open_copies.hpp"
#include "vault/picked.hpp"

namespace qv::vault {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

AppError message(std::string text) { return AppError::message(std::move(text)); }
AppError too_large() { return message("A file is at most 50 MB."); }
AppError unreadable() { return message("That file could not be read."); }

// Sealing and opening both build their place here, so a blob is opened under the same purpose,
// item id and file id it was sealed with. The result only views the two ids, which must outlive
// it.
constexpr DeviceFilePlace item_file(std::string_view item_id, std::string_view file_id) {
  return {device_file_purpose, item_id, file_id};
}

AppResult<std::string> new_file_id(Random& random) { return "file-" + QV_TRY(random_hex_token(random, 16)); }

// Answers a position in item.files, which holds only until that list changes.
AppResult<std::size_t> find_file(const LocalItem& item, std::string_view file_id) {
  for (std::size_t i = 0; i < item.files.size(); ++i)
    if (item.files[i].id == file_id) return i;
  return err(message("No such file."));
}

// A picked file read for adding: links followed, plain files only, never
// read past the limit.
AppResult<SealedBlob> read_picked_file(Random& random, const fs::path& app_data_dir, const fs::path& path,
                                       std::string_view item_id, std::string_view file_id, std::uint64_t& size) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return err(unreadable());
  if (!fs::is_regular_file(status)) return err(message("Choose a file, not a folder."));
  // The reported size turns away a large file before any of it is read. The file can still grow
  // afterwards, so the read has its own bound and the bytes in hand are measured again.
  const auto reported = fs::file_size(path, ec);
  if (ec) return err(unreadable());
  if (reported > max_file_bytes) return err(too_large());
  auto bytes = files::read_file_bounded(path, max_file_bytes);
  if (!bytes && bytes.error() == std::errc::file_too_large) return err(too_large());
  if (!bytes) return err(unreadable());
  if (bytes->size() > max_file_bytes) return err(too_large());
  // The recorded size is that of the bytes read, not the one reported earlier, so it matches what
  // is sealed.
  size = bytes->size();
  return seal_device_file(random, app_data_dir, item_file(item_id, file_id), std::move(*bytes));
}

}  // namespace

// Works on a copy of the item and puts it back only when both limits hold, so a refusal leaves
// `items` unchanged. It changes memory only; the caller saves the store and, on failure, removes
// the blob.
AppResult<nlohmann::ordered_json> attach_file(std::vector<LocalItem>& items, std::string_view item_id, LocalFile file,
                            std::uint64_t now) {
  const auto index = QV_TRY(find_item(items, item_id));
  // An item with 19 files takes one more; an item with 20 is refused.
  if (items[index].files.size() >= max_files_per_item) return err(message("An item holds at most 20 files."));
  LocalItem copy = items[index];
  copy.files.push_back(std::move(file));
  copy.updated_at = now;
  // Measured with the new record and time already in place, as the item will be written. The
  // record's name, key and blob name count here, the file's content does not.
  if (item_to_json(copy).size() > max_item_json_bytes)
    return err(message("This item is too large to keep on this device."));
  nlohmann::ordered_json summary = item_summary(copy);
  items[index] = std::move(copy);
  return summary;
}

// Seals the bytes and records them, but does not save the store. The blob's name is returned so
// that the caller can remove the blob if its save fails.
AppResult<AddedFile> add_file_bytes(Random& random, const fs::path& app_data_dir, std::vector<LocalItem>& items,
                                    std::string_view item_id, std::string_view name, Bytes bytes,
                                    std::uint64_t now, std::string file_id) {
  // Looked up before sealing so that an unknown item leaves no blob behind; attach_file looks it
  // up again for its position.
  QV_TRY(find_item(items, item_id));
  auto cleaned = QV_TRY(file_display_name(name));
  const std::uint64_t size = bytes.size();
  if (size > max_file_bytes) return err(too_large());
  auto sealed = QV_TRY(seal_device_file(random, app_data_dir, item_file(item_id, file_id), std::move(bytes)));
  // The blob's name is copied, not moved, because it is needed below for the cleanup or the
  // answer.
  LocalFile file{std::move(file_id), std::move(cleaned), size, sealed.blob, std::move(sealed.key), now};
  auto summary = attach_file(items, item_id, std::move(file), now);
  if (!summary) {
    remove_device_file(app_data_dir, sealed.blob);
    return err(std::move(summary.error()));
  }
  return AddedFile{std::move(*summary), std::move(sealed.blob)};
}

AppResult<nlohmann::ordered_json> local_file_add(VaultServices& services, std::string_view item_id, std::string_view token) {
  // The token is used up here, whatever follows.
  const auto path = take_picked_file(services.picked, token, unix_now(services.clock));
  if (!path) return err(message("Choose the file again."));
  std::lock_guard lock(device_store_lock());
  auto o = QV_TRY(open_store(services, false));
  auto& items = o.opened.store.items;
  QV_TRY(find_item(items, item_id));
  // The id has to exist before the file is read, since the content is sealed under it.
  auto file_id = QV_TRY(new_file_id(services.random));
  auto name = QV_TRY(path_display_name(*path));
  std::uint64_t size = 0;
  auto sealed = QV_TRY(read_picked_file(services.random, o.dir, *path, item_id, file_id, size));
  const std::uint64_t now = unix_now(services.clock);
  LocalFile file{std::move(file_id), std::move(name), size, sealed.blob, std::move(sealed.key), now};
  // The save runs only when attaching succeeded, so `saved` holds the first failure of either step
  // and one cleanup serves both.
  auto saved = attach_file(items, item_id, std::move(file), now).and_then([&](nlohmann::ordered_json summary) -> AppResult<nlohmann::ordered_json> {
    QV_TRY(save_store(services, o));
    return summary;
  });
  if (!saved) remove_device_file(o.dir, sealed.blob);
  return saved;
}

AppResult<nlohmann::ordered_json> local_file_add_bytes(VaultServices& services, std::string_view item_id, std::string_view name,
                                     FileArgument content) {
  // Decoded before the lock is taken: bad content fails early, and other commands do not wait for
  // the decoding.
  auto bytes = QV_TRY(decode_file_content(content));
  std::lock_guard lock(device_store_lock());
  auto o = QV_TRY(open_store(services, false));
  auto file_id = QV_TRY(new_file_id(services.random));
  auto added = QV_TRY(add_file_bytes(services.random, o.dir, o.opened.store.items, item_id, name, std::move(bytes),
                                     unix_now(services.clock), std::move(file_id)));
  // add_file_bytes has cleaned up after its own failures, so only a failed save is left to undo
  // here.
  if (auto saved = save_store(services, o); !saved) {
    remove_device_file(o.dir, added.blob);
    return err(std::move(saved.error()));
  }
  return std::move(added.summary);
}

AppResult<nlohmann::ordered_json> local_file_remove(VaultServices& services, std::string_view item_id, std::string_view file_id) {
  std::lock_guard lock(device_store_lock());
  auto o = QV_TRY(open_store(services, false));
  auto& items = o.opened.store.items;
  const auto index = QV_TRY(find_item(items, item_id));
  auto& item = items[index];
  const auto file = QV_TRY(find_file(item, file_id));
  // A copy, because the erase below destroys the record that holds the name.
  const std::string blob = item.files[file].blob;
  item.files.erase(item.files.begin() + static_cast<std::ptrdiff_t>(file));
  item.updated_at = unix_now(services.clock);
  nlohmann::ordered_json summary = item_summary(item);
  // If the save fails, the command ends here with the blob still in place, and the store on disk
  // can still refer to it.
  QV_TRY(save_store(services, o));
  remove_device_file(o.dir, blob);
  return summary;
}

namespace {

// The stored name and the plaintext of an item's file, under the store lock.
struct OpenedFile {
  std::string name;
  Bytes bytes;
};

AppResult<OpenedFile> open_item_file(VaultServices& services, std::string_view item_id, std::string_view file_id) {
  std::lock_guard lock(device_store_lock());
  const auto o = QV_TRY(open_store(services, false));
  const auto& items = o.opened.store.items;
  const auto& item = items[QV_TRY(find_item(items, item_id))];
  const auto& file = item.files[QV_TRY(find_file(item, file_id))];
  auto bytes = QV_TRY(open_device_file(o.dir, file.blob, file.key, item_file(item.id, file.id)));
  // The name is copied out because the opened store, and the record in it, end with this function.
  return OpenedFile{file.name, std::move(bytes)};
}

}  // namespace

AppResult<nlohmann::ordered_json> local_file_export(VaultServices& services, std::string_view item_id, std::string_view file_id,
                                  std::uint64_t max_bytes) {
  QV_TRY(require_unlocked(services));
  auto file = QV_TRY(open_item_file(services, item_id, file_id));
  // The lower of the caller's limit and the general one applies, and a file of exactly that size
  // passes. It is compared with the decrypted length, not with the size in the record.
  const std::uint64_t limit = std::min(max_bytes, max_file_bytes);
  if (file.bytes.size() > limit)
    return err(message(file.name + " is larger than File Manager takes (" + size_text(max_bytes) + ")."));
  return file_content(std::move(file.name), std::move(file.bytes));
}

// Writes nothing to the store; success is answered with a JSON null, since there is no summary to
// give.
AppResult<Json> local_file_open(VaultServices& services, std::string_view item_id, std::string_view file_id) {
  QV_TRY(require_unlocked(services));
  // The store lock ends with open_item_file: the copy and the opener run
  // without it.
  const auto file = QV_TRY(open_item_file(services, item_id, file_id));
  QV_TRY(open_plain_copy(services, file.name, file.bytes));
  return Json(nullptr);
}

}  // namespace qv::vault
