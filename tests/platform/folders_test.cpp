/*
 * Checks how the app's folders are derived from environment variables and when they are created.
 * The table test resolves paths from a fake environment without touching the disk. The fixture's
 * tests point the variables into a temporary folder, where folders really are created, and check
 * their places, their mode and the errors. Paths follow the XDG variables first and HOME second.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "build_settings.hpp"
#include "common/testing/temp_dir.hpp"
#include "platform/testing/fake_environment.hpp"

namespace qv::platform {
namespace {

using testing::FakeEnvironment;

TEST(Folders, RoamingFolderFollowsTheXdgRules) {
  struct Case {
    FakeEnvironment env;
    std::optional<std::string> roaming;
  };
  // An XDG value counts only when it is an absolute path; an empty or relative one is treated as
  // unset, and HOME takes over. A relative HOME is no use either, and then there is no folder at
  // all.
  const Case cases[] = {
      {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/p"}}, "/cfg"},
      {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/p"}}, "/home/p/.config"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/p"}}, "/home/p/.config"},
      {{{"HOME", "/home/p"}}, "/home/p/.config"},
      {{{"HOME", "home/p"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Folders f(c.env);
    auto got = f.roaming_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.roaming);
    auto from_env = app_data_dir_from_env(c.env);
    if (c.roaming) {
      EXPECT_EQ(from_env, fs::path(*c.roaming) / build::app_identifier);
    } else {
      EXPECT_EQ(from_env, std::nullopt);
      // Asked only where nothing can be resolved: on success this call creates the folder, which
      // would put paths such as /cfg on the real disk.
      auto dir = f.app_data_dir();
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().display(), "unknown path");
    }
  }
}

class FoldersOnDisk : public ::testing::Test {
 protected:
  static unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(qv::testing::file_mode(p)); }
  // Must stay ahead of root_, which is initialised from it; members are initialised in the order
  // they are declared.
  qv::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
};

TEST_F(FoldersOnDisk, EachFolderIsCreatedOnDemandAt0700) {
  FakeEnvironment env{{"HOME", (root_ / "home").string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
  Folders f(env, "com.quorel.vidor");
  const auto home = root_ / "home";

  auto app = f.app_data_dir();
  ASSERT_TRUE(app);
  EXPECT_EQ(*app, home / ".config" / "com.quorel.vidor");
  EXPECT_EQ(mode_of(*app), 0700u);
  EXPECT_EQ(*f.cache_dir(), home / ".cache" / "com.quorel.vidor");
  EXPECT_EQ(*f.runtime_dir(), root_ / "run" / "com.quorel.vidor");
  EXPECT_EQ(*f.open_files_dir(), root_ / "run" / "com.quorel.vidor" / "open-files");
  EXPECT_EQ(mode_of(root_ / "run" / "com.quorel.vidor" / "open-files"), 0700u);
  EXPECT_EQ(f.profile_dir(), home);

  // The log folder is only resolved; its writer creates it.
  EXPECT_EQ(*f.log_dir(), home / ".local" / "state" / "com.quorel.vidor" / "logs");
  // The folder is still absent although log_dir() has been called twice by now.
  EXPECT_FALSE(fs::exists(*f.log_dir()));
  // Lists each place where open files may lie, the runtime folder before the cache, and not just
  // the one that open_files_dir() picks.
  EXPECT_EQ(f.open_files_dirs(), (std::vector<fs::path>{root_ / "run" / "com.quorel.vidor" / "open-files",
                                                        home / ".cache" / "com.quorel.vidor" / "open-files"}));
}

TEST_F(FoldersOnDisk, XdgValuesWinAndOpenFilesFallBackToTheCache) {
  FakeEnvironment env{{"HOME", (root_ / "home").string()},
                      {"XDG_CONFIG_HOME", (root_ / "cfg").string()},
                      {"XDG_CACHE_HOME", (root_ / "cache").string()},
                      {"XDG_STATE_HOME", (root_ / "state").string()}};
  Folders f(env, "app.id");
  EXPECT_EQ(*f.app_data_dir(), root_ / "cfg" / "app.id");
  // XDG_RUNTIME_DIR is not set here. Open files then move to the cache, while runtime_dir() itself
  // has no fallback and reports an error.
  EXPECT_EQ(*f.open_files_dir(), root_ / "cache" / "app.id" / "open-files");
  EXPECT_EQ(*f.log_dir(), root_ / "state" / "app.id" / "logs");
  auto runtime = f.runtime_dir();
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error().display(), "unknown path");
}

TEST_F(FoldersOnDisk, AFolderThatCannotBeCreatedIsAnIoError) {
  // Puts an ordinary file where the config folder should be. Creating a folder beneath it then
  // fails with ENOTDIR, and that code must reach the caller.
  ASSERT_TRUE(std::ofstream(root_ / "cfg").good());
  FakeEnvironment env{{"XDG_CONFIG_HOME", (root_ / "cfg").string()}};
  auto dir = Folders(env).app_data_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(dir.error().os_code(), ENOTDIR);
}

TEST(HostName, SystemHostNameIsValidText) {
  auto name = SystemHostName().dns_host_name();
  EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace qv::platform
