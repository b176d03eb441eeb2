/*
 * Writes diagnostic lines through the bridge into a log under a temporary XDG_STATE_HOME and
 * compares the file's whole text, then repeats the call where no log can be written.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge/bridge_log.hpp"
#include "build_settings.hpp"
#include "common/testing/fake_clock.hpp"
#include "platform/testing/fake_environment.hpp"

namespace qv::bridge {
namespace {

namespace fs = std::filesystem;

TEST(DiagLogBridge, AppendsToTheWindowAppsLogAndIgnoresFailures) {
  char pattern[] = "/tmp/qv-blog-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern));
  fs::path home = pattern;
  qv::testing::FakeClock clock(1'700'000'123);
  platform::testing::FakeEnvironment env{{"XDG_STATE_HOME", (home / "state").string()}};

  // The line starts with the clock's seconds and loses its question mark. The next text is only a
  // UTF-8 ellipsis and adds no line at all.
  diag_log_bridge(env, clock, "obz 503 retried once?");
  diag_log_bridge(env, clock, "\xE2\x80\xA6");
  std::ifstream in(home / "state" / build::app_identifier / "logs" / "quorel-vidor.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1700000123 obz 503 retried once\n");

  // No folder to write to, or a file in the folder's place: nothing happens.
  diag_log_bridge(platform::testing::FakeEnvironment{}, clock, "lost");
  std::ofstream(home / "file") << "x";
  diag_log_bridge(platform::testing::FakeEnvironment{{"XDG_STATE_HOME", (home / "file").string()}}, clock, "lost");
  fs::remove_all(home);
}

}  // namespace
}  // namespace qv::bridge
