/*
 * Builds HTTP/1.1 requests as raw bytes, sends them to a port on the loopback address and takes
 * the replies apart. A signed call runs from signed_bytes through post_bytes to exchange_bytes,
 * which hands what it received to parse_answer. Request and answer signatures are both HMAC-SHA256
 * over a short text that ends in the hash of the body. To check a signed answer, the caller must
 * keep the nonce of its request and pass it to answer_signed. Apart from the port, the only
 * lasting state is the nonce counter.
 */
#include "support/channel_client.hpp"

#include <atomic>
#include <cstdio>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qv::agent_channel::testing {

namespace {

std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first, so 0xA7 becomes "a7".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string from_hex(std::string_view hex) {
  std::string out;
  // An odd last digit is dropped, and std::stoi throws on a pair that does not start with a hex
  // digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return to_hex(digest, n);
}

std::string hmac_hex(std::string_view secret_hex, std::string_view message) {
  std::string key = from_hex(secret_hex);
  unsigned char tag[32];
  unsigned int n = 0;
  // The key is the decoded secret, so 64 hex digits give 32 key bytes.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), tag, &n);
  return to_hex(tag, n);
}

RawAnswer parse_answer(std::string bytes) {
  RawAnswer a;
  a.bytes = bytes;
  auto end = bytes.find("\r\n\r\n");
  // Without a complete head the status stays 0 and only `bytes` is filled.
  if (end == std::string::npos) return a;
  std::string head = bytes.substr(0, end);
  a.body = bytes.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 " takes 9 characters, so the three status digits sit at 9 to 11 and the line needs
  // at least 12.
  if (status_line.size() >= 12) a.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are lower-cased for lookup, and a repeated header keeps its last value.
      a.headers[lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  return a;
}

std::optional<RawAnswer> exchange_bytes(std::uint16_t port, std::string_view bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return std::nullopt;
  asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
  std::string answer;
  // Reads until the peer closes or the connection fails. Errors from here on are not reported, so
  // whatever arrived before a reset is still parsed.
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return parse_answer(std::move(answer));
}

std::string ChannelClient::post_bytes(std::string_view path, std::string_view body,
                                      std::string_view extra_headers) const {
  std::string out = "POST " + std::string(path) + " HTTP/1.1\r\n";
  out += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Each extra header must end in CRLF itself, because the CRLF added next closes the head.
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

RawAnswer ChannelClient::post(std::string_view path, std::string_view body) const {
  // A failed connection gives the default answer with status 0.
  return exchange_bytes(port_, post_bytes(path, body)).value_or(RawAnswer{});
}

std::string ChannelClient::signed_bytes(const Pairing& pairing, SignedRequest r, std::string* nonce_out) const {
  static std::atomic<unsigned> counter{1};
  if (r.nonce.empty()) {
    char fresh[33];
    // Two 16-digit hex fields and the terminating NUL fill the 33 bytes. The atomic counter is
    // shared by all clients in the process, so threads draw different values.
    std::snprintf(fresh, sizeof fresh, "%016x%016x", 0xC0FFEEu, counter++);
    r.nonce = fresh;
  }
  std::string ts = std::to_string(r.timestamp);
  // The text covers method, path, timestamp, nonce and body hash. With `signed_body` set, the hash
  // no longer belongs to the body sent.
  std::string text = "quorel-agent-channel/v1\nPOST\n" + r.path + "\n" + ts + "\n" + r.nonce + "\n" +
                     sha256_hex(r.signed_body.empty() ? r.body : r.signed_body);
  std::string signature = r.signature.value_or(hmac_hex(pairing.secret, text));
  std::string headers = "X-Quorel-Pairing: " + pairing.id + "\r\nX-Quorel-Timestamp: " + ts +
                        "\r\nX-Quorel-Nonce: " + r.nonce + "\r\nX-Quorel-Signature: " + signature + "\r\n";
  if (nonce_out) *nonce_out = r.nonce;
  return post_bytes(r.path, r.body, headers);
}

RawAnswer ChannelClient::signed_post(const Pairing& pairing, SignedRequest request, std::string* nonce_out) const {
  return exchange_bytes(port_, signed_bytes(pairing, std::move(request), nonce_out)).value_or(RawAnswer{});
}

bool ChannelClient::answer_signed(const RawAnswer& answer, const Pairing& pairing, std::string_view nonce) {
  auto it = answer.headers.find("x-quorel-signature");
  if (it == answer.headers.end()) return false;
  std::string text = "quorel-agent-channel/v1/answer\n" + std::to_string(answer.status) + "\n" + std::string(nonce) +
                     "\n" + sha256_hex(answer.body);
  return it->second == hmac_hex(pairing.secret, text);
}

}  // namespace qv::agent_channel::testing
