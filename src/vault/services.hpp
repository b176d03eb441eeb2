// What the vault's commands are given by the app assembly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc/app_error.hpp"
#include "common/clock.hpp"
#include "common/random.hpp"

namespace qv {
class StateFile;
}
namespace qv::platform {
class Clipboard;
class DataKeyProtector;
class KeyStore;
class Opener;
}  // namespace qv::platform

namespace qv::vault {

class Picked;

struct VaultServices {
  // The app data folder, created on demand (Folders::app_data_dir).
  std::function<AppResult<std::filesystem::path>()> app_data_dir;
  platform::DataKeyProtector& protector;
  // The key store's providers in the order they are tried.
  std::vector<platform::KeyStore*> key_providers;
  StateFile& state;
  Random& random;
  const Clock& clock;
  Picked& picked;
  // The app identifier, the first part of every device key's name.
  std::string app_identifier;
  // The time until which the vault counts as unlocked: Unix seconds, 0
  // while locked (the agent channel holds it).
  std::function<std::uint64_t()> unlocked_until;
  // The open-files folder, created on demand, and every folder that may
  // hold open copies (resolved, not created).
  std::function<AppResult<std::filesystem::path>()> open_files_dir;
  std::function<std::vector<std::filesystem::path>()> open_files_dirs;
  // Hands a written copy to its default application.
  platform::Opener& opener;
  platform::Clipboard& clipboard;
  // Runs `work` once, `delay` from now, on a thread of the async runtime.
  std::function<void(std::chrono::seconds delay, std::function<void()> work)> after;
};

}  // namespace qv::vault
