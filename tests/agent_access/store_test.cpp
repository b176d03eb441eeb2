/*
 * Checks the agent-access store from its JSON text up to the sealed file on disk. The first tests
 * convert stores to text and back in memory, and the activity test checks the list's limit. The
 * tests on AgentStoreFile save and load through a temporary folder, which needs a data key before
 * anything can be sealed. The last group records uses in the kept store and lets an executor write
 * them later, so it controls when that write runs. Loads, opens and saves of the agent-access
 * store are made here with agent_access_lock() held.
 */
#include "agent_access/store.hpp"

#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/testing/write_faults.hpp"
#include "support/app_folder.hpp"
#include "support/fixtures.hpp"
#include "vault/envelope.hpp"

namespace qv::agent_access {
namespace {

using fixture::AppFolder;

// Gives one grant, one pairing and one activity entry, so each list has a record to carry.
// Optional fields are left mixed: the grant has an expiry but no last use, and the activity entry
// has a grant id but no item id. Callers change grants.front() without checking, so at least one
// grant must stay here.
AgentStore sample_store() {
  AgentStore s;
  LocalGrant g = fixture::grant_g1();
  g.expires_at = 1'700'086'400;
  g.conditions.countries = {"GB"};
  g.conditions.networks = Networks{"this", {}, {"192.168.1.0/24"}};
  s.grants.push_back(g);
  s.pairings.push_back(Pairing{"pr-aa", "c1", "Bridge", std::string(64, 'e'), 1'600'000'000, std::nullopt});
  Activity a;
  a.at = 5;
  a.outcome = "revoked";
  a.agent = "Claude Code";
  a.client_id = "c1";
  a.grant_id = "lg-1";
  s.activity.push_back(a);
  s.migrated = true;
  return s;
}

// Compares the whole text, so a moved key, an added space or an unset optional that is left out
// instead of written as null fails here. The pairing's last_used_at of 4 comes out as a number,
// while the grant's unset one comes out as null.
TEST(AgentStoreText, IsCompactInTableOrderWithNulls) {
  AgentStore s;
  LocalGrant g;
  g.id = "lg-1";
  g.request_id = "r";
  g.client_id = "c";
  g.agent = "A";
  g.created_at = 10;
  g.items = {GrantItem{"local-1", "T", "login", {"use"}, {"browser"}, {"example.com"}}};
  g.conditions = Conditions{Networks{"any", {}, {}}, {}, "any", true};
  g.phone = "number";
  s.grants.push_back(g);
  s.pairings.push_back(Pairing{"pr-1", "c", "B", "ab", 3, 4});
  // The fields are filled by position: time, outcome, agent and client id are given, and the six
  // empty ones match the six nulls that end the activity record below.
  s.activity.push_back(Activity{7, "unpaired", "B", "c", {}, {}, {}, {}, {}, {}});
  EXPECT_EQ(agent_store_text(s),
            R"({"grants":[{"id":"lg-1","request_id":"r","client_id":"c","agent":"A","created_at":10,"expires_at":null,)"
            R"("items":[{"item_id":"local-1","title":"T","item_type":"login","permissions":["use"],"channels":["browser"],)"
            R"("hosts":["example.com"]}],"conditions":{"networks":{"mode":"any","cidrs":[],"local":[]},"countries":[],)"
            R"("devices":"any","approve_every_use":true},"phone":"number","legacy":false,"last_used_at":null}],)"
            R"("pairings":[{"id":"pr-1","client_id":"c","name":"B","secret":"ab","created_at":3,"last_used_at":4}],)"
            R"("activity":[{"at":7,"outcome":"unpaired","agent":"B","client_id":"c","grant_id":null,"item_id":null,)"
            R"("title":null,"operation":null,"host":null,"reason":null}],"migrated":false})");
}

// Whole stores are compared, so a field that is written but not read, or read into the wrong
// place, shows up as long as sample_store() gives it a value other than its default.
TEST(AgentStoreText, ReadsBackWhatItWrites) {
  AgentStore s = sample_store();
  auto value = json::parse_strict(agent_store_text(s));
  ASSERT_TRUE(value);
  auto back = read_agent_store(*value);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// The direct writer against the tree it replaced: the same bytes for every
// store, odd strings among them (escapes, control bytes, invalid UTF-8,
// non-ASCII text, quotes in keys' values) and the extreme numbers.
TEST(AgentStoreText, WritesWhatTheTreeWrites) {
  using namespace std::string_literals;
  // The string with the embedded NUL needs its s suffix: built from a plain pointer it would end
  // at the first zero byte and test only "nul ". The "broken" entry holds a lead byte with no
  // continuation, two bytes that never occur in UTF-8, and an encoded surrogate.
  const std::string odd[] = {
      "",
      "plain",
      "quote \" and backslash \\ and slash /",
      "nul \0 bell \a esc \x1b del \x7f"s,
      "\b\f\n\r\t",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
      "broken \xc3 tail \xff\xfe and \xed\xa0\x80 surrogate",
      "\xe2\x80\xa8 line and paragraph \xe2\x80\xa9 separators",
      "</script><!-- \\u0000",
  };
  // Puts the same string and number into a full set of records. Starting from the sample leaves
  // more than one entry in several lists, so separators are covered too: the grant ends with four
  // items and the activity list with three entries. The added item has two permissions but no
  // channels, which sets a filled list beside an empty one.
  auto store_with = [](const std::string& t, std::uint64_t n) {
    AgentStore s = sample_store();
    LocalGrant& g = s.grants.front();
    g.id = g.request_id = g.client_id = g.agent = g.phone = t;
    g.created_at = n;
    g.expires_at = n;
    g.last_used_at = std::nullopt;
    g.legacy = true;
    g.items.push_back(GrantItem{t, t, t, {t, t}, {}, {t}});
    g.conditions = Conditions{Networks{t, {t}, {}}, {t, "GB"}, t, true};
    s.pairings.push_back(Pairing{t, t, t, t, n, n});
    s.activity.push_back(Activity{n, t, t, t, t, t, t, t, t, t});
    s.activity.push_back(Activity{0, t, t, {}, {}, {}, {}, {}, {}, {}});
    return s;
  };
  // Each store carries a name, printed when its comparison fails. Nine strings times three numbers
  // give 27 stores, and with the four built by hand 31 are compared.
  std::vector<std::pair<std::string, AgentStore>> stores{{"empty", AgentStore{}}, {"sample", sample_store()}};
  AgentStore migrated_only;
  migrated_only.migrated = true;
  stores.emplace_back("migrated, no records", migrated_only);
  AgentStore bare_grant;
  // A default LocalGrant has no items and only default values, so this covers a grant whose lists
  // are empty next to one whose lists are filled.
  bare_grant.grants.push_back(LocalGrant{});
  bare_grant.grants.push_back(fixture::grant_g1());
  stores.emplace_back("default grant beside a full one", bare_grant);
  for (const auto& t : odd)
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{9}, std::numeric_limits<std::uint64_t>::max()})
      stores.emplace_back(json::dump_compact(Json(t)) + " with " + std::to_string(n), store_with(t, n));
  for (const auto& [name, store] : stores) EXPECT_EQ(agent_store_text(store), json::dump_compact(to_ordered_json(store))) << name;
}

TEST(AgentStoreText, ReadingTable) {
  // Stops before the grant's closing brace so that a case can append further fields or close it at
  // once. It leaves out cidrs, local and countries, so the cases that read also show that these
  // lists may be missing.
  const std::string grant_core =
      R"("id":"lg-1","request_id":"r","client_id":"c","agent":"A","created_at":10,"items":[],)"
      R"("conditions":{"networks":{"mode":"any"},"devices":"any","approve_every_use":false})";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"grant without legacy, expires_at, last_used_at", R"({"grants":[{)" + grant_core + R"(,"phone":"number"}]})", true},
      {"grant without phone", R"({"grants":[{)" + grant_core + "}]}", false},
      {"grant without conditions", R"({"grants":[{"id":"lg-1","request_id":"r","client_id":"c","agent":"A","created_at":10,"items":[],"phone":"x"}]})", false},
      {"negative time", R"({"activity":[{"at":-1,"outcome":"x","agent":"a"}]})", false},
      {"fractional time", R"({"activity":[{"at":1.5,"outcome":"x","agent":"a"}]})", false},
      {"time as text", R"({"activity":[{"at":"1","outcome":"x","agent":"a"}]})", false},
      {"optional null", R"({"activity":[{"at":1,"outcome":"x","agent":"a","host":null}]})", true},
      {"required null", R"({"activity":[{"at":1,"outcome":null,"agent":"a"}]})", false},
      {"pairing without secret", R"({"pairings":[{"id":"p","client_id":"c","name":"n","created_at":1}]})", false},
      {"migrated not a boolean", R"({"migrated":1})", false},
      {"grants not a list", R"({"grants":{}})", false},
      {"a record as a list", R"({"activity":[[1,"x","a"]]})", false},
      {"unknown keys everywhere", R"({"x":1,"activity":[{"at":1,"outcome":"x","agent":"a","more":[1]}]})", true},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    // The text has to be valid JSON before the reader sees it. A refusal in this table therefore
    // comes from read_agent_store and its rules on shape, not from the parser.
    auto value = json::parse_strict(c.text);
    ASSERT_TRUE(value) << c.name;
    EXPECT_EQ(static_cast<bool>(read_agent_store(*value)), c.reads) << c.name;
  }
  // Reading successfully is not enough for absent fields: they must also take these values. A
  // missing legacy or migrated flag reads as false, a missing time as unset and a missing list as
  // empty.
  auto defaults = read_agent_store(*json::parse_strict(R"({"grants":[{)" + grant_core + R"(,"phone":"number"}]})"));
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->grants[0].legacy);
  EXPECT_EQ(defaults->grants[0].expires_at, std::nullopt);
  EXPECT_EQ(defaults->grants[0].last_used_at, std::nullopt);
  EXPECT_TRUE(defaults->grants[0].conditions.networks.cidrs.empty());
  EXPECT_FALSE(defaults->migrated);
}

// New entries go to the front, so after pushing 0 to 499 the front is 499 and the back is 0. One
// more push keeps the size at 500 by dropping the back entry, which leaves 1 as the oldest.
TEST(ActivityPush, KeepsTheNewest500) {
  AgentStore s;
  for (std::uint64_t i = 0; i < 500; ++i) activity_push(s, Activity{i, "released", "a", {}, {}, {}, {}, {}, {}, {}});
  ASSERT_EQ(s.activity.size(), 500u);
  EXPECT_EQ(s.activity.front().at, 499u);
  activity_push(s, Activity{1000, "refused", "a", {}, {}, {}, {}, {}, {}, {}});
  ASSERT_EQ(s.activity.size(), 500u);
  EXPECT_EQ(s.activity.front().at, 1000u);
  EXPECT_EQ(s.activity.back().at, 1u);  // entry 0, the oldest, is gone
}

// Every test gets a folder of its own, with no key or files until it makes them. load() and save()
// take the agent-access lock themselves, so a test must not hold it when it calls them.
class AgentStoreFile : public ::testing::Test {
 protected:
  // By default a missing data key stays missing. Only tests about creating the key pass true.
  AppResult<LoadedAgentStore> load(bool may_create = false) {
    std::lock_guard lock(agent_access_lock());
    return load_agent_store(folder.protector, folder.random, folder.path(), may_create);
  }
  AppResult<Unit> save(const AgentStore& s) {
    std::lock_guard lock(agent_access_lock());
    // The folder must already have a key, usually from seed_items(). key() takes the device store
    // lock while the agent-access lock is held, and has let it go again before the save starts.
    return save_agent_store(folder.random, folder.path(), folder.key(), s);
  }
  // Turns both outcomes into text, so a table can compare them with one check and a failure prints
  // the message that came back.
  static std::string message_of(const AppResult<LoadedAgentStore>& r) {
    return r ? std::string("loaded") : r.error().display();
  }
  AppFolder folder;
};

// A missing agent-access file is a normal start and not an error. Without a key the load succeeds
// and leaves key empty; once the folder is seeded, the same call also brings the key and the
// device-only items. Neither load may leave a file behind.
TEST_F(AgentStoreFile, MissingFileIsAnEmptyStoreWithOrWithoutAKey) {
  auto bare = load();
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_EQ(bare->store, AgentStore{});
  EXPECT_FALSE(bare->key);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "agent-access.vidor"));

  folder.seed_items(fixture::items());
  auto keyed = load();
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->key);
  EXPECT_EQ(keyed->items.items.size(), fixture::items().size());
  EXPECT_EQ(keyed->store, AgentStore{});
}

TEST_F(AgentStoreFile, SavesSealedAndLoadsBack) {
  folder.seed_items(fixture::items());
  AgentStore s = sample_store();
  ASSERT_TRUE(save(s));
  std::string file = folder.read("agent-access.vidor");
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // prefix. The nonce's own value differs between saves and is left out.
  EXPECT_EQ(file.rfind(R"({"v":1,"nonce":")", 0), 0u);
  // Quotes and all: base64 ciphertext can spell a short word by chance.
  EXPECT_EQ(file.find(R"("Claude)"), std::string::npos);
  auto plain = vault::open_envelope(folder.key(), "quorel-vidor/agent-access/v1", as_bytes(file));
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_text(*plain), agent_store_text(s));
  // The right key with another purpose must fail: the purpose is bound into the envelope, so one
  // store's file cannot be opened as another's.
  EXPECT_FALSE(vault::open_envelope(folder.key(), "quorel-vidor/device-only/v1", as_bytes(file)));
  // Masking with perms::all leaves the nine permission bits, which must be exactly read and write
  // for the owner, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(folder.path() / "agent-access.vidor").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->store, s);

  ASSERT_TRUE(save(s));
  EXPECT_NE(folder.read("agent-access.vidor"), file);  // a fresh nonce each save
}

TEST_F(AgentStoreFile, UnknownKeysAreNotWrittenBack) {
  folder.seed_items({});
  // Unknown keys stand both at the top level and inside a record. Reading ignores them, and since
  // saving writes only what the store holds, they are gone afterwards, while known fields that
  // were absent appear as null.
  folder.write_agent_plaintext(R"({"extra":{"a":1},"migrated":true,"activity":[{"at":1,"outcome":"x","agent":"a","z":2}]})");
  auto loaded = load();
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->store.migrated);
  ASSERT_TRUE(save(loaded->store));
  auto plain = vault::open_envelope(folder.key(), "quorel-vidor/agent-access/v1", as_bytes(folder.read("agent-access.vidor")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_text(*plain),
            R"({"grants":[],"pairings":[],"activity":[{"at":1,"outcome":"x","agent":"a","client_id":null,"grant_id":null,)"
            R"("item_id":null,"title":null,"operation":null,"host":null,"reason":null}],"migrated":true})");
}

TEST_F(AgentStoreFile, FailuresAndTheirMessages) {
  const std::string unreadable = "this computer's agent access could not be opened";
  folder.seed_items({});
  struct Case {
    const char* name;
    std::string plaintext;
  };
  // These texts are sealed correctly, so the envelope opens and the refusal comes from what is
  // inside. The last one passes its length, 5, because the text goes on after the NUL; a reader
  // that stopped at the NUL would see a valid {} and accept it.
  const Case cases[] = {
      {"duplicate key", R"({"migrated":true,"migrated":false})"},
      {"text after the value", R"({} x)"},
      {"not JSON", "grants"},
      {"wrong shape", R"({"grants":[{"id":1}]})"},
      {"a NUL after the value", std::string("{}\0{}", 5)},
  };
  for (const auto& c : cases) {
    folder.write_agent_plaintext(c.plaintext);
    EXPECT_EQ(message_of(load()), unreadable) << c.name;
  }
  // Trailing spaces and a line break are allowed after the value, which marks the limit of the
  // "text after the value" case.
  folder.write_agent_plaintext(R"({}  )" "\n");
  EXPECT_EQ(message_of(load()), "loaded");

  folder.write("agent-access.vidor", "not an envelope");
  EXPECT_EQ(message_of(load()), unreadable);
  // The content and the key are valid here and only the purpose is wrong, yet the message is the
  // same as for a damaged file.
  auto other = vault::seal_envelope(folder.random, folder.key(), "quorel-vidor/device-only/v1", to_bytes("{}"));
  folder.write("agent-access.vidor", *other);
  EXPECT_EQ(message_of(load()), unreadable);

  folder.write_agent_plaintext("{}");
  const auto sealed = folder.read("agent-access.vidor");
  // The envelope in front is intact, so this shows that extra bytes behind it are refused and not
  // skipped.
  folder.write("agent-access.vidor", sealed + std::string(4096, '\0'));
  EXPECT_EQ(message_of(load()), unreadable);
  // Sparse, far over the bound: refused without being read.
  std::filesystem::resize_file(folder.path() / "agent-access.vidor", std::uint64_t{20} << 30);
  // The size is 20 GiB. The shift is done in 64 bits because 20 << 30 does not fit in a 32-bit
  // int.
  EXPECT_EQ(message_of(load()), unreadable);
}

TEST_F(AgentStoreFile, AFileWithoutAnyKey) {
  folder.write("agent-access.vidor", R"({"v":1,"nonce":"AAAAAAAAAAAAAAAA","ct":"AAAAAAAAAAAAAAAAAAAAAA=="})");
  EXPECT_EQ(message_of(load()), "this computer's key for its agent access is missing, so it cannot be opened");
  // Creating the key is not allowed once the agent-access file exists.
  EXPECT_EQ(message_of(load(true)), "this computer's key for its agent access is missing, so it cannot be opened");
  // A new key could not open the existing file, so the load must fail without leaving one behind,
  // even when creation was allowed.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "data-key.key"));
}

// Here the device-only store exists as well and has lost the same key. Its message is the one
// reported, unlike in the test above, where only the agent-access file was present.
TEST_F(AgentStoreFile, AFileWhoseDeviceStoreLostItsKey) {
  folder.seed_items(fixture::items());
  ASSERT_TRUE(save(sample_store()));
  std::filesystem::remove(folder.path() / "data-key.key");
  EXPECT_EQ(message_of(load()), "this device's key for its own items is missing, so they cannot be opened");
}

TEST_F(AgentStoreFile, TheKeyIsMadeOnlyWhenAskedAndNothingExists) {
  auto plain = load(false);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->key);
  auto made = load(true);
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(made->key);
  // The key handed back must be the one stored in the folder, or data sealed with it now could not
  // be opened by a later load. Creating the key does not create the agent-access file.
  EXPECT_EQ(*made->key, folder.key());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "agent-access.vidor"));
}

TEST_F(AgentStoreFile, AFailedSaveKeepsThePreviousFile) {
  folder.seed_items({});
  ASSERT_TRUE(save(sample_store()));
  std::string before = folder.read("agent-access.vidor");
  {
    // The fault strikes at the rename, the step that would put the new content in place. It is
    // limited to this block, so it is gone before the file is read again.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::make_error_code(std::errc::io_error));
    auto failed = save(AgentStore{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AppError::Kind::Io);
  }
  EXPECT_EQ(folder.read("agent-access.vidor"), before);
}

// A load may not rely on what an earlier load or save left in memory. The test changes the files
// in turn by a save, by reseeding the device-only store, by putting old bytes back and by
// deletion, and each time the next load must match the disk.
TEST_F(AgentStoreFile, ALoadFollowsTheFilesWhateverChangedThem) {
  folder.seed_items({});
  AgentStore first = sample_store();
  ASSERT_TRUE(save(first));
  const auto first_file = folder.read("agent-access.vidor");
  ASSERT_TRUE(load());
  AgentStore second = first;
  second.migrated = false;
  second.activity.clear();
  ASSERT_TRUE(save(second));
  EXPECT_EQ(load()->store, second);

  // The device store rewritten elsewhere: its items come with the next load.
  folder.seed_items(fixture::items());
  auto after_seed = load();
  ASSERT_TRUE(after_seed);
  EXPECT_EQ(after_seed->items.items.size(), fixture::items().size());
  EXPECT_EQ(after_seed->store, second);

  // An older file put back.
  ASSERT_TRUE(files::write_file_atomic(folder.path() / "agent-access.vidor", std::string_view(first_file)));
  // The restored file holds a valid but older store, so a load that answered from memory would
  // give the second store here.
  EXPECT_EQ(load()->store, first);
  std::filesystem::remove(folder.path() / "agent-access.vidor");
  EXPECT_EQ(load()->store, AgentStore{});
}

// Runs what is posted to it only when asked, on the asking thread: the
// shared save then runs at a chosen moment, once the lock is free.
class QueuedExecutor final : public ipc::Executor {
 public:
  // The queue has its own mutex, since work is posted while the agent-access lock is held. Posting
  // only stores the work and never runs it.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  void run_all() {
    for (;;) {
      // The work is moved out and run after mutex_ is released, so it may post more work without
      // blocking. The loop then picks that up too and ends only when the queue is empty.
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Two uses recorded the way a release records them (in the kept store, under
// the lock, then the shared save), something happening before the save
// runs, then the save. Each use learns the outcome of the save that held it,
// only after it, and the file says the same.
TEST(SharedAgentStoreSave, EveryChangeLearnsTheOutcomeOfTheSaveThatHeldIt) {
  // between runs after both uses are recorded and before the queued save. writes counts the writes
  // to the store's file while the queue runs, and is not checked when the write is made to fail.
  struct Case {
    const char* name;
    std::function<void(AppFolder&)> between;
    bool write_fails;
    bool saved;
    int writes;
  };
  // Acts as a command does: it loads, changes and saves under one hold of the lock, so no other
  // change can come in between. A failed ASSERT leaves only this lambda, not the test.
  auto load_change_save = [](AppFolder& f, auto&& change) {
    std::lock_guard lock(agent_access_lock());
    auto loaded = load_agent_store(f.protector, f.random, f.path(), false);
    ASSERT_TRUE(loaded && loaded->key);
    change(loaded->store);
    ASSERT_TRUE(save_agent_store(f.random, f.path(), *loaded->key, loaded->store));
  };
  // Two uses share one save, hence one write and not two. When another command saves first, both
  // uses must still reach the file. When another program replaces the file, the recorded uses are
  // given up: nothing is written over the new file and both uses hear a failure.
  const Case cases[] = {
      {"nothing", [](AppFolder&) {}, false, true, 1},
      {"the write fails", [](AppFolder&) {}, true, false, 0},
      {"another command saves meanwhile",
       [&](AppFolder& f) { load_change_save(f, [](AgentStore& s) { s.migrated = true; }); }, false, true, 1},
      {"another program replaces the file",
       [](AppFolder& f) {
         AgentStore other;
         other.migrated = true;
         f.write_agent_plaintext(agent_store_text(other));
         std::lock_guard lock(agent_access_lock());
         // This load is what meets the replaced file while the uses still wait for their save.
         ASSERT_TRUE(load_agent_store(f.protector, f.random, f.path(), false));
       },
       false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFolder folder;
    folder.seed_items({});
    load_change_save(folder, [](AgentStore& s) { s.pairings.push_back(Pairing{"pr-1", "c", "B", "ab", 3, {}}); });
    QueuedExecutor saver;
    // Unset means nothing was heard yet, which keeps a missing answer apart from a failed one. The
    // vector keeps its size, because the callbacks refer to its elements by index.
    std::vector<std::optional<bool>> outcomes(2);
    {
      std::lock_guard lock(agent_access_lock());
      for (std::size_t i = 0; i < outcomes.size(); ++i) {
        auto opened = open_agent_store(folder.protector, folder.random, folder.path(), false);
        ASSERT_TRUE(opened);
        // The change is made through what open_agent_store returned, not to a copy, so the second
        // round adds to a store that already holds the first use. The entries get the times 100
        // and 101.
        activity_push((*opened)->store, Activity{100 + i, "released", "B", "c", {}, {}, {}, {}, {}, {}});
        save_agent_store_shared(saver, folder.random,
                                [&outcomes, i](AppResult<Unit> saved) { outcomes[i] = static_cast<bool>(saved); });
      }
    }
    // Must come after the block above has released the lock, since some cases take it themselves.
    c.between(folder);
    // Before the save ran, no use heard anything unless it already failed.
    for (const auto& o : outcomes) EXPECT_NE(o, std::optional<bool>(true));
    if (c.write_fails) {
      qv::testing::ScopedWriteFault fault(files::WriteStep::Write, std::make_error_code(std::errc::no_space_on_device));
      saver.run_all();
    } else {
      // Counting starts only now, so a write made by between is not included.
      qv::testing::ScopedWriteCount writes(folder.path() / "agent-access.vidor");
      saver.run_all();
      EXPECT_EQ(writes.count(), c.writes);
    }
    // An unset outcome equals neither true nor false, so this also fails if a callback was never
    // called.
    for (const auto& o : outcomes) EXPECT_EQ(o, std::optional<bool>(c.saved));

    // The file, read afresh, holds both uses or neither; a later load agrees.
    auto plain = vault::open_envelope(folder.key(), vault::agent_access_store.purpose,
                                      as_bytes(folder.read("agent-access.vidor")));
    ASSERT_TRUE(plain);
    auto on_disk = read_agent_store(*json::parse_strict(as_text(*plain)));
    ASSERT_TRUE(on_disk);
    // A failed save must leave neither use behind, both on disk and in what the next load returns,
    // or the store would show uses that were reported as not saved.
    const std::size_t recorded = c.saved ? 2 : 0;
    EXPECT_EQ(on_disk->activity.size(), recorded);
    std::lock_guard lock(agent_access_lock());
    auto loaded = load_agent_store(folder.protector, folder.random, folder.path(), false);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->store, *on_disk);
  }
}

// Runs each task on a thread of its own.
class ThreadPerTask final : public ipc::Executor {
 public:
  // The mutex is needed because the test posts from more than one thread.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }
  // Waits for every task before the executor goes away. The threads are swapped out and joined
  // without holding mutex_, because a running task may post another and would otherwise block for
  // good; the loop repeats until no new ones were added.
  ~ThreadPerTask() override {
    for (;;) {
      std::vector<std::thread> threads;
      {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
      }
      if (threads.empty()) return;
      for (auto& t : threads) t.join();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// A shared save writes outside the lock: while it is caught half-way, the
// kept copy (with the change being written) still serves and takes the next
// change; a command's own save waits for the write to end; and each change
// is heard of only once the file holds it.
TEST(SharedAgentStoreSave, TheLockIsFreeWhileTheFileIsWritten) {
  AppFolder folder;
  folder.seed_items({});
  // Declared after the folder and so destroyed before it: the writing threads are joined while
  // their folder still exists.
  ThreadPerTask saver;
  std::promise<bool> first, second;
  auto heard_first = first.get_future(), heard_second = second.get_future();
  // Records a use the way a release does; answers the entries it found.
  auto record = [&](std::uint64_t at, std::promise<bool>& heard) -> std::vector<std::uint64_t> {
    std::lock_guard lock(agent_access_lock());
    auto opened = open_agent_store(folder.protector, folder.random, folder.path(), false);
    // An ASSERT cannot be used in a lambda that returns a value, so the failure is noted here and
    // the next line leaves.
    EXPECT_TRUE(opened);
    if (!opened) return {};
    // Collected before the new entry is pushed, so the answer shows only what earlier calls left
    // in the kept copy.
    std::vector<std::uint64_t> kept;
    for (const auto& a : (*opened)->store.activity) kept.push_back(a.at);
    activity_push((*opened)->store, Activity{at, "released", "B", "c", {}, {}, {}, {}, {}, {}});
    save_agent_store_shared(saver, folder.random,
                            [&heard](AppResult<Unit> saved) { heard.set_value(static_cast<bool>(saved)); });
    return kept;
  };
  const auto path = folder.path() / "agent-access.vidor";
  // Declared outside the gate's block on purpose. The destructor of a future from std::async waits
  // for its task, and this task cannot finish until the gate has opened.
  std::future<bool> command;
  {
    qv::testing::ScopedWriteGate gate(files::WriteStep::SyncFile, path);
    record(1, first);
    // Waits until the writing thread has really stopped at the gate. Without this the checks below
    // could run before the write had begun and would prove nothing.
    gate.wait_reached();
    // The first change is not on disk yet, and the lock is free: the next
    // change is made at once, to the copy that holds the first.
    auto next = std::async(std::launch::async, [&] { return record(2, second); });
    ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The second use finds the first one although no file exists yet, so it can only have come
    // from the kept copy.
    EXPECT_EQ(next.get(), std::vector<std::uint64_t>{1});
    command = std::async(std::launch::async, [&] {
      std::lock_guard lock(agent_access_lock());
      auto loaded = load_agent_store(folder.protector, folder.random, folder.path(), false);
      if (!loaded || !loaded->key) return false;
      loaded->store.migrated = true;
      return static_cast<bool>(save_agent_store(folder.random, folder.path(), *loaded->key, loaded->store));
    });
    // Still waiting after 200 ms shows that the command's save does not overtake the write in
    // progress.
    EXPECT_EQ(command.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A wait of zero only looks: the first use must not have been told anything while its write is
    // held.
    EXPECT_EQ(heard_first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  EXPECT_TRUE(command.get());
  EXPECT_TRUE(heard_first.get());
  EXPECT_TRUE(heard_second.get());
  auto plain = vault::open_envelope(folder.key(), vault::agent_access_store.purpose, as_bytes(folder.read("agent-access.vidor")));
  ASSERT_TRUE(plain);
  auto on_disk = read_agent_store(*json::parse_strict(as_text(*plain)));
  ASSERT_TRUE(on_disk);
  // Both uses and the command's flag are in the file, newest use first, so none of the three
  // changes was overwritten by a save that started from older content.
  ASSERT_EQ(on_disk->activity.size(), 2u);
  EXPECT_EQ(on_disk->activity[0].at, 2u);
  EXPECT_TRUE(on_disk->migrated);
}

TEST_F(AgentStoreFile, AnUnreadableFileIsAnIoError) {
  // A directory in the file's place makes reading fail whatever rights the test runs with. The
  // error must be of kind Io, as the fault lies in reading and not in the content.
  std::filesystem::create_directory(folder.path() / "agent-access.vidor");
  auto r = load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace qv::agent_access
