/*
 * Checks the sealing of device files, first in memory against known answers and then on disk in a
 * temporary folder. A sealed file is bound to its key and to its place, made of purpose, item id
 * and entry id, and opening must present the same ones again. The damage table starts from one
 * good file and changes one thing per row, while the disk tests add blob names, file modes and
 * cleanup after a failed write.
 */
#include "vault/device_files.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/testing/fake_random.hpp"
#include "common/testing/write_faults.hpp"
#include "vault/envelope.hpp"
#include "vault/picked.hpp"
#include "support/vault_support.hpp"

namespace qv::vault {
namespace {

using test::device_file_vectors;
using test::from_b64;
using test::from_hex;
using test::list_dir;
using test::TempDir;

const std::string item_id = "local-" + std::string(32, '0');
const std::string file_id = "file-" + std::string(32, '1');
// The returned place only views the two strings, so pass ones that outlive it, such as the
// constants above; a temporary would leave it dangling.
constexpr DeviceFilePlace place_of(const std::string& item, const std::string& entry) {
  return {device_file_purpose, item, entry};
}

// Every decoded byte is copied, so the vector's nonce must not be longer than GcmNonce. A fixed
// nonce is needed here because the sealed bytes are compared exactly.
GcmNonce vector_nonce() {
  GcmNonce nonce{};
  const auto bytes = from_hex(device_file_vectors()["nonce_hex"].get<std::string>());
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

TEST(DeviceFiles, SealAndOpenMatchTheKnownAnswers) {
  const auto& v = device_file_vectors();
  const auto key = from_b64(v["key_b64"].get<std::string>());
  for (const auto& c : v["cases"]) {
    // These are named strings because the place below holds views; the results of get() would be
    // gone after the statement.
    const auto purpose = c["purpose"].get<std::string>(), item = c["item_id"].get<std::string>(),
               entry = c["entry_id"].get<std::string>();
    const DeviceFilePlace place{purpose, item, entry};
    const auto plain = from_b64(c["plaintext_b64"].get<std::string>());
    // Checking the size of the associated data by itself helps to tell a wrongly encoded place
    // from a wrong cipher result.
    EXPECT_EQ(device_file_aad(place).size(), c["aad_size"].get<std::size_t>());
    const auto file = seal_device_file_bytes(key, vector_nonce(), place, plain);
    ASSERT_TRUE(file);
    EXPECT_EQ(encoding::hex_encode(*file), c["file_hex"].get<std::string>()) << purpose << " " << plain.size();
    // The vector's file is opened, not the one just sealed, so a mistake made alike in sealing and
    // opening cannot cancel itself out. Opening takes the key as base64 text, while sealing takes
    // its raw bytes.
    const auto opened = open_device_file_bytes(from_hex(c["file_hex"].get<std::string>()),
                                               v["key_b64"].get<std::string>(), place);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

// One known file, damaged one way per row; every row is refused with the
// one text and nothing else.
TEST(DeviceFiles, DamagedOrMisplacedFilesDoNotOpen) {
  const auto& v = device_file_vectors();
  const auto& hello = v["cases"][0];
  const auto good = from_hex(hello["file_hex"].get<std::string>());
  const std::string key = v["key_b64"].get<std::string>();
  // Flips the lowest bit of one byte in a copy. The offsets follow the layout: magic at 0, version
  // at 4, nonce from 5, ciphertext from 5 + 12 = 17, and the tag in the last 16 bytes. Offset 17
  // is ciphertext only if the first case has a plaintext that is not empty.
  const auto flip = [&](std::size_t at) {
    auto f = good;
    f[at] ^= 0x01;
    return f;
  };
  const auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  // This key has the right length and encoding, so its row fails on authentication and not on the
  // key's form.
  const std::string other_key = encoding::base64_encode(Bytes(32, 7));
  // The places hold views: the ids they name must outlive the table.
  const std::string other_item = "local-" + std::string(32, '2');
  const std::string other_file = "file-" + std::string(32, '3');
  struct Row {
    const char* what;
    Bytes file;
    std::string key;
    DeviceFilePlace place;
  };
  // item_id and file_id must be the ids the first known case was sealed under, or the rows would
  // fail whatever their damage. A cut to 32 bytes is one short of the smallest file, 5 + 12 + 16 =
  // 33. Cutting the 44-character key to 43 drops its closing padding.
  const Row rows[] = {
      {"magic flipped", flip(0), key, place_of(item_id, file_id)},
      {"version flipped", flip(4), key, place_of(item_id, file_id)},
      {"nonce flipped", flip(5), key, place_of(item_id, file_id)},
      {"ciphertext flipped", flip(17), key, place_of(item_id, file_id)},
      {"tag flipped", flip(good.size() - 1), key, place_of(item_id, file_id)},
      {"cut to 32 bytes", cut(32), key, place_of(item_id, file_id)},
      {"cut by one byte", cut(good.size() - 1), key, place_of(item_id, file_id)},
      {"empty", Bytes{}, key, place_of(item_id, file_id)},
      {"another item", good, key, place_of(other_item, file_id)},
      {"another file", good, key, place_of(item_id, other_file)},
      {"the cache purpose", good, key, {device_file_cache_purpose, item_id, file_id}},
      {"another key", good, other_key, place_of(item_id, file_id)},
      {"a key of 16 bytes", good, encoding::base64_encode(Bytes(16, 0)), place_of(item_id, file_id)},
      {"a key that is not base64", good, key.substr(0, 43), place_of(item_id, file_id)},
  };
  for (const auto& row : rows) {
    const auto opened = open_device_file_bytes(row.file, row.key, row.place);
    ASSERT_FALSE(opened) << row.what;
    EXPECT_EQ(opened.error().display(), "this device's file could not be opened") << row.what;
  }
}

TEST(DeviceFiles, ASealedFileOnDiskOpensOnlyInItsPlace) {
  TempDir dir;
  SystemRandom random;
  const Bytes plain = to_bytes("attachment bytes");
  const auto sealed = seal_device_file(random, dir.path(), place_of(item_id, file_id), plain);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_TRUE(valid_blob_name(sealed->blob));
  // 32 key bytes in padded base64 take 44 characters. The key is returned to the caller, who needs
  // it together with the blob name to open the file again.
  EXPECT_EQ(sealed->key.size(), 44u);
  const auto path = dir.path() / "device-only-files" / sealed->blob;
  // The 16 plaintext bytes grow by 33, for header, nonce and tag, to 49.
  EXPECT_EQ(std::filesystem::file_size(path), plain.size() + 33);
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(test::mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(*open_device_file(dir.path(), sealed->blob, sealed->key, place_of(item_id, file_id)), plain);

  // A second sealing of the same bytes shares nothing with the first.
  const auto again = seal_device_file(random, dir.path(), place_of(item_id, file_id), plain);
  ASSERT_TRUE(again);
  EXPECT_NE(again->blob, sealed->blob);
  EXPECT_NE(again->key, sealed->key);

  // Names that are not blob names never reach the disk.
  for (const std::string& bad : {sealed->blob.substr(0, 31), std::string(32, 'A'), "../" + sealed->blob.substr(3),
                                std::string(31, 'a') + "/", std::string("")}) {
    // Some of these names have the right length, such as "../" with 29 characters of the real
    // name, so a length check alone would let them through.
    const auto opened = open_device_file(dir.path(), bad, sealed->key, place_of(item_id, file_id));
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error().display(), "this device's file could not be opened");
  }
  remove_device_file(dir.path(), sealed->blob);
  // The same name, key and place opened the file earlier, so only its removal can make this fail.
  EXPECT_FALSE(open_device_file(dir.path(), sealed->blob, sealed->key, place_of(item_id, file_id)));
}

TEST(DeviceFiles, SealingFailuresLeaveNoFile) {
  TempDir dir;
  qv::testing::FakeRandom failing;
  failing.set_failing(true);
  const auto no_random = seal_device_file(failing, dir.path(), place_of(item_id, file_id), to_bytes("x"));
  ASSERT_FALSE(no_random);
  EXPECT_EQ(no_random.error().display(), "no randomness");

  SystemRandom random;
  // The fault hits the sync, when the file's bytes have been written but not yet confirmed on
  // disk. The empty listing at the end shows that the unfinished file is removed and not left
  // under a temporary name.
  qv::testing::ScopedWriteFault fault(files::WriteStep::SyncFile, std::make_error_code(std::errc::io_error));
  const auto unwritten = seal_device_file(random, dir.path(), place_of(item_id, file_id), to_bytes("x"));
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(list_dir(dir.path() / "device-only-files"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::vault
