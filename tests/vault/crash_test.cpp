// A process that dies in the middle of a save never leaves a store that
// does not open: the child below saves in a loop and is killed at random
// points; each time, the store opens with one of the contents it saved.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/file_data_key_protector.hpp"
#include "vault/data_key.hpp"
#include "vault/device_store.hpp"
#include "vault/device_files.hpp"
#include "vault/file_commands.hpp"
#include "vault/picked.hpp"
#include "vault/share_history.hpp"
#include "vault/sweep.hpp"
#include "support/vault_rig.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

Store store_of_generation(int generation) {
  Store store;
  for (int i = 0; i < 200; ++i) {
    LocalItem item;
    item.id = "local-" + std::to_string(i);
    item.item_type = "secure_note";
    item.title = "note " + std::to_string(i);
    item.secrets["text"] = std::string(512, static_cast<char>('a' + generation % 26));
    item.created_at = static_cast<std::uint64_t>(generation);
    item.updated_at = static_cast<std::uint64_t>(generation);
    store.items.push_back(std::move(item));
  }
  return store;
}

TEST(DeviceStoreCrash, AKilledSaveLeavesTheOldOrTheNewStore) {
  test::TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  auto key = load_or_create_data_key(protector, random, dir.path(), true);
  ASSERT_TRUE(key && key->has_value());
  ASSERT_TRUE(save_device_store(random, dir.path(), **key, store_of_generation(0)));

  std::mt19937 pick(12345);
  std::uniform_int_distribution<int> delay_us(200, 10000);
  // A fixed number of kills, so a loaded machine makes the test slower,
  // never weaker.
  constexpr int kRounds = 12;
  int rounds = 0;
  int generation = 1;
  while (rounds < kRounds) {
    const int first = generation;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int g = first;; ++g) (void)save_device_store(random, dir.path(), **key, store_of_generation(g));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(pick)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ++rounds;

    auto opened = open_device_store(protector, random, dir.path(), false);
    ASSERT_TRUE(opened) << "round " << rounds << ": " << opened.error().display();
    const auto& items = opened->store.items;
    ASSERT_EQ(items.size(), 200u);
    const auto seen = static_cast<int>(items.front().created_at);
    EXPECT_EQ(opened->store, store_of_generation(seen)) << "round " << rounds;
    // Later rounds start above anything the killed child may have written.
    generation = seen + 1000;
  }
  for (const auto& name : test::list_dir(dir.path()))
    EXPECT_TRUE(name == "data-key.key" || name == "device-only.vidor" || name == "device-only.tmp") << name;
}

// A process killed while it adds (or removes) a large file never leaves an
// entry without its sealed file; what it leaves unreferenced, the next
// sweep removes.
TEST(DeviceFileCrash, AKilledAddLeavesEveryEntryWithItsFile) {
  test::VaultRig rig;
  const std::string item =
      rig.ok("local_item_save", {{"item", {{"item_type", "secure_note"}, {"title", "Scans"}}}})["id"];
  const auto big = rig.run_dir.path() / "scan.bin";
  test::write_file(big, std::string(24 * 1024 * 1024, 's'));

  std::mt19937 pick(4242);
  std::uniform_int_distribution<int> delay_us(1000, 120000);
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        const auto token = register_picked_file(rig.picked, big, rig.clock.unix_now());
        auto added = local_file_add(rig.services, item, token->token);
        if (added && !(*added)["files"].empty())
          (void)local_file_remove(rig.services, item, (*added)["files"].back()["id"].get<std::string>());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(pick)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    auto opened = open_device_store(rig.protector, rig.random, rig.dir.path(), false);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().display();
    std::set<std::string> referenced;
    for (const auto& file : opened->store.items.at(0).files) {
      referenced.insert(file.blob);
      const auto plain = open_device_file(rig.dir.path(), file.blob, file.key, {device_file_purpose, item, file.id});
      ASSERT_TRUE(plain) << "round " << round << ": the entry's file does not open";
      EXPECT_EQ(plain->size(), file.size);
    }
    sweep_device_files(rig.services);
    const auto left = test::list_dir(rig.dir.path() / "device-only-files");
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), referenced) << "round " << round;
  }
}


// A process killed while it applies large pages of share history leaves a
// store that opens, holding what one whole page made of it.
TEST(ShareHistoryCrash, AKilledApplyLeavesTheOldOrTheNewRows) {
  test::VaultRig rig;
  // Each page replaces the same 1,000 rows with its own generation's text.
  auto page_of = [](int generation) {
    SharePage page;
    for (int i = 0; i < 1000; ++i)
      page.events.push_back({{"id", "e" + std::to_string(i)}, {"event", "used"}, {"at", "2026-01-01"},
                             {"reason", std::string(400, static_cast<char>('a' + generation % 26))},
                             {"grants_ended", generation}});
    return page;
  };
  const std::vector<std::string> scopes = {"personal"};
  ASSERT_TRUE(share_history_apply(rig.protector, rig.random, rig.dir.path(), "u", scopes, "personal", page_of(0)));

  std::mt19937 pick(777);
  std::uniform_int_distribution<int> delay_us(2000, 60000);
  constexpr int kRounds = 10;
  int generation = 1;
  for (int round = 0; round < kRounds; ++round) {
    const int first = generation;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int g = first;; ++g)
        (void)share_history_apply(rig.protector, rig.random, rig.dir.path(), "u", scopes, "personal", page_of(g));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(pick)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    auto opened = open_share_history(rig.protector, rig.dir.path());
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().display();
    const auto& rows = opened->store.events;
    ASSERT_EQ(rows.size(), 1000u) << "round " << round;
    const auto seen = static_cast<int>(rows.front().grants_ended.value_or(0));
    for (const auto& row : rows) ASSERT_EQ(row.grants_ended, static_cast<std::uint64_t>(seen)) << "round " << round;
    generation = seen + 1000;
  }
}

}  // namespace
}  // namespace qv::vault
