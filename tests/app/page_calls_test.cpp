// The page's calls: grant first, then the core answers or the dispatcher.
#include "app/page_calls.hpp"

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "common/json.hpp"
#include "platform/testing/fake_shell.hpp"

namespace qv::app {
namespace {

using Json = nlohmann::json;

// Counting replies lets a test tell a call that is still waiting (0) from one answered once or
// twice.
struct Answer {
  int replies = 0;
  bool ok = false;
  Json value;
};

class PageCallsTest : public ::testing::Test {
 protected:
  PageCallsTest() {
    // Both handlers count themselves in dispatched_, so a test can show that a refused call
    // reached neither.
    registry_.add("state_get", [this](const ipc::Args&) -> ipc::Outcome {
      ++dispatched_;
      return Json(nullptr);
    });
    registry_.add("local_item_open", [this](const ipc::Args& args) -> ipc::Outcome {
      ++dispatched_;
      auto id = args.text("id");
      if (!id) return err(id.error());
      return Json{{"id", *id}};
    });
  }

  Answer call(const std::string& name, Json args = Json::object()) {
    Answer a;
    // The two empty fields say that no argument's bytes come separately, so the call waits only if
    // an earlier one holds the lane.
    handle_page_call(deps_, {name, std::move(args), [&a](bool ok, Json v) {
                               ++a.replies;
                               a.ok = ok;
                               a.value = std::move(v);
                             },
                             {},
                             {}});
    return a;
  }

  platform::testing::FakeShell shell_;
  ipc::InlineExecutor inline_;
  ipc::Registry registry_{inline_, inline_};
  CallLane lane_;
  // Built from the members above, so it has to stay below them: members are initialised in
  // declaration order.
  PageCallDeps deps_{registry_, shell_, lane_, inline_};
  int dispatched_ = 0;
};

TEST_F(PageCallsTest, OwnCommandsReachTheDispatcher) {
  auto a = call("state_get");
  EXPECT_EQ(a.replies, 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, Json(nullptr));
  EXPECT_EQ(dispatched_, 1);
}

TEST_F(PageCallsTest, ArgumentErrorsComeBackAsText) {
  // No id is passed, so the handler does run; the error of args.text becomes the text of the
  // failed reply.
  auto a = call("local_item_open");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("invalid args `id` for command `local_item_open`: command local_item_open missing "
                          "required key id"));
}

TEST_F(PageCallsTest, RefusalsNeverReachTheDispatcher) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Two texts are told apart: an unknown name is "not found", and names match by case, so
  // State_get is unknown; a plugin or core name without a grant is "not allowed by ACL".
  for (auto c : std::vector<Case>{
           {"State_get", "Command State_get not found"},
           {"quorel_secret", "Command quorel_secret not found"},
           {"clipboard.read_text", "Command clipboard.read_text not allowed by ACL"},
           {"opener.open_path", "Command opener.open_path not allowed by ACL"},
           {"core.window.set_size", "Command core.window.set_size not allowed by ACL"},
           {"core.window.set_title", "Command core.window.set_title not allowed by ACL"},
       }) {
    auto a = call(c.name, Json{{"text", "x"}});
    EXPECT_EQ(a.replies, 1) << c.name;
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value, Json(c.text)) << c.name;
  }
  // Both ways out are checked, the registry and the shell, since a refused name must set off
  // neither.
  EXPECT_EQ(dispatched_, 0);
  EXPECT_TRUE(shell_.calls.empty());
}

TEST_F(PageCallsTest, KnownButUnregisteredCommandIsNotFound) {
  // The fixture registers no handler for this name, and the page must still get a reply, worded as
  // for an unknown command.
  auto a = call("update_check");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("Command update_check not found"));
}

TEST_F(PageCallsTest, GrantedCoreQueriesAnswerFromTheWindow) {
  EXPECT_EQ(call("core.window.inner_size").value, (Json{{"width", 1040}, {"height", 720}}));
  EXPECT_EQ(call("core.window.outer_position").value, (Json{{"x", 8}, {"y", 0}}));
  EXPECT_EQ(call("core.window.scale_factor").value, Json(2.0));
  EXPECT_EQ(call("core.window.is_maximized").value, Json(false));
  EXPECT_EQ(call("core.window.is_visible").value, Json(true));
  EXPECT_EQ(call("core.window.theme").value, Json("dark"));
  EXPECT_EQ(call("core.app.version").value, Json("0.9.4"));
  // This changes the fake window, so the check above that expects false has to come before it and
  // the one below sees true.
  call("core.window.internal_toggle_maximize");
  EXPECT_EQ(call("core.window.is_maximized").value, Json(true));
  EXPECT_TRUE(call("core.window.start_dragging").ok);
}

TEST_F(PageCallsTest, EveryCoreCommandThatIsAnsweredIsGranted) {
  // The names come from the code under test, so a command added to that list is covered here
  // without a change. Each is called with an empty object and has to succeed on that.
  for (const auto& name : answered_core_commands()) {
    EXPECT_EQ(window_permission(name), Permission::Granted) << name;
    EXPECT_TRUE(call(name).ok) << name;
  }
}

TEST_F(PageCallsTest, GrantedCoreCommandsThatThisWindowDoesNotCarryOut) {
  // The grant is there, so the failure differs from the ACL text: it says that the window has no
  // answer for the command.
  auto a = call("core.menu.new");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("core.menu.new is not available in this window"));
}

// A call whose file bytes come apart holds its place among the main
// commands until they have come and it has run; task commands pass it.
TEST_F(PageCallsTest, MainCallsWaitBehindACallWhoseBytesAreOnTheirWay) {
  std::vector<std::string> ran;
  registry_.add("local_open_bytes", [&ran](const ipc::Args& args) -> ipc::Outcome {
    // The byte count is recorded to prove that the handler saw the delivered content and not the
    // null placeholder.
    ran.push_back("open:" + std::to_string(args.raw().at("content").get_binary().size()));
    return Json(nullptr);
  });
  registry_.add("loopback_listen", [&ran](const ipc::Args&) -> ipc::Outcome {
    ran.push_back("task");
    return Json(nullptr);
  });
  registry_.add("local_items_list", [&ran](const ipc::Args&) -> ipc::Outcome {
    ran.push_back("list");
    return Json::array();
  });
  // The test plays the side that brings the bytes: the call names content as still to come, and
  // the callback it hands out is kept here to be used later.
  platform::PageCall::BytesArrived deliver;
  Answer opened;
  handle_page_call(deps_, {"local_open_bytes", Json{{"name", "a"}, {"content", nullptr}},
                           [&opened](bool ok, Json v) {
                             ++opened.replies;
                             opened.ok = ok;
                             opened.value = std::move(v);
                           },
                           {"content"},
                           [&deliver](platform::PageCall::BytesArrived arrived) { deliver = std::move(arrived); }});
  // The bytes must have been asked for before handle_page_call returned, or the rest of the test
  // has nothing to deliver with.
  ASSERT_TRUE(deliver);
  auto listed = call("local_items_list");
  auto core = call("core.window.is_visible");
  auto task = call("loopback_listen");
  // The list call and the core query both queue behind the open call, though neither needs the
  // bytes; only the task command has run.
  EXPECT_EQ(ran, std::vector<std::string>{"task"});
  EXPECT_EQ(listed.replies + core.replies, 0);

  // The arguments are delivered again as a whole, now with three bytes in content. That runs the
  // open call and then the queued ones in the order sent; the core query leaves no entry in ran,
  // only its reply.
  deliver(Json{{"name", "a"}, {"content", json::bytes_value<Json>(Bytes(3, 'x'))}});
  EXPECT_EQ(ran, (std::vector<std::string>{"task", "open:3", "list"}));
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(listed.replies, 1);
  EXPECT_EQ(core.replies, 1);

  // Bytes that never come end the call with that reason and free the line.
  handle_page_call(deps_, {"local_open_bytes", Json{{"name", "a"}, {"content", nullptr}},
                           [&opened](bool ok, Json v) {
                             opened.ok = ok;
                             opened.value = std::move(v);
                           },
                           {"content"},
                           [](platform::PageCall::BytesArrived arrived) { arrived(err(std::string("the page went away"))); }});
  // This time the failure arrived while the bytes were being asked for, so the answer is already
  // there when handle_page_call returns.
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.value, Json("the page went away"));
  EXPECT_EQ(call("local_items_list").replies, 1);
}

// Work posted to it runs when the test says so.
struct HeldExecutor final : ipc::Executor {
  std::vector<std::function<void()>> held;
  void post(std::function<void()> work) override { held.push_back(std::move(work)); }
  void run_all() {
    while (!held.empty()) {
      // The work is taken out before it runs because it may post more, which changes the vector.
      // The loop also picks up what was posted meanwhile.
      auto work = std::move(held.front());
      held.erase(held.begin());
      work();
    }
  }
};

TEST_F(PageCallsTest, ABlockingCommandRunsOnTheBlockingPoolAndKeepsItsPlaceAmongTheMainCalls) {
  HeldExecutor pool;
  // Only the blocking executor is swapped for the held pool; the registry still runs its handlers
  // inline.
  PageCallDeps deps{registry_, shell_, lane_, pool};
  std::vector<std::string> ran;
  registry_.add("local_file_open", [&ran](const ipc::Args& args) -> ipc::Outcome {
    const auto file = args.text("fileId");
    if (!file) return err(file.error());
    ran.push_back("open:" + *file);
    return Json(nullptr);
  });
  registry_.add("local_items_list", [&ran](const ipc::Args&) -> ipc::Outcome {
    ran.push_back("list");
    return Json::array();
  });
  // Sized up front and written by index, since the replies arrive long after send has returned.
  std::vector<Answer> answers(4);
  const auto send = [&](std::size_t i, const std::string& name, Json args) {
    handle_page_call(deps, {name, std::move(args), [&answers, i](bool ok, Json v) {
                              ++answers[i].replies;
                              answers[i].ok = ok;
                              answers[i].value = std::move(v);
                            },
                            {},
                            {}});
  };
  send(0, "local_file_open", Json{{"itemId", "i"}, {"fileId", "f1"}});
  send(1, "local_items_list", Json::object());
  send(2, "local_file_open", Json{{"itemId", "i"}, {"fileId", "f2"}});
  send(3, "local_items_list", Json::object());
  // Nothing ran on the caller's thread: the first open waits in the pool,
  // and the calls sent after it wait for it.
  EXPECT_TRUE(ran.empty());
  // The second open is not posted yet: it may enter the pool only after the first open and the
  // list between them are done.
  EXPECT_EQ(pool.held.size(), 1u);
  for (const auto& a : answers) EXPECT_EQ(a.replies, 0);

  // Running f1 frees the lane, which runs the first list and posts f2; run_all finds f2 in the
  // pool, and after it the last list runs.
  pool.run_all();
  EXPECT_EQ(ran, (std::vector<std::string>{"open:f1", "list", "open:f2", "list"}));
  for (const auto& a : answers) {
    EXPECT_EQ(a.replies, 1);
    EXPECT_TRUE(a.ok);
  }
  // A blocking command's own failure comes back as its text.
  send(0, "local_file_open", Json{{"itemId", "i"}});
  pool.run_all();
  EXPECT_FALSE(answers[0].ok);
  // The expected text is taken from Args itself, so this checks that the error passes through
  // unchanged, not how it is worded.
  EXPECT_EQ(answers[0].value, Json(ipc::Args("local_file_open", Json::object()).text("fileId").error().text));
}

TEST_F(PageCallsTest, OnlyAFileCommandTakesBytesAndOnlyInItsFileArguments) {
  struct Case {
    const char* name;
    const char* key;
    const char* text;
  };
  // The grant is checked first, so the last two rows get the same kind of text as calls without
  // bytes. A granted command is malformed if it takes no bytes at all, or, like local_open_bytes
  // with name, not in that argument.
  for (auto c : std::vector<Case>{
           {"local_item_open", "id", "malformed call"},
           {"local_open_bytes", "name", "malformed call"},
           {"clipboard.write_text", "text", "Command clipboard.write_text not allowed by ACL"},
           {"State_get", "content", "Command State_get not found"},
       }) {
    bool asked = false;
    Answer a;
    handle_page_call(deps_, {c.name, Json{{c.key, nullptr}},
                             [&a](bool ok, Json v) {
                               ++a.replies;
                               a.ok = ok;
                               a.value = std::move(v);
                             },
                             {c.key},
                             [&asked](platform::PageCall::BytesArrived) { asked = true; }});
    // A refused call must not even ask for the bytes, as it will never use them.
    EXPECT_FALSE(asked) << c.name;
    EXPECT_EQ(a.replies, 1) << c.name;
    EXPECT_EQ(a.value, Json(c.text)) << c.name;
  }
  EXPECT_EQ(dispatched_, 0);
}

}  // namespace
}  // namespace qv::app
