// device-only.vidor: the device-only items with their sealed files, and the
// cached copies of vault attachments, in one envelope under the device data
// key.
//
// Reading is strict: a listed key given twice, a listed key that is null or
// of another type, a missing required key, a fraction or negative number
// where an integer belongs, or text after the object refuses the whole store.
// Unknown keys are dropped. Inside `fields` and `secrets` anything goes, and
// a key given twice keeps its last value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/app_error.hpp"
#include "common/random.hpp"
#include "vault/envelope.hpp"

namespace qv::platform {
class DataKeyProtector;
}

namespace qv::vault {

struct LocalFile {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string blob;
  std::string key;
  std::uint64_t added_at = 0;
  bool operator==(const LocalFile&) const = default;
};

struct LocalItem {
  std::string id;
  std::string item_type;
  std::string title;
  // Objects; their keys are kept (and written) in ascending byte order.
  nlohmann::json fields = nlohmann::json::object();
  nlohmann::json secrets = nlohmann::json::object();
  std::vector<LocalFile> files;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  bool operator==(const LocalItem&) const = default;
};

struct CachedFile {
  std::string item_id;
  std::string attachment_id;
  std::string name;
  std::uint64_t size = 0;
  std::string blob;
  std::string key;
  std::uint64_t cached_at = 0;
  bool operator==(const CachedFile&) const = default;
};

struct Store {
  std::vector<LocalItem> items;
  std::vector<CachedFile> cache;
  bool operator==(const Store&) const = default;
};

// The store as opened, with the data key when one exists (or was made).
struct OpenedStore {
  Store store;
  std::optional<DataKey> key;
};

// The store's plaintext by the reading rules above; nothing when it is not one.
std::optional<Store> parse_store(std::string_view text);
// The same rules through nlohmann's lexer alone, which parse_store falls
// back on: the reference its fast path is checked against.
std::optional<Store> parse_store_plain(std::string_view text);
// The written form: compact, keys in their fixed order, `cache` only when
// not empty.
std::string store_to_json(const Store& store);
// One item exactly as the store writes it (`files` only when not empty);
// also the measure of an item's size.
std::string item_to_json(const LocalItem& item);

// <app data folder>/device-only.vidor
std::filesystem::path device_store_path(const std::filesystem::path& app_data_dir);

// The largest device-only.vidor that can hold a store: the envelope of 2,000
// items of 524,288 bytes each with their commas and the store's frame, plus
// 256 MiB for the attachment cache (which has no count limit; that is room
// for hundreds of thousands of copies). About 1.64 GiB; a larger file is not
// one of ours and is refused without being read.
std::uint64_t device_store_file_limit();

// Opens device-only.vidor; the caller holds device_store_lock() until its
// save or its failure. A missing file gives an empty store (with the key
// when one exists; with a new key only when `create`). Failures: Io when the
// file cannot be read, the data key's own errors, "this device's key for its
// own items is missing, so they cannot be opened", "this device's own items
// could not be opened" (also for a file over device_store_file_limit). A
// store that does not open is never written over.
AppResult<OpenedStore> open_device_store(platform::DataKeyProtector& protector, Random& random,
                                         const std::filesystem::path& app_data_dir, bool create);
// Seals the store and replaces device-only.vidor whole (through
// device-only.tmp, flushed).
AppResult<Unit> save_device_store(Random& random, const std::filesystem::path& app_data_dir,
                                  const DataKey& key, const Store& store);

}  // namespace qv::vault
