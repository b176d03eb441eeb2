// The Linux updater against the download host of the identity-server double.
#include <gtest/gtest.h>

#include "platform/updater.hpp"
#include "support/update_rig.hpp"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFeed = "quorel-vault-windows-x86_64-latest.json";
constexpr const char* kFeedUrl = "https://download.orbiline.test/quorel-vault-windows-x86_64-latest.json";

// The object is taken by value, so the manifest handed in stays whole. Erasing a key that is
// absent changes nothing.
json without(json object, const char* key) {
  object.erase(key);
  return object;
}

class UpdaterFeedTest : public ::testing::Test {
 protected:
  // The order matters: the key must exist before anything is signed, and the package must be on
  // disk because minisign_sign is given a path. The signature therefore covers exactly the bytes
  // held in package_.
  void SetUp() override {
    double_.export_routing();
    key_ = qv::testing::make_minisign_key(dir_.path(), "release");
    package_ = qv::testing::read_bytes("/bin/false");
    qv::testing::write_bytes(dir_.path() / "package", package_);
    signature_ = qv::testing::feed_signature(qv::testing::minisign_sign(key_, dir_.path() / "package"));
  }

  // The version changes only the version text and the end of the url. Signature and size describe
  // package_ whatever the version, so a test that downloads 0.9.5 has to serve its bytes under the
  // name quorel-desktop-0.9.5.
  json manifest(const std::string& version) const {
    return {{"version", version},
            {"notes", "Fixes."},
            {"url", "https://download.orbiline.test/quorel-desktop-" + version},
            {"signature", signature_},
            {"size", package_.size()}};
  }

  std::unique_ptr<Updater> updater(const std::string& current = "0.9.4") {
    UpdateLimits limits;
    // A stall is given up after about two quiet seconds here.
    limits.feed.low_speed_bytes = 100;
    limits.feed.low_speed_seconds = 2;
    // Only the seconds are set for packages; their byte threshold stays at the default of
    // UpdateLimits.
    limits.package.low_speed_seconds = 2;
    LinuxUpdaterFactory factory(double_.fetch(), key_.configured(), dir_.path() / "install" / "quorel-desktop", limits);
    UpdaterSettings settings;
    settings.endpoint = kFeedUrl;
    settings.target = "windows-x86_64";
    settings.current_version = current;
    // Offers a version that differs, not just a higher one: a running 0.9.4 is offered 0.9.3, and
    // also 0.9.4+2, because build metadata counts in the comparison.
    settings.offer = [](const SemVer& a, const SemVer& b) { return !(a == b); };
    return std::move(factory.build(settings)).value();
  }

  qv::testing::DoubleProcess double_;
  qv::testing::TempDir dir_;
  qv::testing::MinisignKey key_;
  Bytes package_;
  std::string signature_;
};

TEST_F(UpdaterFeedTest, CheckAnswersWhatTheFeedOffers) {
  // The last two fields give three outcomes. A non-empty error means check() fails; an empty error
  // with a version means an update is offered; an empty error without one means check() succeeds
  // and finds nothing, as for the running version and for status 204.
  struct Case {
    const char* name;
    json file;  // what the download host serves under the feed's name; null: nothing
    std::optional<std::string> offered;
    std::string error;  // a prefix of the failure, when it fails
  };
  const std::vector<Case> cases = {
      {"a newer release", {{"json", manifest("0.9.5")}}, "0.9.5", ""},
      {"the running version", {{"json", manifest("0.9.4")}}, std::nullopt, ""},
      {"a lower version", {{"json", manifest("0.9.3")}}, "0.9.3", ""},
      {"other build metadata", {{"json", manifest("0.9.4+2")}}, "0.9.4+2", ""},
      {"only another target's feed", nullptr, std::nullopt, std::string("HTTP status 404 for ") + kFeedUrl},
      {"not found", {{"status", 404}, {"text", "gone"}}, std::nullopt, std::string("HTTP status 404 for ") + kFeedUrl},
      {"a server error", {{"status", 500}, {"text", "oops"}}, std::nullopt, std::string("HTTP status 500 for ") + kFeedUrl},
      {"no update (204)", {{"status", 204}}, std::nullopt, ""},
      {"malformed JSON", {{"text", "{\"version\": \"0.9.5\","}}, std::nullopt, "the update feed"},
      {"a duplicate key", {{"text", R"({"version":"0.9.5","version":"0.9.6","url":"x","signature":"y"})"}},
       std::nullopt, "the update feed"},
      {"no version", {{"json", {{"url", "https://download.orbiline.test/x"}}}}, std::nullopt,
       "the update manifest has no text \"version\""},
      {"a version that is no version", {{"json", manifest("0.9")}}, std::nullopt,
       "the update manifest's version \"0.9\" is not a version"},
      {"no signature", {{"json", without(manifest("0.9.5"), "signature")}}, std::nullopt,
       "the update manifest has no text \"signature\""},
      {"no url", {{"json", without(manifest("0.9.5"), "url")}}, std::nullopt,
       "the update manifest has no text \"url\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A decoy under another target's name, with a version higher than the cases use. If the
    // updater looked beyond its own endpoint, 0.9.9 would turn up where a case expects something
    // else.
    double_.serve({{"name", "quorel-vault-linux-x86_64-deb-latest.json"}, {"json", manifest("0.9.9")}});
    // A null file becomes an explicit 404 under the feed's name. This also replaces what the
    // previous case served there, which would otherwise still be answered.
    json spec = c.file.is_null() ? json{{"status", 404}} : c.file;
    spec["name"] = kFeed;
    double_.serve(spec);
    auto r = updater()->check();
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      // Only the start is compared, so a case can name the part of the message it cares about and
      // leave the rest open.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // This must be an ASSERT: the lines below dereference the optional whenever the case expects a
    // version.
    ASSERT_EQ(r->has_value(), c.offered.has_value());
    if (c.offered) {
      EXPECT_EQ((*r)->version, *c.offered);
      EXPECT_EQ((*r)->download_url, "https://download.orbiline.test/quorel-desktop-" + *c.offered);
      EXPECT_EQ((*r)->signature, signature_);
      // Compared as JSON values, so the order of keys and the spacing in the served text do not
      // matter.
      EXPECT_EQ((*r)->raw, manifest(*c.offered));
    }
  }
}

TEST_F(UpdaterFeedTest, AStalledFeedFailsInsteadOfHanging) {
  // The manifest text is far longer than 10 bytes, so the answer begins but its body never
  // completes.
  double_.serve({{"name", kFeed}, {"text", manifest("0.9.5").dump()}, {"stall_after_bytes", 10}});
  auto started = std::chrono::steady_clock::now();
  auto r = updater()->check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(std::string("error sending request for url (") + kFeedUrl + ")")) << r.error();
  // The bound is loose on purpose: the two-second limit should end the wait, and 20 seconds leaves
  // room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(UpdaterFeedTest, DownloadGivesTheVerifiedPackage) {
  double_.serve({{"name", kFeed}, {"json", manifest("0.9.5")}});
  // The name has to equal the last part of the url in manifest("0.9.5").
  double_.serve_bytes("quorel-desktop-0.9.5", package_);
  auto u = updater();
  auto update = u->check();
  ASSERT_TRUE(update && update->has_value());
  auto bytes = u->download(**update);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, package_);
  EXPECT_TRUE(u->verify(**update, *bytes));
}

// One update, taken from a single check, is downloaded four times. Between downloads only what the
// host serves under the package name changes.
TEST_F(UpdaterFeedTest, DownloadRefusesATamperedOrBrokenPackage) {
  double_.serve({{"name", kFeed}, {"json", manifest("0.9.5")}});
  auto u = updater();
  auto update = std::move(u->check()).value().value();

  Bytes flipped = package_;
  // Flipping one bit keeps the length, so the size in the manifest still fits and only the
  // signature can give the change away.
  flipped[100] ^= 0x40;
  double_.serve_bytes("quorel-desktop-0.9.5", flipped);
  auto tampered = u->download(update);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "the update signature does not match the package");

  Bytes longer = package_;
  // One byte more than the size in the manifest. The expected error is the one about size, not the
  // one about the signature.
  longer.push_back(0);
  double_.serve_bytes("quorel-desktop-0.9.5", longer);
  auto too_long = u->download(update);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().find("is larger than") != std::string::npos) << too_long.error();

  double_.serve({{"name", "quorel-desktop-0.9.5"}, {"status", 404}});
  auto missing = u->download(update);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP status 404 for https://download.orbiline.test/quorel-desktop-0.9.5");

  // JSON text cannot carry arbitrary bytes, so the package travels as base64 in the spec. After
  // 1000 bytes the host goes quiet and the package limit of two seconds ends the download.
  double_.serve({{"name", "quorel-desktop-0.9.5"},
                 {"base64", encoding::base64_encode(package_)},
                 {"stall_after_bytes", 1000}});
  auto stalled = u->download(update);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("error sending request for url")) << stalled.error();
}

TEST_F(UpdaterFeedTest, BuildRefusesAKeyThatIsNoKey) {
  // An empty Fetch is enough here, because the empty key must already be refused in build(),
  // before a request is made.
  LinuxUpdaterFactory factory(Fetch{}, "", dir_.path() / "quorel-desktop");
  UpdaterSettings settings;
  settings.endpoint = kFeedUrl;
  auto built = factory.build(settings);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "the update public key is not a minisign public key");
}

}  // namespace
}  // namespace qv::platform
