// The item-file, cache and open-copy commands through the registry, as the
// window calls them.
#include "vault/file_commands.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/testing/write_faults.hpp"
#include "vault/device_files.hpp"
#include "vault/open_copies.hpp"
#include "support/vault_rig.hpp"

namespace qv::vault {
namespace {

using test::list_dir;
using test::mode_of;
using test::read_file;
using test::VaultRig;
using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string b64(std::string_view bytes) { return encoding::base64_encode(bytes); }

// Every test gets a new rig, so nothing one test stores is seen by the next. Commands go through
// the rig, which gives back their answer or their failure text, while the helpers look at the disk
// directly.
class Files : public ::testing::Test {
 protected:
  VaultRig rig;
  std::string item;  // a login item saved at start

  void SetUp() override {
    // The clock is set before the save so that later changes to the item's times can be told from
    // its creation.
    rig.clock.set_unix(1700000000);
    item = rig.ok("local_item_save", {{"item", {{"item_type", "login"}, {"title", "Mail"}}}})["id"];
  }
  // Needs no unlocking: files can be added while the vault is locked. Returns the item's summary,
  // with the new file last in its list when earlier ones exist.
  Json add(std::string_view name, std::string_view bytes) {
    return rig.ok("local_file_add_bytes", {{"itemId", item}, {"name", name}, {"content", b64(bytes)}});
  }
  // Opens the store from disk again, so tests see what was really saved, including the blob names
  // that the commands keep from the window. If opening fails, the test is marked failed and an
  // empty store comes back.
  Store stored() {
    auto opened = open_device_store(rig.protector, rig.random, rig.dir.path(), false);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? opened->store : Store{};
  }
  std::vector<std::string> blobs() { return list_dir(rig.dir.path() / "device-only-files"); }
  // Every plain copy the opener was given.
  std::vector<fs::path> opened() { return rig.opener.paths(); }
};

TEST_F(Files, AddExportRemoveKeepTheStoreAndTheSealedFilesInStep) {
  // Later than the time set at the start, so the checks below show that adding a file also moves
  // the item's own updated_at.
  rig.clock.set_unix(1700000050);
  const auto summary = add("notes.txt", "hello");
  ASSERT_EQ(summary["files"].size(), 1u);
  const auto& view = summary["files"][0];
  EXPECT_EQ(view["name"], "notes.txt");
  EXPECT_EQ(view["size"], 5);
  EXPECT_EQ(view["added_at"], 1700000050);
  EXPECT_EQ(summary["updated_at"], 1700000050);
  const std::string file_id = view["id"];
  EXPECT_EQ(file_id.substr(0, 5), "file-");
  EXPECT_FALSE(view.contains("blob"));
  EXPECT_FALSE(view.contains("key"));
  // The record is copied because stored() returns a temporary. Its blob must be the one name in
  // the sealed-file directory, which ties the store's entry to the file on disk.
  const auto record = stored().items[0].files[0];
  EXPECT_EQ(blobs(), std::vector<std::string>{record.blob});

  // Export hands out plain content and so needs an unlocked vault, unlike the add before it.
  rig.unlock_for(600);
  const auto content = rig.ok("local_file_export", {{"itemId", item}, {"fileId", file_id}, {"maxBytes", 100}});
  EXPECT_EQ(content, (Json{{"name", "notes.txt"}, {"size", 5}, {"content", b64("hello")}}));

  const auto after = rig.ok("local_file_remove", {{"itemId", item}, {"fileId", file_id}});
  EXPECT_EQ(after["files"], Json::array());
  EXPECT_TRUE(blobs().empty());
  // No files: the stored item has no `files` key at all.
  EXPECT_EQ(item_to_json(stored().items[0]).find("\"files\""), std::string::npos);
}

TEST_F(Files, FileLimitsAreExactAndLeaveNothingBehind) {
  const std::string largest(max_file_bytes, 'x');
  const auto content = b64(largest);
  // The limit is 52,428,800 bytes. That is 17,476,266 groups of three and two bytes over, so
  // 17,476,267 base64 groups of four characters, the last with one padding sign.
  EXPECT_EQ(content.size(), 69905068u);
  EXPECT_EQ(rig.ok("local_file_add_bytes", {{"itemId", item}, {"name", "big.bin"}, {"content", content}})["files"][0]["size"],
            max_file_bytes);
  // One character more is refused before any decoding (it is not even base64).
  EXPECT_EQ(rig.fails("local_file_add_bytes", {{"itemId", item}, {"name", "big.bin"}, {"content", content + "A"}}),
            "A file is at most 50 MB.");
  // 69,905,068 characters that decode to one byte too many.
  EXPECT_EQ(rig.fails("local_file_add_bytes",
                      {{"itemId", item}, {"name", "big.bin"}, {"content", std::string(69905068, 'A')}}),
            "A file is at most 50 MB.");
  // Nineteen more files join big.bin to reach exactly 20, so the next add is the first one over
  // the limit.
  for (int i = 1; i < 20; ++i) add("f" + std::to_string(i), "x");
  const auto before = blobs();
  EXPECT_EQ(before.size(), 20u);
  EXPECT_EQ(rig.fails("local_file_add_bytes", {{"itemId", item}, {"name", "21st"}, {"content", b64("x")}}),
            "An item holds at most 20 files.");
  // The refused add must not leave a sealed file that no entry names.
  EXPECT_EQ(blobs(), before);
}

TEST_F(Files, AFailedSaveRemovesTheNewSealedFile) {
  add("kept.txt", "kept");
  const auto before = blobs();
  const auto stored_before = read_file(device_store_path(rig.dir.path()));
  {
    // The fault is tied to the store's path, so the new sealed file is written normally and the
    // failure comes only when the store is renamed into place. That is the moment at which a
    // sealed file exists without an entry.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::make_error_code(std::errc::no_space_on_device),
                                        device_store_path(rig.dir.path()));
    const auto failure = rig.fails("local_file_add_bytes", {{"itemId", item}, {"name", "new.txt"}, {"content", b64("new")}});
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    // The cache keeps its copies in the same store and directory, so its put has to clean up after
    // a failed save in the same way.
    EXPECT_NE(rig.fails("local_cache_put",
                        {{"itemId", "srv-1"}, {"attachmentId", "att-1"}, {"name", "a.pdf"}, {"content", b64("pdf")}}),
              "");
  }
  // Both failed commands must have removed what they sealed, and the old store must be byte for
  // byte what it was.
  EXPECT_EQ(blobs(), before);
  EXPECT_EQ(read_file(device_store_path(rig.dir.path())), stored_before);
}

TEST_F(Files, ADroppedFileIsAddedOnceThroughItsToken) {
  const auto path = rig.run_dir.path() / "scan.pdf";
  test::write_file(path, "%PDF");
  // The token stands for the path, so the command never receives a path from the window. The name
  // and size in the summary come from the file itself: scan.pdf and the four bytes of %PDF.
  const auto token = register_picked_file(rig.picked, path, rig.clock.unix_now())->token;
  const auto summary = rig.ok("local_file_add", {{"itemId", item}, {"token", token}});
  EXPECT_EQ(summary["files"][0]["name"], "scan.pdf");
  EXPECT_EQ(summary["files"][0]["size"], 4);
  // A token works once; the second use fails although the file is still there.
  EXPECT_EQ(rig.fails("local_file_add", {{"itemId", item}, {"token", token}}), "Choose the file again.");

  // The token is used up even when the add fails; a folder in the file's
  // place is refused, and nothing is sealed.
  const auto folder_token = register_picked_file(rig.picked, path, rig.clock.unix_now())->token;
  // The swap happens after registration, so the refusal must come from a check made when the token
  // is used, not from the one made when it was issued.
  fs::remove(path);
  fs::create_directory(path);
  const auto before = blobs();
  EXPECT_EQ(rig.fails("local_file_add", {{"itemId", item}, {"token", folder_token}}), "Choose a file, not a folder.");
  EXPECT_EQ(rig.fails("local_file_add", {{"itemId", item}, {"token", folder_token}}), "Choose the file again.");
  // The path given here is the run directory itself, which exists. A folder is refused already at
  // registration, so no token is issued for it.
  const auto missing_item = register_picked_file(rig.picked, rig.run_dir.path(), 0);
  EXPECT_FALSE(missing_item);
  EXPECT_EQ(blobs(), before);
}

TEST_F(Files, ExportNamesTheLimitItWasGiven) {
  const std::string three_million(3000000, 'z');
  const std::string file_id = add("scan.tiff", three_million)["files"][0]["id"];
  rig.unlock_for(60);
  const Json ids = {{"itemId", item}, {"fileId", file_id}};
  // Copies the ids before setting the limit, so the calls do not share a changed object.
  auto with = [&](std::uint64_t max) {
    Json a = ids;
    a["maxBytes"] = max;
    return a;
  };
  // The limit is shown in units of 1,048,576 bytes with at most one decimal in these cases:
  // 2,097,152 is exactly 2 MB, and 1,500,000 is about 1.43, shown as 1.4 MB.
  EXPECT_EQ(rig.fails("local_file_export", with(2097152)), "scan.tiff is larger than File Manager takes (2 MB).");
  EXPECT_EQ(rig.fails("local_file_export", with(1500000)), "scan.tiff is larger than File Manager takes (1.4 MB).");
  // A limit equal to the file's size is enough; only a larger file is refused.
  EXPECT_EQ(rig.ok("local_file_export", with(3000000))["size"], 3000000);
}

// Each command's refusals, in the order the command checks them.
TEST_F(Files, RefusalsReachTheWindowWithTheirTexts) {
  // A real file, so that rows naming it fail for the one thing that is wrong in them.
  const std::string file_id = add("a.txt", "a")["files"][0]["id"];
  // Has the look of an item id but names none, so the refusal comes from the lookup.
  const std::string unknown_item = "local-" + std::string(32, 'f');
  const std::string unlock = "Unlock your vault to open this file.";
  struct Row {
    const char* command;
    Json args;
    std::string failure;
  };
  // The arguments are wrong in other ways too, with an unknown item or text that is not base64.
  // Getting the unlock message all the same proves that the gate is checked first and that a
  // locked vault does not reveal which items exist.
  const std::vector<Row> locked = {
      {"local_file_export", {{"itemId", unknown_item}, {"fileId", "x"}, {"maxBytes", 1}}, unlock},
      {"local_file_open", {{"itemId", unknown_item}, {"fileId", "x"}}, unlock},
      {"local_cache_open", {{"itemId", "srv"}, {"attachmentId", "none"}}, unlock},
      {"local_open_bytes", {{"name", "a.txt"}, {"content", "not base64!"}}, unlock},
  };
  for (const auto& row : locked) EXPECT_EQ(rig.fails(row.command, row.args), row.failure) << row.command;

  // With the gate open, the checks behind it can be reached.
  rig.unlock_for(600);
  // YQ== is the letter a, so rows using it fail for another argument; YQ and YQ= lack padding. The
  // name "dir/ .. " is reduced to its last part and trimmed, which leaves only dots. The string
  // with a zero byte needs its explicit length, or it would end after the s. The rows with wrong
  // types or a missing key fail while arguments are read, before the command's own checks.
  const std::vector<Row> rows = {
      {"local_file_add", {{"itemId", item}, {"token", std::string(32, '0')}}, "Choose the file again."},
      {"local_file_add_bytes", {{"itemId", unknown_item}, {"name", "a"}, {"content", "YQ=="}}, "No such item."},
      {"local_file_add_bytes", {{"itemId", item}, {"name", "a"}, {"content", "YQ"}}, "That file could not be read."},
      {"local_file_add_bytes", {{"itemId", item}, {"name", "dir/ .. "}, {"content", "YQ=="}}, "That file has no name."},
      {"local_file_remove", {{"itemId", unknown_item}, {"fileId", file_id}}, "No such item."},
      {"local_file_remove", {{"itemId", item}, {"fileId", "file-x"}}, "No such file."},
      {"local_file_export", {{"itemId", item}, {"fileId", "file-x"}, {"maxBytes", 1}}, "No such file."},
      {"local_file_open", {{"itemId", unknown_item}, {"fileId", file_id}}, "No such item."},
      {"local_cache_put", {{"itemId", ""}, {"attachmentId", "a"}, {"name", "a"}, {"content", "YQ=="}}, "No such file."},
      {"local_cache_put", {{"itemId", std::string("s\0r", 3)}, {"attachmentId", "a"}, {"name", "a"}, {"content", "YQ=="}},
       "No such file."},
      {"local_cache_put", {{"itemId", "s"}, {"attachmentId", "a"}, {"name", "a"}, {"content", "Y Q=="}},
       "That file could not be read."},
      {"local_cache_put", {{"itemId", "s"}, {"attachmentId", "a"}, {"name", "\t"}, {"content", "YQ=="}},
       "That file has no name."},
      {"local_cache_open", {{"itemId", "srv"}, {"attachmentId", "none"}}, "No copy of this file on this device."},
      {"local_open_bytes", {{"name", "a"}, {"content", std::string(69905069, 'A')}}, "A file is at most 50 MB."},
      {"local_open_bytes", {{"name", "a"}, {"content", "YQ="}}, "That file could not be read."},
      {"local_open_bytes", {{"name", "."}, {"content", "YQ=="}}, "That file has no name."},
      {"local_file_export", {{"itemId", item}, {"fileId", file_id}, {"maxBytes", -1}},
       "invalid args `maxBytes` for command `local_file_export`: invalid value: integer `-1`, expected u64"},
      {"local_cache_evict", {{"itemId", "s"}, {"keep", {"a", 1}}},
       "invalid args `keep` for command `local_cache_evict`: invalid type: integer `1`, expected a string"},
      {"local_file_add_bytes", {{"itemId", item}, {"name", "a"}},
       "invalid args `content` for command `local_file_add_bytes`: command local_file_add_bytes missing required key "
       "content"},
      {"clipboard_copy_secret", {{"value", "s"}, {"clearAfterSeconds", 1.5}},
       "invalid args `clearAfterSeconds` for command `clipboard_copy_secret`: invalid type: floating point `1.5`, "
       "expected u64"},
  };
  for (const auto& row : rows) EXPECT_EQ(rig.fails(row.command, row.args), row.failure) << row.command;
  // None of the refusals may have handed a plain copy to the opener.
  EXPECT_TRUE(opened().empty());

  // A sealed file that no longer matches its entry.
  fs::resize_file(rig.dir.path() / "device-only-files" / stored().items[0].files[0].blob, 32);
  // The entry is intact and the vault unlocked, so only the shortened sealed file can be the
  // cause. Open and export give the same text, and the export limit of 9 is above the recorded
  // size of 1, so it does not interfere.
  EXPECT_EQ(rig.fails("local_file_open", {{"itemId", item}, {"fileId", file_id}}),
            "this device's file could not be opened");
  EXPECT_EQ(rig.fails("local_file_export", {{"itemId", item}, {"fileId", file_id}, {"maxBytes", 9}}),
            "this device's file could not be opened");
}

TEST_F(Files, AnOpenedCopyIsPrivateFreshAndGoneOnClose) {
  // The name carries Windows path parts; only what follows the last backslash may become the name
  // on disk, or a copy could land outside its directory.
  const std::string file_id = add("..\\C:\\report.pdf", "report")["files"][0]["id"];
  rig.unlock_for(600);
  rig.ok("local_file_open", {{"itemId", item}, {"fileId", file_id}});
  rig.ok("local_file_open", {{"itemId", item}, {"fileId", file_id}});
  const auto paths = opened();
  ASSERT_EQ(paths.size(), 2u);
  // Each copy lies in its own directory with a name of 16 hex digits below the open-files
  // directory, and only the owner may enter the directory or read the file.
  for (const auto& path : paths) {
    EXPECT_EQ(path.filename(), "report.pdf");
    EXPECT_EQ(path.parent_path().parent_path(), rig.open_files());
    EXPECT_TRUE(encoding::is_lower_hex(path.parent_path().filename().string(), 16));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(read_file(path), "report");
  }
  // Separate directories let two copies keep the same file name without one replacing the other.
  EXPECT_NE(paths[0].parent_path(), paths[1].parent_path());
  // Nothing else, such as a temporary file from writing, is left beside the copy.
  EXPECT_EQ(list_dir(paths[0].parent_path()), std::vector<std::string>{"report.pdf"});

  EXPECT_EQ(rig.ok("local_files_close"), Json(nullptr));
  EXPECT_FALSE(fs::exists(rig.open_files()));
  // Closing when nothing is open succeeds as well, so callers need not know whether a copy exists.
  EXPECT_EQ(rig.ok("local_files_close"), Json(nullptr));

  // The gate closes at the unlocked-until second itself.
  rig.clock.set_unix(rig.unlocked_until - 1);
  // Also shows that the open-files directory is made again after a close has removed it.
  rig.ok("local_open_bytes", {{"name", "n.txt"}, {"content", b64("n")}});
  rig.clock.set_unix(rig.unlocked_until);
  EXPECT_EQ(rig.fails("local_open_bytes", {{"name", "n.txt"}, {"content", b64("n")}}),
            "Unlock your vault to open this file.");
}

TEST_F(Files, TheOpenersRefusalIsTheCommandsFailure) {
  rig.unlock_for(600);
  rig.opener.fail_with("xdg-open failed with exit code 3");
  // The opener's text reaches the window unchanged, with nothing put in front of it.
  EXPECT_EQ(rig.fails("local_open_bytes", {{"name", "a.txt"}, {"content", b64("a")}}),
            "xdg-open failed with exit code 3");
}

TEST_F(Files, ALockBetweenTheCheckAndTheCopyWritesNothing) {
  // The first read of the gate (the command's own check) finds it open; the
  // lock comes before the copy is written, and the second read under the
  // open-files lock refuses.
  VaultServices services = rig.services;
  int reads = 0;
  // The first read answers with a time 600 seconds ahead and each later one with 0, which counts
  // as locked. The function is called directly with this changed copy of the services, since the
  // registry would use the rig's own.
  services.unlocked_until = [&] { return ++reads == 1 ? rig.clock.unix_now() + 600 : 0; };
  const auto answer = local_open_bytes(services, "a.txt", b64("secret"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "Unlock your vault to open this file.");
  // Exactly two reads: with one, the lock in between would go unnoticed.
  EXPECT_EQ(reads, 2);
  EXPECT_TRUE(list_dir(rig.open_files()).empty());
  EXPECT_TRUE(opened().empty());
}

TEST(DiskFileName, LongNamesAreCutAtACharacterKeepingTheExtension) {
  const std::string snow = "\u2603";  // three bytes
  struct Row {
    std::string name, expected;
  };
  // The limit is 255 bytes, not characters. With .pdf kept, 251 are left for the stem. 84 snowmen
  // would make 252 + 4 = 256, one too many, so 83 remain and the name has 253 bytes instead of
  // ending in half a character. A dot at the very start does not begin an extension, so that name
  // is simply cut at its end.
  const std::vector<Row> rows = {
      {"short.txt", "short.txt"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), std::string(255, 'a')},
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      // 84 snowmen make 252 bytes; with ".pdf" the stem keeps 83 of them.
      {[&] { std::string s; for (int i = 0; i < 100; ++i) s += snow; return s + ".pdf"; }(),
       [&] { std::string s; for (int i = 0; i < 83; ++i) s += snow; return s + ".pdf"; }()},
      {"." + std::string(300, 'b'), "." + std::string(254, 'b')},
  };
  for (const auto& row : rows) {
    const auto cut = disk_file_name(row.name);
    EXPECT_EQ(cut, row.expected) << row.name.size();
    EXPECT_LE(cut.size(), max_disk_name_bytes);
  }
}

TEST_F(Files, ACopyWithALongNonAsciiNameIsWritten) {
  rig.unlock_for(600);
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\u00e9";  // 200 characters, 400 bytes
  name += ".txt";
  rig.ok("local_open_bytes", {{"name", name}, {"content", b64("x")}});
  ASSERT_EQ(opened().size(), 1u);
  const auto written = opened()[0].filename().string();
  // Linux file systems commonly refuse names above 255 bytes, so the 404-byte name could not be
  // written uncut.
  EXPECT_LE(written.size(), 255u);
  EXPECT_EQ(written.substr(written.size() - 4), ".txt");
  EXPECT_EQ(read_file(opened()[0]), "x");
}

// Uses the same setup under a second suite name, so the login item exists here too.
class Cache : public Files {};

TEST_F(Cache, PutReplaceEvictAndClear) {
  EXPECT_EQ(rig.ok("local_cache_list"), Json::array());
  // Shares the directory with the cached copies, so the end of the test can show that clearing the
  // cache leaves an item's own files alone.
  add("own.txt", "the item's own file");
  rig.clock.set_unix(1700000100);
  const Json put_a = {{"itemId", "srv-1"}, {"attachmentId", "att-a"}, {"name", "a.pdf"}, {"content", b64("A1")}};
  EXPECT_EQ(rig.ok("local_cache_put", put_a), (Json{{"item_id", "srv-1"},
                                                      {"attachment_id", "att-a"},
                                                      {"name", "a.pdf"},
                                                      {"size", 2},
                                                      {"cached_at", 1700000100}}));
  rig.ok("local_cache_put", {{"itemId", "srv-1"}, {"attachmentId", "att-b"}, {"name", "b.pdf"}, {"content", b64("B")}});
  rig.ok("local_cache_put", {{"itemId", "srv-2"}, {"attachmentId", "att-c"}, {"name", "c.pdf"}, {"content", b64("C")}});
  // Kept to show that replacing seals into a new file instead of overwriting the old one, which
  // the saved store still names until the next save.
  const auto first_blob = stored().cache[0].blob;

  // A second put of the same pair keeps its place, with a new blob.
  Json replace = put_a;
  replace["content"] = b64("A2-longer");
  rig.ok("local_cache_put", replace);
  const auto cache = stored().cache;
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache[0].attachment_id, "att-a");
  EXPECT_EQ(cache[0].size, 9u);
  EXPECT_NE(cache[0].blob, first_blob);
  // Four and not five: the replaced copy's old blob is gone.
  EXPECT_EQ(blobs().size(), 4u);  // the item's file and the three copies
  rig.unlock_for(60);
  rig.ok("local_cache_open", {{"itemId", "srv-1"}, {"attachmentId", "att-a"}});
  EXPECT_EQ(read_file(opened().back()), "A2-longer");

  // Keeping every attachment writes nothing.
  const auto before = read_file(device_store_path(rig.dir.path()));
  // The answer lists what is left for this item only, so att-c of srv-2 is not counted.
  EXPECT_EQ(rig.ok("local_cache_evict", {{"itemId", "srv-1"}, {"keep", {"att-a", "att-b"}}}).size(), 2u);
  EXPECT_EQ(read_file(device_store_path(rig.dir.path())), before);
  const auto left = rig.ok("local_cache_evict", {{"itemId", "srv-1"}, {"keep", {"att-b"}}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["attachment_id"], "att-b");
  // An empty keep list removes all copies of srv-1, while the one of srv-2 stays, as the full list
  // below shows.
  EXPECT_EQ(rig.ok("local_cache_evict", {{"itemId", "srv-1"}, {"keep", Json::array()}}), Json::array());
  EXPECT_EQ(rig.ok("local_cache_list").size(), 1u);
  EXPECT_EQ(blobs().size(), 2u);

  // The copy opened earlier must still be there, or its absence after the clear would prove
  // nothing.
  ASSERT_TRUE(fs::exists(rig.open_files()));
  EXPECT_EQ(rig.ok("local_cache_clear"), Json(nullptr));
  EXPECT_EQ(rig.ok("local_cache_list"), Json::array());
  EXPECT_EQ(blobs().size(), 1u);  // the item's own file stays
  // Clearing the cache also removes the plain copies that were opened.
  EXPECT_FALSE(fs::exists(rig.open_files()));
}

TEST(CacheFresh, APutOnAFreshComputerMakesTheKeyAndTheStore) {
  VaultRig rig;
  EXPECT_EQ(rig.ok("local_cache_evict", {{"itemId", "srv-1"}, {"keep", Json::array()}}), Json::array());
  // Evicting with no store present answers with an empty list and creates neither key nor store.
  EXPECT_TRUE(list_dir(rig.dir.path()).empty());
  rig.ok("local_cache_put", {{"itemId", "srv-1"}, {"attachmentId", "att-1"}, {"name", "a"}, {"content", "YQ=="}});
  // The first put makes all three: the key, the directory of sealed files and the store.
  EXPECT_EQ(list_dir(rig.dir.path()), (std::vector<std::string>{"data-key.key", "device-only-files", "device-only.vidor"}));
}

TEST(CacheFresh, AClearThatCannotSaveDeletesNothing) {
  VaultRig rig;
  rig.ok("local_cache_put", {{"itemId", "srv-1"}, {"attachmentId", "att-1"}, {"name", "a"}, {"content", "YQ=="}});
  rig.unlock_for(60);
  rig.ok("local_cache_open", {{"itemId", "srv-1"}, {"attachmentId", "att-1"}});
  const auto blobs = list_dir(rig.dir.path() / "device-only-files");
  {
    // No path is given here, unlike in the failed add above, and the fault strikes at writing,
    // before any rename.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Write, std::make_error_code(std::errc::io_error));
    EXPECT_NE(rig.fails("local_cache_clear"), "");
  }
  // The store has to be saved before anything is deleted. In the other order, a failed save would
  // leave entries whose sealed files are gone. The opened copies stay as well.
  EXPECT_EQ(list_dir(rig.dir.path() / "device-only-files"), blobs);
  EXPECT_TRUE(fs::exists(rig.open_files()));
  EXPECT_EQ(rig.ok("local_cache_list").size(), 1u);
}

}  // namespace
}  // namespace qv::vault
