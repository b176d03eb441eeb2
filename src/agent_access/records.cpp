/*
 * Converts the agent store between JSON and its record structs. Reading goes through Fields, which
 * checks presence and type key by key; the first failure is passed up, so a store is read whole or
 * not at all. Writing has two routes that must give the same text: the tree built by
 * to_ordered_json, and StoreWriter, which agent_store_text uses to append straight to a string. A
 * field that is added, renamed or moved therefore has to change in the reader, the tree builder
 * and the writer together. The functions at the end edit a store in memory.
 */
#include "agent_access/records.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/json.hpp"

namespace qv::agent_access {
namespace {

using Error = std::string;

// Field access over one JSON object that names the key in its errors.
class Fields {
 public:
  // Keeps a reference and a view, so the JSON value and the record name must outlive this object.
  // Ask ok() before reading: on a non-object each lookup finds nothing, and the error would
  // wrongly speak of a missing field.
  Fields(const Json& object, std::string_view record) : object_(object), record_(record) {}

  bool ok() const { return object_.is_object(); }
  // nullptr means the key is absent. A key holding JSON null gives a valid pointer, which lets the
  // readers below treat the two cases differently.
  const Json* find(const char* key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // Yields texts such as "Pairing: missing field `name`".
  Error missing(const char* key) const { return fmt::format("{}: missing field `{}`", record_, key); }
  Error wrong(const char* key, std::string_view expected) const {
    return fmt::format("{}: `{}` is not {}", record_, key, expected);
  }

  // For a required text, null counts as a wrong type and not as a missing field.
  Result<std::string, Error> text(const char* key) const {
    const Json* v = find(key);
    if (!v) return err(missing(key));
    if (!v->is_string()) return err(wrong(key, "a string"));
    return v->get<std::string>();
  }
  // An absent key and an explicit null both read as nullopt, so the difference is lost and the
  // next write puts null. Another type is an error rather than an empty value.
  Result<std::optional<std::string>, Error> text_or_null(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return err(wrong(key, "a string or null"));
    return std::optional<std::string>{v->get<std::string>()};
  }
  Result<std::uint64_t, Error> time(const char* key) const {
    const Json* v = find(key);
    if (!v) return err(missing(key));
    auto n = json::as_u64(*v);
    if (!n) return err(wrong(key, "a non-negative integer"));
    return *n;
  }
  // A value that as_u64 refuses is an error. It must not read as nullopt, or a damaged time would
  // look like one that was not set.
  Result<std::optional<std::uint64_t>, Error> time_or_null(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    auto n = json::as_u64(*v);
    if (!n) return err(wrong(key, "a non-negative integer or null"));
    return std::optional<std::uint64_t>{*n};
  }
  // The fallback covers only an absent key; null or 0 in its place still fails. Passing nullopt as
  // the fallback makes the key required.
  Result<bool, Error> flag(const char* key, std::optional<bool> fallback) const {
    const Json* v = find(key);
    if (!v) {
      if (fallback) return *fallback;
      return err(missing(key));
    }
    if (!v->is_boolean()) return err(wrong(key, "a boolean"));
    return v->get<bool>();
  }
  // One element of another type fails the whole list: ["a", 1] is an error and does not shrink to
  // ["a"]. With required false, an absent key reads as an empty list.
  Result<std::vector<std::string>, Error> texts(const char* key, bool required) const {
    const Json* v = find(key);
    if (!v) {
      if (required) return err(missing(key));
      return std::vector<std::string>{};
    }
    if (!v->is_array()) return err(wrong(key, "an array of strings"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& e : *v) {
      if (!e.is_string()) return err(wrong(key, "an array of strings"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // T is named by the caller and read_one turns one element into it. An element's error goes up
  // unchanged, so it names the inner record, for example LocalGrant, and not the list key or the
  // position.
  template <class T, class F>
  Result<std::vector<T>, Error> list(const char* key, bool required, F&& read_one) const {
    const Json* v = find(key);
    if (!v) {
      if (required) return err(missing(key));
      return std::vector<T>{};
    }
    if (!v->is_array()) return err(wrong(key, "an array"));
    std::vector<T> out;
    out.reserve(v->size());
    // A failing element leaves the function at once, and the elements read so far are discarded
    // with out.
    for (const Json& e : *v) out.push_back(QV_TRY(read_one(e)));
    return out;
  }

 private:
  const Json& object_;
  std::string_view record_;
};

Error not_object(std::string_view record) { return fmt::format("{}: not an object", record); }

// All six keys must be present, but the lists may be empty. Only types are checked: any string
// passes as item_type or as a permission.
Result<GrantItem, Error> read_grant_item(const Json& value) {
  Fields f(value, "GrantItem");
  if (!f.ok()) return err(not_object("GrantItem"));
  GrantItem item;
  item.item_id = QV_TRY(f.text("item_id"));
  item.title = QV_TRY(f.text("title"));
  item.item_type = QV_TRY(f.text("item_type"));
  item.permissions = QV_TRY(f.texts("permissions", true));
  item.channels = QV_TRY(f.texts("channels", true));
  item.hosts = QV_TRY(f.texts("hosts", true));
  return item;
}

Result<Networks, Error> read_networks(const Json& value) {
  Fields f(value, "Networks");
  if (!f.ok()) return err(not_object("Networks"));
  Networks n;
  // The mode is required, yet its text is not compared with the known modes. Both lists may be
  // absent whatever the mode is, and then read as empty.
  n.mode = QV_TRY(f.text("mode"));
  n.cidrs = QV_TRY(f.texts("cidrs", false));
  n.local = QV_TRY(f.texts("local", false));
  return n;
}

Result<Conditions, Error> read_conditions(const Json& value) {
  Fields f(value, "Conditions");
  if (!f.ok()) return err(not_object("Conditions"));
  Conditions c;
  // Fields has no reader for a nested object, so presence is checked by hand and the type is left
  // to read_networks, which reports "Networks: not an object".
  const Json* networks = f.find("networks");
  if (!networks) return err(f.missing("networks"));
  c.networks = QV_TRY(read_networks(*networks));
  c.countries = QV_TRY(f.texts("countries", false));
  c.devices = QV_TRY(f.text("devices"));
  // No fallback here: a record without this key is refused rather than read as needing no
  // approval.
  c.approve_every_use = QV_TRY(f.flag("approve_every_use", std::nullopt));
  return c;
}

Result<Pairing, Error> read_pairing(const Json& value) {
  Fields f(value, "Pairing");
  if (!f.ok()) return err(not_object("Pairing"));
  Pairing p;
  p.id = QV_TRY(f.text("id"));
  p.client_id = QV_TRY(f.text("client_id"));
  p.name = QV_TRY(f.text("name"));
  p.secret = QV_TRY(f.text("secret"));
  p.created_at = QV_TRY(f.time("created_at"));
  p.last_used_at = QV_TRY(f.time_or_null("last_used_at"));
  return p;
}

Result<Activity, Error> read_activity(const Json& value) {
  Fields f(value, "Activity");
  if (!f.ok()) return err(not_object("Activity"));
  Activity a;
  a.at = QV_TRY(f.time("at"));
  a.outcome = QV_TRY(f.text("outcome"));
  a.agent = QV_TRY(f.text("agent"));
  // From here on the fields may be absent or null; only the three above are required.
  a.client_id = QV_TRY(f.text_or_null("client_id"));
  a.grant_id = QV_TRY(f.text_or_null("grant_id"));
  a.item_id = QV_TRY(f.text_or_null("item_id"));
  a.title = QV_TRY(f.text_or_null("title"));
  a.operation = QV_TRY(f.text_or_null("operation"));
  a.host = QV_TRY(f.text_or_null("host"));
  a.reason = QV_TRY(f.text_or_null("reason"));
  return a;
}

template <class J, class T>
J optional_value(const std::optional<T>& v) {
  // Both branches are spelled as J so that the conditional has one type. An empty optional becomes
  // null, which keeps the key in the object.
  return v ? J(*v) : J(nullptr);
}

// OrderedJson keeps keys in the order of insertion, so the sequence of assignments is the sequence
// in the written text.
template <class J>
J grant_item_json(const GrantItem& i) {
  J j = J::object();
  j["item_id"] = i.item_id;
  j["title"] = i.title;
  j["item_type"] = i.item_type;
  j["permissions"] = i.permissions;
  j["channels"] = i.channels;
  j["hosts"] = i.hosts;
  return j;
}

template <class J>
J grant_json(const LocalGrant& g) {
  // The nested parts are built first and moved in later. Only the assignments into j decide where
  // they appear, so items still come after expires_at.
  J items = J::array();
  for (const auto& i : g.items) items.push_back(grant_item_json<J>(i));
  J networks = J::object();
  networks["mode"] = g.conditions.networks.mode;
  networks["cidrs"] = g.conditions.networks.cidrs;
  networks["local"] = g.conditions.networks.local;
  J conditions = J::object();
  conditions["networks"] = std::move(networks);
  conditions["countries"] = g.conditions.countries;
  conditions["devices"] = g.conditions.devices;
  conditions["approve_every_use"] = g.conditions.approve_every_use;
  J j = J::object();
  j["id"] = g.id;
  j["request_id"] = g.request_id;
  j["client_id"] = g.client_id;
  j["agent"] = g.agent;
  j["created_at"] = g.created_at;
  j["expires_at"] = optional_value<J>(g.expires_at);
  j["items"] = std::move(items);
  j["conditions"] = std::move(conditions);
  j["phone"] = g.phone;
  j["legacy"] = g.legacy;
  j["last_used_at"] = optional_value<J>(g.last_used_at);
  return j;
}

template <class J>
J activity_json(const Activity& a) {
  J j = J::object();
  j["at"] = a.at;
  j["outcome"] = a.outcome;
  j["agent"] = a.agent;
  j["client_id"] = optional_value<J>(a.client_id);
  j["grant_id"] = optional_value<J>(a.grant_id);
  j["item_id"] = optional_value<J>(a.item_id);
  j["title"] = optional_value<J>(a.title);
  j["operation"] = optional_value<J>(a.operation);
  j["host"] = optional_value<J>(a.host);
  j["reason"] = optional_value<J>(a.reason);
  return j;
}

}  // namespace

Result<LocalGrant, std::string> read_local_grant(const Json& value) {
  Fields f(value, "LocalGrant");
  if (!f.ok()) return err(not_object("LocalGrant"));
  LocalGrant g;
  g.id = QV_TRY(f.text("id"));
  g.request_id = QV_TRY(f.text("request_id"));
  g.client_id = QV_TRY(f.text("client_id"));
  g.agent = QV_TRY(f.text("agent"));
  g.created_at = QV_TRY(f.time("created_at"));
  g.expires_at = QV_TRY(f.time_or_null("expires_at"));
  // The key is required, but an empty array is accepted. One bad item fails the whole grant.
  g.items = QV_TRY(f.list<GrantItem>("items", true, read_grant_item));
  const Json* conditions = f.find("conditions");
  if (!conditions) return err(f.missing("conditions"));
  g.conditions = QV_TRY(read_conditions(*conditions));
  g.phone = QV_TRY(f.text("phone"));
  // A grant without this key reads as not legacy; a value that is present must be a boolean.
  g.legacy = QV_TRY(f.flag("legacy", false));
  g.last_used_at = QV_TRY(f.time_or_null("last_used_at"));
  return g;
}

// Each key may be absent, so an empty object reads as an empty store with migrated false. What is
// present must fit completely: one bad pairing fails the whole read. The size limits are not
// applied here, so a longer activity list is kept as read.
Result<AgentStore, std::string> read_agent_store(const Json& value) {
  Fields f(value, "AgentStore");
  if (!f.ok()) return err(not_object("AgentStore"));
  AgentStore s;
  s.grants = QV_TRY(f.list<LocalGrant>("grants", false, read_local_grant));
  s.pairings = QV_TRY(f.list<Pairing>("pairings", false, read_pairing));
  s.activity = QV_TRY(f.list<Activity>("activity", false, read_activity));
  s.migrated = QV_TRY(f.flag("migrated", false));
  return s;
}

OrderedJson to_ordered_json(const GrantItem& item) { return grant_item_json<OrderedJson>(item); }
OrderedJson to_ordered_json(const LocalGrant& grant) { return grant_json<OrderedJson>(grant); }
OrderedJson to_ordered_json(const Activity& entry) { return activity_json<OrderedJson>(entry); }

// This form includes the secret. Use without_secrets for anything that must not carry it.
OrderedJson to_ordered_json(const Pairing& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["client_id"] = p.client_id;
  j["name"] = p.name;
  j["secret"] = p.secret;
  j["created_at"] = p.created_at;
  j["last_used_at"] = optional_value<OrderedJson>(p.last_used_at);
  return j;
}

OrderedJson to_ordered_json(const AgentStore& s) {
  // Made as arrays explicitly, because a default JSON value is null and an empty list would then
  // be written as null instead of [].
  OrderedJson grants = OrderedJson::array(), pairings = OrderedJson::array(), activity = OrderedJson::array();
  for (const auto& g : s.grants) grants.push_back(to_ordered_json(g));
  for (const auto& p : s.pairings) pairings.push_back(to_ordered_json(p));
  for (const auto& a : s.activity) activity.push_back(to_ordered_json(a));
  OrderedJson j = OrderedJson::object();
  j["grants"] = std::move(grants);
  j["pairings"] = std::move(pairings);
  j["activity"] = std::move(activity);
  j["migrated"] = s.migrated;
  return j;
}

// Works on a fresh tree, so the store itself keeps its secrets. Only this one key is erased: a new
// sensitive field anywhere in the store would appear here until it is removed too.
OrderedJson without_secrets(const AgentStore& store) {
  OrderedJson j = to_ordered_json(store);
  for (auto& pairing : j["pairings"]) pairing.erase("secret");
  return j;
}

namespace {

// agent_store_text writes the text of to_ordered_json directly: the store is
// written on every release, and building the tree took most of the save.
// Each member is written with its leading separator; `first` drops it.
class StoreWriter {
 public:
  // The text is appended to the caller's string, which must outlive the writer.
  explicit StoreWriter(std::string& out) : out_(out) {}

  // The writer does not check its use. Callers must balance each open with its close, and follow
  // each key with exactly one value, or the text is not valid JSON.
  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }
  void key(std::string_view name) {
    separate();
    json::append_quoted(out_, name);
    out_ += ':';
    first_ = true;  // the value that follows takes no separator
  }

  void text(std::string_view value) {
    separate();
    json::append_quoted(out_, value);
  }
  void number(std::uint64_t value) {
    separate();
    // The largest 64-bit value has 20 digits, so the buffer is always big enough and the error
    // code needs no check. to_chars writes no terminator, hence the append up to end.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }
  void flag(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }
  void texts(const std::vector<std::string>& values) {
    open_array();
    for (const auto& v : values) text(v);
    close_array();
  }
  // Both branches return void, so the conditional serves as a plain statement that writes exactly
  // one value either way.
  void text_or_null(const std::optional<std::string>& value) { value ? text(*value) : null(); }
  void number_or_null(const std::optional<std::uint64_t>& value) { value ? number(*value) : null(); }

 private:
  // In {"a":1,"b":2} the brace sets first_, so "a" gets no comma; key() sets it again for the 1;
  // writing the 1 clears it, and "b" gets its comma.
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  void open(char c) {
    // The separator belongs to the surrounding list and must be written before first_ is set for
    // the new level. The other way round, the comma between two grants would be lost.
    separate();
    out_ += c;
    first_ = true;
  }
  void close(char c) {
    out_ += c;
    // A closed container counts as a written value, so its next sibling gets a comma. This also
    // covers an empty one, where first_ was still true.
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
};

// The keys must follow the order used in grant_json and grant_item_json, nested objects included,
// or the two written forms drift apart.
void write_grant(StoreWriter& w, const LocalGrant& g) {
  w.open_object();
  w.key("id"); w.text(g.id);
  w.key("request_id"); w.text(g.request_id);
  w.key("client_id"); w.text(g.client_id);
  w.key("agent"); w.text(g.agent);
  w.key("created_at"); w.number(g.created_at);
  w.key("expires_at"); w.number_or_null(g.expires_at);
  w.key("items"); w.open_array();
  // Each item opens its own object. The separator between items comes from open_object, so the
  // loop has no first or last case.
  for (const auto& i : g.items) {
    w.open_object();
    w.key("item_id"); w.text(i.item_id);
    w.key("title"); w.text(i.title);
    w.key("item_type"); w.text(i.item_type);
    w.key("permissions"); w.texts(i.permissions);
    w.key("channels"); w.texts(i.channels);
    w.key("hosts"); w.texts(i.hosts);
    w.close_object();
  }
  w.close_array();
  const Conditions& c = g.conditions;
  w.key("conditions"); w.open_object();
  w.key("networks"); w.open_object();
  w.key("mode"); w.text(c.networks.mode);
  w.key("cidrs"); w.texts(c.networks.cidrs);
  w.key("local"); w.texts(c.networks.local);
  w.close_object();
  w.key("countries"); w.texts(c.countries);
  w.key("devices"); w.text(c.devices);
  w.key("approve_every_use"); w.flag(c.approve_every_use);
  w.close_object();
  w.key("phone"); w.text(g.phone);
  w.key("legacy"); w.flag(g.legacy);
  w.key("last_used_at"); w.number_or_null(g.last_used_at);
  w.close_object();
}

// Follows the key order of the Pairing tree. The secret goes into the text in clear, so the output
// needs the same care as the store.
void write_pairing(StoreWriter& w, const Pairing& p) {
  w.open_object();
  w.key("id"); w.text(p.id);
  w.key("client_id"); w.text(p.client_id);
  w.key("name"); w.text(p.name);
  w.key("secret"); w.text(p.secret);
  w.key("created_at"); w.number(p.created_at);
  w.key("last_used_at"); w.number_or_null(p.last_used_at);
  w.close_object();
}

// Mirrors activity_json: the optional fields are written as null when empty and are not skipped.
void write_activity(StoreWriter& w, const Activity& a) {
  w.open_object();
  w.key("at"); w.number(a.at);
  w.key("outcome"); w.text(a.outcome);
  w.key("agent"); w.text(a.agent);
  w.key("client_id"); w.text_or_null(a.client_id);
  w.key("grant_id"); w.text_or_null(a.grant_id);
  w.key("item_id"); w.text_or_null(a.item_id);
  w.key("title"); w.text_or_null(a.title);
  w.key("operation"); w.text_or_null(a.operation);
  w.key("host"); w.text_or_null(a.host);
  w.key("reason"); w.text_or_null(a.reason);
  w.close_object();
}

}  // namespace

std::string agent_store_text(const AgentStore& store) {
  // The reserved size is only an estimate, and longer text simply makes the string grow. Two
  // grants, one pairing and ten entries reserve 1024 + 1400 + 200 + 3000 = 5624 bytes.
  std::string out;
  // About what a store at its limits takes, so the text grows once or twice.
  out.reserve(1024 + 700 * store.grants.size() + 200 * store.pairings.size() + 300 * store.activity.size());
  StoreWriter w(out);
  w.open_object();
  // The four top-level keys must stand in the same order as in to_ordered_json for AgentStore. A
  // new list has to be added in both places.
  w.key("grants"); w.open_array();
  for (const auto& g : store.grants) write_grant(w, g);
  w.close_array();
  w.key("pairings"); w.open_array();
  for (const auto& p : store.pairings) write_pairing(w, p);
  w.close_array();
  w.key("activity"); w.open_array();
  for (const auto& a : store.activity) write_activity(w, a);
  w.close_array();
  w.key("migrated"); w.flag(store.migrated);
  w.close_object();
  return out;
}

void activity_push(AgentStore& store, Activity entry) {
  // Inserting at the front shifts the entries already there, a cost that the limit keeps bounded.
  // Readers may rely on index 0 being the latest entry.
  store.activity.insert(store.activity.begin(), std::move(entry));
  // resize cuts from the back, where the oldest entries are: a full list of 500 grows to 501 and
  // loses one. A longer list that was read from JSON is cut down to the limit by the first push.
  if (store.activity.size() > activity_limit) store.activity.resize(activity_limit);
}

void drop_grants_with_request_id(std::vector<LocalGrant>& grants, std::string_view request_id) {
  // Several grants may match and all of them go; the others keep their order, and no match changes
  // nothing. request_id must not view a string inside grants, because erase_if moves grants while
  // it is still comparing.
  std::erase_if(grants, [&](const LocalGrant& g) { return g.request_id == request_id; });
}

}  // namespace qv::agent_access
