#include "vault/device_store.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/files.hpp"
#include "common/json.hpp"
#include "vault/data_key.hpp"
#include "vault/local_items.hpp"

namespace qv::vault {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ---- Bounds -------------------------------------------------------------

// {"items":[ item , item … ] ,"cache":[ … ] }
constexpr std::uint64_t store_frame_bytes = 32;
constexpr std::uint64_t cache_allowance_bytes = std::uint64_t{256} << 20;
constexpr std::uint64_t max_plaintext_bytes =
    std::uint64_t{max_items} * (max_item_json_bytes + 1) + cache_allowance_bytes + store_frame_bytes;
// {"v":1,"nonce":"<16>","ct":"<base64 of plaintext and tag>"}
constexpr std::uint64_t max_envelope_bytes = 42 + 4 * ((max_plaintext_bytes + gcm_tag_size + 2) / 3);

// ---- Reading ------------------------------------------------------------

// Where a container sits in the store, so the reader knows which keys are
// the records' own (refused when repeated) and which belong to `fields`,
// `secrets` or unknown keys (the last value wins).
enum class Place { Store, Items, Item, Files, File, Cache, Cached, Free };

constexpr std::string_view store_keys[] = {"items", "cache"};
constexpr std::string_view item_keys[] = {"id",    "item_type", "title",      "fields",
                                          "secrets", "files",   "created_at", "updated_at"};
constexpr std::string_view file_keys[] = {"id", "name", "size", "blob", "key", "added_at"};
constexpr std::string_view cached_keys[] = {"item_id", "attachment_id", "name", "size",
                                            "blob",    "key",           "cached_at"};

template <std::size_t N>
bool listed_in(const std::string_view (&keys)[N], std::string_view key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

bool listed(Place place, std::string_view key) {
  switch (place) {
    case Place::Store: return listed_in(store_keys, key);
    case Place::Item: return listed_in(item_keys, key);
    case Place::File: return listed_in(file_keys, key);
    case Place::Cached: return listed_in(cached_keys, key);
    default: return false;
  }
}

// Builds the document through nlohmann's SAX interface, refusing a record's
// own key given twice; number kinds stay exact (1.0 is a float, -1 signed).
class StoreReader {
 public:
  Json root;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object(), true); }
  bool start_array(std::size_t) { return open(Json::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (listed(top.place, k)) {
      if (std::find(top.seen.begin(), top.seen.end(), k) != top.seen.end()) return false;
      top.seen.push_back(k);
    }
    top.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    Json* value;
    Place place;
    std::vector<std::string> seen;
    std::string key;
  };

  Json* put_value(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& top = stack_.back();
    if (top.value->is_array()) {
      top.value->push_back(std::move(v));
      return &top.value->back();
    }
    Json& slot = (*top.value)[top.key];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    put_value(std::move(v));
    return true;
  }
  Place child_place(bool object) const {
    if (stack_.empty()) return object ? Place::Store : Place::Free;
    const Frame& top = stack_.back();
    switch (top.place) {
      case Place::Store:
        if (!object && top.key == "items") return Place::Items;
        if (!object && top.key == "cache") return Place::Cache;
        return Place::Free;
      case Place::Items: return object ? Place::Item : Place::Free;
      case Place::Item: return !object && top.key == "files" ? Place::Files : Place::Free;
      case Place::Files: return object ? Place::File : Place::Free;
      case Place::Cache: return object ? Place::Cached : Place::Free;
      default: return Place::Free;
    }
  }
  bool open(Json v, bool object) {
    if (stack_.size() >= json::max_depth) return false;
    const Place place = child_place(object);
    Json* at = put_value(std::move(v));
    stack_.push_back(Frame{at, place, {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

// Field readers over a record: false for a missing key, a null or a value
// of another type (callers decide which of those are allowed). They move
// the values out of the document, which is dropped afterwards.
Json* member(Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool read_text(Json& object, std::string_view key, std::string& out) {
  Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return false;
  out = std::move(v->get_ref<std::string&>());
  return true;
}

bool read_u64(Json& object, std::string_view key, std::uint64_t& out) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}

// A listed key that may be missing; present, it must have its type.
bool read_optional_object(Json& object, std::string_view key, Json& out) {
  Json* v = member(object, key);
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  out = std::move(*v);
  return true;
}

template <class T, class ReadOne>
bool read_list(Json& object, std::string_view key, bool required, std::vector<T>& out,
               ReadOne read_one) {
  Json* v = member(object, key);
  if (v == nullptr) return !required;
  if (!v->is_array()) return false;
  out.reserve(v->size());
  for (auto& element : *v) {
    if (!element.is_object()) return false;
    T record;
    if (!read_one(element, record)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

bool read_file(Json& o, LocalFile& f) {
  return read_text(o, "id", f.id) && read_text(o, "name", f.name) && read_u64(o, "size", f.size) &&
         read_text(o, "blob", f.blob) && read_text(o, "key", f.key) && read_u64(o, "added_at", f.added_at);
}

bool read_item(Json& o, LocalItem& item) {
  return read_text(o, "id", item.id) && read_text(o, "item_type", item.item_type) &&
         read_text(o, "title", item.title) && read_optional_object(o, "fields", item.fields) &&
         read_optional_object(o, "secrets", item.secrets) &&
         read_list(o, "files", false, item.files, read_file) && read_u64(o, "created_at", item.created_at) &&
         read_u64(o, "updated_at", item.updated_at);
}

bool read_cached(Json& o, CachedFile& c) {
  return read_text(o, "item_id", c.item_id) && read_text(o, "attachment_id", c.attachment_id) &&
         read_text(o, "name", c.name) && read_u64(o, "size", c.size) && read_text(o, "blob", c.blob) &&
         read_text(o, "key", c.key) && read_u64(o, "cached_at", c.cached_at);
}

// ---- Writing ------------------------------------------------------------

void put_text(std::string& out, std::string_view key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":";
  out += json::dump_compact(Json(value));
}

void put_u64(std::string& out, std::string_view key, std::uint64_t value) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(value);
}

void put_file(std::string& out, const LocalFile& f) {
  out += '{';
  put_text(out, "id", f.id);
  out += ',';
  put_text(out, "name", f.name);
  out += ',';
  put_u64(out, "size", f.size);
  out += ',';
  put_text(out, "blob", f.blob);
  out += ',';
  put_text(out, "key", f.key);
  out += ',';
  put_u64(out, "added_at", f.added_at);
  out += '}';
}

void put_cached(std::string& out, const CachedFile& c) {
  out += '{';
  put_text(out, "item_id", c.item_id);
  out += ',';
  put_text(out, "attachment_id", c.attachment_id);
  out += ',';
  put_text(out, "name", c.name);
  out += ',';
  put_u64(out, "size", c.size);
  out += ',';
  put_text(out, "blob", c.blob);
  out += ',';
  put_text(out, "key", c.key);
  out += ',';
  put_u64(out, "cached_at", c.cached_at);
  out += '}';
}

// An object held in `fields` or `secrets`; null stands for an empty one.
std::string object_text(const Json& value) {
  return value.is_object() ? json::dump_compact(value) : std::string("{}");
}

void put_item(std::string& out, const LocalItem& item) {
  out += '{';
  put_text(out, "id", item.id);
  out += ',';
  put_text(out, "item_type", item.item_type);
  out += ',';
  put_text(out, "title", item.title);
  out += ",\"fields\":";
  out += object_text(item.fields);
  out += ",\"secrets\":";
  out += object_text(item.secrets);
  if (!item.files.empty()) {
    out += ",\"files\":[";
    for (std::size_t i = 0; i < item.files.size(); ++i) {
      if (i) out += ',';
      put_file(out, item.files[i]);
    }
    out += ']';
  }
  out += ',';
  put_u64(out, "created_at", item.created_at);
  out += ',';
  put_u64(out, "updated_at", item.updated_at);
  out += '}';
}

}  // namespace

std::optional<Store> parse_store(std::string_view text) {
  // nlohmann skips a byte-order mark by itself; the store never has one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // nor a raw NUL, which its lexer would take for the end of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  StoreReader reader;
  if (!Json::sax_parse(text, &reader, Json::input_format_t::json, true, false)) return std::nullopt;
  Json& root = reader.root;
  if (!root.is_object()) return std::nullopt;
  Store store;
  if (!read_list(root, "items", true, store.items, read_item)) return std::nullopt;
  if (!read_list(root, "cache", false, store.cache, read_cached)) return std::nullopt;
  return store;
}

std::string item_to_json(const LocalItem& item) {
  std::string out;
  put_item(out, item);
  return out;
}

std::string store_to_json(const Store& store) {
  std::string out = "{\"items\":[";
  for (std::size_t i = 0; i < store.items.size(); ++i) {
    if (i) out += ',';
    put_item(out, store.items[i]);
  }
  out += ']';
  if (!store.cache.empty()) {
    out += ",\"cache\":[";
    for (std::size_t i = 0; i < store.cache.size(); ++i) {
      if (i) out += ',';
      put_cached(out, store.cache[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

fs::path device_store_path(const fs::path& app_data_dir) { return app_data_dir / device_only_store.file_name; }

std::uint64_t device_store_file_limit() { return max_envelope_bytes; }

AppResult<OpenedStore> open_device_store(platform::DataKeyProtector& protector, Random& random,
                                         const fs::path& app_data_dir, bool create) {
  auto content = files::read_file_bounded(device_store_path(app_data_dir), max_envelope_bytes);
  const bool missing = !content && content.error() == std::errc::no_such_file_or_directory;
  const bool too_large = content ? content->size() > max_envelope_bytes : content.error() == std::errc::file_too_large;
  if (!content && !missing && !too_large) return err(AppError::io(content.error()));
  auto key = QV_TRY(load_or_create_data_key(protector, random, app_data_dir, missing && create));
  if (missing) return OpenedStore{Store{}, std::move(key)};
  if (!key) return err(AppError::message(std::string(device_only_store.key_missing)));
  if (too_large) return err(AppError::message(std::string(device_only_store.unreadable)));
  auto plain = open_envelope(*key, device_only_store.purpose, *content);
  if (!plain) return err(AppError::message(std::string(device_only_store.unreadable)));
  auto store = parse_store(as_text(*plain));
  if (!store) return err(AppError::message(std::string(device_only_store.unreadable)));
  return OpenedStore{std::move(*store), std::move(key)};
}

AppResult<Unit> save_device_store(Random& random, const fs::path& app_data_dir, const DataKey& key,
                                  const Store& store) {
  auto sealed = QV_TRY(seal_envelope(random, key, device_only_store.purpose, to_bytes(store_to_json(store))));
  if (auto written = files::write_file_atomic(device_store_path(app_data_dir), sealed); !written)
    return err(AppError::io(written.error()));
  return ok_unit;
}

}  // namespace qv::vault
