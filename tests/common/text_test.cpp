#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::text {
namespace {

TEST(PushCleanText, AppendsAtMostNCharactersWithoutControls) {
  struct Case {
    std::string target, source;
    std::size_t n;
    std::string result;
  };
  const Case cases[] = {
      {"", "\tab\ncd", 3, "abc"},                    // dropped controls do not use up the limit
      {"x:", "hello", 0, "x:"},                      // n = 0 appends nothing
      {"", "abc", 10, "abc"},
      {"", "\x7F\xC2\x80\xC2\x9F" "a", 5, "a"},        // DEL and the C1 range are controls
      {"", "\xC2\xA0" "b", 5, "\xC2\xA0" "b"},         // U+00A0 is not a control
      {"", "\xE2\x82\xAC\xF0\x9F\x98\x80z", 2, "\xE2\x82\xAC\xF0\x9F\x98\x80"},  // whole scalar values
      {"", "a\xFF" "b", 3, "a\xEF\xBF\xBD" "b"},       // an invalid byte becomes U+FFFD
      {"", std::string("a\0b", 3), 5, "ab"},
  };
  for (const auto& c : cases) {
    std::string target = c.target;
    push_clean_text(target, c.source, c.n);
    EXPECT_EQ(target, c.result) << c.source;
  }
}

TEST(Utf8, CountsAndCutsAtCharacterBoundaries) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("\xFF\xFE"), 2u);
  EXPECT_EQ(first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(s, 9), s);
  EXPECT_EQ(cut_at_boundary(s, 0), "");
  EXPECT_EQ(cut_at_boundary(s, 2), "a");
  EXPECT_EQ(cut_at_boundary(s, 3), "a\xC3\xA9");
  EXPECT_EQ(cut_at_boundary(s, 5), "a\xC3\xA9");
  EXPECT_EQ(cut_at_boundary(s, 6), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(cut_at_boundary(s, 100), s);
}

TEST(Utf8, DecodesAndRefusesWhatUtf8Forbids) {
  struct Case {
    std::string bytes;
    char32_t value;
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\x80", 0xFFFD, 1},          // overlong lead byte
      {"\xE0\x80\x80", 0xFFFD, 1},      // overlong three-byte form
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // beyond U+10FFFF
      {"\xE2\x82", 0xFFFD, 2},          // truncated: the whole valid prefix
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    auto d = decode_at(c.bytes, 0);
    EXPECT_EQ(d.value, c.value) << c.bytes;
    EXPECT_EQ(d.length, c.length) << c.bytes;
  }
  std::string out;
  append_utf8(out, 0x1F600);
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(Utf8, WhiteSpaceIsUnicodes) {
  for (char32_t c : {U' ', U'\t', U'\n', char32_t(0x85), char32_t(0xA0), char32_t(0x2003), char32_t(0x3000)})
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', char32_t(0x200B), char32_t(0xFEFF), char32_t(0x1F)})
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAndKeepsStrayBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80name\xC2\xA0", "name"},   // ideographic and no-break spaces
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // a zero-width space is not white space
      {" \xFF" "a\xFF ", "\xFF" "a\xFF"},         // invalid bytes are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::text
