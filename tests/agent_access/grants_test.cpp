/*
 * Checks the steps that turn a window's grant argument into a stored grant, without files,
 * commands or a running clock. read_grant_input decodes the JSON, build_grant checks it against
 * the items and adds the facts of the moment, and place_grant puts the result into a store. Most
 * tests are tables: each case edits a fresh copy of one valid input and states the refusal or the
 * stored shape that must follow. Cleaning of labels and the times of older grants are checked at
 * the end.
 */
#include "agent_access/grants.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "agent_access/ip_text.hpp"
#include "agent_access/text.hpp"
#include "support/fixtures.hpp"

namespace qv::agent_access {
namespace {

using namespace fixture;

// The argument object as the window sends it: a login for browser use, any
// network, no duration.
Json good_input() {
  // The item names no hosts, so it is given all its own. The phone value differs from "number",
  // which is stored when it is missing or unknown, so the two can be told apart.
  return Json{{"request_id", "req-42"},
              {"client_id", "client-7"},
              {"agent", "Claude Code"},
              {"items", {{{"item_id", login_id}, {"permissions", {"use"}}, {"channels", {"browser"}}}}},
              {"conditions",
               {{"duration_days", nullptr},
                {"networks", {{"mode", "any"}}},
                {"countries", Json::array()},
                {"devices", "this_computer"},
                {"approve_every_use", false}}},
              {"phone", "yes_no"}};
}

// The id, time and addresses are handed in from outside, which makes the built grant the same on
// every run. One address of each family covers both network key lengths, /24 and /64.
GrantFacts facts() {
  return GrantFacts{"lg-abababababababababababababababab", fixture::now,
                    {*parse_ip("192.168.1.77"), *parse_ip("2001:db8:1:2::7")}};
}

// Decoding and building in one go. The added "decoding: " keeps the two stages apart: a case that
// expects a bare message passes only if its input decoded and building refused it.
Result<LocalGrant, std::string> build(const Json& input) {
  auto decoded = read_grant_input(input);
  if (!decoded) return err("decoding: " + decoded.error());
  return build_grant(*decoded, fixture::items(), facts());
}

using Edit = std::function<void(Json&)>;
// Refers into the argument itself, so an edit can change one field or assign a whole other item.
Json& item0(Json& j) { return j["items"][0]; }
Json& cond(Json& j) { return j["conditions"]; }

// The cases follow the order of the checks, and the first check that fails decides the message.
// The case with both ids bad shows this: it names the request, not the agent.
TEST(GrantAdd, EveryRefusalInOrder) {
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  // Where a size is limited, the value here is just past the limit: 201 bytes for a request id and
  // 51 networks, while 200 and 50 are accepted in ShapesWhatItStores. A channel must fit the kind
  // of item, and http on an API secret also needs the item to have hosts. A host must be the
  // item's own with its port, so db.example.com:5433 is refused where the server has 5432.
  const Case cases[] = {
      {"empty request id", [](Json& j) { j["request_id"] = ""; }, "The grant names no request."},
      {"request id with a space", [](Json& j) { j["request_id"] = "a b"; }, "The grant names no request."},
      {"request id of 201 bytes", [](Json& j) { j["request_id"] = std::string(201, 'r'); }, "The grant names no request."},
      {"request id beyond ASCII", [](Json& j) { j["request_id"] = "r\xC3\xA9q"; }, "The grant names no request."},
      {"request id and client id both bad", [](Json& j) { j["request_id"] = ""; j["client_id"] = ""; },
       "The grant names no request."},
      {"client id with a space", [](Json& j) { j["client_id"] = "client 7"; }, "The grant names no agent."},
      {"client id of 201 bytes", [](Json& j) { j["client_id"] = std::string(201, 'c'); }, "The grant names no agent."},
      {"no items", [](Json& j) { j["items"] = Json::array(); }, "The grant names no item."},
      {"501 items", [](Json& j) { j["items"] = Json(std::vector<Json>(501, item0(j))); }, "The grant names no item."},
      {"item not kept here", [](Json& j) { item0(j)["item_id"] = "local-ffffffffffffffffffffffffffffffff"; },
       "An item chosen is not kept on this computer."},
      {"permission sign", [](Json& j) { item0(j)["permissions"] = {"use", "sign"}; },
       "A permission chosen is not one this computer's items can be given."},
      {"permission unknown", [](Json& j) { item0(j)["permissions"] = {"read"}; },
       "A permission chosen is not one this computer's items can be given."},
      {"no permission", [](Json& j) { item0(j)["permissions"] = Json::array(); },
       "Each item needs at least one permission."},
      {"db on a login", [](Json& j) { item0(j)["channels"] = {"db"}; }, "A channel chosen does not fit this kind of item."},
      {"unknown channel", [](Json& j) { item0(j)["channels"] = {"ftp"}; },
       "A channel chosen does not fit this kind of item."},
      {"http on an api secret without hosts",
       [](Json& j) { item0(j) = {{"item_id", bare_api_id}, {"permissions", {"use"}}, {"channels", {"http"}}}; },
       "A channel chosen does not fit this kind of item."},
      {"ssh on an api secret",
       [](Json& j) { item0(j) = {{"item_id", api_id}, {"permissions", {"use"}}, {"channels", {"ssh"}}}; },
       "A channel chosen does not fit this kind of item."},
      {"host of another item", [](Json& j) { item0(j)["hosts"] = {"api.example.com"}; },
       "A host chosen is not one of the item's own."},
      {"server host on another port",
       [](Json& j) { item0(j) = {{"item_id", server_id}, {"permissions", {"use"}}, {"channels", {"db"}}, {"hosts", {"db.example.com:5433"}}}; },
       "A host chosen is not one of the item's own."},
      {"bare host with port 443 written",
       [](Json& j) { item0(j) = {{"item_id", server_id}, {"permissions", {"use"}}, {"channels", {"db"}}, {"hosts", {"db.example.com:443"}}}; },
       "A host chosen is not one of the item's own."},
      {"the first bad item decides",
       [](Json& j) {
         // The first item lacks a permission and the second is unknown. The message is about the
         // permission, so each item is checked completely before the next; checking all ids first
         // would have named the unknown item.
         j["items"] = {{{"item_id", login_id}, {"permissions", Json::array()}, {"channels", Json::array()}},
                       {{"item_id", "local-ffffffffffffffffffffffffffffffff"}, {"permissions", {"use"}}, {"channels", Json::array()}}};
       },
       "Each item needs at least one permission."},
      {"duration 14", [](Json& j) { cond(j)["duration_days"] = 14; }, "The duration is 7, 30 or 90 days, or until stopped."},
      {"duration 0", [](Json& j) { cond(j)["duration_days"] = 0; }, "The duration is 7, 30 or 90 days, or until stopped."},
      {"chosen, none", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, only blanks", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"", "  "}}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, 51", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", std::vector<std::string>(51, "10.0.0.1")}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, /256", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"10.0.0.0/256"}}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, /x", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"10.0.0.0/x"}}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, empty length", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"10.0.0.0/"}}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, lone plus", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"10.0.0.0/+"}}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, negative", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"10.0.0.0/-8"}}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"chosen, a name", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"example.com"}}}; },
       "The chosen networks are addresses or ranges like 192.168.1.0/24."},
      {"mode This", [](Json& j) { cond(j)["networks"] = {{"mode", "This"}}; }, "The network is this one, chosen ones, or any."},
      {"three-letter country", [](Json& j) { cond(j)["countries"] = {"GBR"}; }, "A country is a two-letter code."},
      {"country with a digit", [](Json& j) { cond(j)["countries"] = {"G1"}; }, "A country is a two-letter code."},
      {"devices other", [](Json& j) { cond(j)["devices"] = "all"; }, "The devices are this computer, or any."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no edit carries over to the next.
    Json input = good_input();
    c.edit(input);
    auto r = build(input);
    // Stops here on success, because there would be no error to read on the next line.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
}

// The unedited input, which also shows that the refusals above come from their edits and not from
// the base.
TEST(GrantAdd, BuildsTheStoredGrant) {
  auto g = build(good_input());
  ASSERT_TRUE(g) << g.error();
  // The id and the creation time are those of facts(), not of the input.
  EXPECT_EQ(g->id, "lg-abababababababababababababababab");
  EXPECT_EQ(g->request_id, "req-42");
  EXPECT_EQ(g->client_id, "client-7");
  EXPECT_EQ(g->created_at, fixture::now);
  // A duration of null means until stopped, stored as no expiry.
  EXPECT_EQ(g->expires_at, std::nullopt);
  EXPECT_EQ(g->phone, "yes_no");
  EXPECT_FALSE(g->legacy);
  EXPECT_EQ(g->last_used_at, std::nullopt);
  ASSERT_EQ(g->items.size(), 1u);
  // The name and the kind are copied from the item, as the input has only its id. The login's
  // https host is stored bare and its http host with port 80.
  EXPECT_EQ(g->items[0], (GrantItem{login_id, "Example login", "login", {"use"}, {"browser"},
                                    {"example.com", "example.com:80"}}));
  EXPECT_EQ(g->conditions, (Conditions{Networks{"any", {}, {}}, {}, "this_computer", false}));
}

// Inputs that are accepted but not stored as they were sent.
TEST(GrantAdd, ShapesWhatItStores) {
  struct Case {
    const char* name;
    Edit edit;
    // A function and not a value, since each case looks at a different part of the grant.
    std::function<void(const LocalGrant&)> check;
  };
  // Repeated entries are stored once, in the order of their first appearance: shell, browser,
  // shell, http becomes shell, browser, http. A bare host takes the port that fits the item: for
  // the server it is 5432, for the login 443, so example.com:443 and EXAMPLE.com are both stored
  // as example.com. Chosen networks are trimmed and blank ones dropped, but otherwise kept as
  // written. Countries are trimmed and upper-cased before repeats are removed, so GB and gb are
  // one.
  const Case cases[] = {
      {"use twice is one use", [](Json& j) { item0(j)["permissions"] = {"use", "see", "use"}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].permissions, (std::vector<std::string>{"use", "see"})); }},
      {"channels taken once", [](Json& j) { item0(j)["channels"] = {"shell", "browser", "shell", "http"}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].channels, (std::vector<std::string>{"shell", "browser", "http"})); }},
      {"empty channel list", [](Json& j) { item0(j)["channels"] = Json::array(); },
       [](const LocalGrant& g) { EXPECT_TRUE(g.items[0].channels.empty()); }},
      {"http on an api secret with hosts",
       [](Json& j) { item0(j) = {{"item_id", api_id}, {"permissions", {"use"}}, {"channels", {"http", "shell"}}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].channels, (std::vector<std::string>{"http", "shell"})); }},
      {"bare server host takes its port",
       [](Json& j) { item0(j) = {{"item_id", server_id}, {"permissions", {"use"}}, {"channels", {"db"}}, {"hosts", {"DB.example.com"}}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].hosts, (std::vector<std::string>{"db.example.com:5432"})); }},
      {"no server host takes all",
       [](Json& j) { item0(j) = {{"item_id", server_id}, {"permissions", {"use"}}, {"channels", {"db"}}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].hosts, (std::vector<std::string>{"db.example.com:5432"})); }},
      {"exact server host", [](Json& j) { item0(j) = {{"item_id", server_id}, {"permissions", {"use"}}, {"channels", {"db"}}, {"hosts", {"db.example.com:5432"}}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].hosts, (std::vector<std::string>{"db.example.com:5432"})); }},
      {"login host on its https port only", [](Json& j) { item0(j)["hosts"] = {"example.com:443", "EXAMPLE.com"}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].hosts, (std::vector<std::string>{"example.com"})); }},
      {"login http port", [](Json& j) { item0(j)["hosts"] = {"example.com:80"}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.items[0].hosts, (std::vector<std::string>{"example.com:80"})); }},
      {"duration 30", [](Json& j) { cond(j)["duration_days"] = 30; },
       [](const LocalGrant& g) { EXPECT_EQ(g.expires_at, g.created_at + 2'592'000); }},
      {"duration 7 and 90", [](Json& j) { cond(j)["duration_days"] = 90; },
       [](const LocalGrant& g) { EXPECT_EQ(g.expires_at, g.created_at + 90 * 86'400); }},
      {"this network stores the keys of now", [](Json& j) { cond(j)["networks"] = {{"mode", "this"}, {"cidrs", {"1.1.1.1"}}}; },
       [](const LocalGrant& g) {
         EXPECT_EQ(g.conditions.networks, (Networks{"this", {}, {"192.168.1.0/24", "2001:db8:1:2::/64"}}));
       }},
      {"any drops cidrs", [](Json& j) { cond(j)["networks"] = {{"mode", "any"}, {"cidrs", {"junk"}}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.conditions.networks, (Networks{"any", {}, {}})); }},
      {"chosen trimmed", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"10.0.0.0/8", "  192.168.1.5 \t", ""}}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.conditions.networks.cidrs, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.5"})); }},
      {"chosen keeps /+8, /33 and IPv6", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", {"10.0.0.0/+8", "10.0.0.0/33", "2001:db8::/32"}}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.conditions.networks.cidrs, (std::vector<std::string>{"10.0.0.0/+8", "10.0.0.0/33", "2001:db8::/32"})); }},
      {"fifty networks", [](Json& j) { cond(j)["networks"] = {{"mode", "chosen"}, {"cidrs", std::vector<std::string>(50, "10.0.0.1")}}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.conditions.networks.cidrs.size(), 50u); }},
      {"countries upper-cased and once", [](Json& j) { cond(j)["countries"] = {" in ", "GB", "gb"}; },
       [](const LocalGrant& g) { EXPECT_EQ(g.conditions.countries, (std::vector<std::string>{"IN", "GB"})); }},
      {"devices any", [](Json& j) { cond(j)["devices"] = "any"; },
       [](const LocalGrant& g) { EXPECT_EQ(g.conditions.devices, "any"); }},
      {"approve every use", [](Json& j) { cond(j)["approve_every_use"] = true; },
       [](const LocalGrant& g) { EXPECT_TRUE(g.conditions.approve_every_use); }},
      {"phone in capitals", [](Json& j) { j["phone"] = "YES_NO"; }, [](const LocalGrant& g) { EXPECT_EQ(g.phone, "number"); }},
      {"phone null", [](Json& j) { j["phone"] = nullptr; }, [](const LocalGrant& g) { EXPECT_EQ(g.phone, "number"); }},
      {"phone absent", [](Json& j) { j.erase("phone"); }, [](const LocalGrant& g) { EXPECT_EQ(g.phone, "number"); }},
      {"agent of blanks", [](Json& j) { j["agent"] = "\t  \t"; }, [](const LocalGrant& g) { EXPECT_EQ(g.agent, "An agent"); }},
      {"agent of 300 characters", [](Json& j) { j["agent"] = std::string(300, 'x'); },
       [](const LocalGrant& g) { EXPECT_EQ(g.agent, std::string(120, 'x')); }},
      {"agent cleaned", [](Json& j) { j["agent"] = "  Claude\x07  \xC2\xA0 Code\n"; },
       [](const LocalGrant& g) { EXPECT_EQ(g.agent, "Claude Code"); }},
      {"request id of 200 bytes", [](Json& j) { j["request_id"] = std::string(200, '~'); },
       [](const LocalGrant& g) { EXPECT_EQ(g.request_id.size(), 200u); }},
  };
  for (const auto& c : cases) {
    Json input = good_input();
    c.edit(input);
    auto r = build(input);
    // The error is read only if the assertion fails, which is when there is one. Passing it is
    // also what allows the grant to be dereferenced below.
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    c.check(*r);
  }
}

// Calls read_grant_input alone, so these refusals depend on neither the items kept here nor the
// time.
TEST(GrantAdd, DecodingRefusesMalformedArguments) {
  struct Case {
    const char* name;
    Edit edit;
    // Null where only the refusal matters and its wording is left open.
    const char* detail;
  };
  // A duration has to be written as an integer: 7.0 is refused although its value is whole.
  // 4294967296 is 2 to the power of 32, one more than a u32 can hold. A duration of 14 is not
  // refused at this stage; it decodes and is turned down by build_grant.
  const Case cases[] = {
      {"missing request id", [](Json& j) { j.erase("request_id"); }, "missing field `request_id`"},
      {"missing conditions", [](Json& j) { j.erase("conditions"); }, "missing field `conditions`"},
      {"items not a list", [](Json& j) { j["items"] = "x"; }, nullptr},
      {"permissions missing", [](Json& j) { item0(j).erase("permissions"); }, "missing field `permissions`"},
      {"a permission not a text", [](Json& j) { item0(j)["permissions"] = {1}; }, nullptr},
      {"duration fractional", [](Json& j) { cond(j)["duration_days"] = 7.0; },
       "invalid type: floating point `7.0`, expected u32"},
      {"duration negative", [](Json& j) { cond(j)["duration_days"] = -7; },
       "invalid value: integer `-7`, expected u32"},
      {"duration too large", [](Json& j) { cond(j)["duration_days"] = 4294967296ull; },
       "invalid value: integer `4294967296`, expected u32"},
      {"duration a text", [](Json& j) { cond(j)["duration_days"] = "7"; },
       "invalid type: string \"7\", expected u32"},
      {"approve every use missing", [](Json& j) { cond(j).erase("approve_every_use"); }, "missing field `approve_every_use`"},
      {"mode missing", [](Json& j) { cond(j)["networks"] = Json::object(); }, "missing field `mode`"},
      {"phone a number", [](Json& j) { j["phone"] = 1; }, nullptr},
      // The two checks made while decoding.
      {"a host that is not a host", [](Json& j) { item0(j)["hosts"] = {"example.com", "*.example.com"}; },
       "A host chosen is not a host."},
      {"an id without the local prefix", [](Json& j) { item0(j)["item_id"] = "vault-item-1"; },
       "An item chosen is not kept on this computer."},
  };
  for (const auto& c : cases) {
    Json input = good_input();
    c.edit(input);
    auto r = read_grant_input(input);
    ASSERT_FALSE(r) << c.name;
    // Without this test a null detail would be compared with the error text.
    if (c.detail) {
      EXPECT_EQ(r.error(), c.detail) << c.name;
    }
  }
  // The base input decodes, so each refusal above is due to its edit.
  EXPECT_TRUE(read_grant_input(good_input()));
  Json extra = good_input();
  // Fields that are not known are ignored and do not make the argument malformed.
  extra["unknown"] = {1, 2};
  EXPECT_TRUE(read_grant_input(extra));
}

// Works on a store in memory and so tests the limit and the replacing apart from loading and
// saving.
TEST(GrantAdd, PlacingReplacesTheSameRequestAndKeepsTheLimit) {
  AgentStore store;
  for (int i = 0; i < 200; ++i) {
    LocalGrant g = grant_g1();
    g.id = "lg-" + std::to_string(i);
    g.request_id = "req-" + std::to_string(i);
    store.grants.push_back(g);
  }
  LocalGrant fresh = grant_g1();
  fresh.id = "lg-new";
  fresh.request_id = "req-new";
  auto full = place_grant(store, fresh);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "This computer holds as many agent grants as it can. Revoke some first.");
  // A refused grant leaves the store as full as it was, with nothing dropped to make room.
  EXPECT_EQ(store.grants.size(), 200u);

  // Now the request is one the store already holds: its old grant goes, 200 becomes 199, and the
  // new one fits.
  fresh.request_id = "req-7";
  ASSERT_TRUE(place_grant(store, fresh));
  EXPECT_EQ(store.grants.size(), 200u);
  // A replacement goes to the front and does not take the place of the old grant.
  EXPECT_EQ(store.grants.front().id, "lg-new");
  // Exactly one: the old grant of this request must be gone, not merely stand behind the new one.
  EXPECT_EQ(std::count_if(store.grants.begin(), store.grants.end(), [](const auto& g) { return g.request_id == "req-7"; }), 1);
}

TEST(GrantAdd, DropByRequestIdComparesRequestIdsOnly) {
  // Three copies that differ only in the ids set below. The middle one has "r" as its own id and
  // must survive; the outer two have it as request id and must both go, not just the first.
  std::vector<LocalGrant> grants(3, grant_g1());
  grants[0].request_id = "r";
  grants[1].id = "r";
  grants[1].request_id = "other";
  grants[2].request_id = "r";
  drop_grants_with_request_id(grants, "r");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].request_id, "other");
}

TEST(CleanLabel, DropsControlsAndJoinsWords) {
  // A run of blanks mixed with tabs or line breaks becomes a single space, the ideographic space
  // counts as a blank, and nothing is left at either end.
  EXPECT_EQ(clean_label("  a \t b\r\n\u3000c  "), "a b c");
  // Control characters vanish without leaving a space, the two-byte U+0085 included. The literal
  // is split because a hex escape would otherwise take the following b or c as one of its digits.
  EXPECT_EQ(clean_label("a\x01" "b\xC2\x85" "c"), "abc");
  // The limit is 120 characters: the first letter takes 2 bytes and 119 of the 130 others remain,
  // so 121 bytes in all.
  EXPECT_EQ(clean_label("\xC3\xA9" + std::string(130, 'x')).size(), 2u + 119u);  // characters, not bytes
  EXPECT_EQ(clean_label(""), "");
}

}  // namespace
}  // namespace qv::agent_access

namespace qv::agent_access {
namespace {

// Milliseconds are cut to whole seconds, and the result is used only if it is above zero and not
// later than now; otherwise the creation time is now.
TEST(GrantMigration, CreatedAtFromMilliseconds) {
  // 500 seconds later than the valid times below, so that a converted time cannot be mistaken for
  // the fallback.
  const std::uint64_t now = 1'700'000'500;
  struct Case {
    Json at;
    std::uint64_t expected;
  };
  // The same time is given as an integer, as parsed text and as a fraction, since a number can
  // reach the function in each of these forms. 1000 gives 1, but 999 is cut to 0 and so becomes
  // now. 1e300 fits no 64-bit integer and must fall back as well. The last case lies one second
  // ahead of now.
  const Case cases[] = {
      {1'700'000'000'123ull, 1'700'000'000},
      {Json::parse("1700000000123"), 1'700'000'000},
      {1'700'000'000'999.75, 1'700'000'000},
      {1000, 1},
      {999, now},
      {0, now},
      {-5000, now},
      {-1.5, now},
      {1'900'000'000'000ll, now},
      {1e300, now},
      {nullptr, now},
      {static_cast<std::uint64_t>(now) * 1000, now},
      {static_cast<std::uint64_t>(now) * 1000 + 1000, now},
  };
  // Goes on after a failed case, and prints the input so that the case can be recognised.
  for (const auto& c : cases) EXPECT_EQ(legacy_created_at(c.at, now), c.expected) << c.at.dump();
}

}  // namespace
}  // namespace qv::agent_access
