// update_open_download against the download host of the identity-server
// double: the checks on the URL, the checksum, the private folder and the
// opener.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "app/update_commands.hpp"
#include "support/update_fakes.hpp"
#include "support/update_rig.hpp"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace qv::app::testing;
using nlohmann::json;

constexpr const char* kDeb = "https://download.orbiline.test/quorel-vidor_0.9.5_amd64.deb";

// SHA-256 gives 32 bytes, so the hex text has 64 characters, the same length as the row of zeros
// used below as a wrong checksum.
std::string sha256_of(const Bytes& b) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return encoding::hex_encode(ByteView(d, sizeof d));
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Uses the real fetch against the double, with a recording opener and a temporary downloads root,
// so a test can see both what was written and what was handed on.
class UpdateOpenDownloadTest : public ::testing::Test {
 protected:
  UpdateOpenDownloadTest() {
    rig_.services.fetch = double_.fetch();
    double_.serve_bytes("quorel-vidor_0.9.5_amd64.deb", package_);
  }

  ipc::Outcome open(const std::string& url, const std::string& sha) {
    return call(registry_, "update_open_download", json{{"url", url}, {"sha256", sha}});
  }
  std::vector<fs::path> folders() const {
    std::vector<fs::path> out;
    // The downloads folder need not exist, and a directory iterator would throw on a missing one.
    // A missing folder counts as empty, which is what the refusal test needs.
    if (fs::exists(root_.path() / "downloads"))
      for (auto& e : fs::directory_iterator(root_.path() / "downloads")) out.push_back(e.path());
    return out;
  }

  qv::testing::DoubleProcess double_;
  qv::testing::TempDir root_;
  // Starts like a Debian archive but is not a usable package. The command is judged by the name,
  // the checksum and the bytes, so the content just has to survive unchanged.
  Bytes package_ = to_bytes(std::string("!<arch>\ndebian-binary   1234\n") + std::string(5000, 'x'));
  // The lambda reads `root_` when the command asks for the folder, and `root_` is declared
  // earlier, so it outlives the rig.
  CommandRig rig_{nullptr, [this] { return AppResult<fs::path>(root_.path() / "downloads"); }};
  ipc::Registry& registry_ = rig_.registry;
  platform::testing::RecordingOpener& opener_ = rig_.opener;
};

TEST_F(UpdateOpenDownloadTest, WritesTheServedBytesInAFreshPrivateFolderAndOpensThem) {
  // The same checksum in upper case must be accepted too, so the comparison ignores letter case.
  for (const std::string& sha : {sha256_of(package_), upper(sha256_of(package_))}) {
    auto r = open(kDeb, sha);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->is_null());
  }
  auto opened = opener_.paths();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[0].parent_path(), opened[1].parent_path()) << "each download gets a folder of its own";
  for (const auto& path : opened) {
    EXPECT_EQ(path.filename(), "quorel-vidor_0.9.5_amd64.deb");
    // The layout is downloads, then a folder made for this download, then the file name from the
    // URL. The separate folder keeps a second download of the same name from overwriting the
    // first.
    EXPECT_EQ(path.parent_path().parent_path(), root_.path() / "downloads");
    EXPECT_EQ(qv::testing::read_bytes(path), package_);
    struct stat folder {}, file {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    // lstat does not follow links, so a symbolic link in place of the file would show up in the
    // S_ISREG test below.
    ASSERT_EQ(::lstat(path.c_str(), &file), 0);
    // The mask drops the file type bits and leaves the permissions: 0700 lets just the owner enter
    // the folder, and 0600 lets just the owner read or write the file.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
  }
}

TEST_F(UpdateOpenDownloadTest, RefusesAndLeavesNothingBehind) {
  const std::string good = sha256_of(package_);
  double_.serve({{"name", "missing.deb"}, {"status", 404}, {"text", "gone"}});
  struct Case {
    std::string url;
    std::string sha;
    std::string failure;
  };
  // The checksum is not trimmed, so one space on either side fails. The ending must be lower-case
  // ".deb" in the URL's path: in "quorel-desktop.exe?.deb" the path ends in ".exe", and the query
  // does not count. Host and scheme must both fit, so plain http to the right host is refused as
  // well.
  const std::vector<Case> cases = {
      {kDeb, std::string(64, '0'), "the download did not match its checksum; nothing was installed"},
      {kDeb, good + " ", "the download did not match its checksum; nothing was installed"},
      {kDeb, " " + good, "the download did not match its checksum; nothing was installed"},
      {"https://download.orbiline.test/QUOREL-VIDOR_0.9.5_AMD64.DEB", good, "not a .deb"},
      {"https://download.orbiline.test/quorel-desktop.exe?.deb", good, "not a .deb"},
      {"https://download.orbiline.test/quorel-desktop.exe#.deb", good, "not a .deb"},
      {"https://download.orbiline.test/?name=.deb", good, "not a .deb"},
      {"https://console.orbiline.test/quorel-vidor_0.9.5_amd64.deb", good, "not the download host"},
      {"http://download.orbiline.test/quorel-vidor_0.9.5_amd64.deb", good, "not the download host"},
      {"a package.deb", good, "not a URL"},
      {"https://download.orbiline.test/missing.deb", good,
       "HTTP status 404 for https://download.orbiline.test/missing.deb"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(open(c.url, c.sha)), c.failure) << c.url << " / " << c.sha;
  EXPECT_TRUE(opener_.paths().empty());
  // Looked at once after the whole table, so a folder left behind by a single case is enough to
  // fail. The checksum cases matter most, because their bytes had already been fetched.
  EXPECT_TRUE(folders().empty()) << "nothing is written after a failure";
}

TEST_F(UpdateOpenDownloadTest, AnOpenerFailureIsTheCommandsFailure) {
  opener_.fail_with("no application is registered for this file");
  // URL and checksum are good here, so the error can come just from the opener, and its text
  // reaches the caller unchanged.
  EXPECT_EQ(failure_of(open(kDeb, sha256_of(package_))), "no application is registered for this file");
}

TEST_F(UpdateOpenDownloadTest, ArgumentsAreDecodedAsTheShellDoes) {
  auto r = call(registry_, "update_open_download", json{{"url", kDeb}});
  // The missing key is found while the arguments are decoded, before a URL check or a request. The
  // text names the key twice: once in the general frame and once in the reason.
  EXPECT_EQ(failure_of(r), "invalid args `sha256` for command `update_open_download`: command update_open_download "
                           "missing required key sha256");
}

}  // namespace
}  // namespace qv::app
