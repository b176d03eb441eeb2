// The vault's services over a temporary app data folder, with the real
// file-based data-key protector and key store, a fake clock, and the
// command registry they are registered in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/testing/fake_clock.hpp"
#include "ipc/ipc.hpp"
#include "platform/file_data_key_protector.hpp"
#include "platform/software_key_store.hpp"
#include "state/state_file.hpp"
#include "support/vault_support.hpp"
#include "vault/commands.hpp"
#include "vault/picked.hpp"
#include "vault/services.hpp"

namespace qv::vault::test {

struct VaultRig {
  TempDir dir;
  platform::FileDataKeyProtector protector;
  SystemRandom random;
  qv::testing::FakeClock clock;
  StateFile state{[this]() -> AppResult<fs::path> { return dir.path(); }, clock};
  platform::SoftwareKeyStore keys{[this]() -> AppResult<fs::path> { return dir.path(); }, "com.quorel.vidor"};
  Picked picked{random};
  VaultServices services{[this]() -> AppResult<fs::path> { return dir.path(); },
                         protector,
                         {&keys},
                         state,
                         random,
                         clock,
                         picked,
                         "com.quorel.vidor"};
  ipc::InlineExecutor tasks, pool;
  ipc::Registry registry{tasks, pool};

  VaultRig() { register_vault_commands(registry, services); }

  // invoke_handler: the answer, or the failure's text.
  struct Answer {
    std::optional<nlohmann::json> value;
    std::string failure;
  };
  Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    Answer answer;
    const bool handled = registry.invoke(command, args, [&](ipc::Outcome outcome) {
      if (outcome)
        answer.value = *outcome;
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
};

}  // namespace qv::vault::test
