#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace qv::platform {
namespace {

TEST(CurrentExeText, NamesThisVeryExecutable) {
  std::string exe = current_exe_text();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute()) << exe;
  EXPECT_EQ(std::filesystem::path(exe).filename(), "platform_tests");
}

TEST(CurrentExeText, AnUpdatedExecutableIsNamedByItsInstalledPath) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-exe-" + std::to_string(process_id()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "quorel-desktop") << "new build";
  // The kernel's name for the replaced file, and a file of that name that
  // really exists (then it is the executable).
  EXPECT_EQ(installed_path_of(dir / "quorel-desktop (deleted)"), dir / "quorel-desktop");
  EXPECT_EQ(installed_path_of(dir / "gone (deleted)"), dir / "gone (deleted)");
  std::ofstream(dir / "odd (deleted)") << "x";
  EXPECT_EQ(installed_path_of(dir / "odd (deleted)"), dir / "odd (deleted)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::platform
