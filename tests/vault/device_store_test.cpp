/*
 * Checks how the device's own items are turned into JSON, sealed into one file and opened again.
 * The StoreRecords tests work on text alone: parse_store reads it, store_to_json writes the one
 * fixed form, and comparing the two texts shows what is kept, dropped or refused. The
 * DeviceStoreFile tests add a temporary directory, where the data key must exist before a store
 * can be saved under it. They share one rule: whatever goes wrong on opening or saving, the file
 * already on disk stays as it was.
 */
#include "vault/device_store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/testing/write_faults.hpp"
#include "platform/file_data_key_protector.hpp"
#include "vault/data_key.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

using test::list_dir;
using test::read_file;
using test::TempDir;
using test::write_file;

// Written exactly as the writer would write it, in member order and without spaces, so that tests
// can compare whole strings after a round trip.
const std::string item_a =
    R"({"id":"local-00000000000000000000000000000000","item_type":"login","title":"Mail",)"
    R"("fields":{"host":"h","username":"u"},"secrets":{"password":"p"},)"
    R"("files":[{"id":"file-11111111111111111111111111111111","name":"a.txt","size":5,)"
    R"("blob":"22222222222222222222222222222222","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
    R"("added_at":1700000000}],"created_at":1700000000,"updated_at":1700000001})";
const std::string cached_a =
    R"({"item_id":"srv-item-1","attachment_id":"att-1","name":"b.pdf","size":5,)"
    R"("blob":"33333333333333333333333333333333","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
    R"("cached_at":1700000002})";

TEST(StoreRecords, WriteTheirFixedForm) {
  const std::string text = "{\"items\":[" + item_a + "],\"cache\":[" + cached_a + "]}";
  auto store = parse_store(text);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->items.size(), 1u);
  EXPECT_EQ(store->items[0].files.at(0).size, 5u);
  EXPECT_EQ(store->cache.at(0).attachment_id, "att-1");
  // Byte equality checks member order, spacing and number format together, which comparing parsed
  // values would miss.
  EXPECT_EQ(store_to_json(*store), text);
  EXPECT_EQ(item_to_json(store->items[0]), item_a);
  // An empty item list is still written, while an empty cache is left out altogether.
  EXPECT_EQ(store_to_json(Store{}), R"({"items":[]})");
}

TEST(StoreRecords, EscapeOnlyWhatJsonRequires) {
  LocalItem item;
  item.id = "local-x";
  item.item_type = "secure_note";
  item.title = "a\"b\\c/\xC3\xA9\x01\n\t\x1f";
  // The keys are given out of order at both levels, and the output has them sorted: b before z,
  // and a before y inside b.
  item.fields = {{"z", 1}, {"b", {{"y", true}, {"a", nullptr}}}};
  EXPECT_EQ(item_to_json(item),
            "{\"id\":\"local-x\",\"item_type\":\"secure_note\",\"title\":\"a\\\"b\\\\c/\xC3\xA9\\u0001\\n\\t\\u001f\","
            "\"fields\":{\"b\":{\"a\":null,\"y\":true},\"z\":1},\"secrets\":{},\"created_at\":0,\"updated_at\":0}");
}

// An item with one part replaced by `member` (a `"key":value` text) or
// with `member` added.
std::string item_with(const std::string& member) {
  // The member goes in after the title with a comma on each side, so it must not be empty. Passing
  // an "id" member gives the item two ids, which is how the repeated-key cases are made.
  return R"({"id":"local-1","item_type":"login","title":"T",)" + member + R"(,"created_at":1,"updated_at":2})";
}
std::string store_of(const std::string& item) { return "{\"items\":[" + item + "]}"; }
// Takes the complete size member or several of them, not just a number, so a file entry can also
// carry its size twice.
std::string file_with(const std::string& replace_size) {
  return store_of(item_with(R"("files":[{"id":"f","name":"n",)" + replace_size +
                            R"(,"blob":"b","key":"k","added_at":3}])"));
}

// Each row gives an input text and the text it must turn into when read and written again.
// Comparing the rewritten form shows both that the input was accepted and what was made of it.
TEST(StoreRecords, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> rewritten;  // nothing: refused
  };
  // The normal form of the smallest item: fields and secrets appear as empty objects even if the
  // input had none, whereas absent files stay absent.
  const std::string plain = R"({"items":[{"id":"local-1","item_type":"login","title":"T","fields":{},"secrets":{},"created_at":1,"updated_at":2}]})";
  // Known members may appear once, unknown ones are dropped even when repeated, and inside fields
  // the last value wins. Times must be plain unsigned integers: 18446744073709551615 (2^64 - 1) is
  // kept, while one more, -0 or 1e3 is refused. Nesting stops at 128: the store, its list, the
  // item and its fields use four levels, so 124 brackets fit and 125 do not. NULs are added with
  // std::string(n, '\0') because a literal would end at the first one.
  const std::vector<Case> cases = {
      {"no fields, secrets or files", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":1,"updated_at":2})"), plain},
      {"fields re-sorted", store_of(item_with(R"("fields":{"username":"u","host":"h"})")),
       R"({"items":[{"id":"local-1","item_type":"login","title":"T","fields":{"host":"h","username":"u"},"secrets":{},"created_at":1,"updated_at":2}]})"},
      {"an unknown key is dropped", store_of(item_with(R"("colour":"red","colour":"blue")")), plain},
      {"a repeated key inside fields keeps the last",
       store_of(item_with(R"("fields":{"a":1,"a":{"q":2,"q":3}})")),
       R"({"items":[{"id":"local-1","item_type":"login","title":"T","fields":{"a":{"q":3}},"secrets":{},"created_at":1,"updated_at":2}]})"},
      {"an empty cache is left out", R"({"cache":[],"items":[]})", R"({"items":[]})"},
      {"white space around", " \n" + plain + "\t ", plain},
      {"the largest integer", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":18446744073709551615,"updated_at":2})"),
       R"({"items":[{"id":"local-1","item_type":"login","title":"T","fields":{},"secrets":{},"created_at":18446744073709551615,"updated_at":2}]})"},
      {"items twice", R"({"items":[],"items":[]})", std::nullopt},
      {"cache twice", R"({"items":[],"cache":[],"cache":[]})", std::nullopt},
      {"an item's id twice", store_of(item_with(R"("id":"local-2")")), std::nullopt},
      {"an item's fields twice", store_of(item_with(R"("fields":{},"fields":{})")), std::nullopt},
      {"a file's size twice", file_with(R"("size":1,"size":1)"), std::nullopt},
      {"a cached copy's blob twice",
       R"({"items":[],"cache":[{"item_id":"i","attachment_id":"a","name":"n","size":1,"blob":"b","blob":"b","key":"k","cached_at":1}]})",
       std::nullopt},
      {"created_at of 1.5", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":1.5,"updated_at":2})"), std::nullopt},
      {"created_at of -1", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":-1,"updated_at":2})"), std::nullopt},
      {"created_at of -0", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":-0,"updated_at":2})"), std::nullopt},
      {"created_at of 1e3", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":1e3,"updated_at":2})"), std::nullopt},
      {"created_at as text", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":"1","updated_at":2})"), std::nullopt},
      {"an integer past 64 bits", store_of(R"({"id":"local-1","item_type":"login","title":"T","created_at":18446744073709551616,"updated_at":2})"), std::nullopt},
      {"null fields", store_of(item_with(R"("fields":null)")), std::nullopt},
      {"fields as a list", store_of(item_with(R"("fields":[])")), std::nullopt},
      {"null files", store_of(item_with(R"("files":null)")), std::nullopt},
      {"a null title", store_of(R"({"id":"local-1","item_type":"login","title":null,"created_at":1,"updated_at":2})"), std::nullopt},
      {"no id", store_of(R"({"item_type":"login","title":"T","created_at":1,"updated_at":2})"), std::nullopt},
      {"a file without added_at", store_of(item_with(R"("files":[{"id":"f","name":"n","size":1,"blob":"b","key":"k"}])")), std::nullopt},
      {"no items", R"({"cache":[]})", std::nullopt},
      {"an item that is not an object", R"({"items":[1]})", std::nullopt},
      {"a second object after it", plain + "{}", std::nullopt},
      {"an empty plaintext", "", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBF" + plain, std::nullopt},
      {"a list", "[" + plain + "]", std::nullopt},
      {"a NUL after it", plain + std::string(1, '\0') + "{}", std::nullopt},
      {"NUL padding", plain + std::string(64, '\0'), std::nullopt},
      {"invalid UTF-8", store_of(R"({"id":"local-1","item_type":"login","title":")" + std::string("\xC3") + R"(","created_at":1,"updated_at":2})"), std::nullopt},
      // Where the two lexers part: RapidJSON refuses an exponent this large
      // even on a zero, and decodes a lone low surrogate to bytes that are
      // not UTF-8.
      {"a zero with a huge exponent", store_of(item_with(R"("fields":{"z":0e999999})")),
       R"({"items":[{"id":"local-1","item_type":"login","title":"T","fields":{"z":0.0},"secrets":{},"created_at":1,"updated_at":2}]})"},
      {"a number past a double", store_of(item_with(R"("fields":{"z":1e999})")), std::nullopt},
      {"a lone low surrogate", store_of(item_with(R"("fields":{"z":"\udc00"})")), std::nullopt},
      {"a raw escape character", store_of(item_with("\"fields\":{\"z\":\"" + std::string(40, 'a') + "\x1B\"}")),
       std::nullopt},
      {"nesting to the limit", store_of(item_with("\"fields\":{\"d\":" + std::string(124, '[') + std::string(124, ']') + "}")),
       R"({"items":[{"id":"local-1","item_type":"login","title":"T","fields":{"d":)" + std::string(124, '[') +
           std::string(124, ']') + R"(},"secrets":{},"created_at":1,"updated_at":2}]})"},
      {"nesting one past it", store_of(item_with("\"fields\":{\"d\":" + std::string(125, '[') + std::string(125, ']') + "}")),
       std::nullopt},
  };
  // Both lexers under the same reader answer alike.
  for (auto parse : {&parse_store, &parse_store_plain}) {
    // Each parser goes through every case, so a difference between them fails under the name of
    // the case.
    for (const auto& c : cases) {
      auto store = parse(c.text);
      // Refused rows end here, as there is no store to write back. EXPECT lets the remaining rows
      // run even if one was wrongly accepted.
      if (!c.rewritten) {
        EXPECT_FALSE(store) << c.name;
        continue;
      }
      ASSERT_TRUE(store) << c.name;
      EXPECT_EQ(store_to_json(*store), *c.rewritten) << c.name;
    }
  }
}

TEST(StoreRecords, NestingDeeperThanTheReaderGoesIsRefused) {
  // 200 levels is well past the limit, and the answer has to be an ordinary refusal from the
  // parser.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_FALSE(parse_store(store_of(item_with("\"fields\":{\"a\":" + deep + "}"))));
}

// Gives each test its own empty directory, protector and random source, so keys and stores do not
// carry over. The leading :: in the base class matters, because inside qv a plain testing means
// qv::testing, where ScopedWriteFault lives.
class DeviceStoreFile : public ::testing::Test {
 protected:
  TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;

  std::filesystem::path store_file() const { return device_store_path(dir.path()); }
  // Creates the data key file if there is none and returns the key. ASSERT cannot be used in a
  // function that returns a value, so a failure is recorded by EXPECT and an empty DataKey is
  // returned to let the test go on.
  DataKey make_key() {
    auto key = load_or_create_data_key(protector, random, dir.path(), true);
    EXPECT_TRUE(key && key->has_value());
    return key && *key ? **key : DataKey{};
  }
  // Dereferences the parse result unchecked, relying on the two texts above being valid.
  Store sample() const { return *parse_store("{\"items\":[" + item_a + "],\"cache\":[" + cached_a + "]}"); }
  // The create flag says whether a missing data key may be made. It does not write a store file,
  // which happens on the first save.
  AppResult<OpenedStore> open(bool create) { return open_device_store(protector, random, dir.path(), create); }
};

// Reading with create off must leave no trace: no key, an empty store and an empty directory. With
// create on, just the key file appears, and the next open has to find that same key and not
// another.
TEST_F(DeviceStoreFile, IsMissingUntilTheFirstSave) {
  auto without = open(false);
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->store.items.empty());
  EXPECT_FALSE(without->key);
  EXPECT_TRUE(list_dir(dir.path()).empty());

  auto with = open(true);
  ASSERT_TRUE(with && with->key);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"data-key.key"});
  auto again = open(false);
  ASSERT_TRUE(again && again->key);
  EXPECT_EQ(*again->key, *with->key);
}

TEST_F(DeviceStoreFile, SavesSealedAndOpensBack) {
  const DataKey key = make_key();
  ASSERT_TRUE(save_device_store(random, dir.path(), key, sample()));
  const auto sealed = read_file(store_file());
  // The envelope itself is readable JSON with a version and a nonce; the items are inside its
  // ciphertext.
  EXPECT_EQ(sealed.rfind(R"({"v":1,"nonce":")", 0), 0u);
  // The ciphertext is base64, which can spell any short word by chance; a
  // member as the plain JSON writes it, quotes and all, never appears in it.
  EXPECT_EQ(sealed.find(R"("title":"Mail")"), std::string::npos);
  EXPECT_EQ(sealed.find(R"("item_id":"srv-item-1")"), std::string::npos);
  EXPECT_EQ(test::mode_of(store_file()), 0600u);
  // Listing the whole directory also shows that the save left no temporary file behind.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"data-key.key", "device-only.vidor"}));
  auto opened = open(false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->store, sample());
}

TEST_F(DeviceStoreFile, RefusalsLeaveTheFileByteForByte) {
  const DataKey key = make_key();
  // Seals with the right key, so that a refusal in a case using it comes from the purpose or the
  // plaintext and not from the key.
  auto sealed_as = [&](std::string_view purpose, std::string_view plain) {
    return *seal_envelope(random, key, purpose, to_bytes(plain));
  };
  DataKey other = key;
  // Flipping a single bit is enough to make a different key, and all other parts of the envelope
  // stay valid.
  other.bytes[0] ^= 1;
  struct Case {
    const char* name;
    std::string content;
  };
  // The first three hold a plaintext that would parse as an empty store, so they must fail on
  // purpose or key. The next two open correctly but hold no store. The rest are damaged files; an
  // empty file counts as damaged and not as missing.
  const std::vector<Case> cases = {
      {"a share-history envelope", sealed_as(share_history_store.purpose, R"({"items":[]})")},
      {"an agent-access envelope", sealed_as(agent_access_store.purpose, R"({"items":[]})")},
      {"another key's envelope", *seal_envelope(random, other, device_only_store.purpose, to_bytes(R"({"items":[]})"))},
      {"a plaintext that is not a store", sealed_as(device_only_store.purpose, R"({"items":[]}{})")},
      {"an empty plaintext", sealed_as(device_only_store.purpose, "")},
      {"an empty file", ""},
      {"not an envelope", "hello"},
      {"zero bytes after the envelope", sealed_as(device_only_store.purpose, R"({"items":[]})") + std::string(4096, '\0')},
  };
  for (const auto& c : cases) {
    write_file(store_file(), c.content);
    // Both modes are tried because create must not take a file that cannot be opened for a missing
    // one and start afresh.
    for (bool create : {false, true}) {
      auto opened = open(create);
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().display(), "this device's own items could not be opened") << c.name;
    }
    // Compared after both attempts, so a rewrite by either of them would show.
    EXPECT_EQ(read_file(store_file()), c.content) << c.name;
  }
}

TEST_F(DeviceStoreFile, AFileLargerThanTheLargestStoreIsRefusedWithoutBeingRead) {
  const DataKey key = make_key();
  ASSERT_TRUE(save_device_store(random, dir.path(), key, sample()));
  // Sparse: the size passes the bound, the disk holds a few bytes.
  for (std::uint64_t size : {device_store_file_limit() + 1, std::uint64_t{20} << 30}) {
    // One size is a single byte over the limit, which pins the boundary; the other is 20 GiB,
    // which would be felt at once if the file were read into memory.
    std::filesystem::resize_file(store_file(), size);
    for (bool create : {false, true}) {
      auto opened = open(create);
      ASSERT_FALSE(opened) << size;
      EXPECT_EQ(opened.error().display(), "this device's own items could not be opened");
    }
    EXPECT_EQ(std::filesystem::file_size(store_file()), size);
  }
}

TEST_F(DeviceStoreFile, SomethingLeftAtATemporaryNameNeitherBlocksNorStopsTheSaves) {
  // Both obstacles have to be in place before make_key, since creating the key already uses the
  // first name. Opening a FIFO for writing would wait for a reader, and a directory with something
  // in it can be neither opened for writing nor removed by a plain unlink.
  ASSERT_EQ(::mkfifo((dir.path() / "data-key.key.tmp").c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "device-only.tmp" / "sub");
  const DataKey key = make_key();
  ASSERT_TRUE(save_device_store(random, dir.path(), key, sample()));
  // The listing shows that the saves cleared both leftovers away as well as getting past them.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"data-key.key", "device-only.vidor"}));
  auto opened = open(false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->store, sample());
}

// A new key could not open the store sealed under the old one, so making one would only hide the
// loss. Even with create on, opening has to report the missing key.
TEST_F(DeviceStoreFile, APresentStoreWithoutItsKeyIsNeverGivenANewOne) {
  const DataKey key = make_key();
  ASSERT_TRUE(save_device_store(random, dir.path(), key, sample()));
  const auto before = read_file(store_file());
  std::filesystem::remove(data_key_path(dir.path()));
  for (bool create : {false, true}) {
    auto opened = open(create);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "this device's key for its own items is missing, so they cannot be opened");
  }
  // The store is the one file present, so neither attempt wrote a data key.
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"device-only.vidor"});
  EXPECT_EQ(read_file(store_file()), before);
}

TEST_F(DeviceStoreFile, KeyAndReadFailuresPassThrough) {
  // A five-byte header with 16 bytes after it is turned down as not being a key, and the
  // protector's own message must reach the caller instead of the general one about items that
  // could not be opened.
  write_file(data_key_path(dir.path()), std::string("QVDK\x01", 5) + std::string(16, 'k'));
  auto short_key = open(true);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().display(), "the device key store refused: the protected data key is not a key");
  // Taking the bad key away leaves the folder below as the thing that fails.
  std::filesystem::remove(data_key_path(dir.path()));

  // A directory at the store's path exists but cannot be read as a file. That must come back as an
  // Io error and not be taken for a store that is missing or damaged.
  std::filesystem::create_directory(store_file());
  auto folder = open(false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), AppError::Kind::Io);
}

TEST_F(DeviceStoreFile, AFailedSaveKeepsTheOldStore) {
  const DataKey key = make_key();
  ASSERT_TRUE(save_device_store(random, dir.path(), key, sample()));
  const auto before = read_file(store_file());
  // The disk fills up at each of three steps in turn: writing, syncing and renaming. The fault
  // lasts for one round of the loop, so the steps are tested separately.
  for (auto step : {files::WriteStep::Write, files::WriteStep::SyncFile, files::WriteStep::Rename}) {
    testing::ScopedWriteFault fault(step, std::make_error_code(std::errc::no_space_on_device));
    // Tries to save an empty store over the full one, so even a partly successful save would
    // change the bytes compared below.
    auto saved = save_device_store(random, dir.path(), key, Store{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), AppError::Kind::Io);
  }
  EXPECT_EQ(read_file(store_file()), before);
  // After three failed saves no temporary file may remain beside the key and the old store.
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"data-key.key", "device-only.vidor"}));
}

}  // namespace
}  // namespace qv::vault
