/*
 * Tests how a command call travels from its JSON arguments to its one reply. Args decodes typed
 * values by key and words the failures, and the Registry checks names and run kinds against a
 * fixed table and hands the work to the task or pool executor it was built with. Replies stands in
 * for the caller and records the outcomes in order of arrival. Most Invoke tests use inline
 * executors and look at the outcome straight after invoke; the one with real threads has to wait
 * and join first.
 */
#include "ipc/ipc.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "ipc/testing/thread_executor.hpp"

namespace qv::ipc {
namespace {

Json parse(const char* text) { return *json::parse_strict(text); }

// Collects the replies of calls.
struct Replies {
  // Guards got while replies come in from other threads. The tests read got without it, which is
  // sound only once the work has run inline or its threads are joined.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Outcome> got;

  // The callback keeps a bare pointer to this object, so a Replies must outlive the calls it was
  // handed to.
  Reply reply() {
    return [this](Outcome o) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(o));
      changed.notify_all();
    };
  }
  // Waits for at least n outcomes, ten seconds at the longest. A failed ASSERT leaves only this
  // function, not the test that called it, so the caller has to check the count again before
  // indexing got.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; }));
  }
};

// ---- the argument decoder

struct DecodeCase {
  const char* name;
  const char* args;
  // What the decoder reads, in order: t = text, T = text or null,
  // b = boolean, n = u64, N = u64 or null, o = object, a = array.
  std::string reads;
  std::string expected;  // "ok" or the whole failure text
};

// Runs the reads one by one and stops at the first failure, since QV_TRY returns it from here. The
// values are thrown away; only success or the failure text matters.
Result<Unit, Failure> decode(const Args& a, const std::string& reads) {
  // The position in reads picks the key and the letter picks the type: "tnb" reads id as text,
  // maxBytes as u64 and on as boolean. There are six keys, so reads may hold six letters at most.
  static const char* keys[] = {"id", "maxBytes", "on", "mode", "ask", "keep"};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    std::string key = keys[i];
    switch (reads[i]) {
      case 't': QV_TRY(a.text(key)); break;
      case 'T': QV_TRY(a.text_or_null(key)); break;
      case 'b': QV_TRY(a.boolean(key)); break;
      case 'n': QV_TRY(a.u64(key)); break;
      case 'N': QV_TRY(a.u64_or_null(key)); break;
      case 'o': QV_TRY(a.object(key)); break;
      case 'a': QV_TRY(a.array(key)); break;
    }
  }
  return ok_unit;
}

class ArgsDecoding : public ::testing::TestWithParam<DecodeCase> {};

// The command name is the same for all rows because the failure texts quote it.
TEST_P(ArgsDecoding, GivesTheShellsTexts) {
  const auto& c = GetParam();
  Args a("local_file_take", parse(c.args));
  auto r = decode(a, c.reads);
  if (c.expected == "ok") {
    EXPECT_TRUE(r) << r.error().text;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.expected);
  }
}

// The rows fix the exact wording, including how the offending value is quoted. Note that 2.0 is
// refused for a u64 although it is a whole number, and that arguments which are not an object fail
// as if the key were missing. The row names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgsDecoding,
    ::testing::Values(
        DecodeCase{"all_present", R"({"id":"x","maxBytes":5})", "tn", "ok"},
        DecodeCase{"undeclared_keys_ignored", R"({"id":"x","maxBytes":0,"extra":[1,{}]})", "tn", "ok"},
        DecodeCase{"missing_key", R"({"maxBytes":5})", "tn",
                   "invalid args `id` for command `local_file_take`: command local_file_take missing required key id"},
        DecodeCase{"not_an_object", "[1,2]", "t",
                   "invalid args `id` for command `local_file_take`: command local_file_take missing required key id"},
        DecodeCase{"negative_max_bytes", R"({"id":"x","maxBytes":-1})", "tn",
                   "invalid args `maxBytes` for command `local_file_take`: invalid value: integer `-1`, expected u64"},
        DecodeCase{"fractional_max_bytes", R"({"id":"x","maxBytes":1.5})", "tn",
                   "invalid args `maxBytes` for command `local_file_take`: invalid type: floating point `1.5`, "
                   "expected u64"},
        DecodeCase{"integral_float_max_bytes", R"({"id":"x","maxBytes":2.0})", "tn",
                   "invalid args `maxBytes` for command `local_file_take`: invalid type: floating point `2.0`, "
                   "expected u64"},
        DecodeCase{"string_max_bytes", R"({"id":"x","maxBytes":"5"})", "tn",
                   "invalid args `maxBytes` for command `local_file_take`: invalid type: string \"5\", expected u64"},
        DecodeCase{"string_for_boolean", R"({"id":"x","maxBytes":1,"on":"x"})", "tnb",
                   "invalid args `on` for command `local_file_take`: invalid type: string \"x\", expected a boolean"},
        DecodeCase{"sequence_for_boolean", R"({"id":"x","maxBytes":1,"on":[]})", "tnb",
                   "invalid args `on` for command `local_file_take`: invalid type: sequence, expected a boolean"},
        DecodeCase{"null_for_required_text", R"({"id":null})", "t",
                   "invalid args `id` for command `local_file_take`: invalid type: null, expected a string"},
        DecodeCase{"map_for_text", R"({"id":{}})", "t",
                   "invalid args `id` for command `local_file_take`: invalid type: map, expected a string"},
        DecodeCase{"optional_null", R"({"id":null,"maxBytes":null})", "TN", "ok"},
        DecodeCase{"optional_missing", R"({})", "TN", "ok"},
        DecodeCase{"optional_wrong_type", R"({"id":7})", "T",
                   "invalid args `id` for command `local_file_take`: invalid type: integer `7`, expected a string"},
        DecodeCase{"first_failure_decides", R"({"id":1,"maxBytes":-1})", "tn",
                   "invalid args `id` for command `local_file_take`: invalid type: integer `1`, expected a string"},
        DecodeCase{"object_and_array", R"({"id":"x","maxBytes":1,"on":true,"mode":null,"ask":{},"keep":[]})",
                   "tnbToa", "ok"},
        DecodeCase{"array_for_object", R"({"id":"x","maxBytes":1,"on":true,"mode":"m","ask":[]})", "tnbTo",
                   "invalid args `ask` for command `local_file_take`: invalid type: sequence, expected a map"}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest u64 would be rounded in a double and would not fit a signed integer, so this shows
// that it passes through neither. The JSON escape must come back as its two UTF-8 bytes.
TEST(ArgsDecoding, ValuesComeBackExactly) {
  Args a("clipboard_copy_secret", parse(R"({"value":"s\u00e9","clearAfterSeconds":18446744073709551615})"));
  EXPECT_EQ(*a.text("value"), "s\xC3\xA9");
  EXPECT_EQ(*a.u64("clearAfterSeconds"), UINT64_MAX);
  EXPECT_EQ(a.invalid("value", "too long").text,
            "invalid args `value` for command `clipboard_copy_secret`: too long");
}

// ---- the command table

TEST(CommandTable, HoldsSeventyNamesWithTheirRunKinds) {
  const auto& names = Registry::command_names();
  EXPECT_EQ(names.size(), 70u);
  // A set drops repeats, so an equal size proves that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 70u);
  int main = 0, task = 0, pool = 0, blocking = 0;
  for (const auto& n : names) {
    // Dereferencing relies on kind_of knowing each name that command_names lists.
    switch (*Registry::kind_of(n)) {
      case RunKind::Main: ++main; break;
      case RunKind::Task: ++task; break;
      case RunKind::Pool: ++pool; break;
      case RunKind::Blocking: ++blocking; break;
    }
  }
  // The four counts add up to the 70 names (40 + 8 + 17 + 5), so a new command or a changed kind
  // must be entered here too.
  EXPECT_EQ(main, 40);
  EXPECT_EQ(blocking, 8);
  EXPECT_EQ(task, 17);
  EXPECT_EQ(pool, 5);
  // With the pool count of 5 above, these five names are the whole pool group.
  for (const char* n : {"biometric_status", "biometric_verify", "secret_send_to_server", "agent_connection",
                        "agent_disconnect"})
    EXPECT_EQ(Registry::kind_of(n), RunKind::Pool) << n;
  EXPECT_EQ(Registry::kind_of("open_authorize"), RunKind::Task);
  EXPECT_EQ(Registry::kind_of("open_download"), RunKind::Main);
  EXPECT_EQ(Registry::kind_of("local_file_open"), RunKind::Blocking);
  // Lookup is exact: another case or a trailing space makes a name unknown.
  EXPECT_EQ(Registry::kind_of("State_get"), std::nullopt);
  EXPECT_EQ(Registry::kind_of("state_get "), std::nullopt);
}

// ---- invoke_handler

TEST(Invoke, UnknownUnregisteredAndCaseDifferentNamesAreNotHandled) {
  InlineExecutor inline_exec;
  Registry registry(inline_exec, inline_exec);
  registry.add("state_get", [](const Args&) -> Outcome { return Json(nullptr); });
  Replies replies;
  EXPECT_FALSE(registry.invoke("State_get", Json::object(), replies.reply()));
  EXPECT_FALSE(registry.invoke("no_such_command", Json::object(), replies.reply()));
  EXPECT_FALSE(registry.invoke("state_set", Json::object(), replies.reply()));  // known, not built
  // When invoke returns false it has not touched the reply, so the caller is left to answer, for
  // which not_found_text gives the words.
  EXPECT_TRUE(replies.got.empty());
  EXPECT_EQ(not_found_text("State_get"), "Command State_get not found");
  EXPECT_TRUE(registry.invoke("state_get", Json::object(), replies.reply()));
  ASSERT_EQ(replies.got.size(), 1u);
  EXPECT_EQ(*replies.got[0], Json(nullptr));
}

TEST(Invoke, MainBodyAnswersBeforeInvokeReturnsAndFailuresAreTexts) {
  InlineExecutor inline_exec;
  Registry registry(inline_exec, inline_exec);
  int runs = 0;
  registry.add("local_item_open", RunKind::Main, [&](const Args& a) -> Outcome {
    // A failed decode returns from the body here, before runs is counted.
    auto id = QV_TRY(a.text("id"));
    ++runs;
    if (id == "gone") return err(Failure(AppError::message("No such item.")));
    if (id == "key") return err(Failure(AppError::key_store("NTE_BAD_KEYSET")));
    return Json{{"id", id}};
  });
  struct Case {
    const char* args;
    std::string failure;  // empty: success
  };
  const Case cases[] = {
      {R"({"id":"a"})", ""},
      {R"({"id":"gone"})", "No such item."},
      {R"({"id":"key"})", "the device key store refused: NTE_BAD_KEYSET"},
      {R"({})", "invalid args `id` for command `local_item_open`: command local_item_open missing required key id"},
  };
  for (const auto& c : cases) {
    Replies replies;
    ASSERT_TRUE(registry.invoke("local_item_open", parse(c.args), replies.reply()));
    ASSERT_EQ(replies.got.size(), 1u) << c.args;
    if (c.failure.empty()) {
      EXPECT_EQ((*replies.got[0])["id"], "a");
    } else {
      ASSERT_FALSE(replies.got[0]);
      EXPECT_EQ(replies.got[0].error().text, c.failure);
    }
  }
  // Four calls, but the one without an id stops at the decode, which leaves "a", "gone" and "key".
  EXPECT_EQ(runs, 3);  // the body never ran past a failed decode
}

TEST(Invoke, ExceptionsBecomeFailuresAndDoubleRepliesAreDropped) {
  InlineExecutor inline_exec;
  Registry registry(inline_exec, inline_exec);
  registry.add("diag_log", [](const Args&) -> Outcome { throw std::runtime_error("boom"); });
  registry.add_async("loopback_wait", [](const Args&, Reply reply) {
    reply(Json("first"));
    reply(Json("second"));
  });
  // A body that lets go of its Reply unused still leads to one failure answer, so the caller is
  // not left waiting.
  registry.add_async("loopback_listen", [](const Args&, Reply) { /* drops the reply */ });
  Replies a, b, c;
  ASSERT_TRUE(registry.invoke("diag_log", Json::object(), a.reply()));
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0].error().text, "unexpected failure: boom");
  ASSERT_TRUE(registry.invoke("loopback_wait", Json::object(), b.reply()));
  ASSERT_EQ(b.got.size(), 1u);
  EXPECT_EQ(*b.got[0], Json("first"));
  ASSERT_TRUE(registry.invoke("loopback_listen", Json::object(), c.reply()));
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0].error().text, "the command ended without an answer");
}

TEST(Invoke, TwoTaskCommandsAnswerInEitherOrder) {
  // The first task waits until the second has answered, so the answers come
  // in the reverse order of the calls; both still arrive exactly once.
  testing::ThreadExecutor tasks, pool;
  // The tasks executor must run both commands at the same time: were they run one after the other,
  // update_check would wait forever for a flag that only the later command sets.
  Registry registry(tasks, pool);
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  registry.add("update_check", [&](const Args&) -> Outcome {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return second_done; });
    return Json("check");
  });
  registry.add_async("loopback_listen", RunKind::Task, [&](const Args&, Reply reply) {
    // The reply goes out before second_done is set. In the other order update_check could wake and
    // answer first, and the positions checked below would depend on timing.
    reply(Json{{"port", 4711}});
    std::lock_guard lock(m);
    second_done = true;
    cv.notify_all();
  });
  Replies replies;
  EXPECT_TRUE(registry.invoke("update_check", Json::object(), replies.reply()));
  EXPECT_TRUE(registry.invoke("loopback_listen", Json::object(), replies.reply()));
  replies.wait_for(2);
  // The bodies use m and cv by reference, and those are destroyed before the executor, which was
  // declared earlier. Joining here ends the work while they still exist.
  tasks.join();
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ((*replies.got[0])["port"], 4711);
  EXPECT_EQ(*replies.got[1], Json("check"));
}

TEST(Invoke, PoolCommandsRunOnThePoolAndTaskArgsAreDecodedInTheTask) {
  // Counts the posts and passes the work on to an inline executor, so the test can tell which of
  // the two was used and still read the replies at once.
  struct Counting : Executor {
    InlineExecutor inner;
    int posts = 0;
    void post(std::function<void()> work) override {
      ++posts;
      inner.post(std::move(work));
    }
  } tasks, pool;
  Registry registry(tasks, pool);
  registry.add("biometric_verify", [](const Args& a) -> Outcome { return Json(QV_TRY(a.text("reason")).size()); });
  registry.add("open_authorize", [](const Args& a) -> Outcome { return Json(QV_TRY(a.text("url"))); });
  Replies replies;
  EXPECT_TRUE(registry.invoke("biometric_verify", parse(R"({"reason":"abc"})"), replies.reply()));
  // The url has the wrong type, yet invoke returns true and the task executor gets its post:
  // decoding happens inside the posted work, and the failure arrives as a reply.
  EXPECT_TRUE(registry.invoke("open_authorize", parse(R"({"url":5})"), replies.reply()));
  EXPECT_EQ(pool.posts, 1);
  EXPECT_EQ(tasks.posts, 1);
  ASSERT_EQ(replies.got.size(), 2u);
  EXPECT_EQ(*replies.got[0], Json(3));
  EXPECT_EQ(replies.got[1].error().text,
            "invalid args `url` for command `open_authorize`: invalid type: integer `5`, expected a string");
}

using RegistryDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, so before the test
// above starts its threads. The threadsafe style runs the test binary anew for the child process
// instead of only forking.
TEST_F(RegistryDeathTest, AddAbortsOnUnknownNamesWrongKindsAndDuplicates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InlineExecutor inline_exec;
  auto body = [](const Args&) -> Outcome { return Json(nullptr); };
  // The registry is built inside the statement, so it lives and aborts in the child process. The
  // text is matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        Registry r(inline_exec, inline_exec);
        r.add("State_get", body);
      },
      "not a command of the table");
  EXPECT_DEATH(
      {
        Registry r(inline_exec, inline_exec);
        r.add("update_check", RunKind::Main, body);
      },
      "runs as task, not main");
  // The first add must succeed for the second to die with this message, so state_get has to stay a
  // valid name in the table.
  EXPECT_DEATH(
      {
        Registry r(inline_exec, inline_exec);
        r.add("state_get", body);
        r.add("state_get", body);
      },
      "registered twice");
}

}  // namespace
}  // namespace qv::ipc
