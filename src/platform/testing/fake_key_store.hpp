// An in-memory device key store for tests: real P-256 keys (so signatures
// verify), no files, and failures on demand.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "platform/key_store.hpp"

namespace qv::platform::testing {

// Keeps OpenSSL P-256 keys in a map by name, and creates, exports, signs with and deletes them
// there. One mutex guards the map, and each operation holds it from start to finish, so a key
// cannot be freed while another thread signs with it. The four operations that can fail test their
// failure text before touching the map, so a forced failure leaves the stored keys as they were.
class FakeKeyStore final : public KeyStore {
 public:
  explicit FakeKeyStore(std::string storage = "software_ksp") : storage_(std::move(storage)) {}

  // A non-empty text makes that operation fail with it (KeyStore).
  std::string fail_create, fail_export, fail_sign, fail_delete;
  // Signatures of another length than 64 bytes (a broken provider).
  bool short_signatures = false;

  std::string storage_name() const override { return storage_; }

  AppResult<Unit> create_key(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (!fail_create.empty()) return err(AppError::key_store(fail_create));
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (key == nullptr) return err(AppError::key_store("keygen failed"));
    // Creating under a name already in use replaces the key: reset frees the old one, and
    // signatures from it no longer match the exported point.
    keys_[std::string(name)].reset(key);
    return ok_unit;
  }
  AppResult<Bytes> export_public_point(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (!fail_export.empty()) return err(AppError::key_store(fail_export));
    auto it = keys_.find(std::string(name));
    if (it == keys_.end()) return err(AppError::key_store(key_missing_text));
    // An uncompressed P-256 point is 65 bytes: the 0x04 marker, then X and Y of 32 bytes each.
    Bytes point(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(it->second.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                    point.size(), &len);
    return point;
  }
  bool holds_key(std::string_view name) override {
    std::lock_guard lock(mutex_);
    return keys_.count(std::string(name)) != 0;
  }
  AppResult<Bytes> sign_digest(std::string_view name, ByteView digest) override {
    std::lock_guard lock(mutex_);
    if (!fail_sign.empty()) return err(AppError::key_store(fail_sign));
    auto it = keys_.find(std::string(name));
    if (it == keys_.end()) return err(AppError::key_store(key_missing_text));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, it->second.get(), nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_sign_init(ctx.get());
    // On input `len` is the room in the buffer, on output the bytes written. A DER signature for
    // P-256 takes at most 72 bytes, so 80 is enough.
    std::size_t len = 80;
    Bytes der(len);
    EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size());
    const unsigned char* p = der.data();
    // OpenSSL signs in DER, whose integers vary in length, so the signature is parsed to reach r
    // and s.
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)), &ECDSA_SIG_free);
    Bytes raw(64);
    // Padding on the left keeps both halves at 32 bytes even when a number has leading zero bytes:
    // r fills bytes 0 to 31, s bytes 32 to 63.
    BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
    // Drops the last byte of s, leaving 63 bytes.
    if (short_signatures) raw.resize(63);
    return raw;
  }
  AppResult<Unit> delete_key(std::string_view name) override {
    std::lock_guard lock(mutex_);
    if (!fail_delete.empty()) return err(AppError::key_store(fail_delete));
    // Erase returns how many entries went, so 0 means the name was unknown; an erased key is freed
    // by the map's deleter.
    if (keys_.erase(std::string(name)) == 0) return err(AppError::key_store(key_missing_text));
    return ok_unit;
  }

  std::size_t key_count() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
  }

 private:
  struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::string storage_;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<EVP_PKEY, PkeyFree>> keys_;
};

}  // namespace qv::platform::testing
