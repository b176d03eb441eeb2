/*
 * Checks that QV_TRY and the chained calls of Result pass values on and stop at the first error.
 */
#include "common/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit"));
  return c - '0';
}

Result<int, std::string> sum_two(const char* s) {
  // QV_TRY gives the digit or returns its error from sum_two at once, so in 3x the 3 is read and
  // the x ends the function.
  int a = QV_TRY(parse_digit(s[0]));
  int b = QV_TRY(parse_digit(s[1]));
  return a + b;
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(*sum_two("34"), 7);
  auto bad = sum_two("3x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Result, ChainsAndMaps) {
  auto r = parse_digit('4').and_then([](int v) -> Result<int, std::string> { return v * 2; }).transform(
      [](int v) { return std::to_string(v); });
  EXPECT_EQ(*r, "8");
  auto e = parse_digit('z').transform([](int v) { return v + 1; });
  EXPECT_EQ(e.error(), "not a digit");
}

}  // namespace
}  // namespace qv
