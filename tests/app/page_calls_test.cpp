// The page's calls: grant first, then the core answers or the dispatcher.
#include "app/page_calls.hpp"

#include <gtest/gtest.h>

#include "app/app_config.hpp"
#include "platform/testing/fake_shell.hpp"

namespace qv::app {
namespace {

using Json = nlohmann::json;

struct Answer {
  int replies = 0;
  bool ok = false;
  Json value;
};

class PageCallsTest : public ::testing::Test {
 protected:
  PageCallsTest() {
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
    handle_page_call(deps_, {name, std::move(args), [&a](bool ok, Json v) {
                               ++a.replies;
                               a.ok = ok;
                               a.value = std::move(v);
                             }});
    return a;
  }

  platform::testing::FakeShell shell_;
  ipc::InlineExecutor inline_;
  ipc::Registry registry_{inline_, inline_};
  PageCallDeps deps_{registry_, shell_};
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
  EXPECT_EQ(dispatched_, 0);
  EXPECT_TRUE(shell_.calls.empty());
}

TEST_F(PageCallsTest, KnownButUnregisteredCommandIsNotFound) {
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
  call("core.window.internal_toggle_maximize");
  EXPECT_EQ(call("core.window.is_maximized").value, Json(true));
  EXPECT_TRUE(call("core.window.start_dragging").ok);
}

TEST_F(PageCallsTest, EveryCoreCommandThatIsAnsweredIsGranted) {
  for (const auto& name : answered_core_commands()) {
    EXPECT_EQ(window_permission(name), Permission::Granted) << name;
    EXPECT_TRUE(call(name).ok) << name;
  }
}

TEST_F(PageCallsTest, GrantedCoreCommandsThatThisWindowDoesNotCarryOut) {
  auto a = call("core.menu.new");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("core.menu.new is not available in this window"));
}

}  // namespace
}  // namespace qv::app
