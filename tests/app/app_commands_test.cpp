/*
 * Runs the application's commands by name with JSON arguments, through the fixture's invoke, and
 * checks what the front end would get back. A call reports whether the name was handled, and then
 * an answer or a failure text. Beyond the reply, the tests look at what a command leaves behind:
 * the state file, the log, the window calls, the emitted events and the unlock time. Clock,
 * environment, host name and window come from the fixture, so each test sets the conditions it
 * needs before invoking.
 */
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/computer_name.hpp"
#include "build_settings.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/write_faults.hpp"
#include "support/app_fixture.hpp"

namespace qv::app::testing {
namespace {

using nlohmann::json;

json device_json(const DeviceState& d) { return device_state_json(d); }

class AppCommands : public AppFixture {};

// Compares whole failure texts, since the front end gets them as they are. An argument list that
// is an array fails just like an object without the key, and a negative number is told apart from
// a value of the wrong type.
TEST_F(AppCommands, FailuresReachTheFrontEndAsTheirDisplayText) {
  struct Case {
    const char* what;
    const char* command;
    json args;
    std::string failure;
  } cases[] = {
      {"Message", "state_set", {{"state", device_json({"t", "https://example.com", "i", "n", "tpm"})}},
       "not a Quorel API origin"},
      {"missing required key", "open_authorize", json::object(),
       "invalid args `url` for command `open_authorize`: command open_authorize missing required key url"},
      {"arguments not an object", "diag_log", json::array(),
       "invalid args `line` for command `diag_log`: command diag_log missing required key line"},
      {"wrong type", "agent_channel_lock_state", {{"unlocked", "yes"}, {"seconds", 5}},
       "invalid args `unlocked` for command `agent_channel_lock_state`: invalid type: string \"yes\", expected a boolean"},
      {"negative number", "agent_channel_lock_state", {{"unlocked", true}, {"seconds", -1}},
       "invalid args `seconds` for command `agent_channel_lock_state`: invalid value: integer `-1`, expected u64"},
      {"device lacking a key", "state_set", {{"state", {{"tier", "t"}}}},
       "invalid args `state` for command `state_set`: missing field `api_origin`"},
  };
  for (const auto& c : cases) {
    Call call = invoke(c.command, c.args);
    // A bad argument must still count as handled; otherwise it would look the same as an unknown
    // command name.
    ASSERT_TRUE(call.handled) << c.what;
    EXPECT_EQ(call.failure, c.failure) << c.what;
  }
}

TEST_F(AppCommands, DiagLogAppendsCleanedLinesWithTheSeconds) {
  EXPECT_EQ(invoke("diag_log", {{"line", "pairing step 2 of 5"}}).answer, json(nullptr));
  clock_.advance(std::chrono::seconds(3));
  // The equals sign, the ellipsis and the slash are dropped, which leaves "tokenabc". The clock
  // has moved from 1700000000 by 3 seconds, and each line carries the time of its own call.
  EXPECT_EQ(invoke("diag_log", {{"line", "token=\xE2\x80\xA6/abc"}}).answer, json(nullptr));
  EXPECT_EQ(qv::testing::read_file(log_dir() / "quorel-vidor.log"), "1700000000 pairing step 2 of 5\n1700000003 tokenabc\n");
  using std::filesystem::perms;
  // The mask leaves the permission bits alone, and these must be exactly read and write for the
  // owner.
  EXPECT_EQ(std::filesystem::status(log_dir() / "quorel-vidor.log").permissions() & perms::all,
            perms::owner_read | perms::owner_write);
}

TEST_F(AppCommands, DiagLogALineOfDroppedCharactersWritesNothing) {
  EXPECT_EQ(invoke("diag_log", {{"line", "\xC3\xA9\xC3\xA9 / ?"}}).answer, json(nullptr));
  // Once the other characters are gone only spaces remain, and they are trimmed away too. Even the
  // folder must not be created for such a line.
  EXPECT_FALSE(std::filesystem::exists(log_dir()));
}

TEST_F(AppCommands, IoAndShellFailuresOfTheLog) {
  {
    // The fault lives only in this block, so the log calls below run without it.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::error_code(5, std::system_category()));
    EXPECT_EQ(invoke("state_set", {{"state", nullptr}}).failure, "Input/output error (os error 5)");
  }
  // The log folder cannot be resolved without HOME or XDG_STATE_HOME.
  env_.unset("XDG_STATE_HOME");
  env_.unset("HOME");
  EXPECT_EQ(invoke("diag_log", {{"line", "pair step 1"}}).failure, "unknown path");
  // A log folder that is a file.
  env_.set("XDG_STATE_HOME", (home_.path() / "blocked").string());
  std::ofstream(home_.path() / "blocked") << "x";
  auto failure = invoke("diag_log", {{"line", "pair step 1"}}).failure;
  ASSERT_TRUE(failure);
  // On Linux error 20 means that a path component is not a directory. Only the end of the text is
  // compared, which leaves the wording before it open.
  EXPECT_NE(failure->find(" (os error 20)"), std::string::npos) << *failure;
}

TEST_F(AppCommands, UnknownAndUnbuiltNamesAreNotHandled) {
  // Names match exactly: a capital letter or a trailing space is enough to make a known command
  // unknown.
  for (const char* name : {"State_get", "state_get ", "agent_connection", "agent_disconnect", "update_check", "nope"}) {
    Call call = invoke(name, json::object());
    EXPECT_FALSE(call.handled) << name;
  }
}

TEST_F(AppCommands, StateGetAndSet) {
  EXPECT_EQ(invoke("state_get").answer, json(nullptr));
  // The extra key is ignored rather than refused.
  ASSERT_EQ(invoke("state_set", {{"state", device_json(paired_device())}, {"extra", 1}}).answer, json(nullptr));
  EXPECT_EQ(invoke("state_get").answer, device_json(paired_device()));
  EXPECT_EQ(read_state(), format_stored(Stored{paired_device(), std::nullopt, std::nullopt, false}));

  // Null (and a missing argument) un-pairs and keeps the rest.
  ASSERT_TRUE(state_.save_stored(Stored{paired_device(), "a", "p", true}));
  ASSERT_EQ(invoke("state_set", json::object()).answer, json(nullptr));
  EXPECT_EQ(state_.load_stored(), (Stored{std::nullopt, "a", "p", true}));
}

TEST_F(AppCommands, StateSetRefusesEveryOriginButTheApiHost) {
  // Each origin differs from the accepted one in a single respect: a trailing slash, the scheme,
  // the port or the host.
  for (const std::string& origin :
       {api_origin() + "/", fmt::format("http://{}", build::api_host), fmt::format("https://{}:8443", build::api_host),
        fmt::format("https://{}", build::console_host)}) {
    DeviceState d = paired_device();
    d.api_origin = origin;
    EXPECT_EQ(invoke("state_set", {{"state", device_json(d)}}).failure, "not a Quorel API origin") << origin;
  }
  // The check must come before the save, as a refused origin may not leave a state file behind.
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(AppCommands, StateGetReadsABrokenFileAsUnpaired) {
  // The text is valid JSON but does not hold a usable device. The command answers null instead of
  // failing, so the front end sees an unpaired computer.
  write_state(R"({"device":{"tier":"t","api_origin":"o","device_id":"i","name":"n"}})");
  EXPECT_EQ(invoke("state_get").answer, json(nullptr));
}

// The name comes from COMPUTERNAME if something is left after cleaning, then from the first label
// of the host name, and last from a fixed text. A control character between spaces cleans to
// nothing, and invalid UTF-8 is passed over as well.
TEST_F(AppCommands, PlatformTarget) {
  struct Case {
    std::optional<std::string> computername;
    std::string host;
    std::string name;
  } cases[] = {
      {"  \tAda  7 ", "ignored.example", "Ada 7"},
      {std::nullopt, "quorel-box.lan.example", "quorel-box"},
      {std::nullopt, "", "This computer"},
      {" \x01 ", "fallback", "fallback"},
      {std::string("bad\xFF"), "fallback.x", "fallback"},
  };
  for (const auto& c : cases) {
    // The environment outlives a row, so a row without the variable has to remove the one set
    // before it.
    if (c.computername)
      env_.set("COMPUTERNAME", *c.computername);
    else
      env_.unset("COMPUTERNAME");
    host_name_.set(c.host);
    EXPECT_EQ(invoke("platform_target").answer,
              (json{{"target", "windows-x86_64"}, {"name", c.name}, {"version", build::version}}))
        << c.host;
  }
}

// Control characters and Unicode spaces count as white space, and runs of it shrink to one space.
// Names of 64 characters pass whole; one of 65 keeps its first 63 and gains an ellipsis, 64 in
// all. Some literals are split in two because a hex escape would otherwise swallow the letter that
// follows, as in "\x7f" and "b".
TEST(CleanComputerName, Table) {
  std::string s64, s65;
  for (int i = 0; i < 64; ++i) s64 += static_cast<char>('a' + i % 26);
  s65 = s64 + "z";
  std::string e65 = s64.substr(0, 63) + "\xE2\x80\xA6";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  \tword  42 ", "word 42"},
      {"a\x7f" "b", "a b"},
      {"a\xC2\x85" "b\xE2\x80\x83" "c\xE3\x80\x80" "d", "a b c d"},  // NEL, em space, ideographic space
      {"\t\n \xC2\xA0", std::nullopt},
      {"", std::nullopt},
      {s64, s64},
      {s65, e65},
      {std::string(64, 'x') + "\xC3\xA9", std::string(63, 'x') + "\xE2\x80\xA6"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_computer_name(c.in), c.out) << c.in;
}

TEST_F(AppCommands, WindowShowShowsUnminimisesFocusesAndTells) {
  // With every window step failing, the later steps must still run, the event must still go out
  // and the answer stays null.
  window_.fail_steps = true;
  EXPECT_EQ(invoke("window_show").answer, json(nullptr));
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_EQ(emitted_, (std::vector<std::pair<std::string, json>>{{"window-visibility", true}}));

  // Without a window the command still succeeds, but it must not announce one as visible.
  window_exists_ = false;
  emitted_.clear();
  EXPECT_EQ(invoke("window_show").answer, json(nullptr));
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(AppCommands, LockStateSetsTheUnlockTimeAndWakesWaiters) {
  std::vector<std::uint64_t> woken;
  channel_.unlocked_until().on_next_store([&](std::uint64_t v) { woken.push_back(v); });
  EXPECT_EQ(invoke("agent_channel_lock_state", {{"unlocked", true}, {"seconds", 90}}).answer, json(nullptr));
  EXPECT_EQ(channel_.unlocked_until().get(), 1'700'000'090u);
  EXPECT_EQ(invoke("agent_channel_lock_state", {{"unlocked", true}, {"seconds", 1'000'000}}).answer, json(nullptr));
  // The million seconds are cut to 3600, so the time is 1,700,000,000 + 3,600. When locking, the
  // seconds given do not matter and the value becomes 0.
  EXPECT_EQ(channel_.unlocked_until().get(), 1'700'003'600u);
  EXPECT_EQ(invoke("agent_channel_lock_state", {{"unlocked", false}, {"seconds", 60}}).answer, json(nullptr));
  EXPECT_EQ(channel_.unlocked_until().get(), 0u);
  EXPECT_EQ(woken, std::vector<std::uint64_t>{1'700'000'090u}) << "a waiter runs once";
  // The seconds must be a whole number, so 1.5 is refused.
  EXPECT_TRUE(invoke("agent_channel_lock_state", {{"unlocked", true}, {"seconds", 1.5}}).failure);
}

}  // namespace
}  // namespace qv::app::testing
