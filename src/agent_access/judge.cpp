/*
 * Decides whether one use of one stored item may be released, working only from the grants, items
 * and context passed in. judge_release runs its checks in a fixed order, from the operation
 * through the item and host to the grant and its conditions, and the first failure returns as a
 * code and a sentence. Early results feed later steps: operation_channel supplies what a grant
 * entry must list, operation_fields what the item kind may give out, and the host key is matched
 * against both the item and the grant. The helpers above it handle dates, grant lifetime and
 * networks.
 */
#include "agent_access/judge.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "agent_access/matchers.hpp"

namespace qv::agent_access {
namespace {

// Shared by the two no_grant refusals, so a missing client id and a missing grant read the same to
// the caller.
constexpr std::string_view no_grant_text =
    "No live grant lets this agent use this credential for that operation and host.";
constexpr std::string_view host_invalid_text = "The host is a host name or address, with an optional :port.";

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A whole signed decimal number: an optional sign, then digits.
std::optional<std::int64_t> signed_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // An unsigned from_chars accepts no minus sign, so "--5" fails here, as do "5x" and numbers too
  // large for 64 bits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(INT64_MAX);
  // The negative range reaches one further than the positive, so a magnitude of 2^63 is accepted
  // only after a minus. It is returned as INT64_MIN directly because it has no positive int64 form
  // to negate.
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The UTC calendar date of a Unix time (days-from-civil, inverted).
std::tuple<std::int64_t, std::int64_t, std::int64_t> utc_date(std::uint64_t unix_seconds) {
  // Days are counted from 1 March of year 0, which puts a leap day at the end of its year. For
  // time 0, z is 719468, era 4, yoe 369 and doy 306, which comes out as 1970-01-01.
  std::int64_t z = static_cast<std::int64_t>(unix_seconds / 86400) + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February; they belong to the next
  // calendar year, hence the 1 added to year below.
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// An expires_on that is not three numbers never expires; the named day
// itself is still valid.
bool has_expired(std::string_view expires_on, std::uint64_t now) {
  std::string_view pieces[3];
  std::size_t count = 0;
  std::string_view rest = expires_on;
  // Only the first two dashes cut, so whatever follows the second stays in one piece. In
  // "2030-06-30T00" that piece is "30T00", which is no number, and the text counts as having no
  // expiry.
  while (count < 2) {
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) break;
    pieces[count++] = rest.substr(0, dash);
    rest = rest.substr(dash + 1);
  }
  pieces[count++] = rest;
  if (count != 3) return false;
  auto y = signed_number(pieces[0]), m = signed_number(pieces[1]), d = signed_number(pieces[2]);
  if (!y || !m || !d) return false;
  // Compares year, then month, then day as numbers, so "2025-3-9" works without leading zeros and
  // has expired on 2025-03-10. The values are not checked to form a real calendar date.
  return std::make_tuple(*y, *m, *d) < utc_date(now);
}

std::string join(const std::vector<std::string_view>& list) {
  return fmt::format("{}", fmt::join(list, ", "));
}

// A grant without expires_at stays live; otherwise it ends at that very second, unlike expires_on,
// whose named day still counts.
bool is_live(const LocalGrant& grant, std::uint64_t now) { return !grant.expires_at || now < *grant.expires_at; }

bool network_passes(const Networks& networks, const std::vector<platform::IpAddress>& addresses) {
  if (networks.mode == "any") return true;
  if (networks.mode == "chosen") return in_chosen_networks(addresses, networks.cidrs);
  if (networks.mode == "this") {
    for (const auto& key : network_keys(addresses))
      if (contains(networks.local, key)) return true;
  }
  // Reached when "this" finds no matching key and for a mode not named above, so an unfamiliar
  // mode refuses.
  return false;
}

}  // namespace

JudgeOutcome judge_outcome(std::string code, std::string message) {
  return JudgeOutcome{std::move(code), std::move(message)};
}

// judge_release uses the list in two ways: its absence refuses the item kind, and for
// run_with_secret the asked field must be in it.
std::optional<std::vector<std::string_view>> operation_fields(std::string_view operation,
                                                              std::string_view item_type) {
  using List = std::vector<std::string_view>;
  if (operation == "db_query" && item_type == "server") return List{"username", "password"};
  if (operation == "browser_sign_in" && item_type == "login") return List{"username", "password", "totp"};
  if (operation == "run_with_secret") {
    if (item_type == "login") return List{"password", "totp"};
    if (item_type == "server") return List{"password"};
    if (item_type == "api_secret") return List{"value"};
  }
  return std::nullopt;
}

// The pair must appear in a grant item's permissions and channels. The operations differ only in
// channel.
std::optional<OperationNeeds> operation_channel(std::string_view operation) {
  if (operation == "db_query") return OperationNeeds{"use", "db"};
  if (operation == "browser_sign_in") return OperationNeeds{"use", "browser"};
  if (operation == "run_with_secret") return OperationNeeds{"use", "shell"};
  return std::nullopt;
}

Result<Released, JudgeOutcome> judge_release(std::span<const LocalGrant> grants,
                                             std::span<const vault::LocalItem> items, const Ask& ask,
                                             const ReleaseContext& context) {
  auto refuse = [](std::string_view code, std::string message) {
    return err(judge_outcome(std::string(code), std::move(message)));
  };

  auto needs = operation_channel(ask.operation);
  if (!needs)
    return refuse("operation_invalid", "The operation is one of browser_sign_in, run_with_secret, db_query.");

  const vault::LocalItem* item = nullptr;
  // An id without the prefix is not looked up at all. The pointer refers into the caller's span,
  // so nothing is copied.
  if (ask.item_id.starts_with("local-")) {
    auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.id == ask.item_id; });
    if (it != items.end()) item = &*it;
  }
  if (!item) return refuse("no_such_item", "No item with that id is kept on this computer.");

  auto fields = operation_fields(ask.operation, item->item_type);
  if (!fields) {
    // The operation is already known to be valid, so the last branch can only be run_with_secret.
    // These words repeat the kinds in operation_fields and must change along with it.
    std::string_view kinds = ask.operation == "db_query"          ? "server"
                             : ask.operation == "browser_sign_in" ? "login"
                                                                  : "api_secret or login or server";
    return refuse("item_type_not_usable", fmt::format("A {} uses a {} item.", ask.operation, kinds));
  }

  if (item->item_type == "server") {
    // Applies to db_query and run_with_secret alike, since both accept servers; an address that
    // does not parse is refused too.
    auto address = parse_addresses(item->fields);
    if (!address || (address->protocol != "postgres" && address->protocol != "mysql"))
      return refuse("protocol_not_released",
                    "Only a postgres or mysql server's password is released for a command. An SSH or RDP "
                    "password never is.");
  }

  if (item->item_type == "api_secret" && item->fields.is_object()) {
    auto it = item->fields.find("expires_on");
    if (it != item->fields.end() && it->is_string()) {
      const auto& expires_on = it->template get_ref<const std::string&>();
      if (has_expired(expires_on, context.now))
        return refuse("secret_expired",
                      fmt::format("This secret expired on {}. Its owner renews it in their vault.", expires_on));
    }
  }

  std::optional<std::string> host;
  std::optional<std::string> field;
  // A sign-in takes its host from the page url and ignores ask.host; the other operations do the
  // reverse.
  if (ask.operation == "browser_sign_in") {
    host = page_host_key(ask.url);
    if (!host) return refuse("url_invalid", "The page is an https:// address with a host and no user part.");
  } else {
    if (ask.operation == "run_with_secret") {
      if (!ask.field || std::find(fields->begin(), fields->end(), *ask.field) == fields->end())
        return refuse("field_not_released", fmt::format("A {}'s fields released for a run are {}.",
                                                        item->item_type, join(*fields)));
      field = ask.field;
    }
    // A missing host and one that does not parse both leave host empty and share one refusal.
    if (ask.host) host = parse_host_key(*ask.host);
    if (!host) return refuse("host_invalid", std::string(host_invalid_text));
  }

  // The item's own hosts are checked as well as the grant's, so a grant cannot release a host that
  // the item does not list.
  if (!contains(item_hosts(item->item_type, item->fields), *host))
    return refuse("host_not_allowed", "That host is not one this item may be used for.");

  // Without this, an empty id would equal the client_id of a grant that has none.
  if (context.client_id.empty()) return refuse("no_grant", std::string(no_grant_text));

  const LocalGrant* chosen = nullptr;
  for (const auto& grant : grants) {
    if (grant.client_id != context.client_id || !is_live(grant, context.now)) continue;
    // One grant item must meet all four tests; a permission from one entry cannot be combined with
    // a host from another.
    bool covers = std::any_of(grant.items.begin(), grant.items.end(), [&](const GrantItem& gi) {
      return gi.item_id == item->id && contains(gi.permissions, needs->permission) &&
             contains(gi.channels, needs->channel) && contains(gi.hosts, *host);
    });
    if (covers) {
      // The first covering grant in span order decides. If its conditions fail below, later grants
      // are not tried.
      chosen = &grant;
      break;
    }
  }
  if (!chosen) return refuse("no_grant", std::string(no_grant_text));

  const Conditions& conditions = chosen->conditions;
  // Any other value refuses, including an empty one.
  if (conditions.devices != "this_computer" && conditions.devices != "any")
    return refuse("device", "This grant is not for this computer.");
  if (!network_passes(conditions.networks, context.addresses))
    return refuse("network", "This grant doesn't cover your current network. Ask the person to approve this network.");
  if (!conditions.countries.empty())
    return refuse("country",
                  "This grant is limited to countries, and this computer cannot tell which country it is in, so "
                  "it does not use this computer's own items. Ask the person to approve it without a country "
                  "limit.");

  // The title comes from the item as it is now and the agent name from the grant.
  // approve_every_use is only passed on; no approval is asked for here.
  return Released{chosen->id,        chosen->agent, item->id, item->title, ask.operation, *host, field,
                  conditions.approve_every_use};
}

}  // namespace qv::agent_access
