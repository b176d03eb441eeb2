/*
 * Checks that a plaintext sealed under a key and a purpose becomes a JSON text with the members v,
 * nonce and ct, and that it opens again only when nothing has changed. Fixed vectors supply the
 * key, the nonce and the expected texts, so one test can compare sealed output to the letter,
 * while others draw nonces from a random source. Nearly all opening goes through one helper that
 * turns a refusal into nullopt. The damaged texts are built around one good envelope, so each
 * refusal can be traced to the part that differs.
 */
#include "vault/envelope.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/testing/fake_random.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

using test::from_b64;
using test::vectors;

// The copy goes by the decoded length, so the base64 vector must not decode to more bytes than the
// key array holds. Each call builds a new key, so a test may alter its copy without touching the
// others.
DataKey fixture_key() {
  DataKey key;
  const auto bytes = from_b64(vectors()["envelope"]["key_b64"].get<std::string>());
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

GcmNonce fixture_nonce() {
  GcmNonce nonce{};
  const auto bytes = from_b64(vectors()["envelope"]["nonce_b64"].get<std::string>());
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// Drops the error text and keeps only whether the envelope opened. An envelope that opens to
// nothing gives an empty string, which is not equal to nullopt, so the two outcomes stay apart in
// comparisons.
std::optional<std::string> open_text(const DataKey& key, std::string_view purpose, std::string_view text) {
  auto plain = open_envelope(key, purpose, as_bytes(text));
  if (!plain) return std::nullopt;
  return to_string(*plain);
}

TEST(Envelope, MatchesTheKnownAnswers) {
  for (const auto& c : vectors()["envelope"]["cases"]) {
    const auto purpose = c["purpose"].get<std::string>();
    const auto plaintext = c["plaintext"].get<std::string>();
    const auto expected = c["envelope"].get<std::string>();
    // Passing the nonce in makes the sealed text repeatable; with a drawn nonce no fixed answer
    // could be compared. Both directions are checked against the stored text, so an error made
    // alike in sealing and opening still shows.
    auto sealed = seal_envelope_with_nonce(fixture_key(), purpose, fixture_nonce(), to_bytes(plaintext));
    ASSERT_TRUE(sealed) << purpose;
    EXPECT_EQ(*sealed, expected) << purpose;
    EXPECT_EQ(open_text(fixture_key(), purpose, expected), plaintext) << purpose;
  }
}

TEST(Envelope, EverySealDrawsAFreshNonceAndOpens) {
  SystemRandom random;
  DataKey key = fixture_key();
  const std::string plaintext = R"({"items":[]})";
  auto a = seal_envelope(random, key, device_only_store.purpose, to_bytes(plaintext));
  auto b = seal_envelope(random, key, device_only_store.purpose, to_bytes(plaintext));
  ASSERT_TRUE(a && b);
  // Key, purpose and plaintext are the same for both, so only the nonce can make them differ. GCM
  // loses its protection when a nonce repeats under one key.
  EXPECT_NE(*a, *b);
  // The fixed JSON around the ciphertext, with the 16 nonce characters, takes 42. The rest is
  // base64 of plaintext plus a 16-byte tag, rounded up to groups of three: 12 bytes give 4 * (30 /
  // 3) = 40, so 82 in all.
  EXPECT_EQ(a->size(), 42 + 4 * ((plaintext.size() + 16 + 2) / 3));
  EXPECT_EQ(open_text(key, device_only_store.purpose, *a), plaintext);
  EXPECT_EQ(open_text(key, device_only_store.purpose, *b), plaintext);
}

TEST(Envelope, SealingInPlaceWritesWhatSealingWrites) {
  for (const std::string& plaintext : {std::string(), std::string(R"({"items":[]})"), std::string(100'000, 'p')}) {
    for (const std::size_t room : {std::size_t{0}, std::size_t{16}}) {
      // Both sources start in the same state, so the two sealings draw the same nonce and their
      // outputs can be compared directly.
      testing::FakeRandom a, b;
      std::string buffer;
      // Reserving before the assignment fixes the spare capacity the in-place sealing finds: at
      // least none, or at least the 16 bytes of a tag. The result must not depend on whether the
      // buffer has to grow.
      buffer.reserve(plaintext.size() + room);
      buffer = plaintext;
      auto in_place = seal_envelope_in_place(a, fixture_key(), device_only_store.purpose, buffer);
      auto copied = seal_envelope(b, fixture_key(), device_only_store.purpose, as_bytes(plaintext));
      ASSERT_TRUE(in_place && copied);
      EXPECT_EQ(*in_place, *copied) << plaintext.size();
      EXPECT_EQ(open_text(fixture_key(), device_only_store.purpose, *in_place), plaintext);
    }
  }
}

TEST(Envelope, SealingWithoutRandomnessFails) {
  testing::FakeRandom random;
  random.set_failing(true);
  // Even an empty plaintext needs a nonce, so a failing source must end in an error and not in an
  // envelope with a predictable nonce.
  auto sealed = seal_envelope(random, fixture_key(), device_only_store.purpose, {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().display(), "no randomness");
}

TEST(Envelope, TheDataKeyMustBe32Bytes) {
  EXPECT_TRUE(import_data_key(fixture_key().view()));
  // One byte short of the accepted length, so a check that merely looks for an empty key would not
  // pass.
  const Bytes short_key(31, 7);
  auto refused = import_data_key(short_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the data key is not usable");
}

// The device-only fixture with one part replaced.
std::string envelope_with(std::string_view v, std::string_view nonce, std::string_view ct) {
  // The parts go in as raw JSON, without quotes or escaping, so a case can put a number, null or a
  // badly typed value where a string belongs.
  return "{\"v\":" + std::string(v) + ",\"nonce\":" + std::string(nonce) + ",\"ct\":" + std::string(ct) + "}";
}

std::string json_text(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Flips the lowest bit of one decoded byte and encodes again, so the base64 stays well formed and
// only authentication can refuse it. SIZE_MAX stands for the last byte, which in ct belongs to the
// tag.
std::string flipped(std::string_view b64, std::size_t index) {
  auto bytes = from_b64(b64);
  bytes.at(index == SIZE_MAX ? bytes.size() - 1 : index) ^= 0x01;
  return encoding::base64_encode(bytes);
}

TEST(Envelope, RefusesDamagedEnvelopes) {
  const auto& good = vectors()["envelope"]["cases"][0];
  const std::string text = good["envelope"].get<std::string>();
  const std::string nonce = "AAECAwQFBgcICQoL";
  const std::string ct = "PCC/b6CIsTm3Gsr2SBMW8Bq1T02IUa7f0k06Zw==";
  // Ties the literals above to the vector. If they drifted apart, the cases below would be refused
  // for the wrong reason.
  ASSERT_EQ(text, envelope_with("1", json_text(nonce), json_text(ct)));
  // Fifteen bytes cannot even hold a tag; sixteen can, with an empty ciphertext, but these are not
  // the right ones.
  const Bytes fifteen(15, 0x41), sixteen(16, 0x41);

  struct Case {
    const char* name;
    std::string text;
    bool opens;
  };
  // Base64 must be canonical. For stray bits, the final Zw== becomes Zx==, which names the same
  // byte but leaves a nonzero bit in the unused part. The ten-byte nonce ending in == still has 16
  // characters, so a check on text length alone would let it through. An escaped slash is ordinary
  // JSON for the same string, so that case opens.
  const std::vector<Case> cases = {
      {"as written", text, true},
      {"white space around the object", " \n\t" + text + "\r\n ", true},
      {"keys in another order", R"({"ct":")" + ct + R"(","nonce":")" + nonce + R"(","v":1})", true},
      {"an extra key", R"({"v":1,"x":[1,{"y":null}],"nonce":")" + nonce + R"(","ct":")" + ct + "\"}", true},
      {"a flipped ciphertext byte", envelope_with("1", json_text(nonce), json_text(flipped(ct, 0))), false},
      {"a flipped tag byte", envelope_with("1", json_text(nonce), json_text(flipped(ct, SIZE_MAX))), false},
      {"a flipped nonce byte", envelope_with("1", json_text(flipped(nonce, 3)), json_text(ct)), false},
      {"truncated", text.substr(0, text.size() - 5), false},
      {"empty file", "", false},
      {"trailing text", text + "x", false},
      {"a second object after it", text + "{}", false},
      {"a leading byte-order mark", "\xEF\xBB\xBF" + text, false},
      {"v of 2", envelope_with("2", json_text(nonce), json_text(ct)), false},
      {"v of 1.0", envelope_with("1.0", json_text(nonce), json_text(ct)), false},
      {"v of 1e0", envelope_with("1e0", json_text(nonce), json_text(ct)), false},
      {"v of \"1\"", envelope_with("\"1\"", json_text(nonce), json_text(ct)), false},
      {"v of -1", envelope_with("-1", json_text(nonce), json_text(ct)), false},
      {"v of null", envelope_with("null", json_text(nonce), json_text(ct)), false},
      {"no v", R"({"nonce":")" + nonce + R"(","ct":")" + ct + "\"}", false},
      {"no ct", R"({"v":1,"nonce":")" + nonce + "\"}", false},
      {"nonce given twice", R"({"v":1,"nonce":")" + nonce + R"(","nonce":")" + nonce + R"(","ct":")" + ct + "\"}", false},
      {"nonce of 11 bytes", envelope_with("1", json_text(encoding::base64_encode(Bytes(11, 0))), json_text(ct)), false},
      {"nonce of 13 bytes", envelope_with("1", json_text(encoding::base64_encode(Bytes(13, 0))), json_text(ct)), false},
      {"nonce as a number", envelope_with("1", "12", json_text(ct)), false},
      {"ct without its padding", envelope_with("1", json_text(nonce), json_text(ct.substr(0, ct.size() - 2))), false},
      {"ct with stray bits", envelope_with("1", json_text(nonce), json_text(ct.substr(0, ct.size() - 3) + "x==")), false},
      {"ct with white space", envelope_with("1", json_text(nonce), json_text(ct.substr(0, 8) + " " + ct.substr(8))), false},
      {"ct with a line feed", envelope_with("1", json_text(nonce), json_text(ct.substr(0, 8) + "\\n" + ct.substr(8))), false},
      {"ct in the URL alphabet", envelope_with("1", json_text(nonce), json_text("PCC_b6CIsTm3Gsr2SBMW8Bq1T02IUa7f0k06Zw==")), false},
      {"ct of 15 bytes", envelope_with("1", json_text(nonce), json_text(encoding::base64_encode(fifteen))), false},
      {"ct of 16 bytes that is not the tag", envelope_with("1", json_text(nonce), json_text(encoding::base64_encode(sixteen))), false},
      {"an array", "[" + text + "]", false},
      {"nonce of 10 bytes", envelope_with("1", json_text(encoding::base64_encode(Bytes(10, 0))), json_text(ct)), false},
      {"nonce with padding inside", envelope_with("1", json_text("AAECAwQF=gcICQoL"), json_text(ct)), false},
      {"nonce with padding in place of text", envelope_with("1", json_text("AAECAwQFBgcICQ=="), json_text(ct)), false},
      {"ct empty", envelope_with("1", json_text(nonce), json_text("")), false},
      {"ct with padding inside", envelope_with("1", json_text(nonce), json_text("PCC/b6CI=Tm3Gsr2SBMW8Bq1T02IUa7f0k06Zw==")), false},
      {"ct with three padding signs", envelope_with("1", json_text(nonce), json_text(ct.substr(0, ct.size() - 3) + "===")), false},
      {"ct with an escaped slash", envelope_with("1", json_text(nonce), json_text("PCC\\/b6CIsTm3Gsr2SBMW8Bq1T02IUa7f0k06Zw==")), true},
      {"the closing brace missing", text.substr(0, text.size() - 1), false},
      {"a quotation mark doubled before the brace", text.substr(0, text.size() - 1) + "\"}", false},
  };
  for (const auto& c : cases) {
    // The written form is read without the general JSON reader; white space
    // in front sends the same text through it. Both must answer alike.
    for (const std::string& variant : {c.text, " " + c.text}) {
      // The variant's length is printed on failure to tell the two apart, since they share a name
      // and differ by one character.
      const auto opened = open_text(fixture_key(), device_only_store.purpose, variant);
      if (c.opens)
        EXPECT_EQ(opened, good["plaintext"].get<std::string>()) << c.name << " [" << variant.size() << "]";
      else
        EXPECT_FALSE(opened.has_value()) << c.name << " [" << variant.size() << "]";
    }
  }
}

TEST(Envelope, TheTagAloneOpensToAnEmptyPlaintext) {
  const auto& empty = vectors()["envelope"]["cases"][1];
  const auto text = empty["envelope"].get<std::string>();
  // No ciphertext leaves the 16-byte tag, which is 24 base64 characters, plus the fixed 42.
  EXPECT_EQ(text.size(), 66u);
  EXPECT_EQ(open_text(fixture_key(), device_only_store.purpose, text), "");
}

TEST(Envelope, OpensOnlyUnderItsOwnPurposeAndKey) {
  const std::vector<std::string_view> purposes = {device_only_store.purpose, share_history_store.purpose,
                                                  agent_access_store.purpose, device_file_purpose};
  DataKey other = fixture_key();
  // A single changed bit in the last byte shows that the whole key takes part, up to its end.
  other.bytes[31] ^= 0x80;
  for (const auto& c : vectors()["envelope"]["cases"]) {
    const auto own = c["purpose"].get<std::string>();
    const auto text = c["envelope"].get<std::string>();
    for (auto purpose : purposes) {
      // The vector's own purpose would open, so it is passed over; under each other purpose the
      // same key must still be refused.
      if (purpose == own) continue;
      EXPECT_FALSE(open_text(fixture_key(), purpose, text)) << own << " opened as " << purpose;
    }
    EXPECT_FALSE(open_text(other, own, text)) << own << " opened under another key";
  }
}

}  // namespace
}  // namespace qv::vault
