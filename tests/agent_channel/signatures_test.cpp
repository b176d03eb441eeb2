// The channel's signing texts, its tag check, the replay cache and the
// one-time codes, against fixed vectors.
#include <gtest/gtest.h>

#include "agent_channel/nonce_cache.hpp"
#include "agent_channel/signatures.hpp"
#include "agent_channel/totp.hpp"
#include "common/encoding.hpp"

namespace qv::agent_channel {
namespace {

// Sixty-four hex digits, so 32 bytes once secret_key decodes them. verify_hmac_hex takes the
// decoded key, while answer_signature takes this hex text itself.
const std::string secret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ChannelSignatures, MatchTheProtocolVectors) {
  auto key = *secret_key(secret);
  // The body never appears in the signing text: its SHA-256 in hex forms the last line, here the
  // digest of "{}". Fields are joined by newlines, with none at the end.
  std::string hello = channel_signing_string("POST", "/v1/hello", "1700000000", "00000000000000000000000000000001", "{}");
  EXPECT_EQ(hello,
            "quorel-agent-channel/v1\nPOST\n/v1/hello\n1700000000\n00000000000000000000000000000001\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_TRUE(verify_hmac_hex(key, hello, "21dbb191d15d9b50af09d1b3d5397c807874a2580b0796c4c860fdf4b4a255a2"));
  EXPECT_TRUE(verify_hmac_hex(key, hello, "21DBB191D15D9B50AF09D1B3D5397C807874A2580B0796C4C860FDF4B4A255A2"));
  EXPECT_EQ(answer_signature(secret, 200, "00000000000000000000000000000001", "{\"name\":\"Test bridge\",\"paired\":true}"),
            "5abe15803f820027c1b36174b375020a5cbe25adabf7dedae66be8debe9df460");
  // The digest covers the exact body bytes, so respacing or reordering this JSON would invalidate
  // the tag below.
  std::string release = channel_signing_string(
      "POST", "/v1/release", "1700000000", "0123456789abcdefFEDCBA9876543210",
      R"({"item_id":"local-0123456789abcdef0123456789abcdef","operation":"db_query","host":"db.example.com:5432"})");
  EXPECT_TRUE(verify_hmac_hex(key, release, "97397b85b95b505420358848ef5e5fce1ecc2736186cf833956231dde8ca79f5"));
}

TEST(ChannelSignatures, RefuseEveryMalformedTag) {
  auto key = *secret_key(secret);
  const std::string good = "21dbb191d15d9b50af09d1b3d5397c807874a2580b0796c4c860fdf4b4a255a2";
  std::string text = channel_signing_string("POST", "/v1/hello", "1700000000", "00000000000000000000000000000001", "{}");
  // In order: 31 bytes, 33 bytes, an odd digit count, non-hex digits of the right length, nothing,
  // and a well-formed tag whose last byte is a3 instead of a2.
  for (std::string bad : {good.substr(0, 62), good + "00", good.substr(0, 63), good.substr(0, 62) + "zz",
                          std::string(), good.substr(0, 62) + "a3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(verify_hmac_hex(key, text, bad));
  }
  EXPECT_FALSE(secret_key("abc"));
  EXPECT_FALSE(secret_key("zz"));
}

TEST(NonceCacheTest, KeepsAKeySixtySecondsPerPairingInEitherCase) {
  NonceCache cache;
  EXPECT_TRUE(cache.check_and_remember("pr-a", "00AbCd00AbCd00AbCd", 1000));
  EXPECT_FALSE(cache.check_and_remember("pr-a", "00abcd00abcd00abcd", 1000));
  EXPECT_TRUE(cache.check_and_remember("pr-b", "00abcd00abcd00abcd", 1000));
  EXPECT_FALSE(cache.check_and_remember("pr-a", "00abcd00abcd00abcd", 1060));  // exactly 60 s: still kept
  // The refusal at 1060 must not restart the period, or this call, one second later, would fail
  // too.
  EXPECT_TRUE(cache.check_and_remember("pr-a", "00abcd00abcd00abcd", 1061));
}

TEST(NonceCacheTest, AFullCacheRefusesUntilKeysExpire) {
  NonceCache cache;
  for (std::size_t i = 0; i < NonceCache::capacity; ++i)
    ASSERT_TRUE(cache.check_and_remember("pr-a", std::to_string(i), 1000));
  // This key is new, so only the full cache can refuse it; no live key is evicted to make room.
  // The refused key must not be remembered either, since at 1061 it would be just 31 s old.
  EXPECT_FALSE(cache.check_and_remember("pr-a", "fresh", 1030));
  EXPECT_TRUE(cache.check_and_remember("pr-a", "fresh", 1061));
}

TEST(Totp, ReproducesTheRfcVectorsCutToSixDigits) {
  const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  struct Case {
    std::uint64_t time;
    const char* code;
    std::uint64_t valid_for;
  };
  // valid_for is 30 - time % 30: 59 leaves 1, and 1234567890, a multiple of 30, leaves the whole
  // 30. Codes are text because some begin with zero, and the last time needs more than 32 bits.
  for (const Case& c : {Case{59, "287082", 1}, Case{1111111109, "081804", 1}, Case{1111111111, "050471", 29},
                        Case{1234567890, "005924", 30}, Case{2000000000, "279037", 10},
                        Case{20000000000, "353130", 10}}) {
    SCOPED_TRACE(c.time);
    auto code = totp_code(key, c.time);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code, c.code);
    EXPECT_EQ(code->valid_for, c.valid_for);
  }
}

TEST(Totp, ReadsKeysAsPeoplePasteThem) {
  const std::string plain = totp_code("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", 59)->code;
  // Lower case, spaces, hyphens with trailing padding, and a no-break space, which is two bytes in
  // UTF-8.
  for (const char* same : {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
                           "GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ====", "GEZDGNBVGY3TQOJQ\u00a0GEZDGNBVGY3TQOJQ"}) {
    SCOPED_TRACE(same);
    auto code = totp_code(same, 59);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->code, plain);
  }
  // 1, 8 and 0 are outside the base32 alphabet, a lone "A" carries five bits, less than one byte,
  // and padding alone holds no key.
  for (const char* unreadable : {"GEZD1", "GEZD8", "GEZD0", "", "A", "===="}) {
    SCOPED_TRACE(unreadable);
    EXPECT_FALSE(totp_code(unreadable, 59));
  }
}

}  // namespace
}  // namespace qv::agent_channel
