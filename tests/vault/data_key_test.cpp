/*
 * Checks the data key's file on disk: how it is made, saved, loaded and refused, with each test
 * working in its own temporary folder. The load functions answer in two layers: the outer result
 * is false on an error, and the inner optional is empty when no key file exists, so the tests
 * check both before they dereference twice. That difference matters, because an absent key may be
 * created while an unusable one must stay as it is. Refusals are mostly compared by their exact
 * display text, so rewording a message breaks these tests.
 */
#include "vault/data_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/fake_random.hpp"
#include "common/testing/write_faults.hpp"
#include "platform/file_data_key_protector.hpp"
#include "platform/testing/fake_data_key_protector.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

using test::list_dir;
using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

class DataKeyFile : public ::testing::Test {
 protected:
  TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;

  std::string key_file() const { return data_key_path(dir.path()).string(); }
  // The payload's length is not checked, so a test can store any record behind the five header
  // bytes. The mode is set to 0600 last; a test that wants another mode or owner must change it
  // after this call.
  void write_record(std::string_view payload) {
    write_file(data_key_path(dir.path()), std::string("QVDK\x01", 5) + std::string(payload));
    ::chmod(key_file().c_str(), 0600);
  }
};

TEST_F(DataKeyFile, IsNamedDataKeyDotKey) {
  EXPECT_EQ(data_key_path(dir.path()), dir.path() / "data-key.key");
}

TEST_F(DataKeyFile, AMissingFileIsNoKeyAndNothingIsWritten) {
  auto loaded = load_data_key(protector, dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  // With the last argument false, a missing file stays an empty optional rather than an error, and
  // the empty folder shows that no key was made on the way.
  auto no_create = load_or_create_data_key(protector, random, dir.path(), false);
  ASSERT_TRUE(no_create);
  EXPECT_FALSE(no_create->has_value());
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST_F(DataKeyFile, IsASelfDescribingPrivateRecordThatLoadsBack) {
  DataKey key;
  // The bytes run from 0xA0 to 0xBF, all different, so a shifted, swapped or cut key cannot
  // compare equal.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_TRUE(save_data_key(protector, dir.path(), key));
  const auto content = read_file(key_file());
  // 5 header bytes and 32 key bytes make 37. This protector stores the key bytes unchanged, which
  // is why they can be compared directly below.
  ASSERT_EQ(content.size(), 37u);
  EXPECT_EQ(content.substr(0, 5), std::string("QVDK\x01", 5));
  EXPECT_EQ(content.substr(5), std::string(key.bytes.begin(), key.bytes.end()));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"data-key.key"});
  auto loaded = load_data_key(protector, dir.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, key);
}

TEST_F(DataKeyFile, RefusesRecordsThatHoldNoKey) {
  struct Case {
    const char* name;
    std::string content;
    std::string text;
  };
  // The text tells which check failed. A right header with 16 or 33 bytes after it is "not a key",
  // while a wrong header or an empty file is "not a protected key". The huge file gets the second
  // text although its header is right, so its size is refused before its payload is judged as a
  // key.
  const std::vector<Case> cases = {
      {"16 secret bytes", std::string("QVDK\x01", 5) + std::string(16, 'k'),
       "the device key store refused: the protected data key is not a key"},
      {"33 secret bytes", std::string("QVDK\x01", 5) + std::string(33, 'k'),
       "the device key store refused: the protected data key is not a key"},
      {"an empty file (a torn write)", "", "the device key store refused: the data key file is not a protected key"},
      {"another version", std::string("QVDK\x02", 5) + std::string(32, 'k'),
       "the device key store refused: the data key file is not a protected key"},
      {"the bare key", std::string(32, 'k'), "the device key store refused: the data key file is not a protected key"},
      {"a huge file", std::string("QVDK\x01", 5) + std::string(10000, 'k'),
       "the device key store refused: the data key file is not a protected key"},
  };
  for (const auto& c : cases) {
    write_file(data_key_path(dir.path()), c.content);
    ::chmod(key_file().c_str(), 0600);
    auto loaded = load_data_key(protector, dir.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().kind(), AppError::Kind::KeyStore) << c.name;
    EXPECT_EQ(loaded.error().display(), c.text) << c.name;
    // A refused key is never replaced, even by an opener that may create one.
    ASSERT_FALSE(load_or_create_data_key(protector, random, dir.path(), true)) << c.name;
    EXPECT_EQ(read_file(key_file()), c.content) << c.name;
  }
}

TEST_F(DataKeyFile, ALooseModeIsTightened) {
  // The record itself is valid, so loading has to succeed and also repair the mode: a load can
  // change the file's permissions.
  write_record(std::string(32, 'k'));
  ::chmod(key_file().c_str(), 0644);
  auto loaded = load_data_key(protector, dir.path());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(mode_of(key_file()), 0600u);
}

TEST_F(DataKeyFile, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  write_record(std::string(32, 'k'));
  // Content and mode are still right after this, which leaves the owner as the one reason to
  // refuse. Root could read the file anyway, so the refusal cannot come from a failed open.
  ASSERT_EQ(::chown(key_file().c_str(), 65534, 65534), 0);
  auto loaded = load_data_key(protector, dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "the device key store refused: the data key file belongs to another user");
}

TEST_F(DataKeyFile, AnUnreadableFileIsAnIoError) {
  std::filesystem::create_directory(data_key_path(dir.path()));
  auto loaded = load_data_key(protector, dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), AppError::Kind::KeyStore);  // a folder is not a key file
  std::filesystem::remove(data_key_path(dir.path()));
  // This path runs through "nowhere", which the next line makes a regular file, so the lookup
  // fails with "not a directory" instead of "no such file". It must be reported as an I/O error,
  // since an empty optional would mean that no key exists yet.
  const auto missing_folder = dir.path() / "nowhere" / "deeper";
  write_file(dir.path() / "nowhere", "a file where a folder should be");
  auto io = load_data_key(protector, missing_folder);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), AppError::Kind::Io);
}

TEST_F(DataKeyFile, AFifoInItsPlaceIsRefusedWithoutWaiting) {
  // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so a load
  // that waited would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);
  auto loaded = load_data_key(protector, dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "the device key store refused: the data key file is not a file");
}

TEST_F(DataKeyFile, ALinkInItsPlaceIsRefusedAndWhatItNamesIsLeftAlone) {
  write_record(std::string(32, 'k'));
  TempDir outside;
  // The link's target is a valid record with a loose mode. A load that followed the link would
  // return a key and tighten the target to 0600, so the unchanged 0644 shows that neither
  // happened. The rename needs both temporary folders on one filesystem.
  const auto real = outside.path() / "data-key.key";
  std::filesystem::rename(key_file(), real);
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  std::filesystem::create_symlink(real, key_file());
  auto loaded = load_data_key(protector, dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "the device key store refused: the data key file is not a file");
  EXPECT_EQ(mode_of(real), 0644u);
}

TEST_F(DataKeyFile, IsCreatedOnceAndNeverReplaced) {
  auto made = load_or_create_data_key(protector, random, dir.path(), true);
  ASSERT_TRUE(made && made->has_value());
  const auto first = read_file(key_file());
  // Creation is allowed here too, so equal keys and equal file bytes show that an existing key is
  // loaded before a new one is considered.
  auto again = load_or_create_data_key(protector, random, dir.path(), true);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, **made);
  EXPECT_EQ(read_file(key_file()), first);
}

TEST_F(DataKeyFile, CreationFailuresWriteNothing) {
  testing::FakeRandom failing;
  failing.set_failing(true);
  auto no_random = load_or_create_data_key(protector, failing, dir.path(), true);
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().display(), "no randomness");
  EXPECT_TRUE(list_dir(dir.path()).empty());

  {
    // A failure at the rename comes after the new content was written under another name, so the
    // empty folder below shows that this leftover is removed too. The block ends the fault before
    // the next case, which must fail for its own reason.
    testing::ScopedWriteFault fault(files::WriteStep::Rename, std::make_error_code(std::errc::io_error));
    auto not_moved = load_or_create_data_key(protector, random, dir.path(), true);
    ASSERT_FALSE(not_moved);
    EXPECT_EQ(not_moved.error().kind(), AppError::Kind::Io);
  }
  EXPECT_TRUE(list_dir(dir.path()).empty());

  platform::testing::FakeDataKeyProtector refusing;
  refusing.refuse_write = "no protection here";
  auto refused = load_or_create_data_key(refusing, random, dir.path(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the device key store refused: no protection here");
}

TEST_F(DataKeyFile, ThreadsCreatingAtOnceEndWithOneKey) {
  constexpr int n = 8;
  std::vector<DataKey> keys(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      // The caller holds the lock across the whole load-or-create. Without it, two threads could
      // both find no file and each make a key; with it, the first creates and the others load. The
      // vector has its full size beforehand, so each thread fills its own slot.
      std::lock_guard lock(device_store_lock());
      auto key = load_or_create_data_key(protector, random, dir.path(), true);
      if (key && key->has_value()) keys[i] = **key;
    });
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"data-key.key"});
}

}  // namespace
}  // namespace qv::vault
