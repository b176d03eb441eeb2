// A client of the agent channel written from its wire protocol alone: raw
// bytes on a socket, its own SHA-256 and HMAC, its own answer parser. It
// shares no code with the server it tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::agent_channel::testing {

struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string bytes;  // everything received
};

// Sends `bytes` and reads to the end; nothing when no connection was made.
std::optional<RawAnswer> exchange_bytes(std::uint16_t port, std::string_view bytes);
RawAnswer parse_answer(std::string bytes);

std::string sha256_hex(std::string_view bytes);
std::string hmac_hex(std::string_view secret_hex, std::string_view message);

struct Pairing {
  std::string id;
  std::string secret;  // 64 hex
};

struct SignedRequest {
  std::string path = "/v1/hello";
  std::string body = "{}";
  std::string nonce;  // empty: a fresh one
  std::uint64_t timestamp = 0;
  std::optional<std::string> signature;  // set: sent instead of the computed one
  std::string signed_body;               // non-empty: signed instead of `body`
};

class ChannelClient {
 public:
  explicit ChannelClient(std::uint16_t port) : port_(port) {}

  // An unsigned POST with the headers a bridge sends.
  std::string post_bytes(std::string_view path, std::string_view body, std::string_view extra_headers = "") const;
  RawAnswer post(std::string_view path, std::string_view body) const;
  // A signed POST; the nonce actually sent comes back in `nonce_out`.
  std::string signed_bytes(const Pairing& pairing, SignedRequest request, std::string* nonce_out = nullptr) const;
  RawAnswer signed_post(const Pairing& pairing, SignedRequest request, std::string* nonce_out = nullptr) const;
  // Whether the answer carries the pairing's signature over this nonce.
  static bool answer_signed(const RawAnswer& answer, const Pairing& pairing, std::string_view nonce);

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

}  // namespace qv::agent_channel::testing
