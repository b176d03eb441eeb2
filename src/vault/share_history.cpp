/*
 * Keeps a history of share events in one sealed file and merges pages of new events into it. The
 * commands at the end take share_history_lock, get the store from current_history (a kept copy or
 * a fresh read), work on it in place and, after a change, seal and write it whole through
 * save_and_keep. Page elements and rows read as general JSON pass through the same clean_row, so
 * what is written can be read back. Rows stay sorted oldest first, which the merging, the trimming
 * and the newest-first list rely on.
 */
#include "vault/share_history.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/data_key.hpp"
#include "vault/device_store.hpp"
#include "vault/kept.hpp"
#include "vault/share_history_bounds.hpp"

namespace qv::vault {

namespace fs = std::filesystem;

namespace {

using namespace share_history_bounds;

// Limits for one apply call. A list that is longer is refused whole, never cut.
constexpr std::size_t max_scopes = 500;
constexpr std::size_t max_page_tombstones = 10'000;

// A row holds at most about 100 KB (64 fields of 320 characters of up to
// 4 bytes, the conditions, people and texts); 50,000 of them, in base64,
// with room to spare. A larger file is not one of ours.
constexpr std::size_t history_file_limit = std::size_t{8} << 30;

// Both ends are included and the count is in bytes, not characters; a low of 1 refuses the empty
// string.
bool bytes_within(std::string_view s, std::size_t low, std::size_t high) {
  return s.size() >= low && s.size() <= high;
}

// Gives null both for a missing member and for one that is not a string. The pointer leads into
// the object, so it must not outlive it.
const std::string* member_text(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : json::as_string(*it);
}

std::string cleaned(std::string_view source, std::size_t n) {
  std::string out;
  text::push_clean_text(out, source, n);
  return out;
}

// Ids are copied byte for byte or left out, never cleaned or shortened: a changed id could match
// the wrong thing.
std::optional<std::string> copied_id(const nlohmann::json& object, std::string_view key) {
  const auto* t = member_text(object, key);
  if (t == nullptr || !bytes_within(*t, 1, max_id_bytes)) return std::nullopt;
  return *t;
}

// A text that cleans to nothing stays as an empty string, which is not the same as an absent
// member.
std::optional<std::string> cleaned_member(const nlohmann::json& object, std::string_view key) {
  const auto* t = member_text(object, key);
  if (t == nullptr) return std::nullopt;
  return cleaned(*t, max_clean_chars);
}

// An object with none of the three members still gives a person, an empty one. It is written as {}
// and so stays distinct from no person at all.
std::optional<SharePerson> person(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return std::nullopt;
  return SharePerson{cleaned_member(*it, "user_id"), cleaned_member(*it, "display_name"),
                     cleaned_member(*it, "email")};
}

std::optional<nlohmann::json> conditions(const nlohmann::json& object) {
  const auto it = object.find("conditions");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  // The limit applies to the compact form, so white space in the source does not count. Conditions
  // that are too long are left out while the row stays.
  const auto text = json::dump_compact(*it);
  if (text.size() > max_conditions_bytes) return std::nullopt;
  // Kept as its written form reads back, so a re-read row is equal to it.
  auto back = json::parse_strict_bulk(text);
  if (!back) return std::nullopt;
  return std::move(*back);
}

std::optional<std::vector<std::string>> fields(const nlohmann::json& object) {
  const auto it = object.find("fields");
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *it) {
    // Elements that are not strings are passed over without using up the limit, and strings beyond
    // it are dropped. A list of "a", 5, "b" becomes "a", "b".
    if (out.size() == max_fields) break;
    if (const auto* t = json::as_string(element)) out.push_back(cleaned(*t, max_clean_chars));
  }
  return out;
}

// The rules of cleaning, for a page's element and for a stored row alike.
std::optional<ShareRow> clean_row(const nlohmann::json& element, std::string_view page_scope) {
  if (!element.is_object()) return std::nullopt;
  const auto* id = member_text(element, "id");
  const auto* event = member_text(element, "event");
  const auto* at = member_text(element, "at");
  // The id, the event kind and the time are required: without a valid one of each the whole row is
  // refused.
  if (id == nullptr || !bytes_within(*id, 1, max_id_bytes)) return std::nullopt;
  if (event == nullptr || std::find(event_kinds.begin(), event_kinds.end(), *event) == event_kinds.end())
    return std::nullopt;
  if (at == nullptr || !bytes_within(*at, 1, max_at_bytes)) return std::nullopt;
  // A missing or null scope takes the page's; a different one refuses the row, so a page cannot
  // write into another scope. For a stored row the caller passes the row's own scope.
  if (const auto it = element.find("scope"); it != element.end() && !it->is_null()) {
    const auto* scope = json::as_string(*it);
    if (scope == nullptr || *scope != page_scope) return std::nullopt;
  }
  ShareRow row;
  row.id = *id;
  row.scope = std::string(page_scope);
  row.event = *event;
  row.at = cleaned(*at, max_at_bytes);
  // An `at` of control characters alone cleans to nothing, and a row
  // without one would not read back: the store would no longer open.
  if (row.at.empty()) return std::nullopt;
  // From here on a member that is missing or unfit is just left out, and the row is still
  // accepted.
  row.item_id = copied_id(element, "item_id");
  row.share_id = copied_id(element, "share_id");
  row.parent_share_id = copied_id(element, "parent_share_id");
  row.actor = person(element, "actor");
  row.recipient = person(element, "recipient");
  row.conditions = conditions(element);
  row.fields = fields(element);
  row.channel = cleaned_member(element, "channel");
  row.reason = cleaned_member(element, "reason");
  row.by = cleaned_member(element, "by");
  row.device_kind = cleaned_member(element, "device_kind");
  if (const auto it = element.find("grants_ended"); it != element.end()) row.grants_ended = json::as_u64(*it);
  return row;
}

// Absent members are left out instead of being written as null, as append_person does in the
// written text.
ipc::Json person_json(const SharePerson& p) {
  ipc::Json out = ipc::Json::object();
  if (p.user_id) out["user_id"] = *p.user_id;
  if (p.display_name) out["display_name"] = *p.display_name;
  if (p.email) out["email"] = *p.email;
  return out;
}

ipc::Json cursor_json(const ShareCursor& c) {
  ipc::Json out = ipc::Json::object();
  if (c.after) out["after"] = *c.after;
  if (c.tombstones_after) out["tombstones_after"] = *c.tombstones_after;
  return out;
}

ipc::Json cursors_json(const std::map<std::string, ShareCursor>& cursors) {
  ipc::Json out = ipc::Json::object();
  for (const auto& [scope, cursor] : cursors) out[scope] = cursor_json(cursor);
  return out;
}

// Absent or null means no position and is fine. A wrong type or length clears ok, which is never
// set back to true, so one flag can cover several calls.
std::optional<std::string> position(const nlohmann::json& cursor, std::string_view key, bool& ok) {
  const auto it = cursor.find(key);
  if (it == cursor.end() || it->is_null()) return std::nullopt;
  const auto* t = json::as_string(*it);
  if (t == nullptr || !bytes_within(*t, 1, max_position_bytes)) ok = false;
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// One text for a file that is too large, does not open with the key, or does not parse.
AppError unreadable() { return AppError::message(std::string(share_history_store.unreadable)); }

// Makes the data key for a first apply: only while neither this store nor
// device-only.vidor exists, so no key that sealed a store is ever replaced.
AppResult<DataKey> key_for_first_apply(platform::DataKeyProtector& protector, Random& random,
                                       const fs::path& app_data_dir, bool file_exists) {
  // The callers already hold share_history_lock here. Code that needs both locks must take them in
  // this order, or two threads could wait for each other forever.
  std::lock_guard device_lock(device_store_lock());
  std::error_code ec;
  const bool device_only = fs::exists(device_store_path(app_data_dir), ec);
  // When the file's existence cannot be told, the call fails. Taking it as absent could lead to a
  // new key beside a store sealed with the old one.
  if (ec && ec != std::errc::no_such_file_or_directory) return err(AppError::io(ec));
  if (device_only) return err(AppError::message(std::string(device_only_store.key_missing)));
  auto key = QV_TRY(load_or_create_data_key(protector, random, app_data_dir, !file_exists));
  if (!key) return err(AppError::message("no key to keep this computer's share history"));
  return std::move(*key);
}

}  // namespace

// Accepts "personal", or "org:" followed by 1 to 196 ASCII letters, digits, dots, underscores or
// hyphens, so 5 to 200 bytes in all. "org:a.b" passes; "org:" alone and "org:a/b" do not.
bool scope_is_valid(std::string_view scope) {
  if (scope == "personal") return true;
  constexpr std::string_view org = "org:";
  if (!scope.starts_with(org) || scope.size() < org.size() + 1 || scope.size() > org.size() + 196) return false;
  return std::all_of(scope.begin() + org.size(), scope.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::optional<ShareRow> clean_share_event(const nlohmann::json& element, std::string_view page_scope) {
  return clean_row(element, page_scope);
}

// Times are compared as text, byte by byte, so "10" comes before "9". The id breaks ties, which
// gives rows with different ids one fixed order.
bool share_row_before(const ShareRow& a, const ShareRow& b) {
  if (const int c = a.at.compare(b.at); c != 0) return c < 0;
  return a.id < b.id;
}

// Holds the same members as append_row_text; a member added to one must be added to the other, and
// to clean_row, or it is lost on the way to the file or to the list.
ipc::Json share_row_json(const ShareRow& row) {
  ipc::Json out = ipc::Json::object();
  out["id"] = row.id;
  out["scope"] = row.scope;
  out["event"] = row.event;
  out["at"] = row.at;
  if (row.item_id) out["item_id"] = *row.item_id;
  if (row.share_id) out["share_id"] = *row.share_id;
  if (row.parent_share_id) out["parent_share_id"] = *row.parent_share_id;
  if (row.actor) out["actor"] = person_json(*row.actor);
  if (row.recipient) out["recipient"] = person_json(*row.recipient);
  if (row.conditions) out["conditions"] = ipc::Json(*row.conditions);
  if (row.fields) out["fields"] = *row.fields;
  if (row.channel) out["channel"] = *row.channel;
  if (row.reason) out["reason"] = *row.reason;
  if (row.by) out["by"] = *row.by;
  if (row.device_kind) out["device_kind"] = *row.device_kind;
  if (row.grants_ended) out["grants_ended"] = *row.grants_ended;
  return out;
}

namespace {

// `member` is the text before the value, such as ,"scope": (keys are
// plain words, written as they are).
void append_member(std::string& out, std::string_view member, const std::string& value) {
  out += member;
  json::append_quoted(out, value);
}

void append_member(std::string& out, std::string_view member, const std::optional<std::string>& value) {
  // An empty optional writes neither key nor null. The call with the plain string picks the
  // overload above, so this does not recurse.
  if (value) append_member(out, member, *value);
}

void append_person(std::string& out, std::string_view member, const std::optional<SharePerson>& p) {
  if (!p) return;
  out += member;
  out += '{';
  // Marks where the members begin. With only an email, the text after the mark is ,"email":"e" and
  // loses its first comma; with no members nothing is erased and {} remains.
  const auto mark = out.size();
  append_member(out, ",\"user_id\":", p->user_id);
  append_member(out, ",\"display_name\":", p->display_name);
  append_member(out, ",\"email\":", p->email);
  // The members were written each with a leading comma; the first one's goes.
  if (out.size() > mark) out.erase(mark, 1);
  out += '}';
}

// share_row_json's text, written directly: a store of 50,000 rows is
// written on every apply that changes it.
void append_row_text(std::string& out, const ShareRow& row) {
  // The id goes first and is always there, so each later member can bring its own leading comma.
  out += "{\"id\":";
  json::append_quoted(out, row.id);
  append_member(out, ",\"scope\":", row.scope);
  append_member(out, ",\"event\":", row.event);
  append_member(out, ",\"at\":", row.at);
  append_member(out, ",\"item_id\":", row.item_id);
  append_member(out, ",\"share_id\":", row.share_id);
  append_member(out, ",\"parent_share_id\":", row.parent_share_id);
  append_person(out, ",\"actor\":", row.actor);
  append_person(out, ",\"recipient\":", row.recipient);
  if (row.conditions) {
    out += ",\"conditions\":";
    json::append_compact(out, *row.conditions);
  }
  if (row.fields) {
    out += ",\"fields\":[";
    for (std::size_t i = 0; i < row.fields->size(); ++i) {
      if (i) out += ',';
      json::append_quoted(out, (*row.fields)[i]);
    }
    out += ']';
  }
  append_member(out, ",\"channel\":", row.channel);
  append_member(out, ",\"reason\":", row.reason);
  append_member(out, ",\"by\":", row.by);
  append_member(out, ",\"device_kind\":", row.device_kind);
  if (row.grants_ended) {
    out += ",\"grants_ended\":";
    out += std::to_string(*row.grants_ended);
  }
  out += '}';
}

}  // namespace

std::string share_row_text(const ShareRow& row) {
  std::string out;
  append_row_text(out, row);
  return out;
}

// Owner, cursors and rows come in a fixed order. An empty store gives
// {"owner_user_id":null,"cursors":{},"events":[]}.
std::string history_store_text(const HistoryStore& store) {
  std::string out;
  // A row's text is about half a kilobyte: room for twice that, so the text
  // of 50,000 never moves while it grows (room not written is never touched).
  out.reserve(1024 * (store.events.size() + 1));
  out += "{\"owner_user_id\":";
  if (store.owner_user_id)
    json::append_quoted(out, *store.owner_user_id);
  else
    out += "null";
  out += ",\"cursors\":";
  out += json::dump_compact(cursors_json(store.cursors));
  out += ",\"events\":[";
  for (std::size_t i = 0; i < store.events.size(); ++i) {
    if (i) out += ',';
    append_row_text(out, store.events[i]);
  }
  out += "]}";
  return out;
}

// Tries read_written_history_store first. When that yields nothing the text is not yet refused:
// the general JSON reader has the last word.
std::optional<HistoryStore> parse_history_store(std::string_view text) {
  if (auto store = read_written_history_store(text)) return store;
  return read_history_store_json(text);
}

// All or nothing: one bad cursor, bad row or repeated id refuses the whole store, where a page's
// bad row is only skipped. A section that is missing or null reads as empty.
std::optional<HistoryStore> read_history_store_json(std::string_view text) {
  auto parsed = json::parse_strict_bulk(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& root = *parsed;
  HistoryStore store;
  if (const auto it = root.find("owner_user_id"); it != root.end() && !it->is_null()) {
    const auto* owner = json::as_string(*it);
    if (owner == nullptr || !bytes_within(*owner, 1, max_id_bytes)) return std::nullopt;
    store.owner_user_id = *owner;
  }
  if (const auto it = root.find("cursors"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [scope, value] : it->items()) {
      if (!scope_is_valid(scope) || !value.is_object()) return std::nullopt;
      bool ok = true;
      ShareCursor cursor{position(value, "after", ok), position(value, "tombstones_after", ok)};
      if (!ok) return std::nullopt;
      store.cursors.emplace(scope, std::move(cursor));
    }
  }
  if (const auto it = root.find("events"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    store.events.reserve(it->size());
    std::unordered_set<std::string_view> ids;
    for (const auto& element : *it) {
      // Unlike a page's element, a stored row must name its scope, since there is no page to take
      // it from.
      const auto* scope = element.is_object() ? member_text(element, "scope") : nullptr;
      if (scope == nullptr || !scope_is_valid(*scope)) return std::nullopt;
      auto row = clean_row(element, *scope);
      if (!row) return std::nullopt;
      store.events.push_back(std::move(*row));
    }
    // The set holds views into the rows' own strings. A short string lives inside its row and
    // moves with it, so the set is filled only after the last row is in place.
    for (const auto& row : store.events)
      if (!ids.insert(row.id).second) return std::nullopt;
    // Too many rows are an error here, not trimmed; apply_share_page trims before a save, so its
    // stores stay within the limit.
    if (store.events.size() > max_history_rows) return std::nullopt;
  }
  return store;
}

fs::path share_history_path(const fs::path& app_data_dir) { return app_data_dir / share_history_store.file_name; }

// Made on first use and shared by the whole process. The commands hold it from reading the store
// until it is saved, so two applies cannot overwrite each other's rows, and it guards the kept
// copy as well.
std::mutex& share_history_lock() {
  static std::mutex lock;
  return lock;
}

AppResult<OpenedHistory> open_share_history(platform::DataKeyProtector& protector, const fs::path& app_data_dir) {
  auto content = files::read_file_bounded(share_history_path(app_data_dir), history_file_limit);
  // Missing and too large are set apart from other read errors because they are answered later:
  // the first is a normal empty start, the second is reported only once a key is known to exist.
  const bool missing = !content && content.error() == std::errc::no_such_file_or_directory;
  const bool too_large =
      content ? content->size() > history_file_limit : content.error() == std::errc::file_too_large;
  if (!content && !missing && !too_large) return err(AppError::io(content.error()));
  // Called on the spot, so the device lock is held just for loading the key and is free again
  // before the slow opening and parsing.
  auto key = [&] {
    std::lock_guard device_lock(device_store_lock());
    return load_data_key(protector, app_data_dir);
  }();
  if (!key) return err(std::move(key).error());
  OpenedHistory opened{HistoryStore{}, std::move(*key), !missing};
  // The key may be absent here. That is no error without a file: share_history_apply makes one
  // when it first has something to store.
  if (missing) return opened;
  if (!opened.key) return err(AppError::message(std::string(share_history_store.key_missing)));
  if (too_large) return err(unreadable());
  auto plain = open_envelope(*opened.key, share_history_store.purpose, *content);
  if (!plain) return err(unreadable());
  auto store = parse_history_store(as_text(*plain));
  if (!store) return err(unreadable());
  opened.store = std::move(*store);
  return opened;
}

AppResult<Unit> save_share_history(Random& random, const fs::path& app_data_dir, const DataKey& key,
                                   const HistoryStore& store) {
  // Sealed where it was written (its room for more rows holds the tag), so
  // the 25 MB of a full store are neither copied nor moved.
  auto text = history_store_text(store);
  // Treat text as spent after this call, since the sealing works in its buffer.
  auto sealed = QV_TRY(seal_envelope_in_place(random, key, share_history_store.purpose, text));
  if (auto written = files::write_file_atomic(share_history_path(app_data_dir), sealed); !written)
    return err(AppError::io(written.error()));
  return ok_unit;
}

// Works in memory only and expects checked arguments, with scope among scopes. The order matters:
// owner and scopes first, then deletions, then new rows, then sorting, trimming and the cursor.
// The changed flag tells the caller whether to save.
ApplyCounts apply_share_page(HistoryStore& store, const std::string& owner, const std::vector<std::string>& scopes,
                             const std::string& scope, const SharePage& page) {
  ApplyCounts counts;
  auto& rows = store.events;
  // Removing this way keeps the remaining rows in their order, so a sorted store stays sorted.
  auto drop_rows = [&](auto&& doomed) {
    const auto before = rows.size();
    rows.erase(std::remove_if(rows.begin(), rows.end(), doomed), rows.end());
    counts.removed += before - rows.size();
  };

  // A store without an owner also differs from any owner, so a first apply always counts as a
  // change. Cursors go with the rows, or the new owner would start from someone else's position.
  if (store.owner_user_id != owner) {
    counts.removed += rows.size();
    rows.clear();
    store.cursors.clear();
    store.owner_user_id = owner;
    counts.changed = true;
  }

  const std::unordered_set<std::string_view> in_scopes(scopes.begin(), scopes.end());
  const auto removed_before_scopes = counts.removed;
  // Rows and cursors of scopes no longer listed go together. A cursor left behind would make a
  // scope that comes back continue after rows that were deleted.
  drop_rows([&](const ShareRow& row) { return !in_scopes.contains(row.scope); });
  const auto cursors_before = store.cursors.size();
  std::erase_if(store.cursors, [&](const auto& entry) { return !in_scopes.contains(entry.first); });
  // A scope can have a cursor and no rows, so losing only cursors must be saved as well.
  if (counts.removed != removed_before_scopes || store.cursors.size() != cursors_before) counts.changed = true;

  // Clears this scope alone and leaves the others. The page's events, tombstones and next
  // positions are not used, and without a cursor the scope has no stored position any more.
  if (page.reset) {
    drop_rows([&](const ShareRow& row) { return row.scope == scope; });
    store.cursors.erase(scope);
    counts.reset = true;
    counts.changed = true;
    counts.total = rows.size();
    return counts;
  }

  std::unordered_set<std::string_view> tombstones;
  tombstones.reserve(page.tombstones.size());
  for (const auto& element : page.tombstones)
    if (const auto* t = json::as_string(element); t != nullptr && bytes_within(*t, 1, max_id_bytes))
      tombstones.insert(*t);
  // Matches by id alone, in every scope. Tombstones that are not strings or have an unfit length
  // were passed over without being counted.
  if (!tombstones.empty()) drop_rows([&](const ShareRow& row) { return tombstones.contains(row.id); });

  // Maps each id to its row's position. The keys are copies because adding rows can move the
  // strings. Positions hold only while nothing is erased or sorted, so this comes after the
  // deletions and before the sort.
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(rows.size() + page.events.size());
  for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);

  for (const auto& element : page.events) {
    auto row = clean_share_event(element, scope);
    if (!row) {
      ++counts.skipped;
      continue;
    }
    // A tombstone wins over an event with the same id in the same page; such a row is not counted
    // as skipped.
    if (tombstones.contains(row->id)) continue;
    // An identical row counts as nothing, so reading a page again causes no write. An id that
    // comes twice in one page with different content counts as one added and one updated.
    if (const auto found = index.find(row->id); found != index.end()) {
      if (rows[found->second] != *row) {
        rows[found->second] = std::move(*row);
        ++counts.updated;
      }
      continue;
    }
    // Taken before the push, the size is the position the new row is about to get.
    index.emplace(row->id, rows.size());
    rows.push_back(std::move(*row));
    ++counts.added;
  }

  // An updated row may carry a new time and belong anywhere, so everything is sorted again.
  if (counts.updated) {
    std::stable_sort(rows.begin(), rows.end(), share_row_before);
  } else if (counts.added) {
    // The new rows came at the end, and usually they are the newest: only
    // they are sorted, and merged in from where the first of them belongs,
    // which is the whole stable sort's order without moving 50,000 rows.
    // The stored rows are in order unless the file was not ours.
    const auto added = rows.end() - static_cast<std::ptrdiff_t>(counts.added);
    if (!std::is_sorted(rows.begin(), added, share_row_before)) {
      std::stable_sort(rows.begin(), rows.end(), share_row_before);
    } else {
      std::stable_sort(added, rows.end(), share_row_before);
      // Finds the first stored row that belongs after the earliest new one. With stored times 1,
      // 3, 5 and new ones 6, 4, the new part becomes 4, 6 and the merge starts at 5. With new
      // times 6, 7 there is nothing to merge.
      const auto from = std::upper_bound(rows.begin(), added, *added, share_row_before);
      if (from != added) std::inplace_merge(from, added, rows.end(), share_row_before);
    }
  }

  // Needs the sorted order, so that the oldest rows at the front are the ones to go. A new row
  // older than the rest can be counted as both added and removed.
  if (rows.size() > max_history_rows) {
    const auto excess = rows.size() - max_history_rows;
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(excess));
    counts.removed += excess;
  }

  const auto stored = store.cursors.find(scope);
  // Starts from the stored cursor, so a position that is absent or of unfit length keeps its
  // earlier value.
  ShareCursor cursor = stored == store.cursors.end() ? ShareCursor{} : stored->second;
  if (page.next && bytes_within(*page.next, 1, max_position_bytes)) cursor.after = page.next;
  if (page.tombstones_next && bytes_within(*page.tombstones_next, 1, max_position_bytes))
    cursor.tombstones_after = page.tombstones_next;
  // A scope's first page stores a cursor even when both positions are empty. Later pages that move
  // neither position cause no save.
  if (stored == store.cursors.end() || stored->second != cursor) {
    store.cursors[scope] = std::move(cursor);
    counts.changed = true;
  }

  if (counts.added || counts.updated || counts.removed) counts.changed = true;
  counts.total = rows.size();
  return counts;
}

namespace {

// The store the last command read or wrote, so that a sync run's pages and
// the settings' list do not open and parse the whole file each time.
// Guarded by share_history_lock().
std::optional<Kept<OpenedHistory>>& kept_history() {
  static std::optional<Kept<OpenedHistory>> kept;
  return kept;
}

std::optional<KeptStamps> history_stamps(const fs::path& dir, bool written_here) {
  // The data key's file is stamped along with the history file, so replacing either one ends the
  // kept copy.
  return KeptStamps::take({share_history_path(dir), data_key_path(dir)}, written_here);
}

// The store as the file holds it: the kept one while it still stands for
// the file, else read afresh (and kept).
AppResult<OpenedHistory*> current_history(platform::DataKeyProtector& protector, const fs::path& dir) {
  auto& kept = kept_history();
  // Taken before the read: a change made while it reads shows next time.
  const auto stamps = history_stamps(dir, false);
  if (kept && stamps && kept->dir == dir && kept->stamps.still_stands(*stamps)) return &kept->value;
  // Emptied before the read, so a failed read leaves nothing behind to be taken for the file's
  // content.
  kept.reset();
  auto opened = QV_TRY(open_share_history(protector, dir));
  // Without stamps nothing can tell a later change: the copy then gets
  // empty stamps, which stand for no files, and serves this command only.
  kept = Kept<OpenedHistory>{dir, stamps.value_or(KeptStamps{}), std::move(opened)};
  // Points into the kept slot, so it is valid only until the slot is reset or filled again.
  // Callers use it under the lock alone.
  return &kept->value;
}

// Saves `store` and keeps it as the file's content; on failure nothing is
// kept, so the next command reads the file as it stands.
AppResult<Unit> save_and_keep(Random& random, const fs::path& dir, const DataKey& key, const HistoryStore& store) {
  auto& kept = kept_history();
  if (auto saved = save_share_history(random, dir, key, store); !saved) {
    // Both callers pass a key and a store that live inside the kept value. They end with this
    // reset, so nothing may touch them afterwards.
    kept.reset();
    return saved;
  }
  // Taken after the write, so that the stamps describe the file just written and not the one it
  // replaced.
  auto stamps = history_stamps(dir, true);
  if (!stamps || !kept || kept->dir != dir) {
    kept.reset();
    return ok_unit;
  }
  kept->value.file_exists = true;
  kept->stamps = std::move(*stamps);
  return ok_unit;
}

}  // namespace

// Reads only and never makes a key. Without a history file the answer is a null owner, no cursors
// and a count of 0.
AppResult<ipc::Json> share_history_state(platform::DataKeyProtector& protector, const fs::path& app_data_dir) {
  std::lock_guard lock(share_history_lock());
  const auto& opened = *QV_TRY(current_history(protector, app_data_dir));
  ipc::Json out = ipc::Json::object();
  out["owner_user_id"] = opened.store.owner_user_id ? ipc::Json(*opened.store.owner_user_id) : ipc::Json(nullptr);
  out["cursors"] = cursors_json(opened.store.cursors);
  out["count"] = opened.store.events.size();
  return out;
}

AppResult<ipc::Json> share_history_apply(platform::DataKeyProtector& protector, Random& random,
                                         const fs::path& app_data_dir, const std::string& owner,
                                         const std::vector<std::string>& scopes, const std::string& scope,
                                         const SharePage& page) {
  std::lock_guard lock(share_history_lock());
  auto& opened = *QV_TRY(current_history(protector, app_data_dir));

  // Every check comes before anything is made: a refused call on a fresh
  // computer leaves it without a data key.
  if (!bytes_within(owner, 1, max_id_bytes))
    return err(AppError::message("No person to keep this share history for."));
  const auto bad_scope = AppError::message("The share history named a scope this computer does not read.");
  if (scopes.size() > max_scopes || !std::all_of(scopes.begin(), scopes.end(), scope_is_valid)) return err(bad_scope);
  if (!scope_is_valid(scope)) return err(bad_scope);
  // Needed because apply_share_page first drops what is outside scopes, and would then store rows
  // for a scope the next call might drop again.
  if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end())
    return err(AppError::message("That scope is not one of this person's."));
  if (page.events.size() > max_page_events || page.tombstones.size() > max_page_tombstones)
    return err(AppError::message("The share history's page is larger than this computer reads."));

  // The key can be absent only when there is no history file, since open_share_history refuses a
  // file without its key. The new key stays in the kept value for later applies.
  if (!opened.key) opened.key = QV_TRY(key_for_first_apply(protector, random, app_data_dir, opened.file_exists));

  // The kept store is changed in place; a failed save drops it (see
  // save_and_keep), so the file stays the truth.
  const auto counts = apply_share_page(opened.store, owner, scopes, scope, page);
  // Once a save has run, the kept value may be gone, so the answer below is built from the counts
  // and not from opened.
  if (counts.changed) QV_TRY(save_and_keep(random, app_data_dir, *opened.key, opened.store));

  ipc::Json out = ipc::Json::object();
  out["added"] = counts.added;
  out["updated"] = counts.updated;
  out["removed"] = counts.removed;
  out["skipped"] = counts.skipped;
  out["reset"] = counts.reset;
  out["total"] = counts.total;
  out["changed"] = counts.changed;
  return out;
}

AppResult<ipc::Json> share_history_list(platform::DataKeyProtector& protector, const fs::path& app_data_dir,
                                        const std::string& owner, const ListQuery& query) {
  std::lock_guard lock(share_history_lock());
  const auto& opened = *QV_TRY(current_history(protector, app_data_dir));
  ipc::Json out = ipc::Json::object();
  out["events"] = ipc::Json::array();
  std::uint64_t total = 0;
  std::uint64_t taken = 0;
  // A limit of 0 becomes 1, and 9,000 becomes 500.
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit, 1, 500);
  // An empty or different owner gets an empty list with a total of 0, not an error, so one
  // person's rows are not shown to another.
  if (!owner.empty() && opened.store.owner_user_id == owner) {
    const auto& rows = opened.store.events;
    // Walks from the back, which gives the newest rows first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      if (query.scope && it->scope != *query.scope) continue;
      // A row without an item id differs from any id asked for and is left out.
      if (query.item_id && it->item_id != *query.item_id) continue;
      // The loop goes on after the page is full, because total counts every match. With 5 matches,
      // offset 2 and limit 2, the third and fourth are taken, reached is 4 and more is true.
      if (total >= query.offset && taken < limit) {
        out["events"].push_back(share_row_json(*it));
        ++taken;
      }
      ++total;
    }
  }
  // A sum that would wrap around is held at the largest value, so it cannot turn into a small
  // number and claim more rows.
  const auto reached = query.offset > UINT64_MAX - taken ? UINT64_MAX : query.offset + taken;
  out["total"] = total;
  out["more"] = reached < total;
  return out;
}

AppResult<Unit> share_history_clear(platform::DataKeyProtector& protector, Random& random,
                                    const fs::path& app_data_dir) {
  std::lock_guard lock(share_history_lock());
  auto& opened = *QV_TRY(current_history(protector, app_data_dir));
  // Writes an empty sealed store over the old one; the file and the key both stay. Without a file
  // there is nothing to clear, and none is made.
  if (opened.key && opened.file_exists) {
    opened.store = HistoryStore{};
    QV_TRY(save_and_keep(random, app_data_dir, *opened.key, opened.store));
  }
  return ok_unit;
}

}  // namespace qv::vault
