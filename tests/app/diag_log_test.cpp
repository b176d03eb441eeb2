/*
 * Checks how a log line is cleaned, stamped with the seconds and appended, and when the log gives
 * way to a new one. Some tests go through the diag_log command; the rotation test calls
 * append_log_line directly, so it can choose the time and the file size.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/diag_log.hpp"
#include "support/app_fixture.hpp"

namespace qv::app::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  // Binary mode keeps line endings as they were written.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SanitizeLogLine, Table) {
  // The limit of 160 applies before the trim: the two leading spaces use up two places, which
  // leaves 158 letters.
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

class DiagLog : public AppFixture {};

TEST_F(DiagLog, AppendsCleanedLinesWithTheSeconds) {
  EXPECT_EQ(invoke("diag_log", {{"line", "pairing step 2 of 5"}}).answer, json(nullptr));
  clock_.advance(std::chrono::seconds(3));
  EXPECT_EQ(invoke("diag_log", {{"line", "token=\xE2\x80\xA6/abc"}}).answer, json(nullptr));
  EXPECT_EQ(slurp(log_dir() / "quorel-vidor.log"), "1700000000 pairing step 2 of 5\n1700000003 tokenabc\n");
  using fs::perms;
  EXPECT_EQ(fs::status(log_dir() / "quorel-vidor.log").permissions() & perms::all,
            perms::owner_read | perms::owner_write);
}

TEST_F(DiagLog, ALineOfDroppedCharactersWritesNothing) {
  EXPECT_EQ(invoke("diag_log", {{"line", "\xC3\xA9\xC3\xA9 / ?"}}).answer, json(nullptr));
  EXPECT_FALSE(fs::exists(log_dir()));
}

TEST_F(DiagLog, RotatesOnlyAboveTheLimit) {
  fs::create_directories(log_dir());
  const fs::path log = log_dir() / "quorel-vidor.log", old = log_dir() / "quorel-vidor.log.1";
  std::ofstream(old) << "older generation\n";

  std::ofstream(log, std::ios::binary) << std::string(262'144, 'a');
  ASSERT_TRUE(append_log_line(log_dir(), "at the limit", 5));
  // "5 at the limit" and its newline make 15 bytes. A log of exactly 262,144 bytes is not yet too
  // large, so it grows past the limit.
  EXPECT_EQ(fs::file_size(log), 262'144u + 15u) << "appended, not rotated";
  EXPECT_EQ(slurp(old), "older generation\n");

  // One byte more triggers the rotation before the write, so the new log holds only the new line.
  std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(262'145, 'b');
  ASSERT_TRUE(append_log_line(log_dir(), "over the limit", 6));
  EXPECT_EQ(slurp(log), "6 over the limit\n");
  EXPECT_EQ(fs::file_size(old), 262'145u) << "the previous log replaces the older one";
}

}  // namespace
}  // namespace qv::app::testing
