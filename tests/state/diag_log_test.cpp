/*
 * Checks how a line is cleaned before it is logged and when the log file gives way to a new one.
 * The rotation test writes logs of an exact size and then appends a single line to each.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "state/diag_log.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeLogLine, Table) {
  // Shows that the cut comes before the trim: the first 160 characters are two spaces and 158
  // letters, and trimming leaves 158. Trimming first would leave 160.
  std::string kept170 = "  " + std::string(170, 'k');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"pair step 3 ok", "pair step 3 ok"},
      {"GET https://api.example/v1?token=abc&x=1", "GET https:api.examplev1tokenabcx1"},
      {"a-b.c:d_e", "a-b.c:d_e"},
      {std::string(200, 'z'), std::string(160, 'z')},
      {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x94\x91", ""},
      {"\t\r\n", ""},
      {"  lead and trail  ", "lead and trail"},
      {kept170, std::string(158, 'k')},
      {"line\nbreak\x01", "linebreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_log_line(c.in), c.out) << c.in;
}

class DiagLog : public ::testing::Test {
 protected:
  fs::path log_dir() const { return home_.path() / "logs"; }
  qv::testing::TempDir home_;
};

TEST_F(DiagLog, RotatesOnlyAboveTheLimit) {
  fs::create_directories(log_dir());
  const fs::path log = log_dir() / "quorel-vidor.log", old = log_dir() / "quorel-vidor.log.1";
  std::ofstream(old) << "older generation\n";

  std::ofstream(log, std::ios::binary) << std::string(262'144, 'a');
  ASSERT_TRUE(append_log_line(log_dir(), "at the limit", 5));
  // "5 at the limit" and its newline make 15 bytes. The size before the append decides, so the
  // file may end up above the limit.
  EXPECT_EQ(fs::file_size(log), 262'144u + 15u) << "appended, not rotated";
  EXPECT_EQ(qv::testing::read_file(old), "older generation\n");

  // One byte over the limit. Truncating also drops the line appended above.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(262'145, 'b');
  ASSERT_TRUE(append_log_line(log_dir(), "over the limit", 6));
  EXPECT_EQ(qv::testing::read_file(log), "6 over the limit\n");
  EXPECT_EQ(fs::file_size(old), 262'145u) << "the previous log replaces the older one";
}

}  // namespace
}  // namespace qv
