#include "vault/envelope.hpp"

#include <openssl/crypto.h>

#include "common/encoding.hpp"
#include "vault/ids.hpp"
#include "common/json.hpp"

namespace qv::vault {

DataKey::~DataKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

AppResult<GcmKey> import_data_key(ByteView key) {
  auto imported = GcmKey::import(key);
  if (!imported) return err(AppError::message("the data key is not usable"));
  return std::move(*imported);
}

AppResult<std::string> seal_envelope_with_nonce(const DataKey& key, std::string_view purpose,
                                                const GcmNonce& nonce, Bytes plaintext) {
  auto gcm = QV_TRY(import_data_key(key.view()));
  auto sealed = gcm.seal(nonce, as_bytes(purpose), std::move(plaintext));
  if (!sealed) return err(AppError::message("the store could not be sealed"));
  std::string text;
  const auto ct = encoding::base64_encode(*sealed);
  text.reserve(ct.size() + 42);
  text += R"({"v":1,"nonce":")";
  text += encoding::base64_encode(ByteView(nonce.data(), nonce.size()));
  text += R"(","ct":")";
  text += ct;
  text += R"("})";
  return text;
}

AppResult<std::string> seal_envelope(Random& random, const DataKey& key, std::string_view purpose,
                                     Bytes plaintext) {
  GcmNonce nonce{};
  QV_TRY(random_bytes(random, nonce));
  return seal_envelope_with_nonce(key, purpose, nonce, std::move(plaintext));
}

std::optional<Bytes> open_envelope(const DataKey& key, std::string_view purpose, ByteView content) {
  auto parsed = json::parse_strict(as_text(content));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& object = *parsed;
  const auto v = object.find("v");
  const auto nonce_text = object.find("nonce");
  const auto ct_text = object.find("ct");
  if (v == object.end() || nonce_text == object.end() || ct_text == object.end()) return std::nullopt;
  if (json::as_u64(*v) != std::optional<std::uint64_t>(1)) return std::nullopt;
  const auto* nonce_b64 = json::as_string(*nonce_text);
  const auto* ct_b64 = json::as_string(*ct_text);
  if (nonce_b64 == nullptr || ct_b64 == nullptr) return std::nullopt;
  auto nonce = encoding::base64_decode(*nonce_b64);
  if (!nonce || nonce->size() != gcm_nonce_size) return std::nullopt;
  auto ct = encoding::base64_decode(*ct_b64);
  if (!ct) return std::nullopt;
  auto gcm = import_data_key(key.view());
  if (!gcm) return std::nullopt;
  return gcm->open(*nonce, as_bytes(purpose), *ct);
}

}  // namespace qv::vault
