#include "support/app_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unistd.h>

#include "agent_access/store.hpp"
#include "vault/data_key.hpp"
#include "vault/envelope.hpp"

namespace qv::agent_access::fixture {

AppFolder::AppFolder() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("qv-agent-access-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

AppFolder::~AppFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void AppFolder::seed_items(const std::vector<vault::LocalItem>& items) {
  std::lock_guard lock(vault::device_store_lock());
  auto opened = vault::open_device_store(protector, random, path_, true);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->key);
  opened->store.items = items;
  auto saved = vault::save_device_store(random, path_, *opened->key, opened->store);
  ASSERT_TRUE(saved) << saved.error().display();
}

vault::DataKey AppFolder::key() {
  std::lock_guard lock(vault::device_store_lock());
  auto key = vault::load_data_key(protector, path_);
  EXPECT_TRUE(key && *key);
  return key && *key ? **key : vault::DataKey{};
}

std::string AppFolder::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void AppFolder::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out << content;
}

void AppFolder::write_agent_plaintext(const std::string& plaintext) {
  auto sealed = vault::seal_envelope(random, key(), vault::agent_access_store.purpose, to_bytes(plaintext));
  ASSERT_TRUE(sealed);
  write("agent-access.vidor", *sealed);
}

}  // namespace qv::agent_access::fixture
