/*
 * Runs each item command as one cycle under the store lock: open the store, find or build the
 * item, and for a change save the whole store before answering. Edits are prepared on a copy of
 * the item, so a failed check returns with the opened store unaltered. Items pass through small
 * views on the way out: the summary names the secrets that are set, while reveal and open hand
 * over their values. The folder found at opening travels with the store, so saving and removing
 * sealed files use that same folder.
 */
#include "vault/local_items.hpp"

#include <algorithm>
#include <mutex>

#include "common/json.hpp"
#include "common/text.hpp"
#include "vault/data_key.hpp"
#include "vault/device_files.hpp"
#include "vault/ids.hpp"

namespace qv::vault {

using Json = nlohmann::json;
// The answers: keys in the order their records give.
using OrderedJson = nlohmann::ordered_json;

namespace {

AppError message(std::string text) { return AppError::message(std::move(text)); }

// nlohmann's empty() is false for every string, so texts are measured apart.
bool is_empty_text(const Json& v) { return v.is_string() && v.get_ref<const std::string&>().empty(); }

// Only null, "", [] and {} are empty; `false` and 0 count as values and are kept.
bool is_empty_value(const Json& v) {
  return v.is_null() || is_empty_text(v) || ((v.is_array() || v.is_object()) && v.empty());
}

bool holds_value(const Json& v) { return !is_empty_value(v); }

// Copies just these four members, so the blob name stays out of both the summary and the opened
// form.
OrderedJson file_view(const LocalFile& f) {
  OrderedJson out = OrderedJson::object();
  out["id"] = f.id;
  out["name"] = f.name;
  out["size"] = f.size;
  out["added_at"] = f.added_at;
  return out;
}

OrderedJson file_views(const LocalItem& item) {
  OrderedJson files = OrderedJson::array();
  for (const auto& f : item.files) files.push_back(file_view(f));
  return files;
}

// Admits ASCII digits alone, which lets valid_date subtract '0' from the characters without
// further checks.
bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits at each dash and keeps empty parts, then wants exactly 4, 2 and 2 digits. "2024-02-03"
// passes; "2024-2-3" fails on the digit counts, and "2024-02-03-" fails because its last dash adds
// a fourth, empty part. Days run to 31 in every month.
bool valid_date(const Json& value) {
  const auto* text = json::as_string(value);
  if (text == nullptr) return false;
  std::vector<std::string_view> parts;
  std::string_view rest = *text;
  for (;;) {
    const auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() != 3 || !digits(parts[0], 4) || !digits(parts[1], 2) || !digits(parts[2], 2)) return false;
  const int month = (parts[1][0] - '0') * 10 + (parts[1][1] - '0');
  const int day = (parts[2][0] - '0') * 10 + (parts[2][1] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Judges the merged item, not the input: an edit that omits the category passes with the stored
// one, while an edit that clears it is refused. Dates may be absent, and a date sent empty has
// already been erased by the merge.
AppResult<Unit> check_document(const LocalItem& item) {
  static constexpr std::string_view field_names[] = {"category", "issued_on", "expires_on"};
  static constexpr std::string_view secret_names[] = {"number", "notes"};
  // The error names the key and not its value, which may be a secret.
  auto allowed = [](const Json& map, auto& names) -> AppResult<Unit> {
    for (const auto& [key, value] : map.items())
      if (std::find(std::begin(names), std::end(names), key) == std::end(names))
        return err(message("A document has no field " + key + "."));
    return ok_unit;
  };
  QV_TRY(allowed(item.fields, field_names));
  QV_TRY(allowed(item.secrets, secret_names));
  const auto category = item.fields.find("category");
  // A missing category and one that is not text both end as a null pointer and get the same
  // refusal.
  const std::string* category_text = category == item.fields.end() ? nullptr : json::as_string(*category);
  if (category_text == nullptr ||
      (*category_text != "identities" && *category_text != "marksheets" && *category_text != "legal"))
    return err(message("Choose a category: Identities, Marksheets or Legal."));
  for (const char* date : {"issued_on", "expires_on"}) {
    const auto it = item.fields.find(date);
    if (it != item.fields.end() && !valid_date(*it)) return err(message("A date is written YYYY-MM-DD."));
  }
  return ok_unit;
}

}  // namespace

// Item saving passes `create` as true, so the first save can start a store; listing, revealing,
// opening and deleting pass false.
AppResult<OpenedAt> open_store(VaultServices& services, bool create) {
  auto dir = QV_TRY(services.app_data_dir());
  auto opened = QV_TRY(open_device_store(services.protector, services.random, dir, create));
  return OpenedAt{std::move(dir), std::move(opened)};
}

AppResult<Unit> save_store(VaultServices& services, const OpenedAt& o) {
  // Must come before the key is dereferenced below.
  if (!o.opened.key) return err(message("no key to keep this device's items"));
  return save_device_store(services.random, o.dir, *o.opened.key, o.opened.store);
}

// Checks shapes only; kind, title and sizes are judged in local_item_save. A null counts as
// absent: without an id the item is new, and without a map the stored map is left as it is.
Result<ItemInput, std::string> parse_item_input(const Json& item) {
  if (!item.is_object()) return err(json::invalid_type(item, "struct Input"));
  ItemInput input;
  if (auto id = item.find("id"); id != item.end() && !id->is_null()) {
    const auto* text = json::as_string(*id);
    if (text == nullptr) return err(json::invalid_type(*id, "a string"));
    input.id = *text;
  }
  input.item_type = QV_TRY(json::string_field(item, "item_type"));
  input.title = QV_TRY(json::string_field(item, "title"));
  // One loop reads both maps. The slot points into `input`, and its address tells which map is at
  // hand.
  for (auto [key, slot] : {std::pair{"fields", &input.fields}, std::pair{"secrets", &input.secrets}}) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) continue;
    if (!it->is_object()) {
      // A misplaced secret value is named by its kind alone: argument errors
      // reach the window and may be logged.
      if (slot == &input.secrets) return err("invalid type: " + std::string(it->type_name()) + ", expected a map");
      return err(json::invalid_type(*it, "a map"));
    }
    *slot = *it;
  }
  return input;
}

// A space is held back until a further character arrives, so a trailing run is never written, and
// a leading run is dropped because `out` is still empty. "  a \t b " becomes "a b".
std::string clean_title(std::string_view title) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < title.size();) {
    const auto d = text::decode_at(title, pos);
    if (text::is_white_space(d.value)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      text::append_utf8(out, d.value);
    }
    pos += d.length;
  }
  return out;
}

// Answers a position, which holds only until an erase shifts the items behind it.
AppResult<std::size_t> find_item(const std::vector<LocalItem>& items, std::string_view id) {
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].id == id) return i;
  return err(message("No such item."));
}

OrderedJson item_summary(const LocalItem& item) {
  OrderedJson secret_names = OrderedJson::array();
  // A key stored with an empty value is not reported as set.
  for (const auto& [key, value] : item.secrets.items())
    if (holds_value(value)) secret_names.push_back(key);  // object keys iterate in byte order
  OrderedJson out = OrderedJson::object();
  out["id"] = item.id;
  out["item_type"] = item.item_type;
  out["title"] = item.title;
  out["fields"] = item.fields;
  out["secret_fields_set"] = std::move(secret_names);
  out["files"] = file_views(item);
  out["created_at"] = item.created_at;
  out["updated_at"] = item.updated_at;
  return out;
}

// Keys that `changes` does not mention stay. With a stored "x", sending "" keeps it among secrets
// but removes it among fields; sending null removes it from either.
void merge_item_map(Json& target, const Json& changes, bool secrets) {
  // Erasing by key throws on a value that is not an object, null included.
  if (!target.is_object()) target = Json::object();
  for (const auto& [key, value] : changes.items()) {
    // Has to precede the general test for empty values, which would erase the secret.
    if (secrets && is_empty_text(value)) continue;
    if (is_empty_value(value))
      target.erase(key);
    else
      target[key] = value;
  }
}

AppResult<OrderedJson> local_items_list(VaultServices& services) {
  std::lock_guard lock(device_store_lock());
  const auto o = QV_TRY(open_store(services, false));
  OrderedJson out = OrderedJson::array();
  for (const auto& item : o.opened.store.items) out.push_back(item_summary(item));
  return out;
}

AppResult<OrderedJson> local_item_save(VaultServices& services, const ItemInput& input) {
  std::lock_guard lock(device_store_lock());
  auto o = QV_TRY(open_store(services, true));
  auto& items = o.opened.store.items;
  // "local-" and 32 hex digits. Drawn for edits too, so a failing generator refuses any save
  // before the input is judged.
  const auto new_id = "local-" + QV_TRY(random_hex_token(services.random, 16));
  const std::uint64_t now = unix_now(services.clock);

  if (std::find(std::begin(item_kinds), std::end(item_kinds), input.item_type) == std::end(item_kinds))
    return err(message("That kind of item is not kept on this device."));
  const std::string title = clean_title(input.title);
  if (title.empty()) return err(message("Give it a name."));
  // Counts characters, not bytes, after cleaning, so folded white space does not use up the limit.
  if (text::char_count(title) > max_title_chars) return err(message("A name is at most 200 characters."));

  // Stays empty for a new item, which decides below between appending and replacing.
  std::optional<std::size_t> index;
  LocalItem copy;
  if (!input.id) {
    // With 1,999 items one more fits; with 2,000 none does. Edits do not pass this test, so a full
    // store can still be changed.
    if (items.size() > max_items - 1)
      return err(message("This device holds as many items as it can. Move some to Sync."));
    copy.id = new_id;
    copy.item_type = input.item_type;
    copy.created_at = now;
  } else {
    index = QV_TRY(find_item(items, *input.id));
    if (items[*index].item_type != input.item_type) return err(message("An item keeps its kind."));
    // Starting from the whole stored item keeps its files, its created_at and the keys that the
    // input leaves out.
    copy = items[*index];
  }
  copy.title = title;
  if (input.fields) merge_item_map(copy.fields, *input.fields, false);
  if (input.secrets) merge_item_map(copy.secrets, *input.secrets, true);
  copy.updated_at = now;
  if (copy.item_type == "document") QV_TRY(check_document(copy));
  // Measured after the merge, since a small edit can push a large item over the limit.
  if (item_to_json(copy).size() > max_item_json_bytes)
    return err(message("This item is too large to keep on this device."));

  // Taken before `copy` is moved into the list, but answered only once the save has succeeded.
  OrderedJson summary = item_summary(copy);
  if (index)
    items[*index] = std::move(copy);
  else
    items.push_back(std::move(copy));
  QV_TRY(save_store(services, o));
  return summary;
}

// A field that is not set answers null, just like one stored as null; an unknown item is an error.
AppResult<Json> local_item_reveal(VaultServices& services, std::string_view id, std::string_view field) {
  std::lock_guard lock(device_store_lock());
  const auto o = QV_TRY(open_store(services, false));
  const auto index = QV_TRY(find_item(o.opened.store.items, id));
  const auto& secrets = o.opened.store.items[index].secrets;
  const auto it = secrets.find(field);
  return it == secrets.end() ? Json(nullptr) : *it;
}

AppResult<OrderedJson> local_item_open(VaultServices& services, std::string_view id) {
  std::lock_guard lock(device_store_lock());
  const auto o = QV_TRY(open_store(services, false));
  const auto index = QV_TRY(find_item(o.opened.store.items, id));
  const auto& item = o.opened.store.items[index];
  OrderedJson out = OrderedJson::object();
  out["id"] = item.id;
  out["item_type"] = item.item_type;
  out["title"] = item.title;
  out["fields"] = item.fields;
  out["secrets"] = item.secrets;
  out["files"] = file_views(item);
  out["created_at"] = item.created_at;
  out["updated_at"] = item.updated_at;
  return out;
}

AppResult<Json> local_item_delete(VaultServices& services, std::string_view id) {
  std::lock_guard lock(device_store_lock());
  auto o = QV_TRY(open_store(services, false));
  auto& items = o.opened.store.items;
  const auto index = QV_TRY(find_item(items, id));
  // Moved out before the erase, because the blob names are still needed after the save.
  const LocalItem removed = std::move(items[index]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  // A failed save returns here, before any sealed file is removed.
  QV_TRY(save_store(services, o));
  // The store no longer names them; a failure here leaves an orphan that
  // the start-up sweep removes.
  for (const auto& f : removed.files) remove_device_file(o.dir, f.blob);
  return Json(nullptr);
}

}  // namespace qv::vault
