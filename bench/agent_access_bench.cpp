// The agent-access store at its limits: one whole load-change-save (what
// every command and channel request pays) beside its floor, and one
// judgement over the most grants a computer can hold.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "support/store_floor.hpp"
#include "agent_access/judge.hpp"
#include "agent_access/store.hpp"
#include "common/files.hpp"
#include "common/testing/temp_dir.hpp"
#include "platform/file_data_key_protector.hpp"
#include "vault/data_key.hpp"
#include "vault/device_store.hpp"
#include "vault/envelope.hpp"

namespace {

using namespace qv;
using namespace qv::agent_access;

// Pads the number with zeros to 32 digits, so each id has the same length: 7 gives "local-", 31
// zeros and "7".
std::string id_of(int i) {
  std::string n = std::to_string(i);
  return "local-" + std::string(32 - n.size(), '0') + n;
}

// The id and the host both come from i, and grant_for derives its item id and destination from the
// same number. That is how an item, a grant and an ask line up.
vault::LocalItem server_item(int i) {
  vault::LocalItem item;
  item.id = id_of(i);
  item.item_type = "server";
  item.title = "Database " + std::to_string(i);
  item.fields = {{"addresses", Json::array({Json{{"host", "db" + std::to_string(i) + ".example.com"}}})},
                 {"services", Json::array({Json{{"protocol", "postgres"}}})}};
  return item;
}

LocalGrant grant_for(int i, int items_per_grant) {
  LocalGrant g;
  // Starting at 1000 keeps the suffix at four digits for all 200 grants, 1000 to 1199, so the ids
  // are equally long.
  g.id = "lg-" + std::string(29, 'a') + std::to_string(1000 + i);
  g.request_id = "req-" + std::to_string(i);
  // Five client names share the 200 grants, 40 each.
  g.client_id = "client-" + std::to_string(i % 5);
  g.agent = "Agent " + std::to_string(i);
  g.created_at = 1'700'000'000;
  for (int k = 0; k < items_per_grant; ++k) {
    // Wraps within the 50 items the benchmarks create. With 10 items per grant, grant 45 covers
    // items 45 to 49 and then 0 to 4.
    int n = (i + k) % 50;
    g.items.push_back(GrantItem{id_of(n), "Database", "server", {"use"}, {"db", "shell"},
                                {"db" + std::to_string(n) + ".example.com:5432"}});
  }
  g.conditions = Conditions{Networks{"chosen", {"10.0.0.0/8", "192.168.0.0/16"}, {}}, {}, "this_computer", false};
  g.phone = "number";
  return g;
}

// Only the number of items per grant varies; the counts of grants, pairings and activity entries
// stay fixed.
AgentStore full_store(int items_per_grant) {
  AgentStore s;
  for (int i = 0; i < 200; ++i) s.grants.push_back(grant_for(i, items_per_grant));
  for (int i = 0; i < 20; ++i)
    s.pairings.push_back(Pairing{"pr-" + std::to_string(i), "client-" + std::to_string(i), "Bridge", std::string(64, 'e'),
                                 1'700'000'000, std::nullopt});
  for (std::uint64_t i = 0; i < 500; ++i)
    s.activity.push_back(Activity{i, "released", "Agent", "client-1", "lg-x", id_of(1), "Database", "db_query",
                                  "db1.example.com:5432", std::nullopt});
  return s;
}

void LoadChangeSave(benchmark::State& state) {
  qv::testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  std::optional<vault::DataKey> key;
  {
    // The lock covers this block alone, so it is released before the agent store is written and
    // before the timed loop takes its own lock.
    std::lock_guard lock(vault::device_store_lock());
    auto opened = vault::open_device_store(protector, random, dir, true);
    key = opened->key;
    for (int i = 0; i < 50; ++i) opened->store.items.push_back(server_item(i));
    (void)vault::save_device_store(random, dir, *key, opened->store);
  }
  (void)save_agent_store(random, dir, *key, full_store(static_cast<int>(state.range(0))));
  // Measured before the loop, so it gives the size of the store the first round loads.
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(agent_store_path(dir)));
  for (auto _ : state) {
    // Held from load to save, so the whole read, change and write is one step. Taking it is part
    // of the timed round.
    std::lock_guard lock(agent_access_lock());
    auto loaded = load_agent_store(protector, random, dir, false);
    // The save below writes this entry to the file, so the next round loads the store this one
    // left behind.
    activity_push(loaded->store, Activity{1, "refused", "Agent", {}, {}, {}, {}, {}, {}, "no_grant"});
    auto saved = save_agent_store(random, dir, *loaded->key, loaded->store);
    benchmark::DoNotOptimize(saved);
  }
}
// The argument is the items per grant: 200 grant items in the store at 1, 2,000 at 10.
BENCHMARK(LoadChangeSave)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// The floor of the same load and save (support/store_floor.hpp).
void LoadSaveFloor(benchmark::State& state) {
  qv::testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  const auto key = **vault::load_or_create_data_key(protector, random, dir, true);
  (void)save_agent_store(random, dir, key, full_store(static_cast<int>(state.range(0))));
  const auto content = files::read_file_bounded(agent_store_path(dir), std::size_t{1} << 32);
  // Opened only to learn the plaintext's size; store_floor fills a buffer of its own of that
  // length.
  const auto plain = vault::open_envelope(key, vault::agent_access_store.purpose, *content);
  if (!plain) state.SkipWithError("open failed");
  bench::store_floor(state, agent_store_path(dir), plain ? plain->size() : 0);
}
BENCHMARK(LoadSaveFloor)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void JudgeOverFullStore(benchmark::State& state) {
  AgentStore s = full_store(static_cast<int>(state.range(0)));
  std::vector<vault::LocalItem> items;
  for (int i = 0; i < 50; ++i) items.push_back(server_item(i));
  // Only the last grant's client matches, so the judge walks every grant.
  s.grants.back().client_id = "the-one";
  // 199 % 50 is 49, the item grant_for(199, ...) puts first, so the ask names item 49 and
  // db49.example.com:5432.
  int n = 199 % 50;  // the last grant's first item
  Ask ask{id_of(n), "db_query", "db" + std::to_string(n) + ".example.com:5432", std::nullopt, std::nullopt};
  ReleaseContext context{"the-one", 1'700'000'100, {platform::IpAddress::v4(10, 1, 2, 3)}};
  for (auto _ : state) {
    auto r = judge_release(s.grants, items, ask, context);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(JudgeOverFullStore)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
