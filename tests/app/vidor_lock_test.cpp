// The lock signal's native side and the open-files folder.
#include "app/vidor_lock.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/app_fixture.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

class VidorLockTest : public ::testing::Test {
 protected:
  // `folders_` already exists when these values are set, so the tests rely on it looking up the
  // environment at the time of each call.
  VidorLockTest() {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CACHE_HOME", (home_.path() / "cache").string());
    env_.set("XDG_RUNTIME_DIR", (home_.path() / "run").string());
  }
  void put_copy(const fs::path& dir) {
    fs::create_directories(dir / "0123456789abcdef");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before a test clears the folder.
    std::ofstream(dir / "0123456789abcdef" / "plain.txt") << "secret copy";
  }

  testing::TempDir home_;
  platform::testing::FakeEnvironment env_;
  platform::Folders folders_{env_};
  Events events_;
};

TEST_F(VidorLockTest, OpenFilesDirIsNotCreated) {
  auto dir = open_files_dir(folders_);
  ASSERT_TRUE(dir);
  // Runtime and cache folders are both configured, and the runtime one wins.
  EXPECT_EQ(*dir, home_.path() / "run" / "com.quorel.vidor" / "open-files");
  EXPECT_FALSE(fs::exists(*dir));
}

TEST_F(VidorLockTest, OpenFilesDirUnresolvable) {
  platform::testing::FakeEnvironment empty;
  platform::Folders nowhere(empty);
  // Without any variables there is no place to name, so the result is a failure. The clearing call
  // below must accept that quietly, since a lock has to go through regardless.
  EXPECT_FALSE(open_files_dir(nowhere));
  clear_open_files(nowhere);  // nothing to do, nothing reported
}

TEST_F(VidorLockTest, ClearEmptiesBothPlacesAndIgnoresAMissingFolder) {
  auto runtime = home_.path() / "run" / "com.quorel.vidor" / "open-files";
  auto cache = home_.path() / "cache" / "com.quorel.vidor" / "open-files";
  put_copy(runtime);
  put_copy(cache);
  // Copies may lie in either place, so both are emptied, not just the one open_files_dir names.
  // The second call below finds neither folder and must do no harm.
  clear_open_files(folders_);
  EXPECT_FALSE(fs::exists(runtime));
  EXPECT_FALSE(fs::exists(cache));
  clear_open_files(folders_);
  EXPECT_FALSE(fs::exists(runtime));
}

TEST_F(VidorLockTest, EveryLockEmptiesOpenFilesEvenWithoutAWebView) {
  auto runtime = home_.path() / "run" / "com.quorel.vidor" / "open-files";
  // One registration serves the four reasons below, and no web sink is set in this test.
  listen_vidor_lock_files(events_, folders_);
  for (const char* reason : {"manual", "sleep", "screen_lock", "quit"}) {
    // Put back in each round, because the lock before removed the folder and the check would
    // otherwise prove nothing.
    put_copy(runtime);
    emit_vidor_lock(events_, reason);
    EXPECT_FALSE(fs::exists(runtime)) << reason;
  }
}

TEST_F(VidorLockTest, WebViewIsToldFirstThenNativeListeners) {
  std::vector<std::string> order;
  events_.set_web_sink([&](const std::string& name, const Events::Json& p) {
    order.push_back("web " + name + " " + p.get<std::string>());
  });
  // Both callbacks append to one vector, so their order is recorded. It is read right after the
  // emit, which works because both sides are called before emit_vidor_lock returns.
  events_.listen(vidor_lock_event, [&](const Events::Json& p) { order.push_back("native " + p.get<std::string>()); });
  emit_vidor_lock(events_, "manual");
  EXPECT_EQ(order, (std::vector<std::string>{"web vidor-lock manual", "native manual"}));
}

}  // namespace
}  // namespace qv::app
