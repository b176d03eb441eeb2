/*
 * Builds and inspects the test folder through the vault's own functions, so its key and files are
 * real ones made with the fake protector and random source. The device store lock is held while
 * the key or the device-only store is used.
 */
#include "support/app_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "agent_access/store.hpp"
#include "vault/data_key.hpp"
#include "vault/envelope.hpp"

namespace qv::agent_access::fixture {

// Replaces the stored items instead of adding to them. Passing true lets the open create a missing
// key; an existing one is kept.
void AppFolder::seed_items(const std::vector<vault::LocalItem>& items) {
  std::lock_guard lock(vault::device_store_lock());
  auto opened = vault::open_device_store(protector, random, path(), true);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->key);
  opened->store.items = items;
  auto saved = vault::save_device_store(random, path(), *opened->key, opened->store);
  ASSERT_TRUE(saved) << saved.error().display();
}

vault::DataKey AppFolder::key() {
  std::lock_guard lock(vault::device_store_lock());
  auto key = vault::load_data_key(protector, path());
  EXPECT_TRUE(key && *key);
  // After a failed check this still returns a default key, so the caller can run on.
  return key && *key ? **key : vault::DataKey{};
}

std::string AppFolder::read(const std::string& name) const { return qv::testing::read_file(path() / name); }

void AppFolder::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path() / name, std::ios::binary | std::ios::trunc);
  out << content;
}

void AppFolder::write_agent_plaintext(const std::string& plaintext) {
  auto sealed = vault::seal_envelope(random, key(), vault::agent_access_store.purpose, to_bytes(plaintext));
  ASSERT_TRUE(sealed);
  write("agent-access.vidor", *sealed);
}

}  // namespace qv::agent_access::fixture
