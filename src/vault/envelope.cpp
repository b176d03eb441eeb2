/*
 * Turns a store's plaintext into one JSON text holding a nonce and an AES-GCM ciphertext in
 * base64, and back again. The three sealing functions differ in where the nonce comes from and
 * whether a second buffer is made; each ends in envelope_text. Opening first tries the exact
 * layout that envelope_text writes and turns to the JSON reader when the text does not fit it;
 * both ways meet in open_parts. A change to the written layout has to be made in canonical_parts
 * too, or new files take the slower way.
 */
#include "vault/envelope.hpp"

#include <utility>

#include <openssl/crypto.h>

#include "common/encoding.hpp"
#include "vault/ids.hpp"
#include "common/json.hpp"

namespace qv::vault {

// OPENSSL_cleanse is used because a plain memset on an object about to die may be optimized away.
DataKey::~DataKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

AppResult<GcmKey> import_data_key(ByteView key) {
  auto imported = GcmKey::import(key);
  if (!imported) return err(AppError::message("the data key is not usable"));
  return std::move(*imported);
}

namespace {

// The ciphertext is encoded where it lands in the text: a store of
// megabytes is not copied on the way.
std::string envelope_text(const GcmNonce& nonce, ByteView sealed) {
  std::string text;
  // The 42 is the fixed part: 16 characters before the nonce, 16 for the nonce itself (12 bytes in
  // base64, without padding), 8 between and 2 at the end.
  text.reserve(encoding::base64_encoded_size(sealed.size()) + 42);
  text += R"({"v":1,"nonce":")";
  encoding::base64_append(text, ByteView(nonce.data(), nonce.size()));
  text += R"(","ct":")";
  encoding::base64_append(text, sealed);
  text += R"("})";
  return text;
}

}  // namespace

// A nonce must not serve twice under one key, since GCM then loses both secrecy and authenticity;
// seal_envelope draws a new one for each call.
AppResult<std::string> seal_envelope_with_nonce(const DataKey& key, std::string_view purpose,
                                                const GcmNonce& nonce, ByteView plaintext) {
  auto gcm = QV_TRY(import_data_key(key.view()));
  Bytes sealed(plaintext.size() + gcm_tag_size);
  if (!gcm.seal_into(nonce, as_bytes(purpose), plaintext, sealed.data()))
    return err(AppError::message("the store could not be sealed"));
  return envelope_text(nonce, sealed);
}

AppResult<std::string> seal_envelope(Random& random, const DataKey& key, std::string_view purpose,
                                     ByteView plaintext) {
  GcmNonce nonce{};
  QV_TRY(random_bytes(random, nonce));
  return seal_envelope_with_nonce(key, purpose, nonce, plaintext);
}

AppResult<std::string> seal_envelope_in_place(Random& random, const DataKey& key, std::string_view purpose,
                                              std::string& plaintext) {
  // Nonce and key come first, so a failure in either leaves the caller's plaintext as it was.
  GcmNonce nonce{};
  QV_TRY(random_bytes(random, nonce));
  auto gcm = QV_TRY(import_data_key(key.view()));
  // The length is taken before the resize adds room for the tag, and the pointer after it, because
  // growing may move the string's buffer.
  const std::size_t n = plaintext.size();
  plaintext.resize(n + gcm_tag_size);
  auto* bytes = reinterpret_cast<std::uint8_t*>(plaintext.data());
  if (!gcm.seal_into(nonce, as_bytes(purpose), ByteView(bytes, n), bytes))
    return err(AppError::message("the store could not be sealed"));
  return envelope_text(nonce, ByteView(bytes, n + gcm_tag_size));
}

namespace {

// The nonce and ciphertext of an envelope, decoded.
struct Parts {
  Bytes nonce, ct;
};

std::optional<Parts> decode_parts(std::string_view nonce_b64, std::string_view ct_b64) {
  auto nonce = encoding::base64_decode(nonce_b64);
  // Sixteen base64 characters that include padding stand for fewer than 12 bytes, so the decoded
  // length is checked as well.
  if (!nonce || nonce->size() != gcm_nonce_size) return std::nullopt;
  auto ct = encoding::base64_decode(ct_b64);
  if (!ct) return std::nullopt;
  return Parts{std::move(*nonce), std::move(*ct)};
}

// The envelope exactly as seal_envelope writes it. When both texts decode,
// they held nothing but base64 characters: JSON without escapes, so the
// strict reader would answer the same, and skipping it spares a
// character-by-character copy of a ciphertext of megabytes.
std::optional<Parts> canonical_parts(std::string_view text) {
  constexpr std::string_view head = R"({"v":1,"nonce":")", middle = R"(","ct":")", tail = R"("})";
  // The shortest fit is 42 characters, with an empty ciphertext. The check also keeps the
  // ciphertext length computed below from wrapping around.
  if (text.size() < head.size() + 16 + middle.size() + tail.size()) return std::nullopt;
  if (text.substr(0, head.size()) != head || text.substr(text.size() - tail.size()) != tail) return std::nullopt;
  const auto nonce = text.substr(head.size(), 16);
  if (text.substr(head.size() + 16, middle.size()) != middle) return std::nullopt;
  const auto start = head.size() + 16 + middle.size();
  return decode_parts(nonce, text.substr(start, text.size() - tail.size() - start));
}

std::optional<Bytes> open_parts(const DataKey& key, std::string_view purpose, Parts parts) {
  auto gcm = import_data_key(key.view());
  if (!gcm) return std::nullopt;
  return gcm->open_in_place(parts.nonce, as_bytes(purpose), std::move(parts.ct));
}

}  // namespace

std::optional<Bytes> open_envelope(const DataKey& key, std::string_view purpose, ByteView content) {
  // Once the canonical layout decodes, the answer of open_parts is final, even when it is nothing.
  if (auto parts = canonical_parts(as_text(content))) return open_parts(key, purpose, std::move(*parts));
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
  auto parts = decode_parts(*nonce_b64, *ct_b64);
  if (!parts) return std::nullopt;
  return open_parts(key, purpose, std::move(*parts));
}

}  // namespace qv::vault
