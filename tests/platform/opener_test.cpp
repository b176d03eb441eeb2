#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "common/testing/temp_dir.hpp"
#include "platform/testing/recording_opener.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for xdg-open that writes what it saw: its argument, where its
// standard streams go, whether it leads its own session, and which other
// descriptors it holds.
class SpawnOpenerTest : public ::testing::Test {
 protected:

  fs::path script(const std::string& name, const std::string& body) {
    auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  fs::path reporter(int exit_code) {
    return script("fake-open", "out='" + report_.string() +
                                   "'\n"
                                   "printf 'arg=%s\\n' \"$1\" > \"$out.part\"\n"
                                   "printf 'argc=%s\\n' \"$#\" >> \"$out.part\"\n"
                                   "for fd in 0 1 2; do printf 'fd%s=%s\\n' $fd \"$(readlink /proc/$$/fd/$fd)\" "
                                   ">> \"$out.part\"; done\n"
                                   "printf 'sid=%s\\n' \"$(ps -o sid= -p $$ | tr -d ' ')\" >> \"$out.part\"\n"
                                   "printf 'pid=%s\\n' \"$$\" >> \"$out.part\"\n"
                                   "printf 'fds=%s\\n' \"$(ls /proc/$$/fd | sort -n | tr '\\n' ' ')\" >> "
                                   "\"$out.part\"\n"
                                   "mv \"$out.part\" \"$out\"\n"
                                   "exit " +
                                   std::to_string(exit_code) + "\n");
  }
  std::string report() { return qv::testing::read_file(report_); }

  qv::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  const fs::path report_ = dir_ / "report";
};

TEST_F(SpawnOpenerTest, StartsTheProgramWithoutAShellOnDevNullInItsOwnSession) {
  // A descriptor of ours that must not reach the child.
  // (numbered high, clear of the descriptors the shell opens for itself).
  int opened = ::open("/dev/null", O_RDONLY);
  int held = ::fcntl(opened, F_DUPFD, 57);  // deliberately without close-on-exec
  ::close(opened);
  ASSERT_GE(held, 57);
  SpawnOpener opener(reporter(0).string());
  const std::string url = "https://h.example/a?b=1&c=$(touch /tmp/qv-never);d";
  auto r = opener.open_url(url);
  ::close(held);
  ASSERT_TRUE(r) << r.error();
  std::string got = report();
  EXPECT_NE(got.find("arg=" + url + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("argc=1\n"), std::string::npos) << got;
  for (const char* fd : {"fd0=/dev/null", "fd1=/dev/null", "fd2=/dev/null"})
    EXPECT_NE(got.find(fd), std::string::npos) << got;
  auto pid = got.substr(got.find("pid=") + 4, got.find('\n', got.find("pid=")) - got.find("pid=") - 4);
  EXPECT_NE(got.find("sid=" + pid + "\n"), std::string::npos) << got;
  EXPECT_EQ(got.find(" " + std::to_string(held) + " "), std::string::npos) << got;
  EXPECT_FALSE(fs::exists("/tmp/qv-never"));
}

TEST_F(SpawnOpenerTest, PathsAreMadeAbsoluteAndFailuresAreTexts) {
  SpawnOpener ok(reporter(0).string());
  ASSERT_TRUE(ok.open_path("-rf"));
  EXPECT_NE(report().find("arg=" + (fs::current_path() / "-rf").string() + "\n"), std::string::npos);

  SpawnOpener failing(reporter(4).string());
  auto r = failing.open_url("https://h.example/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), reporter(4).string() + " failed with exit code 4");

  SpawnOpener missing("qv-no-such-opener-program");
  auto m = missing.open_url("https://h.example/");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "could not start qv-no-such-opener-program: No such file or directory");
}

TEST_F(SpawnOpenerTest, ASlowLauncherIsLeftRunningAndReapedLater) {
  auto slow = script("slow-open", "sleep 1\necho done > '" + report_.string() + "'\n");
  SpawnOpener opener(slow.string(), std::chrono::milliseconds(20));
  ASSERT_TRUE(opener.open_url("https://h.example/"));
  // The call did not wait for the launcher to finish its work.
  EXPECT_FALSE(fs::exists(report_));
  for (int i = 0; i < 1000 && !fs::exists(report_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(report_));
  // No child of ours is left unreaped (the reaper may need a moment on a
  // loaded machine). WNOWAIT only looks, so the test never reaps in the
  // opener's place.
  int looked = 0;
  for (int i = 0; i < 500; ++i) {
    siginfo_t info{};
    errno = 0;
    looked = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    if (looked == -1 && errno == ECHILD) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(looked, -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RecordingOpener, RecordsEveryCallAndFailsWhenAsked) {
  testing::RecordingOpener opener;
  EXPECT_TRUE(opener.open_url("https://a.example/"));
  opener.fail_with("no browser");
  auto r = opener.open_path("/tmp/x.deb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no browser");
  EXPECT_EQ(opener.urls(), std::vector<std::string>{"https://a.example/"});
  EXPECT_EQ(opener.paths(), std::vector<fs::path>{"/tmp/x.deb"});
}

}  // namespace
}  // namespace qv::platform
