#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv::encoding {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case {
    std::string bytes, standard, url;
  };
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
    EXPECT_EQ(base64_encoded_size(c.bytes.size()), c.standard.size());
  }
}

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
  for (const char* text : {"Zg==", "Zm+v", "Zh", "Z", "Zm9v Yg"}) EXPECT_FALSE(base64url_decode(text)) << text;
}

TEST(Hex, LowercaseOutAndBothCasesIn) {
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(to_string(*hex_decode("0001abFF")), std::string("\x00\x01\xAB\xFF", 4));
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef0123456789abcdef", 32));
  EXPECT_FALSE(is_lower_hex("0123456789ABCDEF0123456789abcdef", 32));
  EXPECT_FALSE(is_lower_hex("0123", 32));
}

}  // namespace
}  // namespace qv::encoding
