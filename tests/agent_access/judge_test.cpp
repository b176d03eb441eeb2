/*
 * Checks how judge_release decides whether a vault item may be used for an agent's ask, by running
 * a table of named cases and two smaller tests. A case starts from a fresh World, in which the
 * sample grant and items allow the good asks, changes it through its Tweak and then compares the
 * result with an expected refusal code or a release. The table follows the order in which the
 * judge checks: the ask and its item first, then the host, then the grant, and last the conditions
 * of that grant. Several cases break more than one rule, so they also pin which refusal comes
 * first.
 */
#include "agent_access/judge.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent_access/ip_text.hpp"
#include "support/fixtures.hpp"

namespace qv::agent_access {
namespace {

using namespace fixture;

// The judge's inputs apart from the ask. Tweaks reach entries by position: index 0 is the login
// and index 1 the server, both in items and in the items of the first grant. Reordering the
// fixtures would make a tweak change the wrong entry.
struct World {
  std::vector<LocalGrant> grants{grant_g1()};
  // The qualifier is needed: inside the struct, plain items would find this member instead of the
  // fixture function.
  std::vector<vault::LocalItem> items = fixture::items();
  ReleaseContext context{"c1", fixture::now, {}};
};

using Tweak = std::function<void(World&)>;

// The tweak comes before the expected values because all rows are filled by position. A row that
// stops after the code leaves message and host null, and those are then not compared.
struct Case {
  const char* name;
  Ask ask;
  Tweak tweak;
  // Must not be null, even for a release, because the loop builds a std::string from it.
  const char* code;  // empty: released
  const char* message = nullptr;
  const char* host = nullptr;  // of the release
};

// The last three members of Ask are host, field and page URL, in that order. This helper leaves
// the last two unset.
Ask db(std::optional<std::string> host) { return Ask{server_id, "db_query", std::move(host), std::nullopt, std::nullopt}; }
Ask page(std::string url) { return Ask{login_id, "browser_sign_in", std::nullopt, std::nullopt, std::move(url)}; }
// Takes the field before the host, while Ask holds the host before the field. Both are optional
// strings, so a swap would still compile and would quietly test something else.
Ask run(std::string item, std::optional<std::string> field, std::optional<std::string> host) {
  return Ask{std::move(item), "run_with_secret", std::move(host), std::move(field), std::nullopt};
}

// The text must be a well-formed address, as the result is dereferenced without a check.
IpAddress ip(const char* text) { return *parse_ip(text); }

// Stores the date as raw text, so that malformed dates can be tried too. With now on 2023-11-14,
// 2023-11-13 is expired and 2023-11-14 is not. The parts are compared as plain numbers: 2023-11-99
// counts as later than today. Text that is not three numbers, such as "soon", never expires the
// secret.
void expires_on(World& w, const char* date) {
  for (auto& i : w.items)
    if (i.id == api_id) i.fields["expires_on"] = date;
}

Tweak networks(std::string mode, std::vector<std::string> cidrs, std::vector<std::string> local,
               std::vector<IpAddress> addresses) {
  // Captures by copy because the tweak runs later, in the loop, when the parameters of this
  // function are gone.
  return [=](World& w) {
    // Replaces the networks alone; the grant's other conditions stay as the fixture set them.
    w.grants[0].conditions.networks = Networks{mode, cidrs, local};
    w.context.addresses = addresses;
  };
}

// A real function that does nothing, not an empty Tweak: the loop calls the tweak of each case
// without a check, and calling an empty std::function throws.
const Tweak none = [](World&) {};

// An ask with several faults shows the order of the checks. The run on the ssh-only server has a
// bad field and a bad host as well, yet the answer is protocol_not_released. Moving a check in the
// judge can therefore fail cases that belong to another step.
TEST(ReleaseJudge, DecidesEveryCase) {
  // Allowed in an untouched World, so when a case uses it with a tweak, a refusal can come from
  // the tweak alone.
  const Ask good_db = db("db.example.com:5432");
  const Case cases[] = {
      // Allowed, for each operation.
      {"db query on the server's own endpoint", good_db, none, "", nullptr, "db.example.com:5432"},
      {"sign-in on another path of the login's host", page("https://Example.COM/other/path"), none, "", nullptr,
       "example.com"},
      {"run with the login's password", run(login_id, "password", "example.com"), none, "", nullptr, "example.com"},
      {"run with the api secret's value", run(api_id, "value", "api.example.com:443"), none, "", nullptr,
       "api.example.com"},

      // 1. operation
      {"operation in capitals", Ask{"local-none", "DB_QUERY", {}, {}, {}}, none, "operation_invalid",
       "The operation is one of browser_sign_in, run_with_secret, db_query."},
      {"operation with a dash", Ask{server_id, "db-query", {}, {}, {}}, none, "operation_invalid"},
      // 2. item
      {"no such item", db("db.example.com:5432"), [](World& w) { w.items.erase(w.items.begin() + 1); },
       "no_such_item", "No item with that id is kept on this computer."},
      {"an existing id without the prefix", Ask{unprefixed_id, "browser_sign_in", {}, {}, "https://example.com/"},
       none, "no_such_item"},
      // 3. kind
      {"db query on a login", Ask{login_id, "db_query", "example.com", {}, {}}, none, "item_type_not_usable",
       "A db_query uses a server item."},
      {"sign-in with a server", Ask{server_id, "browser_sign_in", {}, {}, "https://example.com/"}, none,
       "item_type_not_usable", "A browser_sign_in uses a login item."},
      {"run with a note", run(note_id, "value", "example.com"), none, "item_type_not_usable",
       "A run_with_secret uses a api_secret or login or server item."},
      // 4. server protocol, before any host or field check
      {"run on an ssh-only server", run(ssh_server_id, "nonsense", "not a host"), none, "protocol_not_released",
       "Only a postgres or mysql server's password is released for a command. An SSH or RDP password never is."},
      {"db query on an ssh-only server", Ask{ssh_server_id, "db_query", {}, {}, {}}, none, "protocol_not_released"},
      // 5. expiry (now is 2023-11-14 UTC)
      {"expired yesterday", run(api_id, "value", "api.example.com"), [](World& w) { expires_on(w, "2023-11-13"); },
       "secret_expired", "This secret expired on 2023-11-13. Its owner renews it in their vault."},
      {"expired last year", run(api_id, "value", "api.example.com"), [](World& w) { expires_on(w, "2022-12-31"); },
       "secret_expired"},
      {"expires today", run(api_id, "value", "api.example.com"), [](World& w) { expires_on(w, "2023-11-14"); }, ""},
      {"expires with signs", run(api_id, "value", "api.example.com"), [](World& w) { expires_on(w, "+2023-+11-13"); },
       "secret_expired"},
      {"expiry not three numbers", run(api_id, "value", "api.example.com"), [](World& w) { expires_on(w, "soon"); },
       ""},
      {"expiry with a time of day", run(api_id, "value", "api.example.com"),
       [](World& w) { expires_on(w, "2020-01-01T00:00"); }, ""},
      {"expiry with a fourth piece", run(api_id, "value", "api.example.com"),
       [](World& w) { expires_on(w, "2020-01-01-01"); }, ""},
      {"expiry not checked as a calendar date", run(api_id, "value", "api.example.com"),
       [](World& w) { expires_on(w, "2023-11-99"); }, ""},
      // 6. host, page, field
      {"db query without a host", db(std::nullopt), none, "host_invalid",
       "The host is a host name or address, with an optional :port."},
      {"db query with an unbracketed IPv6 host", db("::1"), none, "host_invalid"},
      {"db query with a user part", db("a@db.example.com"), none, "host_invalid"},
      {"db query with port 0", db("db.example.com:0"), none, "host_invalid"},
      {"http page", page("http://example.com/"), none, "url_invalid",
       "The page is an https:// address with a host and no user part."},
      {"page with a user part", page("https://user@example.com/"), none, "url_invalid"},
      {"page missing", Ask{login_id, "browser_sign_in", "example.com", {}, {}}, none, "url_invalid"},
      {"run with the login's username", run(login_id, "username", "example.com"), none, "field_not_released",
       "A login's fields released for a run are password, totp."},
      {"run without a field", run(api_id, std::nullopt, "api.example.com"), none, "field_not_released",
       "A api_secret's fields released for a run are value."},
      {"run without a host", run(login_id, "password", std::nullopt), none, "host_invalid"},
      // 7. own host
      {"db host without its port", db("db.example.com"), none, "host_not_allowed",
       "That host is not one this item may be used for."},
      {"db host on another port", db("db.example.com:5433"), none, "host_not_allowed"},
      {"page on another host", page("https://api.example.com/"), none, "host_not_allowed"},
      // 8-9. client and grant
      {"no client", good_db, [](World& w) { w.context.client_id.clear(); }, "no_grant",
       "No live grant lets this agent use this credential for that operation and host."},
      {"a migrated grant covers nobody", good_db,
       [](World& w) {
         // Both client ids become empty and so equal. The refusal shows that an empty id matches
         // nothing, not even a grant with an empty id.
         w.grants[0].client_id.clear();
         w.grants[0].legacy = true;
         w.context.client_id.clear();
       },
       "no_grant"},
      {"another client", good_db, [](World& w) { w.context.client_id = "c2"; }, "no_grant"},
      {"grant ends exactly now", good_db, [](World& w) { w.grants[0].expires_at = fixture::now; }, "no_grant"},
      {"grant ends a second later", good_db, [](World& w) { w.grants[0].expires_at = fixture::now + 1; }, ""},
      {"permission see only", run(login_id, "password", "example.com"),
       [](World& w) { w.grants[0].items[0].permissions = {"see"}; }, "no_grant"},
      {"channel missing", good_db, [](World& w) { w.grants[0].items[1].channels = {"shell"}; }, "no_grant"},
      {"host not granted", page("https://example.com/"), [](World& w) { w.grants[0].items[0].hosts = {"example.com:80"}; },
       "no_grant"},
      {"legacy flag plays no part", good_db, [](World& w) { w.grants[0].legacy = true; }, ""},
      // 10. devices
      {"devices of a hand-made store", good_db, [](World& w) { w.grants[0].conditions.devices = "elsewhere"; },
       "device", "This grant is not for this computer."},
      {"devices any", good_db, [](World& w) { w.grants[0].conditions.devices = "any"; }, ""},
      // 11. network
      {"this network, same /24", good_db, networks("this", {}, {"10.0.0.0/24"}, {ip("10.0.0.9")}), ""},
      {"this network, moved", good_db, networks("this", {}, {"10.0.0.0/24"}, {ip("192.168.1.5")}), "network",
       "This grant doesn't cover your current network. Ask the person to approve this network."},
      {"this network, IPv6 /64", good_db,
       networks("this", {}, {"2001:db8:1:2::/64"}, {ip("192.168.1.5"), ip("2001:db8:1:2::99")}), ""},
      {"this network, made without one", good_db, networks("this", {}, {}, {ip("10.0.0.9")}), "network"},
      {"this network, none now", good_db, networks("this", {}, {"10.0.0.0/24"}, {}), "network"},
      {"chosen range covers", good_db, networks("chosen", {"10.0.0.0/8"}, {}, {ip("10.1.2.3")}), ""},
      {"chosen range misses", good_db, networks("chosen", {"10.0.0.0/8"}, {}, {ip("11.0.0.1")}), "network"},
      {"chosen, no address", good_db, networks("chosen", {"10.0.0.0/8"}, {}, {}), "network"},
      {"chosen IPv6 range, IPv4 only", good_db, networks("chosen", {"::/0"}, {}, {ip("10.1.2.3")}), "network"},
      {"chosen IPv6 range covers", good_db,
       networks("chosen", {"2001:db8::/32"}, {}, {ip("10.1.2.3"), ip("2001:db8:5::1")}), ""},
      {"any network", good_db, networks("any", {}, {}, {}), ""},
      {"unknown mode", good_db, networks("weird", {"0.0.0.0/0"}, {}, {ip("10.1.2.3")}), "network"},
      // 12. countries
      {"any country limit", good_db, [](World& w) { w.grants[0].conditions.countries = {"GB"}; }, "country",
       "This grant is limited to countries, and this computer cannot tell which country it is in, so it does not use "
       "this computer's own items. Ask the person to approve it without a country limit."},
      // The first covering grant decides, with no fall-back to an older one.
      {"newer grant with a failing network", good_db,
       [](World& w) {
         LocalGrant newer = grant_g1();
         newer.id = "lg-22222222222222222222222222222222";
         newer.conditions.networks = Networks{"chosen", {"10.0.0.0/8"}, {}};
         // Goes in front because the judge takes the first covering grant in list order.
         w.grants.insert(w.grants.begin(), newer);
         w.context.addresses = {ip("11.0.0.1")};
       },
       "network"},
      {"newer grant that does not cover is passed over", good_db,
       [](World& w) {
         // Without items this grant covers nothing. Its country limit is a marker: had the judge
         // picked this grant, the answer would be "country" and not a release.
         LocalGrant newer = grant_g1();
         newer.id = "lg-22222222222222222222222222222222";
         newer.items.clear();
         newer.conditions.countries = {"GB"};
         w.grants.insert(w.grants.begin(), newer);
       },
       ""},
      {"expired newer grant is passed over", good_db,
       [](World& w) {
         // Ended one second before now, with the same country marker, so a release shows that the
         // judge went on to the live grant behind it.
         LocalGrant newer = grant_g1();
         newer.id = "lg-22222222222222222222222222222222";
         newer.expires_at = fixture::now - 1;
         newer.conditions.countries = {"GB"};
         w.grants.insert(w.grants.begin(), newer);
       },
       ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that no tweak leaks into the next one.
    World w;
    c.tweak(w);
    auto result = judge_release(w.grants, w.items, c.ask, w.context);
    if (std::string(c.code).empty()) {
      // Fatal, because the lines below read the released value, which a refusal does not have. A
      // wrong outcome therefore ends the whole table at this case, while a wrong host, code or
      // message is reported and the loop goes on.
      ASSERT_TRUE(result) << c.name << ": refused " << result.error().code << " " << result.error().message;
      if (c.host) {
        EXPECT_EQ(result->host, c.host) << c.name;
      }
    } else {
      // Fatal for the same reason the other way round: a release has no error to read.
      ASSERT_FALSE(result) << c.name << ": released";
      EXPECT_EQ(result.error().code, c.code) << c.name;
      if (c.message) {
        EXPECT_EQ(result.error().message, c.message) << c.name;
      }
    }
  }
}

// Compares a whole release. The title comes from the item as it is now, so a rename after the
// grant was made shows up, and the approval flag comes from the grant.
TEST(ReleaseJudge, ReleaseCarriesTheGrantAndTheItemsCurrentTitle) {
  World w;
  w.grants[0].conditions.approve_every_use = true;
  w.items[0].title = "Renamed login";
  // The spaces around the host are trimmed before it is matched and returned.
  auto r = judge_release(w.grants, w.items, run(login_id, "totp", " example.com "), w.context);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Released{"lg-11111111111111111111111111111111", "Claude Code", login_id, "Renamed login",
                          "run_with_secret", "example.com", "totp", true}));

  // A sign-in takes its host from the page URL. The host and field given here match nothing, yet
  // the ask is released and neither text comes back.
  auto signin = judge_release(w.grants, w.items, Ask{login_id, "browser_sign_in", "ignored", "ignored", "https://example.com/"},
                              w.context);
  ASSERT_TRUE(signin);
  EXPECT_EQ(signin->field, std::nullopt);
  EXPECT_EQ(signin->host, "example.com");
}

// The vectors are compared in order, so the order of the fields is part of what is checked.
TEST(ReleaseJudge, OperationTables) {
  EXPECT_EQ(operation_fields("run_with_secret", "server"), (std::vector<std::string_view>{"password"}));
  // A sign-in may fill in the username, whereas a run with the same login is refused that field.
  EXPECT_EQ(operation_fields("browser_sign_in", "login"),
            (std::vector<std::string_view>{"username", "password", "totp"}));
  // No value at all, rather than an empty list, marks an item type that the operation cannot use.
  EXPECT_EQ(operation_fields("db_query", "login"), std::nullopt);
  // The channel and permission named here are what a grant's item must list; the table refuses a
  // grant with just "shell" or just "see".
  EXPECT_EQ(operation_channel("db_query")->channel, "db");
  EXPECT_EQ(operation_channel("run_with_secret")->permission, "use");
  EXPECT_FALSE(operation_channel("sign"));
}

}  // namespace
}  // namespace qv::agent_access
