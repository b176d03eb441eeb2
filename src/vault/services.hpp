// What the vault's commands are given by the app assembly.
#pragma once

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
class DataKeyProtector;
class KeyStore;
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
};

}  // namespace qv::vault
