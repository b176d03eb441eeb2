/*
 * Runs the commands for items kept on this device and checks both their JSON answers and what
 * reaches the disk. Most tests go through the rig's registry with `save`, `rig.ok` and
 * `rig.fails`, while `stored` and `put` open or write the encrypted store directly, to check a
 * result apart from the command's answer or to seed a state quickly. The store and its data key
 * share one folder and depend on each other, so several tests check that a refused or failed call
 * leaves that folder as it was. The last test calls the save function from many threads at once.
 */
#include "vault/local_items.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/testing/fake_random.hpp"
#include "common/testing/write_faults.hpp"
#include "vault/data_key.hpp"
#include "vault/device_files.hpp"
#include "support/vault_rig.hpp"

namespace qv::vault {
namespace {

using test::list_dir;
using test::read_file;
using test::VaultRig;
using Json = nlohmann::json;

// The command takes a single argument named `item`, and this wraps the item under that name.
Json save_args(Json item) { return Json{{"item", std::move(item)}}; }
Json login(std::string title = "Mail") { return {{"item_type", "login"}, {"title", std::move(title)}}; }

class Items : public ::testing::Test {
 protected:
  VaultRig rig;

  Json save(Json item) { return rig.ok("local_item_save", save_args(std::move(item))); }
  std::string save_fails(Json item) { return rig.fails("local_item_save", save_args(std::move(item))); }
  std::filesystem::path store_file() const { return device_store_path(rig.dir.path()); }
  // The store as it is on disk.
  Store stored() {
    // Opened with false, where put passes true because it may be the first to need a key. If the
    // open fails, the failure is recorded and an empty store comes back, so the caller goes on
    // without reading a missing value.
    auto opened = open_device_store(rig.protector, rig.random, rig.dir.path(), false);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? opened->store : Store{};
  }
  // Replaces the whole store, making the key first on a fresh folder. The ASSERT lines end only
  // this helper, not the test that called it.
  void put(const Store& store) {
    auto opened = open_device_store(rig.protector, rig.random, rig.dir.path(), true);
    ASSERT_TRUE(opened && opened->key);
    ASSERT_TRUE(save_device_store(rig.random, rig.dir.path(), *opened->key, store));
  }
};

TEST_F(Items, AFreshComputerListsNothingAndWritesNothing) {
  // Reading must not create anything: neither the list nor the failed open may leave a key or a
  // store behind.
  EXPECT_EQ(rig.ok("local_items_list"), Json::array());
  EXPECT_EQ(rig.fails("local_item_open", {{"id", "local-1"}}), "No such item.");
  EXPECT_TRUE(list_dir(rig.dir.path()).empty());
}

TEST_F(Items, TheFirstSaveMakesTheKeyAndTheStore) {
  rig.clock.set_unix(1700000123);
  // The empty `otp` is sent to show that a blank secret is not counted as set.
  const auto summary = save({{"item_type", "login"},
                             {"title", "Mail"},
                             {"fields", {{"username", "u"}, {"host", "h"}}},
                             {"secrets", {{"password", "p"}, {"otp", ""}}}});
  EXPECT_EQ(list_dir(rig.dir.path()), (std::vector<std::string>{"data-key.key", "device-only.vidor"}));
  const auto id = summary["id"].get<std::string>();
  EXPECT_EQ(id.substr(0, 6), "local-");
  // The id is the prefix and 32 lowercase hex digits, 38 characters in all.
  EXPECT_TRUE(encoding::is_lower_hex(id.substr(6), 32));
  // The summary gives the names of the secrets and not their values. On a first save both times
  // are the clock's current second.
  EXPECT_EQ(summary, (Json{{"id", id},
                           {"item_type", "login"},
                           {"title", "Mail"},
                           {"fields", {{"host", "h"}, {"username", "u"}}},
                           {"secret_fields_set", {"password"}},
                           {"files", Json::array()},
                           {"created_at", 1700000123},
                           {"updated_at", 1700000123}}));
  EXPECT_EQ(rig.ok("local_items_list"), Json::array({summary}));
  // Quotes and all: base64 ciphertext can spell a short word by chance.
  EXPECT_EQ(read_file(store_file()).find(R"("title":"Mail")"), std::string::npos);
}

TEST_F(Items, TitlesAreCleanedAndMeasuredInCharacters) {
  std::string e200, e201;
  // The letter takes two bytes in UTF-8, so e200 is 400 bytes long and still passes. A limit
  // counted in bytes would refuse it.
  for (int i = 0; i < 200; ++i) e200 += "\xC3\xA9";
  e201 = e200 + "\xC3\xA9";
  struct Case {
    std::string title;
    std::string stored;  // empty: refused with `failure`
    std::string failure;
  };
  // Runs of white space become one space and the ends are trimmed. That includes the wide space
  // U+3000, the no-break space U+00A0 and the em space U+2003, so a title made of nothing else
  // counts as empty.
  const std::vector<Case> cases = {
      {"  Two \t\n  words  ", "Two words", ""},
      {"No\xE3\x80\x80" "break\xC2\xA0here", "No break here", ""},
      {e200, e200, ""},
      {e201, "", "A name is at most 200 characters."},
      {" \t\n\xE2\x80\x83", "", "Give it a name."},
      {"", "", "Give it a name."},
  };
  for (const auto& c : cases) {
    if (c.stored.empty()) {
      EXPECT_EQ(save_fails(login(c.title)), c.failure) << c.title;
    } else {
      EXPECT_EQ(save(login(c.title))["title"], c.stored) << c.title;
    }
  }
}

TEST_F(Items, KindsAreExactAndNeverChange) {
  EXPECT_EQ(save_fails({{"item_type", "Login"}, {"title", "x"}}), "That kind of item is not kept on this device.");
  // The category is there because a document is refused without one; the other kinds accept it as
  // an ordinary field.
  for (auto kind : item_kinds) save({{"item_type", std::string(kind)}, {"title", "x"}, {"fields", {{"category", "legal"}}}});
  const auto id = save(login())["id"];
  EXPECT_EQ(save_fails({{"id", id}, {"item_type", "server"}, {"title", "x"}}), "An item keeps its kind.");
  // An id that is not in the store is refused, rather than used to create an item under an id of
  // the caller's choosing.
  EXPECT_EQ(save_fails({{"id", "local-nope"}, {"item_type", "login"}, {"title", "x"}}), "No such item.");
  // One item for each kind and the login. The three refused saves added nothing.
  EXPECT_EQ(stored().items.size(), std::size(item_kinds) + 1);
}

TEST_F(Items, UpdatesMergeFieldsAndSecrets) {
  const auto id = save({{"item_type", "login"},
                        {"title", "Mail"},
                        {"fields", {{"url", "https://a"}, {"note", "n"}}},
                        {"secrets", {{"password", "p"}, {"pin", "1"}}}})["id"];
  rig.clock.advance(std::chrono::seconds(10));
  // Fields and secrets treat an empty string differently. An empty `url` removes that field, while
  // an empty `password` leaves the secret as it was, so a caller can send a blank without knowing
  // the old value. A secret is removed with null, as `pin` is here. False and 0 are real values
  // and are kept, and `note`, which is not mentioned, stays.
  const auto summary = save({{"id", id},
                             {"item_type", "login"},
                             {"title", "Mail 2"},
                             {"fields", {{"url", ""}, {"remember", false}, {"count", 0}}},
                             {"secrets", {{"password", ""}, {"pin", nullptr}, {"tags", Json::array()}}}});
  EXPECT_EQ(summary["title"], "Mail 2");
  EXPECT_EQ(summary["fields"], (Json{{"count", 0}, {"note", "n"}, {"remember", false}}));
  EXPECT_EQ(summary["secret_fields_set"], Json::array({"password"}));
  // Only the update time follows the clock, which moved on 10 seconds; the creation time stays.
  EXPECT_EQ(summary["updated_at"].get<std::uint64_t>(), summary["created_at"].get<std::uint64_t>() + 10);
  EXPECT_EQ(rig.ok("local_item_reveal", {{"id", id}, {"field", "password"}}), "p");
  // A secret the item does not hold answers null, while an item that does not exist is a failure.
  EXPECT_EQ(rig.ok("local_item_reveal", {{"id", id}, {"field", "pin"}}), nullptr);
  EXPECT_EQ(rig.fails("local_item_reveal", {{"id", "local-x"}, {"field", "pin"}}), "No such item.");
  // Without fields or secrets nothing of them changes.
  EXPECT_EQ(save({{"id", id}, {"item_type", "login"}, {"title", "Mail 3"}, {"fields", nullptr}})["fields"],
            summary["fields"]);
}

TEST_F(Items, SummariesNameOnlySecretsThatHoldAValue) {
  LocalItem item;
  item.secrets = {{"zero", 0},       {"no", false},       {"text", "t"},           {"list", {1}},
                  {"map", {{"a", 1}}}, {"null", nullptr}, {"empty", ""},           {"none", Json::array()},
                  {"nothing", Json::object()}};
  // Null and an empty string, list or map count as no value, but 0 and false do hold one. The
  // names come back in alphabetical order.
  EXPECT_EQ(item_summary(item)["secret_fields_set"], (Json{"list", "map", "no", "text", "zero"}));
}

TEST_F(Items, OpenAnswersTheWholeItemWithoutBlobsOrKeys) {
  Store store;
  LocalItem item;
  item.id = "local-1";
  item.item_type = "key";
  item.title = "K";
  item.secrets = {{"private", "s"}};
  // The 32 letters name the blob on disk and "AAAA" stands in the key's place. Neither may appear
  // in the answer below.
  item.files.push_back({"file-1", "a.txt", 5, std::string(32, 'a'), "AAAA", 7});
  item.created_at = 1;
  item.updated_at = 2;
  store.items.push_back(item);
  put(store);
  // Unlike a summary, this answer carries the secrets' values, but a file is still described only
  // by id, name, size and time.
  EXPECT_EQ(rig.ok("local_item_open", {{"id", "local-1"}}),
            (Json{{"id", "local-1"},
                  {"item_type", "key"},
                  {"title", "K"},
                  {"fields", Json::object()},
                  {"secrets", {{"private", "s"}}},
                  {"files", {{{"id", "file-1"}, {"name", "a.txt"}, {"size", 5}, {"added_at", 7}}}},
                  {"created_at", 1},
                  {"updated_at", 2}}));
  // The list and the open item must describe files in the same way.
  EXPECT_EQ(rig.ok("local_items_list")[0]["files"], rig.ok("local_item_open", {{"id", "local-1"}})["files"]);
}

TEST_F(Items, DocumentsFollowTheirRules) {
  const Json legal = {{"category", "legal"}};
  auto doc = [](Json fields, Json secrets = Json::object()) {
    return Json{{"item_type", "document"}, {"title", "Passport"}, {"fields", fields}, {"secrets", secrets}};
  };
  struct Case {
    Json item;
    std::string failure;  // empty: saved
  };
  // Dates are checked by form and range only: month 01 to 12 and day 01 to 31, so 2024-02-31 is
  // saved while 2024-13-01 is not. An empty date is allowed, a number is not, and the digits must
  // be ASCII. Unknown fields are looked for before the category, and the first in alphabetical
  // order is named, so the row with `zeta` and `alpha` and no category complains about `alpha`.
  const std::vector<Case> cases = {
      {doc({{"category", "legal"}, {"issued_on", "2024-01-05"}}, {{"number", "X1"}}), ""},
      {doc({{"category", "marksheets"}, {"expires_on", "2024-02-31"}}), ""},
      {doc({{"category", "identities"}, {"expires_on", ""}}), ""},
      {doc(legal, {{"number", "X1"}, {"password", "p"}}), "A document has no field password."},
      {doc({{"category", "legal"}, {"notes", "n"}}), "A document has no field notes."},
      {doc({{"zeta", 1}, {"alpha", 1}}), "A document has no field alpha."},
      {doc(Json::object()), "Choose a category: Identities, Marksheets or Legal."},
      {doc({{"category", "Legal"}}), "Choose a category: Identities, Marksheets or Legal."},
      {doc({{"category", 3}}), "Choose a category: Identities, Marksheets or Legal."},
      {doc({{"category", "legal"}, {"issued_on", "2024-1-05"}}), "A date is written YYYY-MM-DD."},
      {doc({{"category", "legal"}, {"issued_on", "2024-13-01"}}), "A date is written YYYY-MM-DD."},
      {doc({{"category", "legal"}, {"issued_on", "2024-00-10"}}), "A date is written YYYY-MM-DD."},
      {doc({{"category", "legal"}, {"expires_on", "2024-12-32"}}), "A date is written YYYY-MM-DD."},
      {doc({{"category", "legal"}, {"expires_on", "2024-12-01-1"}}), "A date is written YYYY-MM-DD."},
      {doc({{"category", "legal"}, {"expires_on", 20240101}}), "A date is written YYYY-MM-DD."},
      {doc({{"category", "legal"}, {"expires_on", "２０２４-01-01"}}), "A date is written YYYY-MM-DD."},
  };
  for (const auto& c : cases) {
    // Uses call rather than ok or fails, since a row may end either way and the message should
    // show which item it was.
    auto answer = rig.call("local_item_save", save_args(c.item));
    if (c.failure.empty())
      EXPECT_TRUE(answer.value) << c.item.dump() << ": " << answer.failure;
    else
      EXPECT_EQ(answer.failure, c.failure) << c.item.dump();
  }
}

TEST_F(Items, AnItemIsAtMost524288BytesOfJson) {
  const auto id = save({{"item_type", "secure_note"}, {"title", "n"}, {"secrets", {{"text", "a"}}}})["id"];
  LocalItem probe = stored().items.at(0);
  // The size of the item's JSON around a text of one byte, less that byte. If the probe took 200
  // bytes, the overhead would be 199 and the longest text 524288 - 199 = 524089. The letter a
  // needs no escaping, so each one adds exactly one byte.
  const std::size_t overhead = item_to_json(probe).size() - 1;
  const std::string fits(max_item_json_bytes - overhead, 'a');
  // Exactly at the limit is still accepted. The rest of the item must keep its length, or the sum
  // no longer comes out even.
  save({{"id", id}, {"item_type", "secure_note"}, {"title", "n"}, {"secrets", {{"text", fits}}}});
  EXPECT_EQ(item_to_json(stored().items.at(0)).size(), max_item_json_bytes);
  const auto before = read_file(store_file());
  EXPECT_EQ(save_fails({{"id", id}, {"item_type", "secure_note"}, {"title", "n"}, {"secrets", {{"text", fits + "a"}}}}),
            "This item is too large to keep on this device.");
  // The refused save must leave the file byte for byte as it was, not merely holding the same
  // item.
  EXPECT_EQ(read_file(store_file()), before);
}

TEST_F(Items, TheComputerHoldsAtMost2000) {
  Store store;
  // Seeds all but one of the items in a single write, which avoids encrypting and saving the store
  // 1999 times.
  for (std::size_t i = 0; i < max_items - 1; ++i) {
    LocalItem item;
    item.id = "local-" + std::to_string(i);
    item.item_type = "login";
    item.title = "t";
    store.items.push_back(std::move(item));
  }
  put(store);
  save(login("the 2000th"));
  EXPECT_EQ(save_fails(login("one too many")), "This device holds as many items as it can. Move some to Sync.");
  // A full store refuses new items but still takes changes to those it holds, because an update
  // does not raise the count.
  EXPECT_EQ(save({{"id", "local-5"}, {"item_type", "login"}, {"title", "renamed"}})["title"], "renamed");
  const auto items = stored().items;
  ASSERT_EQ(items.size(), max_items);
  // An update keeps the item's place in the list, and a new item goes to the end.
  EXPECT_EQ(items[5].title, "renamed");
  EXPECT_EQ(items.back().title, "the 2000th");
}

TEST_F(Items, DeleteSavesFirstAndThenRemovesTheFiles) {
  const auto dir = rig.dir.path() / device_files_folder;
  std::filesystem::create_directories(dir);
  const std::string blob_a(32, 'a'), blob_b(32, 'b'), blob_cache(32, 'c');
  // The content need not be real ciphertext, because deleting removes these files without opening
  // them.
  for (const auto& b : {blob_a, blob_b, blob_cache}) test::write_file(dir / b, "sealed");
  Store store;
  for (const char* id : {"local-1", "local-2"}) {
    LocalItem item;
    item.id = id;
    item.item_type = "login";
    item.title = id;
    store.items.push_back(item);
  }
  store.items[0].files = {{"file-1", "a", 1, blob_a, "k", 1}, {"file-2", "b", 1, blob_b, "k", 1}};
  // This entry names local-1 as well, but its blob must survive: a delete takes only the blobs
  // listed in the item's own files.
  store.cache.push_back({"local-1", "att", "c", 1, blob_cache, "k", 1});
  put(store);

  {
    // Makes the save of the store fail at its rename step. The fault ends with this block, so the
    // second delete below can succeed.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::make_error_code(std::errc::io_error));
    EXPECT_FALSE(rig.fails("local_item_delete", {{"id", "local-1"}}).empty());
  }
  EXPECT_EQ(stored().items.size(), 2u);
  // Had the blobs gone first, the failed save would leave an item whose files no longer exist.
  // Saving first means that a failure leaves everything in place.
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{blob_a, blob_b, blob_cache}));

  EXPECT_EQ(rig.ok("local_item_delete", {{"id", "local-1"}}), nullptr);
  const auto after = stored();
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0].id, "local-2");
  EXPECT_EQ(after.cache, store.cache);
  // Both of the item's blobs are gone and only the cached one is left.
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{blob_cache});
  EXPECT_EQ(rig.fails("local_item_delete", {{"id", "local-1"}}), "No such item.");
}

TEST_F(Items, AStoreThatDoesNotOpenStopsEveryCommand) {
  // A good save comes first, so that a data key exists and the damaged store is the only thing
  // wrong.
  save(login());
  test::write_file(store_file(), "{\"v\":1}");
  const std::string text = "this device's own items could not be opened";
  // The store is opened before anything is looked up, so even ids that do not exist get this
  // answer and not "No such item."
  EXPECT_EQ(rig.fails("local_items_list"), text);
  EXPECT_EQ(save_fails(login()), text);
  EXPECT_EQ(rig.fails("local_item_reveal", {{"id", "x"}, {"field", "y"}}), text);
  EXPECT_EQ(rig.fails("local_item_open", {{"id", "x"}}), text);
  EXPECT_EQ(rig.fails("local_item_delete", {{"id", "x"}}), text);
  // The failed save must not have replaced the unreadable store with a new one, which would lose
  // the items in it.
  EXPECT_EQ(read_file(store_file()), "{\"v\":1}");

  std::filesystem::remove(data_key_path(rig.dir.path()));
  EXPECT_EQ(save_fails(login()), "this device's key for its own items is missing, so they cannot be opened");
  // With a store present, a missing key must not be made anew: a new key could not open what the
  // old one encrypted.
  EXPECT_FALSE(std::filesystem::exists(data_key_path(rig.dir.path())));
}

TEST_F(Items, SavingNeedsRandomness) {
  qv::testing::FakeRandom failing;
  failing.set_failing(true);
  VaultServices broken = rig.services_with(failing);
  // Calls the function directly, with services built around the failing source of randomness.
  auto saved = local_item_save(broken, ItemInput{std::nullopt, "login", "x", std::nullopt, std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), "no randomness");
  // A first save needs randomness before it can write, so its failure must leave neither a key nor
  // a store.
  EXPECT_TRUE(list_dir(rig.dir.path()).empty());
}

TEST_F(Items, MalformedInputIsAnArgumentError) {
  const std::string prefix = "invalid args `item` for command `local_item_save`: ";
  EXPECT_EQ(save_fails({{"item_type", "login"}}), prefix + "missing field `title`");
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(save_fails({{"item_type", 1}, {"title", "x"}}).rfind(prefix, 0), 0u);
  EXPECT_EQ(save_fails({{"item_type", "login"}, {"title", "x"}, {"fields", "no"}}).rfind(prefix, 0), 0u);
  EXPECT_EQ(save_fails({{"id", 5}, {"item_type", "login"}, {"title", "x"}}).rfind(prefix, 0), 0u);
  // A secret given where the map of secrets belongs is not repeated in the text.
  for (const Json& secret : {Json("hunter2-secret"), Json(424242), Json::array({"hunter2-secret"})}) {
    // The message may name the type it found but must not echo the value, since a misplaced secret
    // would then show up in an error text.
    const auto failure = save_fails({{"item_type", "login"}, {"title", "x"}, {"secrets", secret}});
    EXPECT_EQ(failure.rfind(prefix + "invalid type: ", 0), 0u) << failure;
    EXPECT_EQ(failure.find("hunter2"), std::string::npos) << failure;
    EXPECT_EQ(failure.find("424242"), std::string::npos) << failure;
  }
  EXPECT_EQ(rig.fails("local_item_save"),
            "invalid args `item` for command `local_item_save`: command local_item_save missing required key item");
  // Arguments are checked before the store is touched, so none of these calls wrote anything.
  EXPECT_TRUE(list_dir(rig.dir.path()).empty());
}

TEST(ItemsTogether, ThreadsSavingOnAFreshFolderShareOneDataKey) {
  VaultRig rig;
  constexpr int threads = 8, each = 5;
  std::vector<std::thread> pool;
  // Failures are counted across threads and checked once after the join.
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // No id is given, so each call adds a new item.
        auto saved = local_item_save(rig.services, ItemInput{std::nullopt, "login",
                                                             "t" + std::to_string(t) + "-" + std::to_string(i),
                                                             std::nullopt, std::nullopt});
        if (!saved) ++failures;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(list_dir(rig.dir.path()), (std::vector<std::string>{"data-key.key", "device-only.vidor"}));
  // If two threads had each made a key, the store could be encrypted under one that was then
  // overwritten, and this open would fail.
  auto opened = open_device_store(rig.protector, rig.random, rig.dir.path(), false);
  ASSERT_TRUE(opened);
  // 8 threads with 5 saves each make 40 items. A save that read the store before another had
  // written it would drop that other item and leave fewer.
  EXPECT_EQ(opened->store.items.size(), static_cast<std::size_t>(threads * each));
}

}  // namespace
}  // namespace qv::vault
