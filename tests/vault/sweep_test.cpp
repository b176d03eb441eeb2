// The start-up sweep: what it removes, and that it removes nothing it
// cannot judge.
#include "vault/sweep.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "vault/data_key.hpp"
#include "vault/device_store.hpp"
#include "vault/device_files.hpp"
#include "support/vault_rig.hpp"

namespace qv::vault {
namespace {

using test::list_dir;
using test::VaultRig;
using test::write_file;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Shaped like a blob's name, 32 lowercase hex digits, but named by no store entry.
const std::string orphan(32, 'a');
const std::string leftover = std::string(32, 'b') + ".tmp";
// Near misses that the sweep must leave alone: upper case, 31 digits instead of 32, another
// suffix, a plain name, and .tmp that is not at the end.
const std::vector<std::string> foreign = {std::string(32, 'C'), std::string(31, 'c'), std::string(32, 'd') + ".bak",
                                          "notes.txt", std::string(32, 'e') + ".tmp.old"};
// A valid blob name given to a folder, to show that the name alone does not get an entry removed.
const std::string folder_name(32, 'f');

// A store with one item file and one cached copy, plus the leftovers above.
struct Stocked {
  VaultRig rig;
  std::vector<std::string> referenced;
  fs::path files() const { return rig.dir.path() / "device-only-files"; }

  // Order matters: the commands run first and `referenced` is listed before anything is planted,
  // so it holds just the blobs the store names.
  Stocked() {
    const std::string item = rig.ok("local_item_save", {{"item", {{"item_type", "login"}, {"title", "Mail"}}}})["id"];
    rig.ok("local_file_add_bytes", {{"itemId", item}, {"name", "a.txt"}, {"content", "YQ=="}});
    rig.ok("local_cache_put", {{"itemId", "srv-1"}, {"attachmentId", "att-1"}, {"name", "b"}, {"content", "Yg=="}});
    referenced = list_dir(files());
    write_file(files() / orphan, "orphan");
    write_file(files() / leftover, "cut short");
    for (const auto& name : foreign) write_file(files() / name, "foreign");
    fs::create_directory(files() / folder_name);
    write_file(files() / folder_name / "inside", "x");
    // Stands for a decrypted copy left behind by an earlier run.
    fs::create_directories(rig.open_files() / "0123456789abcdef");
    write_file(rig.open_files() / "0123456789abcdef" / "copy.txt", "plain");
  }
  std::vector<std::string> everything() const { return list_dir(files()); }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Sweep, RemovesOrphansAndCutShortWritesOnly) {
  Stocked s;
  // Both setup commands must have left one blob each; otherwise the comparison below would prove
  // less than it seems to.
  ASSERT_EQ(s.referenced.size(), 2u);
  sweep_device_files(s.rig.services);
  std::vector<std::string> expected = s.referenced;
  expected.insert(expected.end(), foreign.begin(), foreign.end());
  expected.push_back(folder_name);
  EXPECT_EQ(s.everything(), sorted(expected));
  EXPECT_TRUE(fs::exists(s.files() / folder_name / "inside"));
  EXPECT_FALSE(fs::exists(s.rig.open_files()));
  // Whatever stays still opens.
  s.rig.unlock_for(60);
  // The rig starts locked, so the gate has to be opened before the cached copy can be read back.
  s.rig.ok("local_cache_open", {{"itemId", "srv-1"}, {"attachmentId", "att-1"}});
}

// Cases where the sweep cannot tell what the store names: no blob goes, and
// open-files is emptied all the same.
TEST(Sweep, DeletesNoBlobWhenItCannotReadTheStore) {
  struct Row {
    const char* what;
    // Runs on a fully stocked rig, just before the sweep.
    std::function<void(Stocked&)> damage;
  };
  const Row rows[] = {
      {"the data key is missing", [](Stocked& s) { fs::remove(data_key_path(s.rig.dir.path())); }},
      {"the store does not open", [](Stocked& s) { write_file(device_store_path(s.rig.dir.path()), "{}"); }},
      {"the store cannot be read", [](Stocked& s) {
         // A folder in the store's place makes reading fail although the path exists, which
         // differs from a store that is absent.
         fs::remove(device_store_path(s.rig.dir.path()));
         fs::create_directory(device_store_path(s.rig.dir.path()));
       }},
      {"neither store nor key", [](Stocked& s) {
         // Unlike a missing store beside a present key, this says nothing about which blobs are in
         // use, so they stay.
         fs::remove(data_key_path(s.rig.dir.path()));
         fs::remove(device_store_path(s.rig.dir.path()));
       }},
  };
  for (const auto& row : rows) {
    // Each row gets its own rig, so one row's damage cannot reach the next.
    Stocked s;
    row.damage(s);
    // Listed after the damage, so that any difference comes from the sweep.
    const auto before = s.everything();
    sweep_device_files(s.rig.services);
    EXPECT_EQ(s.everything(), before) << row.what;
    EXPECT_FALSE(fs::exists(s.rig.open_files())) << row.what;
  }
}

// With the key present, an absent store counts as an empty one: the two blobs that were referenced
// become orphans and go too, while foreign names and the folder remain.
TEST(Sweep, AKeyWithoutAStoreLeavesNoBlobNamed) {
  Stocked s;
  fs::remove(device_store_path(s.rig.dir.path()));
  sweep_device_files(s.rig.services);
  std::vector<std::string> expected = foreign;
  expected.push_back(folder_name);
  EXPECT_EQ(s.everything(), sorted(expected));
}

// On a fresh rig the sweep must also create nothing: no key, store or blob folder may appear.
TEST(Sweep, NothingToSweepIsQuiet) {
  VaultRig rig;
  sweep_device_files(rig.services);
  EXPECT_TRUE(list_dir(rig.dir.path()).empty());
}

}  // namespace
}  // namespace qv::vault
