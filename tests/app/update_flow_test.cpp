// The update commands with the real updater against the double's download
// host: a signed release installs over a temporary install folder, a
// tampered one changes nothing.
#include <gtest/gtest.h>

#include "app/update_commands.hpp"
#include "support/update_fakes.hpp"
#include "support/update_rig.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace qv::app::testing;
using nlohmann::json;

// The updater asks for this name although the test installs Linux programs, so the double has to
// serve the manifest under it.
constexpr const char* kFeed = "quorel-vault-windows-x86_64-latest.json";

// Builds an install folder, a signing key and a signed manifest for each test, but leaves the
// package bytes to the test. That way a test can serve something other than what was signed.
class UpdateFlowTest : public ::testing::Test {
 protected:
  UpdateFlowTest() {
    double_.export_routing();
    fs::create_directory(install_);
    // Two small system programs stand for the builds: /bin/true is installed and /bin/false is the
    // release. Both are real executables for this computer, so the release passes the updater's
    // program check, and their bytes differ, so a replacement can be seen.
    fs::copy_file("/bin/true", install_ / "quorel-desktop");
    // Two names for one inode, as the install test later expects to find them again.
    fs::create_hard_link(install_ / "quorel-desktop", install_ / "quorel-sign");
    key_ = qv::testing::make_minisign_key(work_.path(), "release");
    release_ = qv::testing::read_bytes("/bin/false");
    qv::testing::write_bytes(work_.path() / "release", release_);
    json manifest = {{"version", "0.9.5"},
                     {"version_code", 905},
                     {"url", "https://download.orbiline.test/quorel-desktop-0.9.5"},
                     {"signature", qv::testing::feed_signature(qv::testing::minisign_sign(key_, work_.path() / "release"))},
                     {"size", release_.size()}};
    double_.serve({{"name", kFeed}, {"json", manifest}});
    factory_ = std::make_unique<platform::LinuxUpdaterFactory>(double_.fetch(), key_.configured(),
                                                               install_ / "quorel-desktop");
    // The rig gets a plain pointer and does not own the factory. `factory_` is declared before
    // `rig_`, so it is destroyed after it.
    rig_ = std::make_unique<CommandRig>(factory_.get());
    rig_->services.fetch = double_.fetch();
  }
  ipc::Outcome call(const std::string& name) { return (*rig_)(name); }
  std::vector<std::string> lifecycle_events() { return rig_->lifecycle.events(); }

  qv::testing::DoubleProcess double_;
  qv::testing::TempDir work_;
  // Initialised from `work_`, which therefore has to be declared above it.
  fs::path install_ = work_.path() / "install";
  qv::testing::MinisignKey key_;
  Bytes release_;
  std::unique_ptr<platform::LinuxUpdaterFactory> factory_;
  std::unique_ptr<CommandRig> rig_;
};

TEST_F(UpdateFlowTest, ASignedReleaseInstallsThenLocksAndRestarts) {
  double_.serve_bytes("quorel-desktop-0.9.5", release_);
  auto checked = call("update_check");
  ASSERT_TRUE(checked) << checked.error().text;
  EXPECT_EQ((*checked)["raw"]["version"], "0.9.5");
  ASSERT_TRUE(call("update_download"));
  ASSERT_TRUE(call("update_download"));
  EXPECT_EQ(double_.requests_to("/quorel-desktop-0.9.5"), 1) << "the second download fetched nothing";

  EXPECT_EQ(failure_of(call("update_install")), "the restart was stopped by the test");
  EXPECT_EQ(qv::testing::read_bytes(install_ / "quorel-desktop"), release_);
  // Replacing one name alone would leave the other on the old inode, and the two programs would
  // run different versions. Equality here means both names lead to the new file.
  EXPECT_TRUE(fs::equivalent(install_ / "quorel-desktop", install_ / "quorel-sign"));
  EXPECT_EQ(lifecycle_events(), (std::vector<std::string>{"emit vidor-lock quit", "restart"}));
}

TEST_F(UpdateFlowTest, ATamperedReleaseChangesNothing) {
  Bytes tampered = release_;
  // Flips one bit in the middle. The length still equals the manifest's `size`, so it is the
  // signature that has to catch the change.
  tampered[tampered.size() / 2] ^= 0x01;
  double_.serve_bytes("quorel-desktop-0.9.5", tampered);
  const Bytes before = qv::testing::read_bytes(install_ / "quorel-desktop");
  ASSERT_TRUE(call("update_check"));
  EXPECT_EQ(failure_of(call("update_download")), "the update signature does not match the package");
  // The failed download left the version in Pending without bytes, so the install fetches the
  // package itself and meets the same signature error. That attempt uses up the entry, which is
  // why the next install asks for a check.
  EXPECT_EQ(failure_of(call("update_install")), "the update signature does not match the package");
  EXPECT_EQ(failure_of(call("update_install")), "check for updates first");
  EXPECT_EQ(qv::testing::read_bytes(install_ / "quorel-desktop"), before);
  EXPECT_TRUE(lifecycle_events().empty());
}

// The script is signed with the right key, so the signature passes and the refusal comes from the
// check that the package is a program. A valid signature alone is not enough to replace the
// installed file.
TEST_F(UpdateFlowTest, ASignedPackageThatIsNoProgramIsNotInstalled) {
  Bytes script = to_bytes("#!/bin/sh\necho replaced\n");
  qv::testing::write_bytes(work_.path() / "script", script);
  // Has no `size` and no `version_code`, unlike the fixture's manifest; the check below accepts a
  // feed without them.
  json manifest = {{"version", "0.9.5"},
                   {"url", "https://download.orbiline.test/quorel-desktop-0.9.5"},
                   {"signature", qv::testing::feed_signature(qv::testing::minisign_sign(key_, work_.path() / "script"))}};
  double_.serve({{"name", kFeed}, {"json", manifest}});
  double_.serve_bytes("quorel-desktop-0.9.5", script);
  const Bytes before = qv::testing::read_bytes(install_ / "quorel-desktop");
  ASSERT_TRUE(call("update_check"));
  // No download command came before, so this one call fetches, verifies the signature and then
  // refuses, with the installed file still untouched.
  EXPECT_EQ(failure_of(call("update_install")), "the update is not a Linux executable for this computer");
  EXPECT_EQ(qv::testing::read_bytes(install_ / "quorel-desktop"), before);
  EXPECT_TRUE(lifecycle_events().empty());
}

}  // namespace
}  // namespace qv::app
