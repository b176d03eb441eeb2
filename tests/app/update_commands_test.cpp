// The update commands with a scripted updater: what Pending keeps between
// the commands, the order of an install, and the waits on a running
// download.
#include "app/update_commands.hpp"

#include <gtest/gtest.h>

#include "ipc/testing/thread_executor.hpp"
#include "platform/testing/recording_opener.hpp"
#include "support/update_fakes.hpp"

namespace qv::app {
namespace {

using namespace qv::app::testing;
using nlohmann::json;

// Download and install both fail with this exact text when Pending holds no usable entry. The
// tests compare whole strings, so a rewording has to be made here too.
const std::string kCheckFirst = "check for updates first";

// Runs the commands through a registry whose updater and lifecycle are scripted, so a test sets
// the answers first and then reads the logs.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the three references below bind to parts of it, and members are
  // initialised in declaration order.
  CommandRig rig_;
  ipc::Registry& registry_ = rig_.registry;
  UpdaterScript& script_ = rig_.script;
  RecordingLifecycle& lifecycle_ = rig_.lifecycle;
};

// The rule is inequality, not ordering, so a feed can also take an installation back: 0.9.4 is
// offered 0.9.3. Build metadata counts as a difference too. Semantic Versioning ranks 0.9.4 and
// 0.9.4+7 as equal, yet the second is offered to the first, and just an exact match such as
// 0.9.4+7 against itself is not.
TEST(UpdateVersionComparison, OffersEveryOtherVersionLowerOnesIncluded) {
  const auto v = [](const char* t) { return platform::parse_semver(t).value(); };
  struct Case {
    const char* running;
    const char* feed;
    bool offered;
  };
  for (const Case& c : std::vector<Case>{{"0.9.4", "0.9.4", false},
                                         {"0.9.4", "0.9.5", true},
                                         {"0.9.4", "0.9.3", true},
                                         {"0.9.4", "1.0.0", true},
                                         {"0.9.4", "0.9.4-rc.1", true},
                                         {"0.9.4", "0.9.4+7", true},
                                         {"0.9.4+7", "0.9.4+7", false}})
    EXPECT_EQ(update_offered(v(c.running), v(c.feed)), c.offered) << c.running << " -> " << c.feed;
}

TEST_F(UpdateCommandsTest, CheckAnswersTheManifestAndSetsUpTheUpdater) {
  script_.checks = {std::optional(update_of("0.9.5"))};
  auto found = call(registry_, "update_check");
  ASSERT_TRUE(found) << found.error().text;
  // The whole object is compared, so a key added to the answer or dropped from it fails here. The
  // manifest is passed on unchanged under `raw`.
  EXPECT_EQ(*found, (ipc::Json{{"raw", json{{"version", "0.9.5"}, {"notes", "n"}}},
                          {"current_version", "0.9.4"},
                          {"target", "windows-x86_64"}}));
  ASSERT_EQ(script_.settings.size(), 1u);
  const auto& s = script_.settings[0];
  EXPECT_EQ(s.endpoint, "https://download.orbiline.test/quorel-vault-windows-x86_64-latest.json");
  EXPECT_EQ(s.target, "windows-x86_64");
  EXPECT_EQ(s.current_version, "0.9.4");
  // Stops the test before the callback is called by hand below. That call shows `before_exit` is
  // wired to the lifecycle's cleanup; the check itself has run no cleanup, or the log would hold
  // two events.
  ASSERT_TRUE(s.offer && s.before_exit);
  s.before_exit();
  EXPECT_EQ(lifecycle_.events(), std::vector<std::string>{"cleanup"});

  // An empty optional is a successful check that found nothing. The page gets a null `raw` instead
  // of an error, which keeps "up to date" apart from "could not ask".
  script_.checks = {std::optional<platform::Update>()};
  auto none = call(registry_, "update_check");
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)["raw"].is_null());
}

// The steps build on each other: Pending and the download counts carry over from one block to the
// next, so moving a block changes what the later counts mean.
TEST_F(UpdateCommandsTest, PendingKeepsTheBytesOnlyForTheSameVersion) {
  EXPECT_EQ(failure_of(call(registry_, "update_download")), kCheckFirst);

  script_.checks = {std::optional(update_of("0.9.5"))};
  ASSERT_TRUE(call(registry_, "update_check"));
  ASSERT_TRUE(call(registry_, "update_download"));
  ASSERT_TRUE(call(registry_, "update_download"));
  EXPECT_EQ(script_.count("download 0.9.5"), 1) << "a second download in a row fetches nothing";

  // The single scripted answer serves this check as well. Storing the same version again must keep
  // the bytes, so the count for 0.9.5 stays at 1 after the third download call.
  ASSERT_TRUE(call(registry_, "update_check"));  // the same version again
  ASSERT_TRUE(call(registry_, "update_download"));
  EXPECT_EQ(script_.count("download 0.9.5"), 1);

  // Another version replaces the entry along with its bytes. If the old bytes stayed, the next
  // download would fetch nothing and a 0.9.5 package would stand under the name 0.9.6.
  script_.checks = {std::optional(update_of("0.9.6"))};
  ASSERT_TRUE(call(registry_, "update_check"));
  ASSERT_TRUE(call(registry_, "update_download"));
  EXPECT_EQ(script_.count("download 0.9.6"), 1);

  // An error is neither "no update" nor a new version. The entry for 0.9.6 keeps its bytes, so the
  // download that follows succeeds with the count still at 1.
  script_.checks = {err(std::string("HTTP status 500 for https://download.orbiline.test/x"))};
  EXPECT_EQ(failure_of(call(registry_, "update_check")), "HTTP status 500 for https://download.orbiline.test/x");
  ASSERT_TRUE(call(registry_, "update_download"));
  EXPECT_EQ(script_.count("download 0.9.6"), 1) << "a failed check leaves Pending as it was";

  // Unlike the failed check above, this one succeeded and reported no update, so the entry is
  // dropped and a download has nothing to work on.
  script_.checks = {std::optional<platform::Update>()};
  ASSERT_TRUE(call(registry_, "update_check"));
  EXPECT_EQ(failure_of(call(registry_, "update_download")), kCheckFirst) << "no update clears the entry";
}

TEST_F(UpdateCommandsTest, AFailedDownloadStoresNothingAndCanBeRetried) {
  script_.checks = {std::optional(update_of("0.9.5"))};
  ASSERT_TRUE(call(registry_, "update_check"));
  script_.download_result = err(std::string("the update signature does not match the package"));
  EXPECT_EQ(failure_of(call(registry_, "update_download")), "the update signature does not match the package");
  // The retry needs no new check, because the failure left the version in Pending without bytes.
  // Both attempts reach the updater, hence the count of 2.
  script_.download_result = Bytes{9};
  ASSERT_TRUE(call(registry_, "update_download"));
  EXPECT_EQ(script_.count("download 0.9.5"), 2);
}

TEST_F(UpdateCommandsTest, InstallVerifiesKeptBytesThenLocksAndRestarts) {
  // Nothing has been checked yet, so the install is refused before it touches the updater; the log
  // below accordingly begins with "check".
  EXPECT_EQ(failure_of(call(registry_, "update_install")), kCheckFirst);
  script_.checks = {std::optional(update_of("0.9.5"))};
  script_.download_result = Bytes{4, 5, 6};
  ASSERT_TRUE(call(registry_, "update_check"));
  ASSERT_TRUE(call(registry_, "update_download"));

  // The fake restart returns, so its failure is the command's answer.
  EXPECT_EQ(failure_of(call(registry_, "update_install")), "the restart was stopped by the test");
  // Kept bytes are verified again right before they are installed, since time may have passed
  // since the download. A single download entry shows that the install used them instead of
  // fetching again.
  EXPECT_EQ(script_.log(), (std::vector<std::string>{"check", "download 0.9.5", "verify 0.9.5", "install"}));
  EXPECT_EQ(script_.installed, std::vector<Bytes>{Bytes({4, 5, 6})});
  // The lock signal has to go out before the restart, because a successful restart does not return
  // and nothing after it would run. Cleanup is absent from this path.
  EXPECT_EQ(lifecycle_.events(), (std::vector<std::string>{"emit vidor-lock quit", "restart"}));
  // The install took the entry out of Pending, and the failed restart did not put it back. A
  // repeated install therefore needs a new check.
  EXPECT_EQ(failure_of(call(registry_, "update_install")), kCheckFirst);
}

TEST_F(UpdateCommandsTest, InstallWithoutADownloadFetchesFirst) {
  script_.checks = {std::optional(update_of("0.9.5"))};
  ASSERT_TRUE(call(registry_, "update_check"));
  EXPECT_EQ(failure_of(call(registry_, "update_install")), "the restart was stopped by the test");
  // There is no "verify" step here, in contrast to the test above: the bytes come straight from
  // the updater's download within the same command, so just kept bytes get the second
  // verification.
  EXPECT_EQ(script_.log(), (std::vector<std::string>{"check", "download 0.9.5", "install"}));
}

// 0.9.6 downloaded and shown, then a later check sees 0.9.4: the install
// of the version the page shows must not put the older one in its place.
TEST_F(UpdateCommandsTest, InstallOfTheShownVersionRefusesAnotherPendingOne) {
  // The answers are used in order, one for each check: 0.9.6 first, then 0.9.4.
  script_.checks = {std::optional(update_of("0.9.6")), std::optional(update_of("0.9.4"))};
  script_.download_result = Bytes{9, 6};
  ASSERT_TRUE(call(registry_, "update_check"));
  ASSERT_TRUE(call(registry_, "update_download"));
  // Pending now holds 0.9.4 without bytes; the downloaded 0.9.6 package went away with its entry.
  ASSERT_TRUE(call(registry_, "update_check")) << "a lower version is still offered";

  // The named version is compared with the pending one before anything is fetched or installed. A
  // mismatch gives the same text as an empty Pending, so the page has one case to handle: check
  // again.
  EXPECT_EQ(failure_of(call(registry_, "update_install", {{"version", "0.9.6"}})), kCheckFirst);
  EXPECT_TRUE(script_.installed.empty());
  EXPECT_TRUE(lifecycle_.events().empty()) << "no lock and no restart";

  // The entry is kept: installing the version it holds goes ahead, and an
  // install that names none installs what is pending, as before.
  EXPECT_EQ(failure_of(call(registry_, "update_install", {{"version", "0.9.4"}})), "the restart was stopped by the test");
  // "download 0.9.4" shows that the bytes {9, 6} were not reused for the other version. The
  // refused install left no line of its own, so it stopped before reaching the updater.
  EXPECT_EQ(script_.log(),
            (std::vector<std::string>{"check", "download 0.9.6", "check", "download 0.9.4", "install"}));
  script_.checks = {std::optional(update_of("0.9.5"))};
  ASSERT_TRUE(call(registry_, "update_check"));
  // A null version counts as no version given, so the pending 0.9.5 is installed without a
  // comparison.
  EXPECT_EQ(failure_of(call(registry_, "update_install", {{"version", nullptr}})), "the restart was stopped by the test");
  EXPECT_EQ(script_.installed.size(), 2u);
  // Pending is empty after the install above, so a handler that looked there first would answer
  // with kCheckFirst. The type error shows that arguments are decoded before Pending is consulted.
  EXPECT_EQ(failure_of(call(registry_, "update_install", {{"version", 95}})),
            "invalid args `version` for command `update_install`: invalid type: integer `95`, expected a string");
}

TEST_F(UpdateCommandsTest, AFailedInstallChangesNothingAndNeedsANewCheck) {
  struct Case {
    const char* name;
    Status<std::string> verify;
    Status<std::string> install;
    std::string failure;
  };
  // The two cases fail at different steps: the first when the kept bytes are verified, the second
  // after verification has passed, in the install itself.
  std::vector<Case> cases = {
      {"kept bytes no longer verify", err(std::string("the update signature does not match the package")), ok_unit,
       "the update signature does not match the package"},
      {"not an executable", ok_unit, err(std::string("the update is not a Linux executable for this computer")),
       "the update is not a Linux executable for this computer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_.checks = {std::optional(update_of("0.9.5"))};
    script_.verify_result = c.verify;
    script_.install_result = c.install;
    // Needed in each round, because the failed install of the round before has emptied Pending.
    ASSERT_TRUE(call(registry_, "update_check"));
    ASSERT_TRUE(call(registry_, "update_download"));
    EXPECT_EQ(failure_of(call(registry_, "update_install")), c.failure);
    // A failed install uses up the entry just as a successful one does, so a bad package cannot be
    // tried again without asking the feed.
    EXPECT_EQ(failure_of(call(registry_, "update_install")), kCheckFirst);
  }
  EXPECT_TRUE(lifecycle_.events().empty()) << "no lock and no restart after a failure";
}

TEST_F(UpdateCommandsTest, AnUpdaterThatCannotBeBuiltOrThrowsFailsTheCommand) {
  script_.build_error = "the update public key is not a minisign public key";
  EXPECT_EQ(failure_of(call(registry_, "update_check")), "the update public key is not a minisign public key");
  // Without this reset the factory would fail again and the throwing check below would not be
  // reached.
  script_.build_error.reset();
  script_.check_throws = true;
  // The exception is turned into the command's failure text; it must not escape through the
  // registry to the caller.
  EXPECT_EQ(failure_of(call(registry_, "update_check")), "the feed's answer could not be read");
}

// A download holds Pending to its end: a check and an install that arrive
// meanwhile answer only after it, and no thread waits for the lock.
TEST(UpdatePendingLock, ARunningDownloadHoldsPendingToItsEnd) {
  // Real threads are needed here. With an inline executor the held download would block the test's
  // own thread, and nobody would be left to release it.
  qv::testing::ThreadExecutor threads;
  UpdaterScript script;
  ScriptedUpdaterFactory factory(script);
  platform::testing::RecordingOpener opener;
  RecordingLifecycle lifecycle;
  Pending pending(threads);
  UpdateServices services{factory, opener, lifecycle, pending, threads, "0.9.4", "download.orbiline.test",
                          CommandRig::no_root};
  ipc::Registry registry(threads, threads);
  registry.add(handlers(services));

  script.checks = {std::optional(update_of("0.9.5"))};
  ASSERT_TRUE(call(registry, "update_check"));
  script.hold_downloads = true;
  auto download = start_call(registry, "update_download");
  {
    // Waits until the download is inside the updater and so holds Pending. Without this wait the
    // check below could get there first, and the test would pass or fail by chance.
    std::unique_lock lock(script.m);
    script.cv.wait(lock, [&] { return script.downloads_waiting == 1; });
  }
  // Can be changed at this point because no check is running: the first has answered and the next
  // one is started below.
  script.checks = {std::optional(update_of("0.9.6"))};
  auto check = start_call(registry, "update_check");
  auto install = start_call(registry, "update_install");
  // A timeout is the expected result: it shows the check has not answered while the download is
  // held. The install has had these 300 ms as well, so a short extra wait is enough for it.
  EXPECT_EQ(check.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(install.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);

  script.release_downloads();
  ASSERT_TRUE(download.get());
  auto checked = check.get();
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["raw"]["version"], "0.9.6");
  // The install took either the downloaded 0.9.5 or the 0.9.6 that the check
  // stored after it, never a half-stored entry.
  auto installed = install.get();
  EXPECT_TRUE(failure_of(installed) == "the restart was stopped by the test") << failure_of(installed);
  // Joins before the locals are destroyed. `threads` is declared first and so destroyed last,
  // which means a worker still running could otherwise touch a registry, Pending or script that is
  // already gone.
  threads.join();
}

}  // namespace
}  // namespace qv::app
