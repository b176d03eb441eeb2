#include "vault/device_store.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/json_bulk.hpp"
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

// Where a container sits in the store. The records' own keys are refused
// when repeated, given a value of another type (or null), or missing when
// required; what `fields`, `secrets` and unknown keys hold is free JSON,
// where a repeated key keeps its last value.
enum class Place { Store, Items, Item, Files, File, Cache, Cached };

// What a record's current key names: one of its values, or nothing of ours.
struct Slot {
  enum Kind { None, Text, Number, Object, List } kind = None;
  void* target = nullptr;
  Place list = Place::Items;  // the list a List slot opens
};

// A record's listed keys in the order of its bits in Frame::seen.
struct Listed {
  std::string_view key;
  Slot::Kind kind;
  bool required;
};
constexpr Listed store_keys[] = {{"items", Slot::List, true}, {"cache", Slot::List, false}};
constexpr Listed item_keys[] = {{"id", Slot::Text, true},         {"item_type", Slot::Text, true},
                                {"title", Slot::Text, true},      {"fields", Slot::Object, false},
                                {"secrets", Slot::Object, false}, {"files", Slot::List, false},
                                {"created_at", Slot::Number, true}, {"updated_at", Slot::Number, true}};
constexpr Listed file_keys[] = {{"id", Slot::Text, true},   {"name", Slot::Text, true},
                                {"size", Slot::Number, true}, {"blob", Slot::Text, true},
                                {"key", Slot::Text, true},  {"added_at", Slot::Number, true}};
constexpr Listed cached_keys[] = {{"item_id", Slot::Text, true}, {"attachment_id", Slot::Text, true},
                                  {"name", Slot::Text, true},    {"size", Slot::Number, true},
                                  {"blob", Slot::Text, true},    {"key", Slot::Text, true},
                                  {"cached_at", Slot::Number, true}};

template <std::size_t N>
constexpr std::uint32_t required_bits(const Listed (&keys)[N]) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (keys[i].required) bits |= 1u << i;
  return bits;
}

// The store's records read straight from the lexer's events (nlohmann's SAX
// interface, which the RapidJSON front end speaks too), without a document
// in between; only free JSON becomes nlohmann values. Any broken rule stops
// the reading.
class StoreReader {
 public:
  Store store;

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool v) { return scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (free_.empty() && !stack_.empty() && stack_.back().slot.kind == Slot::Number) {
      *static_cast<std::uint64_t*>(stack_.back().slot.target) = v;
      return true;
    }
    return scalar(Json(v));
  }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v)); }
  bool string(std::string& v) {
    if (free_.empty() && !stack_.empty() && stack_.back().slot.kind == Slot::Text) {
      *static_cast<std::string*>(stack_.back().slot.target) = std::move(v);
      return true;
    }
    return scalar(Json(std::move(v)));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (depth() >= json::max_depth) return false;
    if (!free_.empty()) return open_free(Json::object());
    if (stack_.empty()) return open_record(Place::Store, &store);
    Frame& top = stack_.back();
    switch (top.place) {
      case Place::Items:
        return open_record(Place::Item, &static_cast<std::vector<LocalItem>*>(top.record)->emplace_back());
      case Place::Files:
        return open_record(Place::File, &static_cast<std::vector<LocalFile>*>(top.record)->emplace_back());
      case Place::Cache:
        return open_record(Place::Cached, &static_cast<std::vector<CachedFile>*>(top.record)->emplace_back());
      default: break;
    }
    if (top.slot.kind == Slot::Object) {
      free_root_ = static_cast<Json*>(top.slot.target);
      return open_free(Json::object());
    }
    if (top.slot.kind == Slot::None) return open_free(Json::object());
    return false;
  }
  bool start_array(std::size_t) {
    if (depth() >= json::max_depth) return false;
    if (!free_.empty()) return open_free(Json::array());
    if (stack_.empty()) return false;
    Frame& top = stack_.back();
    if (top.slot.kind == Slot::List) {
      stack_.push_back(Frame{top.slot.list, top.slot.target});
      return true;
    }
    if (is_record(top.place) && top.slot.kind == Slot::None) return open_free(Json::array());
    return false;
  }
  bool end_object() {
    if (!free_.empty()) return close_free();
    const Frame& top = stack_.back();
    if ((top.seen & required_of(top.place)) != required_of(top.place)) return false;
    done_ = top.place == Place::Store;
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    if (!free_.empty()) return close_free();
    stack_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    if (!free_.empty()) {
      free_key_ = std::move(k);
      return true;
    }
    Frame& top = stack_.back();
    const auto found = listed(top.place, k);
    if (!found) {
      top.slot = Slot{};
      return true;
    }
    const auto [index, kind] = *found;
    if (top.seen & (1u << index)) return false;
    top.seen |= 1u << index;
    top.slot = slot_of(top, index, kind);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // True once the store's object has closed.
  bool complete() const { return done_; }

 private:
  struct Frame {
    Place place;
    void* record;  // the Store, LocalItem, LocalFile or CachedFile; for a list, its vector
    std::uint32_t seen = 0;
    Slot slot{};
  };

  static bool is_record(Place p) {
    return p == Place::Store || p == Place::Item || p == Place::File || p == Place::Cached;
  }
  static std::uint32_t required_of(Place p) {
    switch (p) {
      case Place::Store: return required_bits(store_keys);
      case Place::Item: return required_bits(item_keys);
      case Place::File: return required_bits(file_keys);
      case Place::Cached: return required_bits(cached_keys);
      default: return 0;
    }
  }
  template <std::size_t N>
  static std::optional<std::pair<std::size_t, Slot::Kind>> find(const Listed (&keys)[N], std::string_view k) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i].key == k) return std::pair{i, keys[i].kind};
    return std::nullopt;
  }
  static std::optional<std::pair<std::size_t, Slot::Kind>> listed(Place p, std::string_view k) {
    switch (p) {
      case Place::Store: return find(store_keys, k);
      case Place::Item: return find(item_keys, k);
      case Place::File: return find(file_keys, k);
      case Place::Cached: return find(cached_keys, k);
      default: return std::nullopt;
    }
  }
  // Where the value of a record's listed key goes.
  static Slot slot_of(const Frame& f, std::size_t index, Slot::Kind kind) {
    Slot s{kind, nullptr, Place::Items};
    switch (f.place) {
      case Place::Store: {
        auto* st = static_cast<Store*>(f.record);
        s.target = index == 0 ? static_cast<void*>(&st->items) : static_cast<void*>(&st->cache);
        s.list = index == 0 ? Place::Items : Place::Cache;
        break;
      }
      case Place::Item: {
        auto* it = static_cast<LocalItem*>(f.record);
        void* targets[] = {&it->id,     &it->item_type, &it->title,      &it->fields,
                           &it->secrets, &it->files,    &it->created_at, &it->updated_at};
        s.target = targets[index];
        s.list = Place::Files;
        break;
      }
      case Place::File: {
        auto* fi = static_cast<LocalFile*>(f.record);
        void* targets[] = {&fi->id, &fi->name, &fi->size, &fi->blob, &fi->key, &fi->added_at};
        s.target = targets[index];
        break;
      }
      case Place::Cached: {
        auto* c = static_cast<CachedFile*>(f.record);
        void* targets[] = {&c->item_id, &c->attachment_id, &c->name, &c->size, &c->blob, &c->key, &c->cached_at};
        s.target = targets[index];
        break;
      }
      default: break;
    }
    return s;
  }

  std::size_t depth() const { return stack_.size() + free_.size(); }

  bool open_record(Place place, void* record) {
    stack_.push_back(Frame{place, record});
    return true;
  }

  // A scalar where the store has no typed slot for it: free JSON, an
  // unknown key's value (dropped), or a value of the wrong type (refused).
  bool scalar(Json&& v) {
    if (!free_.empty()) {
      place_free(std::move(v));
      return true;
    }
    if (stack_.empty()) return false;
    const Frame& top = stack_.back();
    return is_record(top.place) && top.slot.kind == Slot::None;
  }

  // Places a value of free JSON: at its top, into its slot (`fields`,
  // `secrets`) or, for an unknown key, into a value that is dropped; inside
  // it, as the next element or under the pending key, whose last value wins.
  Json* place_free(Json&& v) {
    if (free_.empty()) {
      if (free_root_ == nullptr) free_root_ = &dropped_;
      *free_root_ = std::move(v);
      return free_root_;
    }
    Json& parent = *free_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[free_key_];
    slot = std::move(v);
    return &slot;
  }
  bool open_free(Json&& container) {
    free_.push_back(place_free(std::move(container)));
    return true;
  }
  bool close_free() {
    free_.pop_back();
    if (free_.empty()) {
      free_root_ = nullptr;
      dropped_ = nullptr;
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::vector<Json*> free_;
  Json* free_root_ = nullptr;
  Json dropped_;
  std::string free_key_;
  bool done_ = false;
};

// ---- Writing ------------------------------------------------------------

void put_text(std::string& out, std::string_view key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":";
  json::append_quoted(out, value);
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
void put_object(std::string& out, const Json& value) {
  if (value.is_object()) {
    json::append_compact(out, value);
  } else {
    out += "{}";
  }
}

void put_item(std::string& out, const LocalItem& item) {
  out += '{';
  put_text(out, "id", item.id);
  out += ',';
  put_text(out, "item_type", item.item_type);
  out += ',';
  put_text(out, "title", item.title);
  out += ",\"fields\":";
  put_object(out, item.fields);
  out += ",\"secrets\":";
  put_object(out, item.secrets);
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

enum class Lexer { Fast, Plain };

std::optional<Store> read_store(std::string_view text, Lexer lexer) {
  // nlohmann skips a byte-order mark by itself; the store never has one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // nor a raw NUL, which both lexers would take for the end of the text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The same reader behind RapidJSON's lexer; what that refuses, nlohmann's
  // reads again and decides (a store's own text is never refused).
  if (lexer == Lexer::Fast) {
    StoreReader reader;
    if (json::bulk_sax_parse(text, reader) && reader.complete()) return std::move(reader.store);
  }
  StoreReader reader;
  if (!Json::sax_parse(text, &reader, Json::input_format_t::json, true, false) || !reader.complete())
    return std::nullopt;
  return std::move(reader.store);
}

// About the size of the written text, a little over for plain text, so a
// store of megabytes is written into one buffer instead of one that doubles
// (and is copied) on the way.
std::size_t written_size_estimate(const Store& store) {
  // A record's keys, quotes, commas and numbers.
  constexpr std::size_t item_frame = 160, file_frame = 128, member_frame = 8;
  const auto free_size = [](const Json& object) {
    std::size_t n = 0;
    if (!object.is_object()) return n;
    for (const auto& [key, value] : object.items())
      n += member_frame + key.size() + (value.is_string() ? value.get_ref<const std::string&>().size() : 32);
    return n;
  };
  std::size_t n = 32;
  for (const auto& item : store.items) {
    n += item_frame + item.id.size() + item.item_type.size() + item.title.size() + free_size(item.fields) +
         free_size(item.secrets);
    for (const auto& f : item.files) n += file_frame + f.id.size() + f.name.size() + f.blob.size() + f.key.size();
  }
  for (const auto& c : store.cache)
    n += file_frame + c.item_id.size() + c.attachment_id.size() + c.name.size() + c.blob.size() + c.key.size();
  return n + n / 16;
}

}  // namespace

std::optional<Store> parse_store(std::string_view text) { return read_store(text, Lexer::Fast); }
std::optional<Store> parse_store_plain(std::string_view text) { return read_store(text, Lexer::Plain); }

std::string item_to_json(const LocalItem& item) {
  std::string out;
  put_item(out, item);
  return out;
}

std::string store_to_json(const Store& store) {
  std::string out;
  // With room for the tag, which the save seals in place.
  out.reserve(written_size_estimate(store) + gcm_tag_size);
  out += "{\"items\":[";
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
  std::string text = store_to_json(store);
  auto sealed = QV_TRY(seal_envelope_in_place(random, key, device_only_store.purpose, text));
  if (auto written = files::write_file_atomic(device_store_path(app_data_dir), sealed); !written)
    return err(AppError::io(written.error()));
  return ok_unit;
}

}  // namespace qv::vault
