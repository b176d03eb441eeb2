/*
 * Covers the way from a dropped file to its bytes, and the small helpers for names, sizes, time
 * and tokens along it. Registering a path answers a random token, and giving that token back later
 * yields the name, the size and the content in base64. The token is used up by the attempt, even a
 * failed one, and the file is looked at again then, since it may have changed in between. In the
 * fixture both steps use the rig's clock, so moving it ages a token.
 */
#include "vault/picked.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/testing/fake_random.hpp"
#include "vault/device_files.hpp"
#include "vault/ids.hpp"
#include "support/vault_rig.hpp"

namespace qv::vault {
namespace {

using test::VaultRig;
using Json = nlohmann::json;

TEST(FileDisplayName, CleansOneWayEverywhere) {
  const std::string long_name(300, 'n');
  // The name is what follows the last slash or backslash. Control characters are dropped rather
  // than turned into spaces, DEL and U+0085 included, and white space is trimmed from the ends. A
  // byte that is not UTF-8 becomes U+FFFD, and 300 letters are cut to 255.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"/home/p/report.pdf", "report.pdf"},
      {"C:\\Users\\p\\a b.txt", "a b.txt"},
      {"tab\there.txt", "tabhere.txt"},
      {"  \xE2\x80\x83spaced.txt \t", "spaced.txt"},
      {"c1\xC2\x85" "control.txt", "c1control.txt"},
      {"del\x7F.txt", "del.txt"},
      {long_name, std::string(255, 'n')},
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},
      {"...", "..."},
  };
  for (const auto& [in, out] : ok) {
    auto name = file_display_name(in);
    ASSERT_TRUE(name) << in;
    EXPECT_EQ(*name, out) << in;
  }
  // Refused when nothing follows the last separator, when the name is one or two dots, or when
  // cleaning leaves nothing. Three dots are an ordinary name.
  for (const std::string in : {"", "dir/", "C:\\dir\\", ".", "..", "a/..", " \t ", "\x01\x02"}) {
    auto name = file_display_name(in);
    ASSERT_FALSE(name) << in;
    EXPECT_EQ(name.error().display(), "That file has no name.");
  }
}

TEST(SizeText, RendersByteCounts) {
  // Kilobytes are rounded down, so 1048575 is 1023 KB. Exact megabytes have no decimal and others
  // show one, so 50 MB and one byte more read differently, as "50 MB" and "50.0 MB". The exact
  // halves go to the even tenth: 1.25 gives 1.2 and 1.75 gives 1.8.
  const std::vector<std::pair<std::uint64_t, std::string>> rows = {
      {0, "0 bytes"},         {1023, "1023 bytes"},      {1024, "1 KB"},       {1048575, "1023 KB"},
      {1048576, "1 MB"},      {1572864, "1.5 MB"},       {1500000, "1.4 MB"},  {2097152, "2 MB"},
      {2097151, "2.0 MB"},    {52428800, "50 MB"},       {52428801, "50.0 MB"},
      // Tenths round to the nearest; 1.25 and 1.75 are exact halves.
      {1101005, "1.1 MB"},    {1101004, "1.0 MB"},       {1310720, "1.2 MB"},  {1835008, "1.8 MB"},
      {UINT64_MAX, "17592186044416.0 MB"}};
  for (const auto& [n, text] : rows) EXPECT_EQ(size_text(n), text) << n;
}

TEST(SharedHelpers, TimeAndTokens) {
  qv::testing::FakeClock clock(0);
  EXPECT_EQ(unix_now(clock), 0u);
  clock.set_unix(-5);
  // A clock set before 1970 counts as 0, as a negative number would wrap to a huge unsigned one.
  EXPECT_EQ(unix_now(clock), 0u);
  qv::testing::FakeRandom random;
  auto token = random_hex_token(random, 16);
  ASSERT_TRUE(token);
  // The fake source counts up from 0, and each byte becomes two hex digits, so 16 bytes give 32.
  EXPECT_EQ(*token, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(random_hex_token(random, 8)->size(), 16u);
  random.set_failing(true);
  EXPECT_EQ(random_hex_token(random, 16).error().display(), "no randomness");
}

class Dropped : public ::testing::Test {
 protected:
  VaultRig rig;
  // Must stay declared after rig, because members are initialised in order and this one reads
  // rig's folder.
  std::filesystem::path drops = rig.dir.path() / "drops";
  void SetUp() override { std::filesystem::create_directories(drops); }
  std::filesystem::path file(const std::string& name, std::size_t size) {
    auto path = drops / name;
    test::write_file(path, std::string(size, 'x'));
    return path;
  }
  std::uint64_t now() const { return unix_now(rig.clock); }
  Json take(const std::string& token, std::uint64_t max_bytes) {
    return rig.ok("local_file_take", {{"token", token}, {"maxBytes", max_bytes}});
  }
  std::string take_fails(const std::string& token, std::uint64_t max_bytes) {
    return rig.fails("local_file_take", {{"token", token}, {"maxBytes", max_bytes}});
  }
};

TEST_F(Dropped, OnlyPlainFilesAreRegistered) {
  auto registered = register_picked_file(rig.picked, file("a.txt", 5), now());
  ASSERT_TRUE(registered);
  EXPECT_TRUE(encoding::is_lower_hex(registered->token, 32));
  EXPECT_EQ(registered->to_json(), (Json{{"token", registered->token}, {"name", "a.txt"}, {"size", 5}}));
  // A link to a plain file is accepted and keeps its own name, not that of its target.
  std::filesystem::create_symlink(drops / "a.txt", drops / "link");
  EXPECT_EQ(register_picked_file(rig.picked, drops / "link", now())->name, "link");
  // A folder, a missing path and a device are each refused already at registration.
  EXPECT_FALSE(register_picked_file(rig.picked, drops, now()));
  EXPECT_FALSE(register_picked_file(rig.picked, drops / "missing", now()));
  EXPECT_FALSE(register_picked_file(rig.picked, "/dev/null", now()));
}

TEST_F(Dropped, ATokenWorksOnceUntilItsExpirySecond) {
  const auto path = file("a.txt", 5);
  const std::uint64_t t0 = now();
  const auto at_expiry = register_picked_file(rig.picked, path, t0)->token;
  // The last valid second is 600 after registration; at 601 the token is refused.
  EXPECT_EQ(take_picked_file(rig.picked, at_expiry, t0 + 600), path);
  // The same second as before, so it is the earlier use that makes this one fail.
  EXPECT_FALSE(take_picked_file(rig.picked, at_expiry, t0 + 600));
  const auto late = register_picked_file(rig.picked, path, t0)->token;
  EXPECT_FALSE(take_picked_file(rig.picked, late, t0 + 601));
  EXPECT_FALSE(take_picked_file(rig.picked, "0123456789abcdef0123456789abcdef", t0));
}

TEST_F(Dropped, ARegistrationPrunesExpiredEntries) {
  PickedEntries entries;
  insert_picked(entries, "old", {"/a", 100});
  insert_picked(entries, "edge", {"/b", 200});
  insert_picked(entries, "young", {"/c", 201});
  // At time 200 the entries marked 100 and 200 go and only 201 stays, so an entry equal to the
  // current time is already dropped.
  prune_picked(entries, 200);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->first, "young");
}

TEST_F(Dropped, TakeAnswersTheBytes) {
  const auto token = register_picked_file(rig.picked, file("notes.txt", 3), now())->token;
  // The file grows after it was registered with 3 bytes. The text is 6 bytes, as its second letter
  // takes two, and the answer has to give that size and not the registered one.
  test::write_file(drops / "notes.txt", "héllo");
  EXPECT_EQ(take(token, 1000), (Json{{"name", "notes.txt"}, {"size", 6}, {"content", "aMOpbGxv"}}));
  EXPECT_EQ(take_fails(token, 1000), "Choose the file again.");
}

TEST_F(Dropped, TakeRefusesWhatItCannotAnswer) {
  auto token_for = [&](const std::filesystem::path& p) { return register_picked_file(rig.picked, p, now())->token; };
  EXPECT_EQ(take_fails(token_for(file("big", 2000)), 1024), "A file is at most 1 KB.");
  const auto huge = drops / "huge";
  test::write_file(huge, "");
  // Gives the file its size without writing 60 million bytes.
  std::filesystem::resize_file(huge, 60'000'000);
  const auto huge_token = token_for(huge);
  // The caller's limit is itself capped at 50 MB, so asking for more does not help.
  EXPECT_EQ(take_fails(huge_token, 100'000'000), "A file is at most 50 MB.");
  EXPECT_EQ(take_fails(huge_token, 100'000'000), "Choose the file again.");  // used even though it failed

  const auto gone = file("gone", 1);
  const auto gone_token = token_for(gone);
  std::filesystem::remove(gone);
  EXPECT_EQ(take_fails(gone_token, 10), "That file could not be read.");

  const auto became_folder = file("folder", 1);
  const auto folder_token = token_for(became_folder);
  // A plain file when registered, a folder when taken: the kind of file is checked again at that
  // point.
  std::filesystem::remove(became_folder);
  std::filesystem::create_directory(became_folder);
  EXPECT_EQ(take_fails(folder_token, 10), "Choose a file, not a folder.");

  // The limit is inclusive: 11 bytes are refused for a limit of 10, and exactly 10 are answered.
  EXPECT_EQ(take_fails(token_for(file("eleven", 11)), 10), "A file is at most 10 bytes.");
  EXPECT_EQ(take(token_for(file("ten", 10)), 10)["size"], 10);
}

TEST_F(Dropped, AReadStopsAtTheLimitWhateverTheFileClaims) {
  // /proc files report a size of 0 and then read more; only limit + 1 bytes
  // are read and the size check applies to what came back.
  const auto token = register_picked_file(rig.picked, "/proc/self/status", now());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size, 0u);
  // With a limit of 10 at most 11 bytes are read, and the eleventh is enough to refuse.
  EXPECT_EQ(take_fails(token->token, 10), "A file is at most 10 bytes.");
}

TEST_F(Dropped, ExpiredTokensAreRefusedByTake) {
  const auto token = register_picked_file(rig.picked, file("a", 1), now())->token;
  rig.clock.advance(std::chrono::seconds(601));
  // An expired token gets the same answer as a used one.
  EXPECT_EQ(take_fails(token, 10), "Choose the file again.");
}

TEST(PickCommand, AlwaysAsksForADrop) {
  VaultRig rig;
  EXPECT_EQ(rig.fails("local_file_pick"), "Drag the file into this window to add it.");
  // Asked twice to show that the first call changes nothing.
  EXPECT_EQ(rig.fails("local_file_pick"), "Drag the file into this window to add it.");
  // A negative limit fails while the arguments are read, before the made-up token is looked up.
  EXPECT_EQ(rig.fails("local_file_take", {{"token", "t"}, {"maxBytes", -1}}).rfind("invalid args `maxBytes` for command `local_file_take`: ", 0), 0u);
}

}  // namespace
}  // namespace qv::vault
