/*
 * Loads a symmetric key from its protected file, or draws and stores one when the caller allows
 * it. The creating path is a load followed by a conditional save, and neither step takes the mutex
 * returned at the end. Callers therefore hold it across the whole call, or two threads could each
 * find no key and save a different one.
 */
#include "vault/data_key.hpp"

#include <openssl/crypto.h>

#include "platform/data_key_protector.hpp"
#include "vault/ids.hpp"

namespace qv::vault {

std::filesystem::path data_key_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / (std::string("data-key") + ".key");
}

AppResult<std::optional<DataKey>> load_data_key(platform::DataKeyProtector& protector,
                                                const std::filesystem::path& app_data_dir) {
  auto secret = QV_TRY(protector.read_protected(data_key_path(app_data_dir)));
  if (!secret) return std::optional<DataKey>();
  std::optional<DataKey> key;
  if (secret->size() == gcm_key_size) {
    key.emplace();
    std::copy(secret->begin(), secret->end(), key->bytes.begin());
  }
  // Wiped before the length verdict is returned, so a secret of the wrong size is cleared too.
  OPENSSL_cleanse(secret->data(), secret->size());
  if (!key) return err(AppError::key_store("the protected data key is not a key"));
  return key;
}

AppResult<Unit> save_data_key(platform::DataKeyProtector& protector,
                              const std::filesystem::path& app_data_dir, const DataKey& key) {
  const auto target = data_key_path(app_data_dir);
  return protector.write_protected(target, target.filename().string() + ".tmp", key.view());
}

AppResult<std::optional<DataKey>> load_or_create_data_key(platform::DataKeyProtector& protector,
                                                          Random& random,
                                                          const std::filesystem::path& app_data_dir,
                                                          bool may_create) {
  auto loaded = QV_TRY(load_data_key(protector, app_data_dir));
  // A failed read has already returned above, so only a missing file leads to a new key.
  if (loaded || !may_create) return loaded;
  DataKey fresh;
  QV_TRY(random_bytes(random, fresh.bytes));
  // Saved before it is handed out, so nothing gets sealed under a key that was never stored.
  QV_TRY(save_data_key(protector, app_data_dir, fresh));
  return std::optional<DataKey>(fresh);
}

std::mutex& device_store_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace qv::vault
