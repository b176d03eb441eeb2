/*
 * Builds the texts that requests and answers are signed over, and makes and checks their
 * HMAC-SHA-256 tags. Both texts end in the hash of the body, so a change to the body changes the
 * tag. Tags and secrets travel as hex and are decoded to bytes before use.
 */
#include "agent_channel/signatures.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "common/encoding.hpp"
#include "vault/sha256.hpp"

namespace qv::agent_channel {

std::string body_sha256_hex(std::string_view bytes) {
  auto digest = vault::sha256(as_bytes(bytes));
  return encoding::hex_encode(ByteView(digest.data(), digest.size()));
}

// Gives six lines with no newline after the last. Signer and checker must build the same bytes, so
// any change in order or separators breaks every existing client.
std::string channel_signing_string(std::string_view method, std::string_view path, std::string_view timestamp,
                                   std::string_view nonce, std::string_view body) {
  std::string text = "quorel-agent-channel/v1\n";
  text.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  text.append(nonce).append("\n").append(body_sha256_hex(body));
  return text;
}

// The first line differs from that of a request, so a tag made for one kind of text does not fit
// the other.
std::string answer_signing_string(int status, std::string_view nonce, std::string_view body) {
  std::string text = "quorel-agent-channel/v1/answer\n";
  text.append(std::to_string(status)).append("\n").append(nonce).append("\n").append(body_sha256_hex(body));
  return text;
}

Bytes hmac_sha256(ByteView key, std::string_view message) {
  Bytes tag(32);
  unsigned int len = 0;
  // An empty key is still a key to HMAC; OpenSSL wants a non-null pointer.
  static const std::uint8_t none = 0;
  HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(), &len);
  // HMAC reports the tag's length in len. Should it fail and leave len at 0, the tag comes out
  // empty and verify_hmac_hex rejects it by size.
  tag.resize(len);
  return tag;
}

bool verify_hmac_hex(ByteView key, std::string_view message, std::string_view signature_hex) {
  if (signature_hex.size() % 2 != 0) return false;
  auto given = encoding::hex_decode(signature_hex);
  // 32 bytes means 64 hex digits; the size must be settled before the comparison below reads 32
  // bytes from each side.
  if (!given || given->size() != 32) return false;
  Bytes expected = hmac_sha256(key, message);
  return expected.size() == 32 && CRYPTO_memcmp(expected.data(), given->data(), 32) == 0;
}

// Checks only that the text is hex, not how long the key is: "ab12" gives a two-byte key.
std::optional<Bytes> secret_key(std::string_view secret_hex) {
  if (secret_hex.size() % 2 != 0) return std::nullopt;
  auto key = encoding::hex_decode(secret_hex);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Status and body must be exactly those sent, since both go into the signed text.
std::string answer_signature(std::string_view secret_hex, int status, std::string_view nonce,
                             std::string_view body) {
  Bytes key = secret_key(secret_hex).value_or(Bytes{});
  Bytes tag = hmac_sha256(key, answer_signing_string(status, nonce, body));
  return encoding::hex_encode(ByteView(tag.data(), tag.size()));
}

}  // namespace qv::agent_channel
