/*
 * Drives the agent-access commands by name through a registry and checks both what they answer and
 * what they leave in the store file. The fixture supplies an app folder, a fake clock and one
 * fixed outbound address, so times and network keys can be compared exactly. Tests seed items
 * first where a command needs them, since adding, revoking and forgetting are refused before that.
 * Store contents are prepared and read back beside the commands, with the same load and save
 * functions and under the same lock. The last test lets several threads change one store at once.
 */
#include "agent_access/commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent_access/ip_text.hpp"
#include "agent_access/store.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/write_faults.hpp"
#include "platform/testing/fixed_outbound_addresses.hpp"
#include "support/app_folder.hpp"
#include "support/fixtures.hpp"

namespace qv::agent_access {
namespace {

using namespace fixture;
using ipc::Json;

// Each test gets its own folder, clock and registry, so nothing stored by one test is seen by the
// next.
class AgentAccessCommands : public ::testing::Test {
 protected:
  AgentAccessCommands()
      : clock(static_cast<std::int64_t>(fixture::now)),
        outbound({*parse_ip("192.168.1.77")}),
        services{[this]() -> AppResult<std::filesystem::path> { return folder.path(); }, folder.protector,
                 folder.random, clock, outbound},
        registry(inline_executor, inline_executor) {
    registry.add(handlers(services));
  }

  // Relies on the inline executors having run the handler by the time invoke returns: the answer
  // is written to a local variable and read straight afterwards. A handler that gave no answer
  // becomes an ordinary failure, so the empty optional is not dereferenced.
  ipc::Outcome call(const std::string& name, const Json& args = Json::object()) {
    std::optional<ipc::Outcome> answer;
    bool handled = registry.invoke(name, args, [&](ipc::Outcome o) { answer = std::move(o); });
    EXPECT_TRUE(handled) << name;
    if (!answer) return err(ipc::Failure("no answer"));
    return std::move(*answer);
  }
  // Gives back a null value after a failed command. A comparison with nullptr would then hold too,
  // but the expectation here has already failed the test.
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text);
    return r ? *r : Json();
  }
  // The counterpart of ok: a command that succeeds fails the test and yields an empty text, which
  // matches none of the messages expected below.
  std::string failure(const std::string& name, const Json& args = Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " succeeded";
    return r ? std::string() : r.error().text;
  }
  // Reads the file afresh under the store's lock, so the tests judge what was saved and not what a
  // command answered.
  AgentStore stored() {
    std::lock_guard lock(agent_access_lock());
    auto loaded = load_agent_store(folder.protector, folder.random, folder.path(), false);
    EXPECT_TRUE(loaded);
    return loaded ? loaded->store : AgentStore{};
  }
  // Replaces the whole store. The tests call seed_items before this, as saving takes the folder's
  // key. The assertion leaves only this helper when it fails, not the test that called it.
  void store(const AgentStore& s) {
    std::lock_guard lock(agent_access_lock());
    ASSERT_TRUE(save_agent_store(folder.random, folder.path(), folder.key(), s));
  }

  // One valid grant in which only the request id varies. The host is written without its port and
  // "phone" is left out, so that the stored grant shows what is filled in for each.
  static Json grant_arg(const std::string& request_id) {
    return Json{{"grant",
                 {{"request_id", request_id},
                  {"client_id", "client-7"},
                  {"agent", "Claude Code"},
                  {"items", {{{"item_id", server_id}, {"permissions", {"use"}}, {"channels", {"db"}}, {"hosts", {"db.example.com"}}}}},
                  {"conditions",
                   {{"duration_days", 30}, {"networks", {{"mode", "this"}}}, {"devices", "this_computer"}, {"approve_every_use", true}}}}}};
  }

  // The order of these members matters: services is built from folder, clock and outbound, and
  // registry from inline_executor, so each has to be constructed before its user and outlive it.
  AppFolder folder;
  qv::testing::FakeClock clock;
  platform::testing::FixedOutboundAddresses outbound;
  ipc::InlineExecutor inline_executor;
  AgentAccessServices services;
  ipc::Registry registry;
};

// Listing works with no items and no store file, a state in which adding, revoking and forgetting
// are refused.
TEST_F(AgentAccessCommands, ListOnAFreshComputer) {
  EXPECT_EQ(ok("agent_access_list"),
            (Json{{"grants", Json::array()}, {"pairings", Json::array()}, {"activity", Json::array()}, {"migrated", false}}));
}

TEST_F(AgentAccessCommands, ListShowsEverythingButPairingSecrets) {
  folder.seed_items(fixture::items());
  AgentStore s;
  s.grants.push_back(grant_g1());
  // The fourth field is the pairing's secret, made of 64 equal letters so that it is easy to find
  // in the answer.
  s.pairings.push_back(Pairing{"pr-1", "c1", "Bridge", std::string(64, 'f'), 10, 20});
  s.activity.push_back(Activity{9, "paired", "Bridge", "c1", {}, {}, {}, {}, {}, {}});
  s.migrated = true;
  store(s);
  Json list = ok("agent_access_list");
  EXPECT_EQ(list["grants"], Json::array({to_ordered_json(grant_g1())}));
  EXPECT_EQ(list["pairings"],
            Json::array({{{"id", "pr-1"}, {"client_id", "c1"}, {"name", "Bridge"}, {"created_at", 10}, {"last_used_at", 20}}}));
  EXPECT_EQ(list["activity"][0]["outcome"], "paired");
  EXPECT_EQ(list["activity"][0]["reason"], nullptr);
  EXPECT_EQ(list["migrated"], true);
  // Searches the whole answer as text, so the secret may not turn up under another key or in the
  // activity either.
  EXPECT_EQ(list.dump().find(std::string(64, 'f')), std::string::npos);
}

TEST_F(AgentAccessCommands, ListFailsOnAnUnreadableStore) {
  // Seeded with no items, so that the command gets as far as the damaged file. Damage is reported
  // as a failure and not shown as empty lists.
  folder.seed_items({});
  folder.write("agent-access.vidor", "garbage");
  EXPECT_EQ(failure("agent_access_list"), "this computer's agent access could not be opened");
}

TEST_F(AgentAccessCommands, GrantAddStoresTheGrantFirstAndAnswersIt) {
  folder.seed_items(fixture::items());
  Json first = ok("agent_grant_add", grant_arg("req-1"));
  // Moves time on between the two adds, so the times checked below belong to the first grant and
  // were not touched by the second add.
  clock.advance(std::chrono::seconds(5));
  Json second = ok("agent_grant_add", grant_arg("req-2"));
  AgentStore s = stored();
  ASSERT_EQ(s.grants.size(), 2u);
  // The newest grant stands first, so the first one added is now at index 1.
  EXPECT_EQ(to_ordered_json(s.grants[0]), second);
  EXPECT_EQ(to_ordered_json(s.grants[1]), first);
  const LocalGrant& g = s.grants[1];
  // The prefix "lg-" has 3 characters, which leaves 32 for the rest of the id.
  EXPECT_EQ(g.id.size(), 35u);
  EXPECT_EQ(g.id.rfind("lg-", 0), 0u);
  EXPECT_EQ(g.created_at, fixture::now);
  // 30 days of 86,400 seconds are 2,592,000 seconds.
  EXPECT_EQ(g.expires_at, fixture::now + 2'592'000);
  // The argument said db.example.com; the port 5432 comes from the server item.
  EXPECT_EQ(g.items[0].hosts, (std::vector<std::string>{"db.example.com:5432"}));
  EXPECT_EQ(g.conditions.networks.local, (std::vector<std::string>{"192.168.1.0/24"}));
  EXPECT_EQ(g.phone, "number");
  EXPECT_NE(s.grants[0].id, s.grants[1].id);
}

// A request id is held by one grant at a time. Approving it again gives a grant with a new id at
// the front, and the grant of the other request moves to index 1.
TEST_F(AgentAccessCommands, ApprovingTheSameRequestAgainReplacesIt) {
  folder.seed_items(fixture::items());
  Json first = ok("agent_grant_add", grant_arg("req-1"));
  ok("agent_grant_add", grant_arg("req-other"));
  Json again = ok("agent_grant_add", grant_arg("req-1"));
  AgentStore s = stored();
  ASSERT_EQ(s.grants.size(), 2u);
  EXPECT_EQ(s.grants[0].id, again["id"]);
  EXPECT_NE(again["id"], first["id"]);
  EXPECT_EQ(s.grants[1].request_id, "req-other");
}

// Two kinds of refusal: what decoding rejects carries the "invalid args" prefix, while what is
// found later, such as an empty request id, is answered with the bare sentence.
TEST_F(AgentAccessCommands, GrantAddFailures) {
  EXPECT_EQ(failure("agent_grant_add", grant_arg("req-1")), "This computer keeps no items of its own yet.");
  folder.seed_items(fixture::items());
  Json bad_host = grant_arg("req-1");
  // The space makes this no host at all, which decoding catches before the item's own hosts are
  // compared.
  bad_host["grant"]["items"][0]["hosts"] = {"db example.com"};
  EXPECT_EQ(failure("agent_grant_add", bad_host),
            "invalid args `grant` for command `agent_grant_add`: A host chosen is not a host.");
  Json bad_id = grant_arg("req-1");
  bad_id["grant"]["items"][0]["item_id"] = "server-item";
  EXPECT_EQ(failure("agent_grant_add", bad_id),
            "invalid args `grant` for command `agent_grant_add`: An item chosen is not kept on this computer.");
  EXPECT_EQ(failure("agent_grant_add", Json::object()).rfind("invalid args `grant` for command `agent_grant_add`: ", 0), 0u);
  Json no_request = grant_arg("");
  EXPECT_EQ(failure("agent_grant_add", no_request), "The grant names no request.");
  // None of the refused adds may have created the store file.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "agent-access.vidor"));
}

// The old grant of a request is dropped before the limit of 200 is applied. A new request is
// refused at 200, but req-150 goes from 200 to 199 and back to 200.
TEST_F(AgentAccessCommands, GrantAddLimitCountsAfterReplacing) {
  folder.seed_items(fixture::items());
  AgentStore s;
  for (int i = 0; i < 200; ++i) {
    LocalGrant g = grant_g1();
    g.id = "lg-" + std::to_string(i);
    g.request_id = "req-" + std::to_string(i);
    s.grants.push_back(g);
  }
  store(s);
  // The raw bytes are kept for comparison: a refused add may not change the file in any way.
  std::string before = folder.read("agent-access.vidor");
  EXPECT_EQ(failure("agent_grant_add", grant_arg("req-new")),
            "This computer holds as many agent grants as it can. Revoke some first.");
  EXPECT_EQ(folder.read("agent-access.vidor"), before);
  ok("agent_grant_add", grant_arg("req-150"));
  AgentStore after = stored();
  EXPECT_EQ(after.grants.size(), 200u);
  EXPECT_EQ(after.grants[0].request_id, "req-150");
}

TEST_F(AgentAccessCommands, RevokeRemovesTheGrantAndRecordsIt) {
  EXPECT_EQ(failure("agent_grant_revoke", Json{{"id", "lg-unknown"}}), "This computer keeps no items of its own yet.");
  folder.seed_items(fixture::items());
  AgentStore s;
  LocalGrant a = grant_g1(), b = grant_g1(), c = grant_g1();
  a.id = "lg-a";
  b.id = "lg-b";
  c.id = "lg-c";
  s.grants = {a, b, c};
  store(s);
  // Ids are compared exactly, so capitals do not match lg-b.
  EXPECT_EQ(failure("agent_grant_revoke", Json{{"id", "LG-B"}}), "No such grant.");
  EXPECT_TRUE(failure("agent_grant_revoke", Json{{"id", 5}}).starts_with("invalid args `id` for command `agent_grant_revoke`: "));
  EXPECT_EQ(ok("agent_grant_revoke", Json{{"id", "lg-b"}}), nullptr);
  AgentStore after = stored();
  ASSERT_EQ(after.grants.size(), 2u);
  // The remaining grants keep their order.
  EXPECT_EQ(after.grants[0].id, "lg-a");
  EXPECT_EQ(after.grants[1].id, "lg-c");
  // One entry only: the refused revokes above recorded nothing.
  ASSERT_EQ(after.activity.size(), 1u);
  // The entry carries the agent and client id of the removed grant, which can no longer be looked
  // up by its id.
  EXPECT_EQ(after.activity[0], (Activity{fixture::now, "revoked", "Claude Code", "c1", "lg-b", {}, {}, {}, {}, {}}));
}

TEST_F(AgentAccessCommands, ARevokeWhoseSaveFailsKeepsTheGrant) {
  folder.seed_items(fixture::items());
  AgentStore s;
  s.grants = {grant_g1()};
  store(s);
  {
    // The fault lasts until the end of this block, so the store is read back without it. The save
    // fails as if the disk were full, and the command must report that.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Write, std::make_error_code(std::errc::no_space_on_device));
    EXPECT_FALSE(call("agent_grant_revoke", Json{{"id", grant_g1().id}}));
  }
  EXPECT_EQ(stored().grants.size(), 1u);
}

// grant_g1 has the client id c1, the same as the forgotten bridge, and still stays: forgetting a
// pairing does not revoke what was granted to its client.
TEST_F(AgentAccessCommands, ForgetRemovesTheBridgeButKeepsItsGrants) {
  EXPECT_EQ(failure("agent_pairing_forget", Json{{"id", "pr-x"}}), "This computer keeps no items of its own yet.");
  folder.seed_items(fixture::items());
  AgentStore s;
  s.grants = {grant_g1()};
  s.pairings = {Pairing{"pr-1", "c1", "Bridge one", "aa", 1, {}}, Pairing{"pr-2", "c2", "Bridge two", "bb", 2, {}}};
  store(s);
  EXPECT_EQ(failure("agent_pairing_forget", Json{{"id", "pr-3"}}), "No such bridge.");
  EXPECT_EQ(ok("agent_pairing_forget", Json{{"id", "pr-1"}}), nullptr);
  AgentStore after = stored();
  ASSERT_EQ(after.pairings.size(), 1u);
  EXPECT_EQ(after.pairings[0].id, "pr-2");
  EXPECT_EQ(after.grants.size(), 1u);
  EXPECT_EQ(after.activity[0], (Activity{fixture::now, "unpaired", "Bridge one", "c1", {}, {}, {}, {}, {}, {}}));
}

// A grant in the older form, with its time in milliseconds. Without items it gets a login for
// browser use that names no hosts. The agent's name has surplus blanks, among them an ideographic
// space, to show that it is cleaned.
Json legacy(const std::string& request_id, Json at = nullptr, Json items = nullptr) {
  if (items.is_null())
    items = Json::array({{{"item_id", login_id}, {"permissions", {"use"}}, {"channels", {"browser"}}}});
  return Json{{"request_id", request_id}, {"agent", "  Old \u3000 agent\t"}, {"at", std::move(at)}, {"items", std::move(items)}};
}

TEST_F(AgentAccessCommands, MigrateOncePerStore) {
  Json none = Json{{"grants", Json::array({legacy("r-1")})}};
  EXPECT_EQ(ok("agent_grants_migrate", none), 0);  // no data key yet
  // Nothing was saved, so no migrated mark either: the same command still does its work once items
  // are seeded below.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "agent-access.vidor"));

  folder.seed_items(fixture::items());
  Json many = Json::array();
  for (int i = 0; i < 250; ++i) many.push_back(legacy("r-" + std::to_string(i)));
  // Of 250 grants the first 200 are taken, up to the store's limit, and the answer is the number
  // taken.
  EXPECT_EQ(ok("agent_grants_migrate", Json{{"grants", many}}), 200);
  AgentStore s = stored();
  EXPECT_TRUE(s.migrated);
  ASSERT_EQ(s.grants.size(), 200u);
  // Migrated grants keep the order they were sent in, unlike added ones, which go to the front.
  EXPECT_EQ(s.grants[0].request_id, "r-0");
  EXPECT_EQ(s.grants[199].request_id, "r-199");
  const LocalGrant& g = s.grants[0];
  EXPECT_EQ(g.client_id, "");
  EXPECT_EQ(g.agent, "Old agent");
  EXPECT_EQ(g.created_at, fixture::now);
  EXPECT_EQ(g.expires_at, fixture::now + 2'592'000);
  // The older form has no conditions, so these are set for it: this network with no network key
  // recorded, this computer, and approval of every use.
  EXPECT_EQ(g.conditions, (Conditions{Networks{"this", {}, {}}, {}, "this_computer", true}));
  EXPECT_EQ(g.phone, "number");
  EXPECT_TRUE(g.legacy);
  // An item that names no hosts gets all of the login's own.
  EXPECT_EQ(g.items[0].hosts, (std::vector<std::string>{"example.com", "example.com:80"}));

  EXPECT_EQ(ok("agent_grants_migrate", Json{{"grants", Json::array({legacy("r-new")})}}), 0);
  EXPECT_EQ(stored().grants.size(), 200u);
}

// A store that already exists but is not marked as migrated still takes part. Of 11 elements 7 are
// taken; the repeated "twice", the already stored request, the id with a space and the grant left
// without items are passed over without an error.
TEST_F(AgentAccessCommands, MigrateChoosesWhatQualifies) {
  folder.seed_items(fixture::items());
  AgentStore s;
  LocalGrant existing = grant_g1();
  existing.request_id = "stored";
  s.grants = {existing};
  store(s);
  // Not an item of this computer: it is left out of a grant, and a grant with nothing else is left
  // out whole.
  Json other_item = Json{{"item_id", "vault-item"}, {"permissions", {"use"}}, {"channels", {"browser"}}};
  Json good_item = Json{{"item_id", api_id}, {"permissions", {"use"}}, {"channels", {"shell"}}, {"hosts", {"api.example.com"}}};
  Json grants = Json::array({
      legacy("twice"),
      legacy("twice"),
      legacy("stored"),
      legacy("has space"),
      legacy("no-items", nullptr, Json::array({other_item})),
      legacy("one-of-two", 1'650'000'000'123ll, Json::array({other_item, good_item})),
      legacy("ms-fraction", 1'600'000'000'999.9),
      legacy("at-zero", 0),
      legacy("at-negative", -5000),
      legacy("at-future", 1'900'000'000'000ll),
      Json{{"request_id", "bare"}, {"items", Json::array({good_item})}},
  });
  EXPECT_EQ(ok("agent_grants_migrate", Json{{"grants", grants}}), 7);
  AgentStore after = stored();
  std::vector<std::string> ids;
  for (const auto& g : after.grants) ids.push_back(g.request_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"stored", "twice", "one-of-two", "ms-fraction", "at-zero", "at-negative",
                                           "at-future", "bare"}));
  const LocalGrant& two = after.grants[2];
  ASSERT_EQ(two.items.size(), 1u);
  EXPECT_EQ(two.items[0].item_id, api_id);
  // 1,650,000,000,123 ms are cut to 1,650,000,000 s, and the 30 days run from then, not from the
  // migration: plus 2,592,000 gives 1,652,592,000.
  EXPECT_EQ(two.created_at, 1'650'000'000u);
  EXPECT_EQ(two.expires_at, 1'652'592'000u);
  EXPECT_EQ(after.grants[3].created_at, 1'600'000'000u);
  // Zero, negative and future times are replaced by the present one.
  for (std::size_t i = 4; i < 7; ++i) EXPECT_EQ(after.grants[i].created_at, fixture::now) << ids[i];
  EXPECT_EQ(after.grants[7].agent, "An agent");
}

// Unlike a well-formed grant that does not qualify, a malformed one fails the whole call.
TEST_F(AgentAccessCommands, MigrateRefusesMalformedElementsWhole) {
  folder.seed_items(fixture::items());
  const Json bad[] = {
      Json{{"agent", "x"}},
      Json{{"request_id", 5}},
      Json{{"request_id", "r"}, {"agent", 5}},
      Json{{"request_id", "r"}, {"at", "yesterday"}},
      Json{{"request_id", "r"}, {"items", Json::array({{{"item_id", "local-1"}}})}},
      Json("r"),
  };
  for (const auto& element : bad) {
    // The valid grant comes first, so the missing file at the end shows that nothing was saved
    // before the bad element was met.
    std::string text = failure("agent_grants_migrate", Json{{"grants", Json::array({legacy("fine"), element})}});
    EXPECT_TRUE(text.starts_with("invalid args `grants` for command `agent_grants_migrate`: ")) << text;
  }
  EXPECT_TRUE(failure("agent_grants_migrate", Json{{"grants", "x"}}).starts_with("invalid args `grants`"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "agent-access.vidor"));
}

// Several threads change the store at once through the commands and
// through a direct load-change-save, as the channel does; no change is lost.
TEST_F(AgentAccessCommands, ConcurrentChangesAreAllKept) {
  folder.seed_items(fixture::items());
  AgentStore s;
  for (int i = 0; i < 16; ++i) {
    LocalGrant g = grant_g1();
    g.id = "lg-old-" + std::to_string(i);
    g.request_id = "old-" + std::to_string(i);
    s.grants.push_back(g);
  }
  store(s);
  // Thread 0 changes the store directly, thread 1 revokes, and threads 2 to 5 add and list.
  constexpr int threads = 6, rounds = 6;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, t] {
      for (int r = 0; r < rounds; ++r) {
        if (t == 0) {
          // The channel's way: its own hold of the lock over a whole change.
          std::lock_guard lock(agent_access_lock());
          auto loaded = load_agent_store(folder.protector, folder.random, folder.path(), false);
          // A failed assertion ends this worker only; the counts after the join then show what is
          // missing.
          ASSERT_TRUE(loaded);
          activity_push(loaded->store, Activity{static_cast<std::uint64_t>(r), "released", "x", {}, {}, {}, {}, {}, {}, {}});
          ASSERT_TRUE(save_agent_store(folder.random, folder.path(), *loaded->key, loaded->store));
        } else if (t == 1) {
          // Each round revokes another of the 16 old grants, so every one of these calls has
          // something to remove.
          ASSERT_TRUE(call("agent_grant_revoke", Json{{"id", "lg-old-" + std::to_string(r)}}));
        } else {
          // Thread and round make each request id unique, so no add replaces another's grant.
          ASSERT_TRUE(call("agent_grant_add", grant_arg("new-" + std::to_string(t) + "-" + std::to_string(r))));
          ASSERT_TRUE(call("agent_access_list"));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  AgentStore after = stored();
  // 16 old grants less 6 revoked plus 4 times 6 added make 34, well below the limit of 200.
  EXPECT_EQ(after.grants.size(), 16u - rounds + (threads - 2) * rounds);
  // Six "released" entries and six from the revokes; adding a grant records no activity.
  EXPECT_EQ(after.activity.size(), static_cast<std::size_t>(2 * rounds));
  for (int t = 2; t < threads; ++t)
    for (int r = 0; r < rounds; ++r) {
      // Looks for each request id anywhere in the list, as the order depends on how the threads
      // took turns.
      std::string id = "new-" + std::to_string(t) + "-" + std::to_string(r);
      EXPECT_TRUE(std::any_of(after.grants.begin(), after.grants.end(), [&](const auto& g) { return g.request_id == id; }))
          << id;
    }
}

}  // namespace
}  // namespace qv::agent_access
