// A temporary app data folder, with a device-only store and data key made
// the way the vault makes them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/fake_random.hpp"
#include "common/testing/temp_dir.hpp"
#include "platform/testing/fake_data_key_protector.hpp"
#include "vault/device_store.hpp"

namespace qv::agent_access::fixture {

class AppFolder {
 public:
  const std::filesystem::path& path() const { return dir_.path(); }
  // Creates the data key (when missing) and saves these items as the
  // device-only store.
  void seed_items(const std::vector<vault::LocalItem>& items);
  vault::DataKey key();
  std::string read(const std::string& name) const;
  void write(const std::string& name, const std::string& content) const;
  // Seals a plaintext under the folder's key as agent-access.vidor.
  void write_agent_plaintext(const std::string& plaintext);

  platform::testing::FakeDataKeyProtector protector;
  qv::testing::FakeRandom random;

 private:
  qv::testing::TempDir dir_;
};

}  // namespace qv::agent_access::fixture
