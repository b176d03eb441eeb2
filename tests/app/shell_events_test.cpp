// The tray's handlers and the window-event hook against a fake window.
#include "app/shell_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/app_fixture.hpp"

namespace qv::app {
namespace {

using Json = nlohmann::json;

class ShellEventsTest : public ::testing::Test {
 protected:
  // Events, the emptying of open files and the exit share one log, so their order can be compared;
  // window calls are recorded apart in window_.calls. Payloads are logged as JSON text, which is
  // why strings show up with quotes, as in vidor-lock "manual".
  ShellEventsTest() {
    for (const char* e : {"window-visibility", "vidor-lock", "local-files-dropped"})
      events_.listen(e, [this, e](const Json& p) { log_.push_back(std::string(e) + " " + p.dump()); });
  }

  testing::FakeWindow window_;
  bool window_exists_ = true;
  Events events_;
  std::vector<std::string> log_;
  // Starts at a value other than 0, so that an exit code of 0 proves the exit callback ran.
  int exit_code_ = -1;
  // The window is looked up through window_exists_ on each call, so a test can take it away after
  // construction. The exit callback only records, which lets the handler return to the test.
  ShellEventDeps deps_{[this]() -> WindowControl* { return window_exists_ ? &window_ : nullptr; }, events_,
                       [this] { log_.push_back("clear open-files"); },
                       [this](int code) {
                         log_.push_back("exit");
                         exit_code_ = code;
                       },
                       [](const std::string& path) -> std::optional<Json> {
                         if (path.ends_with("/")) return std::nullopt;  // a folder
                         return Json{{"token", "t-" + path}, {"name", path}, {"size", 1}};
                       }};
};

TEST_F(ShellEventsTest, MenuHasThreeItemsInOrder) {
  auto items = tray_menu_items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "open");
  EXPECT_EQ(items[0].text, "Open Quorel Vidor");
  EXPECT_EQ(items[1].id, "lock");
  EXPECT_EQ(items[1].text, "Lock now");
  EXPECT_EQ(items[2].id, "quit");
  EXPECT_EQ(items[2].text, "Quit");
}

TEST_F(ShellEventsTest, MenuOpenShowsAndTells) {
  on_tray_menu_event(deps_, "open");
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"window-visibility true"}));
}

TEST_F(ShellEventsTest, LockNowLocksWithoutTouchingTheWindow) {
  on_tray_menu_event(deps_, "lock");
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_EQ(log_, (std::vector<std::string>{"vidor-lock \"manual\""}));
}

TEST_F(ShellEventsTest, QuitLocksThenEmptiesOpenFilesThenExitsZero) {
  on_tray_menu_event(deps_, "quit");
  // The lock must be announced while listeners can still act on it, and exit has to be last
  // because nothing after it can be relied on to run.
  EXPECT_EQ(log_, (std::vector<std::string>{"vidor-lock \"quit\"", "clear open-files", "exit"}));
  EXPECT_EQ(exit_code_, 0);
}

TEST_F(ShellEventsTest, OtherMenuIdsDoNothing) {
  // Ids are matched exactly: a capital letter or a trailing space makes them unknown, and unknown
  // ids are ignored.
  for (const char* id : {"", "Open", "quit ", "hide"}) on_tray_menu_event(deps_, id);
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(window_.calls.empty());
}

TEST_F(ShellEventsTest, LeftClickRule) {
  using platform::TrayButton;
  using platform::TrayButtonState;
  using Kind = platform::TrayIconEvent::Kind;
  // Each query can say true, false or fail. Only two plain trues hide the window; a failure counts
  // as not in front, so a click then shows the window rather than hiding it.
  struct Case {
    const char* what;
    AppResult<bool> visible, focused;
    std::vector<std::string> calls;
    std::vector<std::string> events;
  };
  const AppResult<bool> failed = err(AppError::message("no answer"));
  const std::vector<Case> cases = {
      {"hidden: shown", false, false, {"show", "unminimize", "focus"}, {"window-visibility true"}},
      {"visible query fails: shown", failed, true, {"show", "unminimize", "focus"}, {"window-visibility true"}},
      {"behind another window: brought to the front", true, false, {"show", "unminimize", "focus"},
       {"window-visibility true"}},
      {"focus query fails: shown", true, failed, {"show", "unminimize", "focus"}, {"window-visibility true"}},
      {"in front and focused: hidden", true, true, {"hide"}, {"window-visibility false"}},
  };
  for (const auto& c : cases) {
    // All rows share one fixture, so what the previous row recorded has to go first.
    window_.calls.clear();
    log_.clear();
    window_.visible = c.visible;
    window_.focused = c.focused;
    on_tray_icon_event(deps_, {Kind::Click, TrayButton::Left, TrayButtonState::Up});
    EXPECT_EQ(window_.calls, c.calls) << c.what;
    EXPECT_EQ(log_, c.events) << c.what;
  }
}

TEST_F(ShellEventsTest, OnlyTheLeftButtonsReleaseActs) {
  using platform::TrayButton;
  using platform::TrayButtonState;
  using Kind = platform::TrayIconEvent::Kind;
  // Each row differs in exactly one field from the event that acts, a Click of the Left button
  // going Up, so each field is shown to matter by itself.
  for (auto e : std::vector<platform::TrayIconEvent>{{Kind::Click, TrayButton::Left, TrayButtonState::Down},
                                                     {Kind::Click, TrayButton::Right, TrayButtonState::Up},
                                                     {Kind::Click, TrayButton::Middle, TrayButtonState::Up},
                                                     {Kind::DoubleClick, TrayButton::Left, TrayButtonState::Up},
                                                     {Kind::Enter, TrayButton::Left, TrayButtonState::Up},
                                                     {Kind::Move, TrayButton::Left, TrayButtonState::Up},
                                                     {Kind::Leave, TrayButton::Left, TrayButtonState::Up}})
    on_tray_icon_event(deps_, e);
  EXPECT_TRUE(window_.calls.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(ShellEventsTest, NoWindowNoAction) {
  window_exists_ = false;
  on_tray_icon_event(deps_, {});
  on_tray_menu_event(deps_, "open");
  // Without a window no window-visibility may be sent, or listeners would be told of a window that
  // is not there.
  EXPECT_TRUE(log_.empty());
}

TEST_F(ShellEventsTest, CloseHidesAndTells) {
  window_.visible = true;
  on_close_requested(deps_);
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"window-visibility false"}));
}

TEST_F(ShellEventsTest, DropSkipsRefusedPathsAndKeepsOrder) {
  on_files_dropped(deps_, {"/home/a.txt", "/home/folder/", "/home/b.pdf"});
  // A whole drop makes one event with an array, not one event per path.
  ASSERT_EQ(log_.size(), 1u);
  // Cuts the event name and the space off the log entry, which leaves the JSON text of the
  // payload.
  auto payload = Json::parse(log_[0].substr(std::string("local-files-dropped ").size()));
  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[0]["name"], "/home/a.txt");
  // The refused folder stood between the two files and leaves no null or gap in the array.
  EXPECT_EQ(payload[1]["name"], "/home/b.pdf");
}

TEST_F(ShellEventsTest, DropOfFoldersOnlyEmitsNothing) {
  on_files_dropped(deps_, {"/home/one/", "/home/two/"});
  on_files_dropped(deps_, {});
  // Covers both a drop whose paths were all refused and an empty one; an event with an empty array
  // would show up here.
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace qv::app
