// The agent channel's reading of a request: any bytes are a head and body or
// refused, never a crash. A head that reads is checked as a signed request
// is: the signing text is rebuilt from its headers and body, a signature
// made over it verifies and one bit flipped does not, and the replay cache
// takes a nonce once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent_channel/nonce_cache.hpp"
#include "agent_channel/signatures.hpp"
#include "common/encoding.hpp"
#include "net/http_head.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto end = qv::net::head_end(bytes);
  if (!end) return 0;
  auto head = qv::net::parse_request_head(bytes.substr(0, *end));
  if (!head) return 0;
  (void)qv::net::body_length(*head);
  const std::string_view body = bytes.substr(*end);
  auto value = [&](std::string_view name) {
    const std::string* v = head->find(name);
    return v ? *v : std::string();
  };
  const std::string text = qv::agent_channel::channel_signing_string(
      head->method, head->target, value("x-quorel-timestamp"), value("x-quorel-nonce"), body);
  static const qv::Bytes key(32, 0x5a);
  (void)qv::agent_channel::verify_hmac_hex(key, text, value("x-quorel-signature"));
  qv::Bytes tag = qv::agent_channel::hmac_sha256(key, text);
  std::string good = qv::encoding::hex_encode(qv::ByteView(tag.data(), tag.size()));
  if (!qv::agent_channel::verify_hmac_hex(key, text, good)) std::abort();
  good[0] = good[0] == '0' ? '1' : '0';
  if (qv::agent_channel::verify_hmac_hex(key, text, good)) std::abort();
  qv::agent_channel::NonceCache cache;
  if (!cache.check_and_remember(value("x-quorel-pairing"), value("x-quorel-nonce"), 1000)) std::abort();
  if (cache.check_and_remember(value("x-quorel-pairing"), value("x-quorel-nonce"), 1000)) std::abort();
  (void)qv::agent_channel::answer_signature(std::string(64, 'a'), 200, value("x-quorel-nonce"), body);
  return 0;
}
