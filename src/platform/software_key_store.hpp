// The Linux device key store: each key is a PKCS#8 P-256 private key in
// <app data folder>/device-keys/<name>.p8, the file 0600 in a 0700 folder.
//
// Key names come from state.json, which is outside input: a name is checked
// against "<app identifier>.device.<24 lowercase hex>" before any path is
// built from it, and a name that does not match is a key this store cannot
// hold. A key file owned by another user is refused; a mode that lets others
// read it is tightened. The key is as safe as the user's own files.
//
// Every signed request signs with the same key, and decoding it costs more
// than the signature: the last key used stays decoded in memory while its
// file is the same file (device, inode, size, modification and change
// times) under the same name, once the file is a few seconds old. The file
// is still opened and checked on every use, so a removed, replaced or
// rewritten key is never signed with.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/key_store.hpp"

namespace qv::platform {

class SoftwareKeyStore final : public KeyStore {
 public:
  // `app_data_dir` resolves the app data folder when a key is used (it may
  // fail, e.g. without a home folder).
  using FolderSource = std::function<AppResult<std::filesystem::path>()>;
  SoftwareKeyStore(FolderSource app_data_dir, std::string app_identifier);

  std::string storage_name() const override { return "software_ksp"; }
  AppResult<Unit> create_key(std::string_view name) override;
  AppResult<Bytes> export_public_point(std::string_view name) override;
  bool holds_key(std::string_view name) override;
  AppResult<Bytes> sign_digest(std::string_view name, ByteView digest) override;
  AppResult<Unit> delete_key(std::string_view name) override;

  // True for "<app identifier>.device." followed by 24 lowercase hex digits.
  bool valid_key_name(std::string_view name) const;

 private:
  AppResult<std::filesystem::path> key_path(std::string_view name) const;
  AppResult<Bytes> read_key_file(std::string_view name) const;
  struct WarmKey;
  // The named key decoded, from memory while its file is unchanged.
  AppResult<std::shared_ptr<const WarmKey>> warm_key(std::string_view name);

  FolderSource app_data_dir_;
  std::string app_identifier_;
  std::mutex warm_mutex_;
  std::shared_ptr<const WarmKey> warm_;  // guarded by warm_mutex_
};

}  // namespace qv::platform
