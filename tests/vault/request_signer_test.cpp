/*
 * Checks that a request gets its signature headers from a paired device's key, and gets none when
 * the URL, the clock, the key or the pairing does not allow it. The fixture puts a key file and a
 * state.json naming that key into a temporary folder. The function signer() reads that folder when
 * called, so a change to state.json has to come before the call. Signatures are judged by
 * verifying them over the canonical text with the vectors' public key, not by comparing bytes.
 */
#include "vault/request_signer.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "platform/software_key_store.hpp"
#include "platform/testing/fake_environment.hpp"
#include "state/state_file.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

using test::from_b64;
using Json = nlohmann::json;

const Json& request_vector() { return test::vectors()["signed_request"]; }
const std::string key_name = "com.quorel.vidor.device.0123456789abcdef01234567";

// A folder whose state.json is paired with the fixed key of the vectors.
class SignerRig : public ::testing::Test {
 protected:
  // Declared before `keys`, whose callback reads it: members are destroyed in reverse order, so
  // the folder outlives the key store.
  test::TempDir dir;
  platform::SoftwareKeyStore keys{[this]() -> AppResult<std::filesystem::path> { return dir.path(); },
                                  "com.quorel.vidor"};
  // Has to equal the time in the vectors, because one test verifies a fresh signature over the
  // vectors' own canonical text.
  std::uint64_t now = 1700000000;

  // Also called by hand in the middle of a test to put the good state back, so it has to work on a
  // folder that is already filled.
  void SetUp() override {
    test::install_key_file(dir.path(), key_name,
                           from_b64(test::vectors()["device_key"]["pkcs8_b64"].get<std::string>()));
    Stored stored;
    stored.device = DeviceState{"standard", request_vector()["api_origin"].get<std::string>(),
                                request_vector()["device_id"].get<std::string>(), "Desk", "software_ksp"};
    stored.active_key = key_name;
    write_state(stored);
  }
  void write_state(const Stored& stored) { test::write_file(dir.path() / "state.json", format_stored(stored)); }
  // Both callbacks capture the fixture, not copies: the clock gives the value `now` has when it is
  // called, and a signer must not be used after the fixture is gone.
  std::shared_ptr<const DeviceRequestSigner> signer() {
    return device_request_signer_in(
        dir.path(),
        [this](std::string_view name, std::string_view text) {
          return device_key_sign_callback(KeyProviders{&keys}, name, text);
        },
        [this] { return now; });
  }
};

TEST_F(SignerRig, WritesTheCanonicalTextOfTheVectors) {
  const auto& v = request_vector();
  // The method is given in lower case on purpose. The signing test passes "POST" and verifies over
  // the same vector text, so both spellings must lead to one canonical text.
  auto text = canonical_request_text("post", v["path_and_query"].get<std::string>(), v["device_id"].get<std::string>(),
                                     v["time"].get<std::uint64_t>(), as_bytes(v["body"].get<std::string>()));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, v["canonical_text"].get<std::string>());
  auto empty = canonical_request_text("GET", "/", "d", 1, {});
  ASSERT_TRUE(empty);
  // A body of no bytes still adds its digest: 32 bytes as 64 hex digits, at the very end with no
  // line break after them.
  EXPECT_EQ(empty->substr(empty->size() - 64), v["empty_body_digest_hex"].get<std::string>());
  // The vectors' own signature verifies over that text with the fixed key.
  EXPECT_TRUE(test::verifies(from_b64(v["spki_b64"].get<std::string>()), *text,
                             from_b64(v["signature_b64"].get<std::string>())));
}

TEST_F(SignerRig, SignsARequestThatAnOutsideVerifierAccepts) {
  const auto& v = request_vector();
  auto s = signer();
  ASSERT_TRUE(s);
  std::ostringstream diagnostics;
  auto headers = sign_device_request(*s, "POST", v["url"].get<std::string>(), as_bytes(v["body"].get<std::string>()),
                                     diagnostics);
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 3u);
  EXPECT_EQ((*headers)[0], (std::pair<std::string, std::string>{"X-Quorel-Device", v["device_id"]}));
  EXPECT_EQ((*headers)[1], (std::pair<std::string, std::string>{"X-Quorel-Time", "1700000000"}));
  EXPECT_EQ((*headers)[2].first, "X-Quorel-Signature");
  // The expected text comes from the vectors, so this fails if the method, path, device id, time
  // or body went into the signature differently.
  EXPECT_TRUE(test::verifies(from_b64(v["spki_b64"].get<std::string>()), v["canonical_text"].get<std::string>(),
                             from_b64((*headers)[2].second)));
  EXPECT_TRUE(diagnostics.str().empty());
}

TEST_F(SignerRig, GivesNoHeadersWhereTheyMustNotGo) {
  auto s = signer();
  ASSERT_TRUE(s);
  struct Case {
    const char* name;
    std::string url;
    bool signs;
    // The path and query expected in the signed text. It stays empty for refused URLs, since the
    // loop moves on before reading it.
    std::string line4;
  };
  // The origin is compared by meaning, so a written-out :443 equals the https default, while the
  // path and query are signed exactly as sent: "/a?" keeps its bare question mark and "%20" is not
  // decoded.
  const std::vector<Case> cases = {
      {"the API origin", "https://api.orbiline.test/vidor/desktop/items", true, "/vidor/desktop/items"},
      {"its default port written out", "https://api.orbiline.test:443/a", true, "/a"},
      {"a trailing question mark", "https://api.orbiline.test/a?", true, "/a?"},
      {"a query kept as sent", "https://api.orbiline.test/a?deliver=1&b=%20", true, "/a?deliver=1&b=%20"},
      {"http", "http://api.orbiline.test/a", false, ""},
      {"another port", "https://api.orbiline.test:8443/a", false, ""},
      {"another host", "https://console.orbiline.test/a", false, ""},
      {"a line feed in the URL", "https://api.orbiline.test/a\nb", false, ""},
      {"not a URL", "api.orbiline.test/a", false, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream diagnostics;
    auto headers = sign_device_request(*s, "get", c.url, {}, diagnostics);
    EXPECT_EQ(headers.has_value(), c.signs) << c.name;
    // Holds for refusals too: a URL that is not the API's is an ordinary case, so nothing is
    // reported.
    EXPECT_TRUE(diagnostics.str().empty()) << c.name;
    if (!headers) continue;
    auto text = canonical_request_text("GET", c.line4, s->device_id, now, {});
    EXPECT_TRUE(test::verifies(from_b64(request_vector()["spki_b64"].get<std::string>()), *text,
                               from_b64((*headers)[2].second)))
        << c.name;
  }
}

TEST_F(SignerRig, RefusesLineBreaksAndAStoppedClock) {
  Stored stored = parse_stored(test::read_file(dir.path() / "state.json")).value();
  stored.device->device_id = "dev\n1";
  write_state(stored);
  auto broken = signer();
  // A line feed in the stored id does not stop the signer from being made; the refusal comes when
  // the text to sign is built.
  ASSERT_TRUE(broken);
  std::ostringstream diagnostics;
  EXPECT_FALSE(sign_device_request(*broken, "GET", "https://api.orbiline.test/a", {}, diagnostics));
  EXPECT_FALSE(canonical_request_text("GET\r", "/", "d", 1, {}));
  // Restores the good device id, so the next refusal can only come from the clock, where 0 does
  // not count as a time.
  SetUp();
  now = 0;
  EXPECT_FALSE(sign_device_request(*signer(), "GET", "https://api.orbiline.test/a", {}, diagnostics));
  EXPECT_TRUE(diagnostics.str().empty());
}

TEST_F(SignerRig, SaysSoWhenTheKeyDoesNotSign) {
  // Made while the key file still exists, so the failure below happens at signing and not while
  // the signer is being made.
  auto s = signer();
  std::filesystem::remove(dir.path() / "device-keys" / (key_name + ".p8"));
  std::ostringstream diagnostics;
  EXPECT_FALSE(sign_device_request(*s, "GET", "https://api.orbiline.test/a", {}, diagnostics));
  EXPECT_EQ(diagnostics.str(), "quorel: this computer's device key did not sign (the call goes as an agent's alone)\n");

  DeviceRequestSigner not_der = *s;
  // Reports success but returns two bytes that are no DER signature. The caller must get the same
  // refusal and message as when the key fails outright.
  not_der.sign = [](std::string_view, std::string_view) -> AppResult<Bytes> { return Bytes{0x31, 0}; };
  std::ostringstream again;
  EXPECT_FALSE(sign_device_request(not_der, "GET", "https://api.orbiline.test/a", {}, again));
  EXPECT_EQ(again.str(), diagnostics.str());
}

TEST_F(SignerRig, ComesOnlyFromACommittedPairing) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // nothing: no file
    bool made;
  };
  Stored pending_only;
  pending_only.device = DeviceState{"standard", "https://api.orbiline.test", "dev-1", "Desk", "software_ksp"};
  pending_only.pending_key = key_name;
  // The broken states are built so that one thing is wrong in each: here the key is committed and
  // only the device id is empty.
  Stored no_id = pending_only;
  no_id.pending_key.reset();
  no_id.active_key = key_name;
  no_id.device->device_id = "";
  Stored no_device;
  no_device.active_key = key_name;
  Stored empty_key = pending_only;
  empty_key.pending_key.reset();
  empty_key.active_key = "";
  const std::vector<Case> cases = {
      {"no state.json", std::nullopt, false},
      {"a malformed state.json", std::string("{\"device\":"), false},
      {"a pairing not committed", format_stored(pending_only), false},
      {"an empty device id", format_stored(no_id), false},
      {"no device", format_stored(no_device), false},
      {"an empty key name", format_stored(empty_key), false},
  };
  for (const auto& c : cases) {
    // Removes what SetUp or the round before wrote, so the case without a file really has none.
    // The key file stays, which leaves the state as the only reason for a refusal.
    std::filesystem::remove(dir.path() / "state.json");
    if (c.state) test::write_file(dir.path() / "state.json", *c.state);
    EXPECT_EQ(signer() != nullptr, c.made) << c.name;
  }
}

TEST_F(SignerRig, FindsTheAppFolderFromTheEnvironment) {
  // The roaming folder is $XDG_CONFIG_HOME; the app folder is inside it.
  const auto app = dir.path() / "config" / "com.quorel.vidor";
  std::filesystem::create_directories(app);
  // Moved, not copied, so the signer can only find the files by way of the environment.
  std::filesystem::rename(dir.path() / "state.json", app / "state.json");
  std::filesystem::rename(dir.path() / "device-keys", app / "device-keys");
  platform::testing::FakeEnvironment env;
  env.set("XDG_CONFIG_HOME", (dir.path() / "config").string());
  // This entry point takes neither the fixture's key store nor its clock, so the test looks at
  // whether headers come back and not at their values.
  auto s = device_request_signer(env);
  ASSERT_TRUE(s);
  std::ostringstream diagnostics;
  auto headers = sign_device_request(*s, "GET", "https://api.orbiline.test/a", {}, diagnostics);
  ASSERT_TRUE(headers) << diagnostics.str();
  EXPECT_EQ(device_request_signer(platform::testing::FakeEnvironment{}), nullptr);
}

TEST(DecimalString, WritesEveryU64) {
  EXPECT_EQ(decimal_string(0), "0");
  EXPECT_EQ(decimal_string(1700000000), "1700000000");
  // The largest value, 2^64 - 1, has 20 digits and would not survive a detour through a signed
  // 64-bit type.
  EXPECT_EQ(decimal_string(UINT64_MAX), "18446744073709551615");
}

}  // namespace
}  // namespace qv::vault
