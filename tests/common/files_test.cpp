/*
 * Checks atomic writes, bounded reads, file stamps and private folder creation against a real
 * temporary folder. A write goes to a temporary name beside the target, is synced and closed, then
 * renamed over it, and the folder is synced last; the tests inject a fault at each of those steps
 * or plant obstacles at the temporary name. The fixture reads back content, mode and listing, so a
 * leftover temporary file shows up as an extra name.
 */
#include "common/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/temp_dir.hpp"
#include "common/testing/write_faults.hpp"

namespace qv::files {
namespace {

class TempDir : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) { return testing::read_file(p); }
  static unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(testing::file_mode(p)); }
  // directory_iterator gives entries in no fixed order, so the names are sorted to compare with a
  // literal list.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_;
  // Declared after tmp_ because members are initialised in declaration order and this one takes
  // its path from tmp_.
  const fs::path dir_ = tmp_.path();
};

TEST(TempPath, ReplacesTheExtensionOrTakesTheCallersName) {
  struct Case {
    std::string target;
    std::optional<std::string> temp_name;
    std::string temp;
  };
  // Without a caller's name only the last extension is swapped, so a.tar.gz gives a.tar.tmp, and
  // .hidden counts as a name without an extension and gains one. copy.tmp maps to itself, which is
  // the case where the write happens in place. A caller's name is used whole, next to the target.
  const Case cases[] = {
      {"/d/device-only.vidor", std::nullopt, "/d/device-only.tmp"},
      {"/d/share-history.vidor", std::nullopt, "/d/share-history.tmp"},
      {"/d/agent-channel.json", std::nullopt, "/d/agent-channel.tmp"},
      {"/d/0123abcd", std::nullopt, "/d/0123abcd.tmp"},
      {"/d/a.tar.gz", std::nullopt, "/d/a.tar.tmp"},
      {"/d/.hidden", std::nullopt, "/d/.hidden.tmp"},
      {"/d/copy.tmp", std::nullopt, "/d/copy.tmp"},
      {"/d/state.json", "state.json.tmp", "/d/state.json.tmp"},
      {"/d/data-key.key", "data-key.key.tmp", "/d/data-key.key.tmp"},
  };
  for (const auto& c : cases) {
    WriteOptions o;
    o.temp_name = c.temp_name;
    EXPECT_EQ(temp_path_for(c.target, o), fs::path(c.temp)) << c.target;
  }
}

TEST(TempPath, ANameOver255BytesIsShortenedAtACharacterBoundary) {
  // 126 two-byte characters plus one letter: 253 bytes, so "+.tmp" would be 257.
  std::string name = "a";
  for (int i = 0; i < 126; ++i) name += "\xC3\xA9";
  // Four of the 255 bytes go to .tmp, which leaves 251 for the stem: the letter and 125 two-byte
  // characters, one fewer than the name has.
  auto temp = temp_path_for(fs::path("/d") / name).filename().string();
  EXPECT_LE(temp.size(), 255u);
  EXPECT_TRUE(temp.ends_with(".tmp"));
  EXPECT_EQ(temp.size(), 1u + 125 * 2 + 4);  // the cut never splits a character

  WriteOptions o;
  // A caller's name is held to the same limit: 264 bytes come down to 251 letters plus the four of
  // .tmp, so the ending survives the cut.
  o.temp_name = std::string(260, 'x') + ".tmp";
  EXPECT_EQ(temp_path_for("/d/x", o).filename().string(), std::string(251, 'x') + ".tmp");
}

TEST_F(TempDir, WritesTheWholeFileWithItsModeAndLeavesNoTemporaryFile) {
  auto target = dir_ / "device-only.vidor";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("first")));
  ASSERT_TRUE(write_file_atomic(target, std::string_view("second, longer")));
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"device-only.vidor"});

  WriteOptions o;
  o.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  o.temp_name = "state.json.tmp";
  auto state = dir_ / "state.json";
  // A umask of 077 would turn 0644 into 0600 if the mode were left to file creation. It belongs to
  // the whole process, so it is put back before the ASSERT, which would leave the function on
  // failure and skip the restore.
  mode_t old = ::umask(077);
  auto written = write_file_atomic(state, std::string_view("{}"), o);
  ::umask(old);
  ASSERT_TRUE(written);
  EXPECT_EQ(mode_of(state), 0644u);  // the umask does not apply
}

TEST_F(TempDir, ATargetEndingInTmpIsWrittenInPlace) {
  auto target = dir_ / "open.tmp";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("bytes")));
  EXPECT_EQ(read(target), "bytes");
  EXPECT_EQ(names(), std::vector<std::string>{"open.tmp"});
}

TEST_F(TempDir, AFailureAtAnyStepBeforeTheRenameKeepsTheOldFile) {
  auto target = dir_ / "device-only.vidor";
  ASSERT_TRUE(write_file_atomic(target, std::string_view("old")));
  for (auto step : {WriteStep::OpenTemp, WriteStep::Write, WriteStep::SyncFile, WriteStep::Close, WriteStep::Rename}) {
    testing::ScopedWriteFault fault(step, std::make_error_code(std::errc::no_space_on_device));
    auto r = write_file_atomic(target, std::string_view("new"));
    ASSERT_FALSE(r) << static_cast<int>(step);
    EXPECT_TRUE(r.error() == std::errc::no_space_on_device);
    EXPECT_EQ(read(target), "old");
    // Even after a failed rename, when the temporary file is complete, that file must be removed.
    EXPECT_EQ(names(), std::vector<std::string>{"device-only.vidor"}) << static_cast<int>(step);
  }
  {
    // After the rename the new file is in place; the folder's sync failure is
    // still reported.
    testing::ScopedWriteFault fault(WriteStep::SyncFolder, std::make_error_code(std::errc::io_error));
    EXPECT_FALSE(write_file_atomic(target, std::string_view("new")));
    EXPECT_EQ(read(target), "new");
  }
  {
    // A fault given a path leaves other paths alone; this one names another file, so the write to
    // target goes through.
    testing::ScopedWriteFault other(WriteStep::Write, std::make_error_code(std::errc::io_error), dir_ / "other");
    EXPECT_TRUE(write_file_atomic(target, std::string_view("newer")));
  }
  EXPECT_EQ(read(target), "newer");
}

TEST_F(TempDir, RealErrorsComeBackAsSystemErrors) {
  auto r = write_file_atomic(dir_ / "missing" / "x.vidor", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == std::errc::no_such_file_or_directory);
}

TEST_F(TempDir, WhateverStandsAtTheTemporaryNameIsReplacedWithoutBeingFollowedOrWaitedOn) {
  // Kept outside the folder: none of these may change.
  testing::TempDir outside;
  const auto kept = outside / "kept";
  ASSERT_TRUE(write_file_atomic(kept, std::string_view("kept")));
  // 0644 differs from the 0600 that the write gives its file, so a chmod that reached kept through
  // a link would show.
  ASSERT_EQ(::chmod(kept.c_str(), 0644), 0);
  const auto target = dir_ / "state.json";
  WriteOptions o;
  o.temp_name = "state.json.tmp";
  const auto temp = dir_ / "state.json.tmp";
  struct Case {
    const char* name;
    // ASSERT macros return from the enclosing function without a value, which is why the planting
    // steps are void callables; a failure there ends the lambda, not the test.
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0600), 0); }},
      {"an empty folder", [&] { fs::create_directory(temp); }},
      {"a folder with files", [&] {
         fs::create_directories(temp / "sub");
         ASSERT_TRUE(write_file_atomic(temp / "sub" / "f", std::string_view("f")));
         fs::create_symlink(kept, temp / "link");
       }},
      {"a link to a missing file", [&] { fs::create_symlink(outside / "missing", temp); }},
      {"a link to a file", [&] { fs::create_symlink(kept, temp); }},
      {"a link to a folder", [&] { fs::create_directory_symlink(outside.path(), temp); }},
      {"a second name of a file", [&] { fs::create_hard_link(kept, temp); }},
      {"a leftover file of our own", [&] { ASSERT_TRUE(write_file_atomic(temp, std::string_view("a longer leftover"))); }},
  };
  for (const auto& c : cases) {
    c.plant();
    auto written = write_file_atomic(target, std::string_view("{}"), o);
    ASSERT_TRUE(written) << c.name << ": " << written.error().message();
    EXPECT_EQ(read(target), "{}") << c.name;
    EXPECT_EQ(mode_of(target), 0600u) << c.name;
    EXPECT_EQ(names(), std::vector<std::string>{"state.json"}) << c.name;
    EXPECT_EQ(read(kept), "kept") << c.name;
    EXPECT_EQ(mode_of(kept), 0644u) << c.name;
    // names() lists dir_ alone, so the outside folder is listed by hand. A write that followed the
    // dangling link would have created a file called missing here, and clearing a linked folder
    // would have removed kept.
    std::vector<std::string> outside_names;
    for (const auto& e : fs::directory_iterator(outside.path())) outside_names.push_back(e.path().filename().string());
    EXPECT_EQ(outside_names, std::vector<std::string>{"kept"}) << c.name;
  }
}

TEST_F(TempDir, ATargetWrittenInPlaceIsNeverAnythingButAFile) {
  // Written in place, the target is the caller's own name: refused, not removed.
  ASSERT_EQ(::mkfifo((dir_ / "copy.tmp").c_str(), 0600), 0);
  // Opening a FIFO for writing can wait for a reader, and none exists here, so the call has to
  // refuse rather than block.
  EXPECT_FALSE(write_file_atomic(dir_ / "copy.tmp", std::string_view("x")));
  fs::create_symlink(dir_ / "elsewhere", dir_ / "link.tmp");
  EXPECT_FALSE(write_file_atomic(dir_ / "link.tmp", std::string_view("x")));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(names(), (std::vector<std::string>{"copy.tmp", "link.tmp"}));
}

TEST_F(TempDir, BoundedReadsRefuseAFileOverTheLimit) {
  auto file = dir_ / "picked.bin";
  ASSERT_TRUE(write_file_atomic(file, std::string_view("0123456789")));
  struct Case {
    std::size_t limit;
    std::size_t got;
  };
  // The limit is inclusive: ten bytes pass a limit of 10. SIZE_MAX would expose a limit-plus-one
  // that wraps to zero.
  for (auto c : {Case{10, 10}, Case{1000, 10}, Case{SIZE_MAX, 10}}) {
    auto r = read_file_bounded(file, c.limit);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.got) << c.limit;
  }
  // A file already over the limit is not read at all, however large.
  for (std::size_t limit : {0, 5, 9}) EXPECT_TRUE(read_file_bounded(file, limit).error() == std::errc::file_too_large);
  // Grows the file to 20 GiB by setting its length, without writing that much data. The 64-bit
  // operand is needed because 20 shifted by 30 does not fit in a 32-bit int.
  fs::resize_file(file, std::uint64_t{20} << 30);
  EXPECT_TRUE(read_file_bounded(file, 1u << 20).error() == std::errc::file_too_large);
  EXPECT_TRUE(read_file_bounded(dir_, 10).error() == std::errc::is_a_directory);
  EXPECT_TRUE(read_file_bounded(dir_ / "nope", 10).error() == std::errc::no_such_file_or_directory);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(read_file_bounded(dir_ / "fifo", 10).error() == std::errc::invalid_argument);
}

TEST_F(TempDir, AStampChangesWithEveryReplacementAndOnlyThen) {
  const auto path = dir_ / "store";
  // A missing file is not an error: the result succeeds and holds an empty optional.
  EXPECT_EQ(file_stamp(path).value(), std::nullopt);
  ASSERT_TRUE(write_file_atomic(path, std::string_view("one")));
  const auto first = file_stamp(path).value();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 3);
  EXPECT_EQ(file_stamp(path).value(), first);
  ASSERT_TRUE(read_file_bounded(path, 16));
  EXPECT_EQ(file_stamp(path).value(), first) << "reading changes nothing";
  // The same bytes written again are another file.
  ASSERT_TRUE(write_file_atomic(path, std::string_view("one")));
  // Content and size equal those of the first write, so the difference has to come from the file's
  // identity or times.
  EXPECT_NE(file_stamp(path).value(), first);
  // A link is stamped as itself, not as what it names.
  const auto link = dir_ / "link";
  fs::create_symlink(path, link);
  EXPECT_NE(file_stamp(link).value()->inode, file_stamp(path).value()->inode);
}

TEST_F(TempDir, PrivateFoldersAreCreatedWithParentsAt0700) {
  auto deep = dir_ / "a" / "b" / "c";
  // With the umask cleared, 0700 can only come from the function itself. The mask is restored
  // before the ASSERT can return.
  mode_t old = ::umask(0);
  auto made = create_private_dirs(deep);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(create_private_dirs(deep));  // existing folders are fine

  ASSERT_TRUE(write_file_atomic(dir_ / "file", std::string_view("x")));
  EXPECT_TRUE(create_private_dirs(dir_ / "file" / "sub").error() == std::errc::not_a_directory);
}

}  // namespace
}  // namespace qv::files
