#include <filesystem>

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

}  // namespace
}  // namespace qv::platform
