#include "vault/envelope.hpp"

#include <algorithm>
#include <utility>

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

namespace {

bool base64_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

// The envelope exactly as seal_envelope writes it. Such a text is JSON
// without escapes, so the strict reader would answer the same; skipping it
// spares a character-by-character copy of a ciphertext of megabytes.
std::optional<std::pair<std::string_view, std::string_view>> canonical_parts(std::string_view text) {
  constexpr std::string_view head = R"({"v":1,"nonce":")", middle = R"(","ct":")", tail = R"("})";
  if (text.size() < head.size() + 16 + middle.size() + tail.size()) return std::nullopt;
  if (text.substr(0, head.size()) != head || text.substr(text.size() - tail.size()) != tail) return std::nullopt;
  const auto nonce = text.substr(head.size(), 16);
  if (text.substr(head.size() + 16, middle.size()) != middle) return std::nullopt;
  const auto start = head.size() + 16 + middle.size();
  const auto ct = text.substr(start, text.size() - tail.size() - start);
  if (!base64_chars(nonce) || !base64_chars(ct)) return std::nullopt;
  return std::pair{nonce, ct};
}

std::optional<Bytes> open_parts(const DataKey& key, std::string_view purpose, std::string_view nonce_b64,
                                std::string_view ct_b64) {
  auto nonce = encoding::base64_decode(nonce_b64);
  if (!nonce || nonce->size() != gcm_nonce_size) return std::nullopt;
  auto ct = encoding::base64_decode(ct_b64);
  if (!ct) return std::nullopt;
  auto gcm = import_data_key(key.view());
  if (!gcm) return std::nullopt;
  return gcm->open(*nonce, as_bytes(purpose), *ct);
}

}  // namespace

std::optional<Bytes> open_envelope(const DataKey& key, std::string_view purpose, ByteView content) {
  if (auto parts = canonical_parts(as_text(content))) return open_parts(key, purpose, parts->first, parts->second);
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
  return open_parts(key, purpose, *nonce_b64, *ct_b64);
}

}  // namespace qv::vault
