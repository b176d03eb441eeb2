// The share history's commands over a store of realistic rows (about half a
// kilobyte each): an apply of 1,000 new events into 0, 49,000 and 50,000
// rows read from the file, and into 50,000 rows kept in memory (a sync run's
// later pages), beside the raw cost of opening and sealing the same bytes
// (read, decrypt, encrypt, atomic write); a list of 500 over 50,000 rows,
// with and without filters; and the store's text of 49,000 rows written, and
// read straight into rows beside the way any other text is read. Run it with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 so
// ours and the raw cost alternate, and on the RelWithDebInfo build with the
// window (the one a person gets) configured with QV_BENCHMARKS=ON.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/testing/temp_dir.hpp"
#include "platform/file_data_key_protector.hpp"
#include "vault/data_key.hpp"
#include "vault/envelope.hpp"
#include "vault/share_history.hpp"

namespace {

using namespace qv;
using namespace qv::vault;
namespace fs = std::filesystem;

nlohmann::json realistic_event(const std::string& id, int n) {
  const std::string at = "2026-" + std::to_string(100000 + n);
  return {{"id", id},
          {"event", n % 3 ? "used" : "shared"},
          {"at", at},
          {"item_id", "itm_" + std::to_string(n % 400)},
          {"share_id", "shr_" + std::to_string(n % 900)},
          {"actor", {{"user_id", "usr_5d41402a"}, {"display_name", "Mara Lind"}, {"email", "mara.lind@example.com"}}},
          {"recipient", {{"user_id", "usr_9b1c77"}, {"display_name", "Jon Berg"}, {"email", "jon.berg@example.com"}}},
          {"conditions", {{"duration_days", 30}, {"approve_every_use", false}, {"networks", {{"mode", "any"}}}}},
          {"fields", {"password", "username", "url"}},
          {"channel", "browser_fill"},
          {"reason", "owner_changed_the_item"},
          {"by", "usr_5d41402a"},
          {"device_kind", "desktop"}};
}

const std::vector<std::string> scopes = {"personal", "org:acme"};

// A store of `rows` rows in `dir`, and its data key.
DataKey make_store(platform::DataKeyProtector& protector, Random& random, const fs::path& dir, int rows) {
  auto key = load_or_create_data_key(protector, random, dir, true);
  HistoryStore store;
  store.owner_user_id = "usr_5d41402a";
  for (int i = 0; i < rows; ++i) {
    auto row = clean_share_event(realistic_event("she_" + std::to_string(i), i), i % 2 ? "personal" : "org:acme");
    store.events.push_back(std::move(*row));
  }
  (void)save_share_history(random, dir, **key, store);
  return **key;
}

SharePage page_of(int first) {
  SharePage page;
  for (int i = first; i < first + 1000; ++i) page.events.push_back(realistic_event("new_" + std::to_string(i), i));
  page.next = "c" + std::to_string(first);
  return page;
}

void BM_ShareHistoryApply(benchmark::State& state) {
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  const int rows = static_cast<int>(state.range(0));
  make_store(protector, random, dir.path(), rows);
  const auto saved = files::read_file_bounded(share_history_path(dir.path()), std::size_t{1} << 32);
  const auto page = page_of(rows);
  // A folder without a store: a command there drops the copy the last round
  // kept, so each round starts as the first apply after a start does, with
  // nothing in memory to free.
  qv::testing::TempDir elsewhere;
  for (auto _ : state) {
    state.PauseTiming();
    (void)files::write_file_atomic(share_history_path(dir.path()), *saved);
    (void)share_history_state(protector, elsewhere.path());
    state.ResumeTiming();
    auto answer = share_history_apply(protector, random, dir.path(), "usr_5d41402a", scopes, "personal", page);
    // The error's own words (a full disk reads as such), and no more
    // rounds: a skipped benchmark may not pause its timer again.
    if (!answer || (*answer)["added"] != 1000) {
      state.SkipWithError(answer ? "apply added other than 1000" : answer.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ShareHistoryApply)->Arg(0)->Arg(49'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A sync run's steady state: the store at its cap, each page 1,000 newer
// events, so the oldest 1,000 rows go. The store stays in memory between
// pages, as it does in the app.
void BM_ShareHistoryApplyKept(benchmark::State& state) {
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  make_store(protector, random, dir.path(), 50'000);
  int next = 50'000;
  (void)share_history_apply(protector, random, dir.path(), "usr_5d41402a", scopes, "personal", page_of(next));
  for (auto _ : state) {
    state.PauseTiming();
    next += 1000;
    const auto page = page_of(next);
    state.ResumeTiming();
    auto answer = share_history_apply(protector, random, dir.path(), "usr_5d41402a", scopes, "personal", page);
    // The error's own words (a full disk reads as such), and no more
    // rounds: a skipped benchmark may not pause its timer again.
    if (!answer || (*answer)["added"] != 1000) {
      state.SkipWithError(answer ? "apply added other than 1000" : answer.error().display().c_str());
      break;
    }
  }
}
BENCHMARK(BM_ShareHistoryApplyKept)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What the same bytes cost without the store: read the file, open the
// envelope, seal the plaintext of the store after the apply, write it.
void BM_RawOpenSeal(benchmark::State& state) {
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  const int rows = static_cast<int>(state.range(0));
  const auto key = make_store(protector, random, dir.path(), rows);
  (void)share_history_apply(protector, random, dir.path(), "usr_5d41402a", scopes, "personal", page_of(rows));
  const auto path = share_history_path(dir.path());
  for (auto _ : state) {
    auto content = files::read_file_bounded(path, std::size_t{1} << 32);
    auto plain = open_envelope(key, share_history_store.purpose, *content);
    auto sealed = seal_envelope(random, key, share_history_store.purpose, std::move(*plain));
    (void)files::write_file_atomic(path, *sealed);
  }
}
BENCHMARK(BM_RawOpenSeal)->Arg(0)->Arg(49'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The store's text of 49,000 rows read both ways: straight into rows, and
// through a JSON value with the cleaning (what any other text gets), and
// the writing of that text.
HistoryStore store_of(int rows) {
  HistoryStore store;
  store.owner_user_id = "usr_5d41402a";
  store.cursors["personal"].after = "c1";
  for (int i = 0; i < rows; ++i)
    store.events.push_back(
        *clean_share_event(realistic_event("she_" + std::to_string(i), i), i % 2 ? "personal" : "org:acme"));
  return store;
}

void BM_ShareHistoryRead(benchmark::State& state) {
  const auto text = history_store_text(store_of(49'000));
  for (auto _ : state) {
    auto store = state.range(0) ? read_written_history_store(text) : read_history_store_json(text);
    if (!store || store->events.size() != 49'000) state.SkipWithError("read failed");
  }
}
// 0: through a JSON value, 1: the written form.
BENCHMARK(BM_ShareHistoryRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ShareHistoryText(benchmark::State& state) {
  const auto store = store_of(49'000);
  for (auto _ : state) benchmark::DoNotOptimize(history_store_text(store));
}
BENCHMARK(BM_ShareHistoryText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ShareHistoryList(benchmark::State& state) {
  qv::testing::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  make_store(protector, random, dir.path(), 50'000);
  // As after the app's start over a store of an earlier run: the first list
  // reads the file, the ones after it use the store kept in memory.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ListQuery query;
  query.limit = 500;
  (void)share_history_list(protector, dir.path(), "usr_5d41402a", query);
  if (state.range(0) == 1) query.scope = "personal";
  if (state.range(0) == 2) query.item_id = "itm_7";
  for (auto _ : state) {
    auto answer = share_history_list(protector, dir.path(), "usr_5d41402a", query);
    if (!answer) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(answer);
  }
}
// 0: no filter, 1: by scope, 2: by item.
BENCHMARK(BM_ShareHistoryList)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
