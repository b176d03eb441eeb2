/*
 * Turns grant requests from the window into checked grants and places them in the store. A new
 * grant passes through read_grant_input, which checks the JSON's shape, then build_grant, which
 * judges the values against the kept items, then place_grant. Old grants take a more lenient path:
 * read_legacy_grant, then migrate_grants, which skips what does not pass instead of refusing the
 * lot. Both paths meet in check_choice, which decides what may be granted on an item. Nothing here
 * saves; the caller does that once these functions succeed.
 */
#include "agent_access/grants.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "agent_access/ip_text.hpp"
#include "agent_access/matchers.hpp"
#include "agent_access/text.hpp"
#include "common/json.hpp"

namespace qv::agent_access {
namespace {

// The first two texts are used both while decoding and in check_choice, so a refusal reads the
// same whichever step finds it.
constexpr std::string_view not_kept_text = "An item chosen is not kept on this computer.";
constexpr std::string_view not_a_host_text = "A host chosen is not a host.";
constexpr std::string_view not_own_host_text = "A host chosen is not one of the item's own.";

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

// Returns a pointer into the object, valid while the object lives unchanged. A key holding null is
// found and gives a non-null pointer, so callers that accept null test for it themselves.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key gives an empty list unless it is required. A null value counts as present and is
// refused as not being a sequence, and one element that is not a string refuses the whole list.
Result<std::vector<std::string>, std::string> string_list(const Json& object, std::string_view key,
                                                          bool required) {
  const Json* v = find(object, key);
  if (!v) {
    if (required) return err(missing(key));
    return std::vector<std::string>{};
  }
  if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& e : *v) {
    if (!e.is_string()) return err(json::invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<const Json*, std::string> object_field(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v) return err(missing(key));
  if (!v->is_object()) return err(json::invalid_type(*v, "a map"));
  return v;
}

// Looks only at the text of a choice, without the kept items: the id's prefix and whether the
// hosts parse. Whether the item exists and owns those hosts is settled later in check_choice.
bool check_while_decoding(const ChoiceInput& choice, std::string& problem) {
  if (!choice.item_id.starts_with("local-")) {
    problem = not_kept_text;
    return false;
  }
  for (const auto& h : choice.hosts) {
    if (!parse_host_key(h)) {
      problem = not_a_host_text;
      return false;
    }
  }
  return true;
}

// With checked false, a bad id or host gets through decoding. Legacy grants need this, so that one
// outdated choice does not make the whole migration call fail.
Result<ChoiceInput, std::string> read_choice(const Json& value, bool checked) {
  if (!value.is_object()) return err(json::invalid_type(value, "a map"));
  ChoiceInput c;
  c.item_id = QV_TRY(json::string_field(value, "item_id"));
  c.permissions = QV_TRY(string_list(value, "permissions", true));
  c.channels = QV_TRY(string_list(value, "channels", true));
  c.hosts = QV_TRY(string_list(value, "hosts", false));
  std::string problem;
  if (checked && !check_while_decoding(c, problem)) return err(problem);
  return c;
}

Result<std::vector<ChoiceInput>, std::string> read_choices(const Json& object, bool required, bool checked) {
  const Json* v = find(object, "items");
  if (!v) {
    if (required) return err(missing("items"));
    return std::vector<ChoiceInput>{};
  }
  if (!v->is_array()) return err(json::invalid_type(*v, "a sequence"));
  std::vector<ChoiceInput> out;
  out.reserve(v->size());
  for (const Json& e : *v) out.push_back(QV_TRY(read_choice(e, checked)));
  return out;
}

// Treats a missing key and an explicit null alike, as no value. Another type is still an error.
Result<std::optional<std::string>, std::string> string_or_null(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return err(json::invalid_type(*v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<ConditionsInput, std::string> read_conditions_input(const Json& value) {
  ConditionsInput c;
  if (const Json* d = find(value, "duration_days"); d && !d->is_null()) {
    auto days = json::as_u64(*d);
    // A negative whole number is of the right type but out of range, as the
    // shell's own reader words it.
    if (!days) return err(d->is_number_integer() ? json::invalid_value(*d, "u32") : json::invalid_type(*d, "u32"));
    // The range is tested before the cast, which would otherwise wrap: 4294967303 would turn into
    // 7 and pass build_grant as a valid duration.
    if (*days > std::numeric_limits<std::uint32_t>::max()) return err(json::invalid_value(*d, "u32"));
    c.duration_days = static_cast<std::uint32_t>(*days);
  }
  const Json* networks = QV_TRY(object_field(value, "networks"));
  c.networks.mode = QV_TRY(json::string_field(*networks, "mode"));
  c.networks.cidrs = QV_TRY(string_list(*networks, "cidrs", false));
  c.countries = QV_TRY(string_list(value, "countries", false));
  c.devices = QV_TRY(json::string_field(value, "devices"));
  c.approve_every_use = QV_TRY(json::bool_field(value, "approve_every_use"));
  return c;
}

// Keeps the order of first appearance and drops repeats, so use, see, use becomes use, see.
template <class T>
void add_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The http channel depends on the item having hosts, whatever its type. The other channels depend
// on the type alone, and an unknown type gets none of them.
bool channel_fits(std::string_view channel, std::string_view item_type, bool has_hosts) {
  if (channel == "http") return has_hosts;
  if (item_type == "login") return channel == "shell" || channel == "browser";
  if (item_type == "server") return channel == "shell" || channel == "ssh" || channel == "db";
  if (item_type == "api_secret") return channel == "shell";
  return false;
}

// An explicit port: the text ends in ':' and one or more digits.
bool names_a_port(std::string_view text) {
  // Searches from the end, so for "example.com:8443" the digits after the colon count as a port,
  // while "example.com:" and "example.com" name none.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Without a colon, find gives npos and substr returns the whole key.
std::string_view before_colon(std::string_view key) { return key.substr(0, key.find(':')); }

}  // namespace

// Fields are read in order and the first failure is returned. Apart from the choices, values are
// checked for type only; ids, duration, network mode, countries and devices are judged in
// build_grant.
Result<GrantInput, std::string> read_grant_input(const Json& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "a map"));
  GrantInput g;
  g.request_id = QV_TRY(json::string_field(value, "request_id"));
  g.client_id = QV_TRY(json::string_field(value, "client_id"));
  g.agent = QV_TRY(json::string_field(value, "agent"));
  g.items = QV_TRY(read_choices(value, true, true));
  const Json* conditions = QV_TRY(object_field(value, "conditions"));
  g.conditions = QV_TRY(read_conditions_input(*conditions));
  g.phone = QV_TRY(string_or_null(value, "phone"));
  return g;
}

// Agent, time and items may be missing here. The time is kept as the raw JSON number because
// legacy_created_at treats whole numbers and fractions differently.
Result<LegacyGrant, std::string> read_legacy_grant(const Json& value) {
  if (!value.is_object()) return err(json::invalid_type(value, "a map"));
  LegacyGrant g;
  g.request_id = QV_TRY(json::string_field(value, "request_id"));
  if (find(value, "agent")) g.agent = QV_TRY(json::string_field(value, "agent"));
  if (const Json* at = find(value, "at"); at && !at->is_null()) {
    if (!at->is_number()) return err(json::invalid_type(*at, "a number"));
    g.at = *at;
  }
  g.items = QV_TRY(read_choices(value, false, false));
  return g;
}

// Builds the granted item from the kept item, not from the request: title and type are taken from
// the vault, and permissions, channels and hosts are let in one by one. The first value that does
// not fit refuses the whole choice. Permissions must not be empty, but channels may be.
Result<GrantItem, std::string> check_choice(std::span<const vault::LocalItem> items, const ChoiceInput& choice) {
  const vault::LocalItem* item = nullptr;
  if (choice.item_id.starts_with("local-")) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == choice.item_id; });
    if (it != items.end()) item = &*it;
  }
  if (!item) return err(std::string(not_kept_text));
  std::vector<std::string> own = item_hosts(item->item_type, item->fields);

  GrantItem out;
  out.item_id = item->id;
  out.title = item->title;
  out.item_type = item->item_type;
  for (const auto& p : choice.permissions) {
    if (p != "see" && p != "use" && p != "write")
      return err(std::string("A permission chosen is not one this computer's items can be given."));
    add_unique(out.permissions, p);
  }
  if (out.permissions.empty()) return err(std::string("Each item needs at least one permission."));
  for (const auto& c : choice.channels) {
    if (!channel_fits(c, item->item_type, !own.empty()))
      return err(std::string("A channel chosen does not fit this kind of item."));
    add_unique(out.channels, c);
  }
  // A host is accepted if its parsed key equals one of the item's own. Failing that, a name
  // without a port stands for the item's hosts of that name: with own hosts example.com:8443 and
  // example.com:9443, choosing "example.com" adds both.
  for (const auto& text : choice.hosts) {
    auto key = parse_host_key(text);
    if (!key) return err(std::string(not_a_host_text));
    if (std::find(own.begin(), own.end(), *key) != own.end()) {
      add_unique(out.hosts, *key);
      continue;
    }
    // A text that names a port and matched nothing is refused here. Going on to the comparison by
    // name could grant a different port from the one chosen.
    if (names_a_port(trim_space(text))) return err(std::string(not_own_host_text));
    bool any = false;
    for (const auto& o : own) {
      if (before_colon(o) == *key) {
        add_unique(out.hosts, o);
        any = true;
      }
    }
    if (!any) return err(std::string(not_own_host_text));
  }
  // Choosing no hosts means the item's whole list. An empty list in the result therefore means
  // that the item has no hosts, since a chosen host that fails has already returned an error.
  if (choice.hosts.empty()) out.hosts = own;
  return out;
}

// One choice that fails refuses the whole grant, unlike migrate_grants, which drops that choice
// and keeps the rest. The result follows the order of the choices, and an item chosen twice
// appears twice.
Result<std::vector<GrantItem>, std::string> collect_grant_items(std::span<const vault::LocalItem> items,
                                                                std::span<const ChoiceInput> choices) {
  std::vector<GrantItem> out;
  out.reserve(choices.size());
  for (const auto& c : choices) out.push_back(QV_TRY(check_choice(items, c)));
  return out;
}

std::vector<std::string> collect_chosen_cidrs(const std::vector<std::string>& cidrs) {
  std::vector<std::string> out;
  for (const auto& c : cidrs) {
    std::string_view t = trim_space(c);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

bool is_network_text(std::string_view entry) {
  std::size_t slash = entry.find('/');
  if (!parse_ip(entry.substr(0, slash))) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view length = entry.substr(slash + 1);
  if (!length.empty() && length.front() == '+') length.remove_prefix(1);
  if (length.empty()) return false;
  unsigned value = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return false;
    // Capping at 256 keeps a long run of digits from overflowing while still marking it as too
    // large: "300" goes 3, 30, 256 and is refused, and further digits leave it at 256.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
  }
  return value <= 255;
}

// Checks the decoded request against the kept items and fills a grant from it, without touching
// the store. The id, time and addresses come in through facts, so the function reads no clock,
// network or random source itself. The refusals are texts meant for the user.
Result<LocalGrant, std::string> build_grant(const GrantInput& input, std::span<const vault::LocalItem> items,
                                            const GrantFacts& facts) {
  auto refuse = [](std::string_view text) { return err(std::string(text)); };
  if (!is_token_text(input.request_id)) return refuse("The grant names no request.");
  if (!is_token_text(input.client_id)) return refuse("The grant names no agent.");
  if (input.items.empty() || input.items.size() > 500) return refuse("The grant names no item.");
  std::vector<GrantItem> granted = QV_TRY(collect_grant_items(items, input.items));

  const ConditionsInput& c = input.conditions;
  // No duration is valid and means until stopped; expires_at is then left unset further down.
  if (c.duration_days && *c.duration_days != 7 && *c.duration_days != 30 && *c.duration_days != 90)
    return refuse("The duration is 7, 30 or 90 days, or until stopped.");

  Networks networks;
  networks.mode = c.networks.mode;
  if (c.networks.mode == "chosen") {
    networks.cidrs = collect_chosen_cidrs(c.networks.cidrs);
    if (networks.cidrs.empty() || networks.cidrs.size() > 50 ||
        !std::all_of(networks.cidrs.begin(), networks.cidrs.end(), [](const auto& e) { return is_network_text(e); }))
      return refuse("The chosen networks are addresses or ranges like 192.168.1.0/24.");
  } else if (c.networks.mode == "this") {
    // For this mode the networks are taken from the computer's addresses at the time of granting.
    // Ranges sent along in the request are used only with "chosen" and ignored otherwise.
    networks.local = network_keys(facts.addresses);
  } else if (c.networks.mode != "any") {
    return refuse("The network is this one, chosen ones, or any.");
  }

  std::vector<std::string> countries;
  for (const auto& raw : c.countries) {
    // Trimming and ASCII upper-casing come before the check and the search for repeats, so " de "
    // and "DE" end up as a single "DE".
    std::string code(trim_space(raw));
    for (char& ch : code)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
      return refuse("A country is a two-letter code.");
    add_unique(countries, code);
  }

  if (c.devices != "this_computer" && c.devices != "any") return refuse("The devices are this computer, or any.");

  LocalGrant g;
  g.id = facts.id;
  g.request_id = input.request_id;
  g.client_id = input.client_id;
  g.agent = clean_label(input.agent);
  if (g.agent.empty()) g.agent = "An agent";
  g.created_at = facts.now;
  // Both times are in seconds: 7 days adds 604800 to the creation time.
  if (c.duration_days) g.expires_at = facts.now + std::uint64_t{*c.duration_days} * 86400;
  g.items = std::move(granted);
  g.conditions.networks = std::move(networks);
  g.conditions.countries = std::move(countries);
  g.conditions.devices = c.devices;
  g.conditions.approve_every_use = c.approve_every_use;
  // Anything but "yes_no" falls back to "number", a missing value and an unknown word included.
  g.phone = input.phone == "yes_no" ? "yes_no" : "number";
  return g;
}

// Grants with the same request_id are dropped before the limit is tested, so repeating a request
// can replace its grant even in a full store. On refusal that removal has already happened in
// memory, so the caller must not save the store after an error. New grants go to the front of the
// list.
Result<Unit, std::string> place_grant(AgentStore& store, LocalGrant grant) {
  drop_grants_with_request_id(store.grants, grant.request_id);
  if (store.grants.size() >= grant_limit)
    return err(std::string("This computer holds as many agent grants as it can. Revoke some first."));
  store.grants.insert(store.grants.begin(), std::move(grant));
  return ok_unit;
}

// Turns a legacy time in milliseconds into seconds: 1700000000500 becomes 1700000000. A missing
// time, one below a full second or one later than now gives now, so the result does not lie in the
// future.
std::uint64_t legacy_created_at(const Json& at, std::uint64_t now) {
  std::optional<std::uint64_t> seconds;
  if (auto ms = non_negative_integer(at)) {
    seconds = *ms / 1000;
  } else if (at.is_number_float()) {
    double s = std::trunc(at.get<double>() / 1000.0);
    // The bounds are tested before the cast because converting a double that does not fit the
    // integer type is undefined behaviour in C++.
    if (std::isfinite(s) && s >= 1.0 && s <= static_cast<double>(now)) seconds = static_cast<std::uint64_t>(s);
  }
  // Negative integers (before 1970) and everything out of range take now.
  if (!seconds || *seconds < 1 || *seconds > now) return now;
  return *seconds;
}

// Adds the legacy grants that still hold at least one valid item and returns how many were added.
// An unusable request_id, one already in the store or a grant with no valid item is skipped
// without an error. A failing new_id does end the run, before the flag is set and perhaps after
// some grants were added, so the caller must then drop the store unsaved.
AppResult<std::size_t> migrate_grants(AgentStore& store, std::span<const LegacyGrant> legacy,
                                      std::span<const vault::LocalItem> items, std::uint64_t now,
                                      const std::function<AppResult<std::string>()>& new_id) {
  std::size_t added = 0;
  std::size_t examined = 0;
  for (const auto& element : legacy) {
    // Counts the entries looked at, skipped ones included, so the work stays bounded however long
    // the incoming list is.
    if (examined++ == grant_limit) break;
    if (!is_token_text(element.request_id)) continue;
    // The search covers grants added earlier in this loop, so of two legacy entries with one
    // request_id, the first to be added wins.
    bool taken = std::any_of(store.grants.begin(), store.grants.end(),
                             [&](const LocalGrant& g) { return g.request_id == element.request_id; });
    if (taken) continue;
    std::vector<GrantItem> passed;
    for (const auto& choice : element.items) {
      // A choice that fails is left out and its error text dropped; the grant goes on with the
      // items that passed.
      auto item = check_choice(items, choice);
      if (item) passed.push_back(std::move(*item));
    }
    if (passed.empty()) continue;

    LocalGrant g;
    g.id = QV_TRY(new_id());
    g.request_id = element.request_id;
    g.agent = clean_label(element.agent);
    if (g.agent.empty()) g.agent = "An agent";
    g.created_at = legacy_created_at(element.at, now);
    // The 30 days, 2592000 seconds, run from the original creation time, not from the migration. A
    // grant made 10 days ago has 20 days left, and one older than 30 days arrives already expired.
    g.expires_at = g.created_at + 2'592'000;
    g.items = std::move(passed);
    // The conditions are fixed values, not read from the old entry: this network, this computer
    // and approval at every use. No network keys are filled in here, unlike in build_grant.
    g.conditions.networks.mode = "this";
    g.conditions.devices = "this_computer";
    g.conditions.approve_every_use = true;
    g.phone = "number";
    g.legacy = true;
    store.grants.push_back(std::move(g));
    ++added;
  }
  // Set even when nothing was added, so that an empty or unusable list also counts as migrated
  // once the caller has saved.
  store.migrated = true;
  return added;
}

}  // namespace qv::agent_access
