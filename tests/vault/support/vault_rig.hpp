// The vault's services over a temporary app data folder, with the real
// file-based data-key protector and key store, a fake clock, and the
// command registry they are registered in.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

#include "common/files.hpp"
#include "common/testing/fake_clock.hpp"
#include "ipc/ipc.hpp"
#include "platform/file_data_key_protector.hpp"
#include "platform/testing/fake_clipboard.hpp"
#include "platform/testing/recording_opener.hpp"
#include "platform/software_key_store.hpp"
#include "state/state_file.hpp"
#include "support/vault_support.hpp"
#include "vault/commands.hpp"
#include "vault/picked.hpp"
#include "vault/services.hpp"

namespace qv::vault::test {

struct VaultRig {
  TempDir dir;
  // The runtime folder that holds open-files.
  TempDir run_dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  qv::testing::FakeClock clock;
  StateFile state{[this]() -> AppResult<fs::path> { return dir.path(); }, clock};
  platform::SoftwareKeyStore keys{[this]() -> AppResult<fs::path> { return dir.path(); }, "com.quorel.vidor"};
  Picked picked{random};
  // The unlocked-until time the gate reads; 0 (locked) at start.
  std::atomic<std::uint64_t> unlocked_until{0};
  platform::testing::RecordingOpener opener;
  platform::testing::FakeClipboard clipboard;
  // Work handed to `after`, with its delay; run it with run_later().
  struct Later {
    std::chrono::seconds delay;
    std::function<void()> work;
  };
  std::vector<Later> later;
  VaultServices services{[this]() -> AppResult<fs::path> { return dir.path(); },
                         protector,
                         {&keys},
                         state,
                         random,
                         clock,
                         picked,
                         "com.quorel.vidor",
                         [this] { return unlocked_until.load(); },
                         [this]() -> AppResult<fs::path> {
                           if (auto made = files::create_private_dirs(open_files()); !made)
                             return err(AppError::io(made.error()));
                           return open_files();
                         },
                         [this] { return std::vector<fs::path>{open_files()}; },
                         opener,
                         clipboard,
                         [this](std::chrono::seconds delay, std::function<void()> work) {
                           later.push_back({delay, std::move(work)});
                         }};
  ipc::InlineExecutor tasks, pool;
  ipc::Registry registry{tasks, pool};

  VaultRig() { registry.add(handlers(services)); }

  // invoke_handler: the answer, or the failure's text.
  struct Answer {
    std::optional<nlohmann::json> value;
    std::string failure;
  };
  // The answer as the page reads it: file bytes as their base64 text.
  Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    Answer answer;
    const bool handled = registry.invoke(command, args, [&](ipc::Outcome outcome) {
      if (outcome)
        answer.value = json::with_base64_bytes(std::move(*outcome));
      else
        answer.failure = outcome.error().text;
    });
    if (!handled) answer.failure = "not handled";
    return answer;
  }
  // The answer of a call that must succeed.
  nlohmann::json ok(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
  // The failure text of a call that must fail.
  std::string fails(std::string_view command, const nlohmann::json& args = nlohmann::json::object());

  fs::path key_dir() const { return dir.path() / "device-keys"; }
  fs::path open_files() const { return run_dir.path() / "open-files"; }
  // Opens the gate for `seconds` from the fake clock's now.
  void unlock_for(std::uint64_t seconds) { unlocked_until = clock.unix_now() + seconds; }
  // The same services drawing from another random source.
  VaultServices services_with(Random& other) const {
    const auto& s = services;
    return VaultServices{s.app_data_dir, s.protector,     s.key_providers,   s.state,  other,        s.clock,
                         s.picked,       s.app_identifier, s.unlocked_until, s.open_files_dir, s.open_files_dirs,
                         s.opener,       s.clipboard,      s.after};
  }
  // Runs every work handed to `after` so far, in order.
  void run_later() {
    auto due = std::move(later);
    later.clear();
    for (auto& l : due) l.work();
  }
};

}  // namespace qv::vault::test
