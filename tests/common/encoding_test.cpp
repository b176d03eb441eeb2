/*
 * Checks the Base64 and hex helpers by known pairs, round trips and malformed texts. The Base64
 * tests go from short vectors to texts of thousands of characters, since long input may take a
 * different path through the decoder and has to give the same results and error words. Results are
 * tested for success before they are read, mostly with ASSERT, which ends the test at once.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace qv::encoding {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes, standard, url;
  };
  // The lengths cover every remainder modulo three, and with it no, one and two padding
  // characters. The last row's bits split into the values 62, 63, 62 and 63, exactly those for
  // which the two alphabets differ: "+/+/" against "-_-_".
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    auto back = base64_decode(c.standard);
    ASSERT_TRUE(back) << c.standard;
    EXPECT_EQ(to_string(*back), c.bytes);
    auto url_back = base64url_decode(c.url);
    ASSERT_TRUE(url_back) << c.url;
    EXPECT_EQ(to_string(*url_back), c.bytes);
    // The size counts the padding: 4 bytes need 8 characters.
    EXPECT_EQ(base64_encoded_size(c.bytes.size()), c.standard.size());
  }
}

// Each byte string has one accepted spelling. In "Zg==" the second character carries four spare
// bits, which must be zero; "Zh==" sets one of them and would otherwise decode to the same "f".
// Likewise "Zm9=" sets a spare bit that "Zm8=" leaves clear.
TEST(Base64, StrictDecodingRefusesEveryOtherSpelling) {
  for (const char* text : {
           "Zg",        // padding required
           "Zg=",       // short padding
           "Zg===",     // too much padding
           "Zh==",      // non-canonical trailing bits
           "Zm9=",      // non-canonical trailing bits
           "Zm 9v",     // white space
           "Zm9v\n",    // line feed
           "Zm-v",      // URL alphabet in the standard decoder
           "Z===",      // one character of data
           "====",      // padding only
           "Zg==Zg==",  // padding in the middle
       }) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
  // The URL decoder takes no padding and no "+", but is just as strict about spare bits and lone
  // characters.
  for (const char* text : {"Zg==", "Zm+v", "Zh", "Z", "Zm9v Yg"}) EXPECT_FALSE(base64url_decode(text)) << text;
}

TEST(Base64, BulkTextsRefuseAFaultAnywhereWithTheWordsOfItsKind) {
  // A fault deep in a long text, where whole blocks are decoded at once,
  // reads as it does in a short one.
  const std::string good = base64_encode(std::string(3000, 'x'));
  // Overwrites as many characters as `part` has, so the length stays 4000 and a length error
  // cannot hide the fault under test. The 3000 bytes divide by three, so `good` has no padding and
  // more blocks can be appended.
  const auto with = [&](std::size_t at, std::string_view part) {
    std::string t = good;
    t.replace(at, part.size(), part);
    return t;
  };
  struct Case {
    std::string text;
    const char* error;
  };
  // Positions 1999 to 2003 touch all four places of a block, on both sides of a block boundary.
  // "Zm9" at the end makes 4003 characters, which is no multiple of four.
  const Case cases[] = {
      {with(1999, "!"), "invalid base64 character"},
      {with(2000, std::string(1, '\0')), "invalid base64 character"},
      {with(2001, "\x80"), "invalid base64 character"},
      {with(2002, "\xFF"), "invalid base64 character"},
      {with(2003, "-"), "invalid base64 character"},
      {with(2003, "_"), "invalid base64 character"},
      {with(1000, "="), "invalid base64 padding"},
      // The padding's fault is named before a stray character's.
      {with(3, "!") + "Zg==Zg==", "invalid base64 padding"},
      {good + "Zh==", "non-canonical base64"},
      {good + "Zm9=", "non-canonical base64"},
      {good + "Zm9", "invalid base64 length"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.error;
    EXPECT_EQ(decoded.error(), c.error);
  }
  const auto url_good = base64url_encode(std::string(3000, 'x'));
  // Without padding in this alphabet, "=" is merely an invalid character. One extra character
  // leaves 4001, and a single character holds six bits, too few for a byte.
  for (const auto& [text, error] : std::initializer_list<std::pair<std::string, const char*>>{
           {url_good.substr(0, 1999) + "+" + url_good.substr(2000), "invalid base64 character"},
           {url_good.substr(0, 1999) + "=" + url_good.substr(2000), "invalid base64 character"},
           {url_good + "Z", "invalid base64 length"},
           {url_good + "Zh", "non-canonical base64"},
       }) {
    auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded) << error;
    EXPECT_EQ(decoded.error(), error);
  }
}

TEST(Base64, EveryByteAtEveryPlaceOfABlockComesBack) {
  std::string bytes;
  // Because 7 is odd, each full run of 256 holds every byte value once. Adding i / 256 shifts the
  // runs against each other, so they start with 0, 1 and 2.
  for (int i = 0; i < 256 * 3 + 2; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
  // Tries each length up to 16, then 77, 138 and so on up to 748. As 61 leaves 1 when divided by
  // three, the long lengths also go through all three block endings.
  for (std::size_t n = 0; n <= bytes.size(); n += (n < 16 ? 1 : 61)) {
    const std::string_view part(bytes.data(), n);
    const auto text = base64_encode(part);
    ASSERT_EQ(text.size(), base64_encoded_size(n));
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(to_string(*back), part);
    auto url_back = base64url_decode(base64url_encode(part));
    ASSERT_TRUE(url_back) << n;
    EXPECT_EQ(to_string(*url_back), part);
  }
}

TEST(Base64, WritesAndReadsInPlace) {
  std::string out = "head:";
  base64_append(out, as_bytes("fooba"));
  EXPECT_EQ(out, "head:Zm9vYmE=");
  // The text has room for six bytes but holds four. The 0xAA marks the last place, to show that
  // the decoder does not write there.
  std::uint8_t buffer[6] = {0, 0, 0, 0, 0, 0xAA};
  auto n = base64_decode_to("Zm9vYg==", buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(as_text(ByteView(buffer, *n)), "foob");
  EXPECT_EQ(buffer[5], 0xAA);
  EXPECT_FALSE(base64_decode_to("Zm9vYg=", buffer));
  auto roomy = base64_decode_with_room("Zm9v", 100);
  ASSERT_TRUE(roomy);
  EXPECT_EQ(to_string(*roomy), "foo");
  // Three decoded bytes plus the 100 asked for, so a caller can append that much without a
  // reallocation.
  EXPECT_GE(roomy->capacity(), 103u);
}

TEST(Hex, LowercaseOutAndBothCasesIn) {
  // The length is passed because the text starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(to_string(*hex_decode("0001abFF")), std::string("\x00\x01\xAB\xFF", 4));
  // An odd number of digits leaves half a byte and is refused.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  // Both the alphabet and the exact length count: upper case fails, and so do four valid digits
  // where 32 are asked for.
  EXPECT_TRUE(is_lower_hex("0123456789abcdef0123456789abcdef", 32));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF0123456789abcdef", 32));
  EXPECT_FALSE(is_lower_hex("0123", 32));
}

}  // namespace
}  // namespace qv::encoding
