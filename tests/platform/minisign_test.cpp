/*
 * Checks the verification of update packages against signatures made by the real minisign tool.
 * The suite makes its keys, package and signatures once and shares them; the tests leave them
 * unchanged and edit copies. A signature passes through two layers of base64: the field from the
 * update feed wraps the whole signature file, whose own lines hold base64 again. The failure
 * tables therefore damage one layer or one line at a time and expect the message that belongs to
 * it. The last test repeats the check for packages on disk, where size and file type matter too.
 */
#include "platform/minisign.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/update_rig.hpp"

namespace qv::platform::minisign {
namespace {

using qv::testing::TempDir;

// One key pair, a second key, a package and its signatures, made once by the
// real minisign tool.
class MinisignTest : public ::testing::Test {
 protected:
  // The order matters: the keys are written into the temporary folder, and the package must be on
  // disk before the tool can sign it. The `true` asks for the legacy form, which signs the package
  // itself and not its hash.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_ = new qv::testing::MinisignKey(qv::testing::make_minisign_key(dir_->path(), "release"));
    other_ = new qv::testing::MinisignKey(qv::testing::make_minisign_key(dir_->path(), "other"));
    // The literal is split because a hex escape takes every hex digit that follows; joined, the E
    // of ELF would become part of it.
    package_ = new Bytes(to_bytes("\x7f" "ELF package bytes of a release\n"));
    qv::testing::write_bytes(dir_->path() / "package", *package_);
    prehashed_ = new std::string(qv::testing::minisign_sign(*key_, dir_->path() / "package"));
    legacy_ = new std::string(qv::testing::minisign_sign(*key_, dir_->path() / "package", true));
    by_other_ = new std::string(qv::testing::minisign_sign(*other_, dir_->path() / "package"));
  }
  // Deletes in the reverse order, so the temporary folder goes last.
  static void TearDownTestSuite() {
    delete by_other_;
    delete legacy_;
    delete prehashed_;
    delete package_;
    delete other_;
    delete key_;
    delete dir_;
  }
  static PublicKey key() { return parse_configured_key(key_->configured()).value(); }

  static TempDir* dir_;
  static qv::testing::MinisignKey* key_;
  static qv::testing::MinisignKey* other_;
  static Bytes* package_;
  static std::string* prehashed_;
  static std::string* legacy_;
  static std::string* by_other_;
};
// These pointers are null until SetUpTestSuite fills them, so they can be used inside the tests
// but not in static initialisers.
TempDir* MinisignTest::dir_;
qv::testing::MinisignKey* MinisignTest::key_;
qv::testing::MinisignKey* MinisignTest::other_;
Bytes* MinisignTest::package_;
std::string* MinisignTest::prehashed_;
std::string* MinisignTest::legacy_;
std::string* MinisignTest::by_other_;

TEST_F(MinisignTest, ConfiguredKeyIsTheBase64OfTheKeyFile) {
  std::string configured = key_->configured();
  // 152 characters are 38 base64 groups, so the text inside has 112 to 114 bytes: the whole key
  // file with its comment line, not just the key.
  EXPECT_EQ(configured.size(), 152u);
  auto parsed = parse_configured_key(configured);
  ASSERT_TRUE(parsed);
  auto direct = parse_key_file(qv::testing::read_text(key_->public_file));
  ASSERT_TRUE(direct);
  EXPECT_EQ(parsed->key_id, direct->key_id);
  EXPECT_EQ(parsed->key, direct->key);
}

TEST_F(MinisignTest, ConfiguredKeyThatIsNotAKeyIsRefused) {
  // The last two are valid base64 and fail only on what is inside: the final one is a genuine
  // signature file, which must not pass for a key.
  for (std::string text : {std::string(""), std::string("not base64!"), encoding::base64_encode("two\nlines\n"),
                           encoding::base64_encode(*prehashed_)}) {
    auto parsed = parse_configured_key(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "the update public key is not a minisign public key");
  }
}

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
  // parse_signature_file takes the plain text of the file, while verify() takes the field of the
  // feed and unwraps it first.
  auto pre = parse_signature_file(*prehashed_);
  auto leg = parse_signature_file(*legacy_);
  ASSERT_TRUE(pre);
  ASSERT_TRUE(leg);
  EXPECT_TRUE(pre->prehashed);
  EXPECT_FALSE(leg->prehashed);
  EXPECT_EQ(pre->trusted_comment, "timestamp:1 file:package");
  EXPECT_TRUE(verify(key(), qv::testing::feed_signature(*prehashed_), *package_));
  EXPECT_TRUE(verify(key(), qv::testing::feed_signature(*legacy_), *package_));
}

// Replaces line `index` (0-based) of a .minisig text.
std::string with_line(const std::string& text, size_t index, const std::function<std::string(std::string)>& edit) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // For a last line without a newline the count becomes huge, and substr cuts it to the end of
    // the text.
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  // The index is not checked, so it must name an existing line. In a signature file 0 is the
  // untrusted comment, 1 the signature, 2 the trusted comment and 3 the signature over that
  // comment.
  lines[index] = edit(lines[index]);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(MinisignTest, TamperedPackagesAndSignaturesAreRefused) {
  Bytes flipped = *package_;
  // Byte 5 is the p of "package", which becomes q. The size stays the same, so only the signature
  // can reveal the change.
  flipped[5] ^= 0x01;
  struct Case {
    const char* name;
    std::string signature_field;
    Bytes data;
    std::string error;
  };
  const auto sig = [](const std::string& t) { return qv::testing::feed_signature(t); };
  // Cutting four characters removes one whole base64 group: the line still decodes, but to 72
  // bytes in place of 74, so it is reported as no signature and not as bad base64. "RX" turns the
  // two algorithm bytes into "Et", which is neither known form. The edited comment leaves the
  // package's signature intact and is caught by the second signature. "%%" spoils the outer base64
  // and "!" the inner.
  std::vector<Case> cases = {
      {"flipped package byte", sig(*prehashed_), flipped, "the update signature does not match the package"},
      {"flipped byte, legacy", sig(*legacy_), flipped, "the update signature does not match the package"},
      {"another key id", sig(*by_other_), *package_, "the update was signed with another key"},
      {"edited trusted comment",
       sig(with_line(*prehashed_, 2, [](std::string l) { return l + " edited"; })), *package_,
       "the trusted comment of the update signature does not match"},
      {"truncated signature line",
       sig(with_line(*prehashed_, 1, [](std::string l) { return l.substr(0, l.size() - 4); })), *package_,
       "the update signature is not a minisign signature"},
      {"truncated file", sig(prehashed_->substr(0, prehashed_->find("trusted comment"))), *package_,
       "the update signature is not a minisign signature"},
      {"bad base64 of the field", "%%" + sig(*prehashed_), *package_, "the update signature is not valid base64"},
      {"bad base64 inside", sig(with_line(*prehashed_, 3, [](std::string l) { return "!" + l.substr(1); })), *package_,
       "the update signature is not valid base64"},
      {"unknown algorithm", sig(with_line(*prehashed_, 1, [](std::string l) { return "RX" + l.substr(2); })),
       *package_, "the update signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto result = verify(key(), c.signature_field, c.data);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
  }
}

// A package on disk: read whole and checked as in memory; what is not a
// package file of at most the limit is refused before any check.
TEST_F(MinisignTest, PackageFilesAreReadWholeAndRefusedWhenNotAPackageFile) {
  const auto package = dir_->path() / "package";
  const auto sig = qv::testing::feed_signature(*prehashed_);
  // The limit is inclusive: a package of exactly that size passes, and the table below lowers the
  // limit by one byte to see it refused.
  EXPECT_TRUE(verify_file(key(), sig, package, package_->size()));
  EXPECT_TRUE(verify_file(key(), qv::testing::feed_signature(*legacy_), package, 256u << 20));
  auto read = read_package(package, package_->size());
  ASSERT_TRUE(read);
  // The form with four iterators compares the lengths too, so a short read would not pass as a
  // matching prefix.
  EXPECT_TRUE(std::equal(read->bytes().begin(), read->bytes().end(), package_->begin(), package_->end()));

  Bytes flipped = *package_;
  flipped[5] ^= 0x01;
  qv::testing::write_bytes(dir_->path() / "flipped", flipped);
  qv::testing::write_bytes(dir_->path() / "empty", Bytes{});
  // A FIFO that is already there will do as well. Opening one for reading normally waits for a
  // writer, so the refusal must come without such a wait.
  ASSERT_TRUE(::mkfifo((dir_->path() / "fifo").c_str(), 0600) == 0 || errno == EEXIST);
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::size_t limit;
    std::string error;
  };
  // The first four cases fail before the signature matters. The flipped and the empty file are
  // ordinary files within the limit, so they are read and fail at the signature.
  const std::vector<Case> cases = {
      {"one byte over the limit", package, package_->size() - 1, "is larger than"},
      {"a folder", dir_->path(), 256u << 20, "is not a file"},
      {"a FIFO", dir_->path() / "fifo", 256u << 20, "is not a file"},
      {"missing", dir_->path() / "none", 256u << 20, "cannot be read: No such file or directory"},
      {"flipped byte", dir_->path() / "flipped", 256u << 20, "the update signature does not match the package"},
      {"empty", dir_->path() / "empty", 256u << 20, "the update signature does not match the package"},
  };
  for (const auto& c : cases) {
    auto result = verify_file(key(), sig, c.path, c.limit);
    ASSERT_FALSE(result) << c.name;
    // Searches within the message, as the expected text need not stand at its start.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
  }
}

}  // namespace
}  // namespace qv::platform::minisign
