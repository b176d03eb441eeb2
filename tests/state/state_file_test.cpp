/*
 * Pins the JSON text of the stored record and the way StateFile reads, changes and replaces it on
 * disk. The format tests call the formatter and the parser directly. The fixture tests work in a
 * temporary home, often changing the file behind the StateFile's back, because a record held in
 * memory must never hide what the disk now says. Failed writes, broken files and competing threads
 * must not cost stored data. The last test covers the rule for accepted API origins.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "common/files.hpp"
#include "common/testing/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/testing/write_faults.hpp"
#include "platform/folders.hpp"
#include "platform/testing/fake_environment.hpp"
#include "state/state_file.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Built from the build settings, so the origin test follows whatever host is configured.
std::string api_origin() { return fmt::format("https://{}", build::api_host); }

// The state file of a temporary home's app data folder, resolved the way the
// app resolves it.
class StateFileTest : public ::testing::Test {
 protected:
  // The variables are set after the members have been built, so state_ must not ask for its folder
  // during construction. That is why it gets a callable and not a path.
  StateFileTest() {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
  }
  fs::path config_dir() const { return home_.path() / "config" / "com.quorel.vidor"; }
  fs::path state_path() const { return config_dir() / "state.json"; }
  // Writes the bytes straight to the file, past StateFile, so a test can plant content that
  // StateFile itself would not write.
  void write_state(std::string_view bytes) {
    fs::create_directories(config_dir());
    std::ofstream(state_path(), std::ios::binary) << bytes;
  }
  std::string read_state() const { return qv::testing::read_file(state_path()); }
  std::vector<std::string> config_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(config_dir(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  qv::testing::TempDir home_;
  platform::testing::FakeEnvironment env_;
  // Declared after env_, which it is built from, and before state_, whose callable uses it.
  platform::Folders folders_{env_};
  // This fixed time ends up in the names of files moved aside, such as state.json.bad-1700000000.
  qv::testing::FakeClock clock_{1'700'000'000};
  StateFile state_{[this] { return folders_.app_data_dir(); }, clock_};
};

// The three top-level keys are written even when null, while agent_tools appears only when it is
// true. Each text is also parsed back, so the writer and the reader cannot drift apart.
TEST(StateFormat, WrittenFormIsByteExact) {
  struct Case {
    const char* what;
    Stored stored;
    const char* bytes;
  } cases[] = {
      {"empty record", Stored{}, "{\n  \"device\": null,\n  \"active_key\": null,\n  \"pending_key\": null\n}"},
      {"paired, keys named, tools on",
       Stored{DeviceState{"prod", "https://api.orbiline.test", "d1", "Zo\xC3\xAB \"box\"\t\\", "tpm"}, "k-active",
              "k-pending", true},
       "{\n"
       "  \"device\": {\n"
       "    \"tier\": \"prod\",\n"
       "    \"api_origin\": \"https://api.orbiline.test\",\n"
       "    \"device_id\": \"d1\",\n"
       "    \"name\": \"Zo\xC3\xAB \\\"box\\\"\\t\\\\\",\n"
       "    \"key_storage\": \"tpm\"\n"
       "  },\n"
       "  \"active_key\": \"k-active\",\n"
       "  \"pending_key\": \"k-pending\",\n"
       "  \"agent_tools\": true\n"
       "}"},
      {"control characters escaped, non-ASCII as is", Stored{std::nullopt, std::string("a\x01\xE2\x80\xA6"), std::nullopt, false},
       "{\n  \"device\": null,\n  \"active_key\": \"a\\u0001\xE2\x80\xA6\",\n  \"pending_key\": null\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_stored(c.stored), c.bytes) << c.what;
    auto back = parse_stored(c.bytes);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.stored) << c.what;
  }
}

TEST(StateFormat, ReadFormSkipsUnknownKeysAndDefaultsMissingOnes) {
  // Unknown keys are skipped at both levels, here "extra" at the top and "colour" inside the
  // device, and white space around the value is allowed.
  auto s = parse_stored(
      "  {\"extra\": [1, {\"x\": 2}], \"device\": {\"tier\": \"t\", \"api_origin\": \"o\", \"device_id\": \"i\", "
      "\"name\": \"n\", \"key_storage\": \"tpm\", \"colour\": \"blue\"}}\n\t");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->device, (DeviceState{"t", "o", "i", "n", "tpm"}));
  EXPECT_EQ(s->active_key, std::nullopt);
  EXPECT_FALSE(s->agent_tools);
  EXPECT_EQ(*parse_stored("{}"), Stored{});
  // An explicit null device and an explicit false read the same as missing keys.
  EXPECT_EQ(*parse_stored("{\"device\": null, \"agent_tools\": false}"), Stored{});
}

TEST(StateFormat, BrokenFilesDoNotParse) {
  // Complete in itself, so the "truncated" case fails only because of the cut: 30 characters end
  // just after the quote that opens "device_id".
  const std::string device = R"({"tier":"t","api_origin":"o","device_id":"i","name":"n","key_storage":"tpm"})";
  // A repeated key makes the whole file broken; neither the first nor the last value wins. Null is
  // no general way to say "missing" either: it is fine for device but refused for agent_tools.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"agent_tools twice", R"({"agent_tools": true, "agent_tools": false})"},
      {"key twice inside device",
       R"({"device":{"tier":"t","tier":"u","api_origin":"o","device_id":"i","name":"n","key_storage":"tpm"}})"},
      {"device lacks key_storage", R"({"device":{"tier":"t","api_origin":"o","device_id":"i","name":"n"}})"},
      {"agent_tools a string", R"({"agent_tools": "yes"})"},
      {"agent_tools null", R"({"agent_tools": null})"},
      {"active_key a number", R"({"active_key": 7})"},
      {"device a string", R"({"device": "laptop"})"},
      {"name a number", R"({"device":{"tier":"t","api_origin":"o","device_id":"i","name":3,"key_storage":"tpm"}})"},
      {"top level an array", "[]"},
      {"truncated", "{\"device\": " + device.substr(0, 30)},
      {"text after the value", "{} {}"},
      {"empty file", ""},
      {"invalid UTF-8", "{\"active_key\": \"\xFF\"}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_stored(c.bytes)) << c.what;
}

TEST_F(StateFileTest, MissingFileReadsEmptyAndFirstSaveCreatesIt) {
  EXPECT_EQ(state_.load_stored(), Stored{});
  // No test code has created the folder at this point, so the save has to make it as well as the
  // file.
  ASSERT_TRUE(state_.save_stored(Stored{}));
  EXPECT_EQ(read_state(), "{\n  \"device\": null,\n  \"active_key\": null,\n  \"pending_key\": null\n}");
  // Exactly one name in the folder also means that no temporary file was left over.
  EXPECT_EQ(config_files(), std::vector<std::string>{"state.json"});
  using std::filesystem::perms;
  // Only the owner may read or write the file, and only the owner may enter the folder.
  EXPECT_EQ(std::filesystem::status(state_path()).permissions() & perms::all, perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(config_dir()).permissions() & perms::all, perms::owner_all);
}

TEST_F(StateFileTest, WriterMovesABrokenFileAsideInsteadOfOverwritingIt) {
  // Both values agree, yet the repeated key alone makes the file broken.
  const std::string broken = "{\"agent_tools\": true, \"agent_tools\": true}";
  write_state(broken);
  EXPECT_EQ(state_.load_stored(), Stored{});
  EXPECT_EQ(config_files(), std::vector<std::string>{"state.json"}) << "a reader changes nothing";

  // The change starts from an empty record, since nothing could be read. The broken bytes must
  // survive under the new name, where they are compared below.
  ASSERT_TRUE(state_.update([](Stored& s) -> Status<AppError> {
    s.active_key = "k1";
    return ok_unit;
  }));
  const std::string aside = "state.json.bad-1700000000";
  EXPECT_EQ(config_files(), (std::vector<std::string>{"state.json", aside}));
  std::ifstream in(config_dir() / aside, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
  EXPECT_EQ(state_.load_stored().active_key, "k1");

  // A second broken file in the same second keeps the first copy too.
  write_state("\xEF\xBB\xBF{}");
  // The clock has not moved, so the name for this second is already taken and "-1" is added. It
  // also shows that save_stored moves a broken file aside just as update does.
  ASSERT_TRUE(state_.save_stored(Stored{}));
  EXPECT_EQ(config_files(), (std::vector<std::string>{"state.json", aside, aside + "-1"}));
}

TEST_F(StateFileTest, FailedRenameKeepsTheOldFile) {
  ASSERT_TRUE(state_.save_stored(Stored{std::nullopt, "old", std::nullopt, false}));
  const std::string before = read_state();
  {
    // The fault ends with this block. Error 5 is the system's input/output error, which the
    // displayed text must name.
    qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::error_code(5, std::system_category()));
    auto saved = state_.save_stored(Stored{std::nullopt, "new", std::nullopt, true});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "Input/output error (os error 5)");
  }
  EXPECT_EQ(read_state(), before);
}

TEST_F(StateFileTest, ConcurrentChangesAreNotLost) {
  // Each change reads a counter and writes it back plus one: without the
  // process-wide mutex two threads would write the same number.
  constexpr int threads = 8, rounds = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this] {
      for (int r = 0; r < rounds; ++r) {
        auto done = state_.update([](Stored& s) -> Status<AppError> {
          // A missing key counts as zero, so the first change writes "1". Eight threads of 25
          // rounds must end at exactly 200; any lost change gives less.
          s.pending_key = std::to_string(s.pending_key ? std::stoi(*s.pending_key) + 1 : 1);
          return ok_unit;
        });
        EXPECT_TRUE(done);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(state_.load_stored().pending_key, std::to_string(threads * rounds));
}

TEST_F(StateFileTest, AbandonedChangeWritesNothing) {
  auto r = state_.update([](Stored& s) -> Status<AppError> {
    // The record is changed before the refusal, so the test shows that the error discards a change
    // already made to it.
    s.agent_tools = true;
    return err(AppError::message("refused"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "refused");
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(StateFileTest, ReadsFollowTheFileWhateverHappensToIt) {
  // Each case starts from a file this process wrote and has just read, so
  // the record is held in memory; then the file changes under it.
  const Stored first{std::nullopt, "k-first", std::nullopt, false};
  const Stored other{std::nullopt, "k-other", "k-pending", true};
  // Sets access and modification time to an hour ago. A replaced file then looks older than the
  // one last read, so a reader that only watched for newer times would miss it.
  const auto date_back = [](const fs::path& file) {
    const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), hour_ago, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    Stored expected;
  } cases[] = {
      {"nothing changed", [] {}, first},
      {"replaced by another writer",
       [&] { ASSERT_TRUE(files::write_file_atomic(state_path(), format_stored(other))); }, other},
      {"replaced by another writer, dated long ago",
       [&] {
         ASSERT_TRUE(files::write_file_atomic(state_path(), format_stored(other)));
         date_back(state_path());
       },
       other},
      {"replaced by an older copy of itself",
       [&] {
         const fs::path old_copy = config_dir() / "older.json";
         ASSERT_TRUE(files::write_file_atomic(old_copy, format_stored(other)));
         date_back(old_copy);
         // The copy is written first and the current file after it, so the record held in memory
         // is the newer one when the rename puts the older file in its place.
         ASSERT_TRUE(state_.save_stored(first));
         ASSERT_EQ(state_.load_stored(), first);
         fs::rename(old_copy, state_path());
       },
       other},
      {"removed", [&] { fs::remove(state_path()); }, Stored{}},
      {"broken", [&] { ASSERT_TRUE(files::write_file_atomic(state_path(), std::string_view("{\"active_key\": 1}"))); },
       Stored{}},
      {"written by this process through another handle",
       [&] {
         // A second StateFile on the same folder: state_ does not make this change itself but must
         // still notice it.
         StateFile second{[this] { return folders_.app_data_dir(); }, clock_};
         ASSERT_TRUE(second.update([&](Stored& s) -> Status<AppError> {
           s = other;
           return ok_unit;
         }));
       },
       other},
      {"written, then the write failed",
       [&] {
         qv::testing::ScopedWriteFault fault(files::WriteStep::Rename, std::error_code(5, std::system_category()));
         // The record of a failed save must not stay in memory as if it had been written; the next
         // read has to give what is on disk.
         ASSERT_FALSE(state_.save_stored(other));
       },
       first},
  };
  for (const auto& c : cases) {
    // Starts each case from the same state, even after one that removed or broke the file. The
    // read that follows is what brings the record into memory.
    ASSERT_TRUE(state_.save_stored(first)) << c.what;
    ASSERT_EQ(state_.load_stored(), first) << c.what;
    c.change();
    EXPECT_EQ(state_.load_stored(), c.expected) << c.what;
    // The second read may be answered from memory, so it catches a first read that was right but
    // held the wrong record.
    EXPECT_EQ(state_.load_stored(), c.expected) << c.what << ", read again";
  }

  // A broken file is never held: once it is mended, the mended one reads.
  ASSERT_TRUE(files::write_file_atomic(state_path(), std::string_view("{")));
  EXPECT_EQ(state_.load_stored(), Stored{});
  // Written past StateFile, so the broken file is simply replaced and state_ has to find the new
  // content by itself.
  ASSERT_TRUE(files::write_file_atomic(state_path(), format_stored(other)));
  EXPECT_EQ(state_.load_stored(), other);
}

TEST(OriginRule, OnlyTheExactApiOriginPasses) {
  EXPECT_TRUE(accepted_api_origin(api_origin()));
  std::string upper = api_origin();
  std::transform(upper.begin() + 8, upper.end(), upper.begin() + 8, [](unsigned char c) { return std::toupper(c); });
  // The comparison is by exact text: port 443 is the default for https and host names ignore case,
  // yet both spellings are refused. So are a trailing slash, another host and one with a character
  // in front.
  for (const std::string& bad :
       {api_origin() + "/", fmt::format("http://{}", build::api_host), fmt::format("https://{}", build::console_host),
        fmt::format("https://{}:443", build::api_host), upper,
        fmt::format("https://x{}", build::api_host), std::string()})
    EXPECT_FALSE(accepted_api_origin(bad)) << bad;
}

}  // namespace
}  // namespace qv
