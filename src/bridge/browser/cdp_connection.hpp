// Our own client of the browser's DevTools protocol: the target list over
// plain HTTP/1.1, then one WebSocket (the client side of RFC 6455) to the
// chosen tab, with commands and their answers over it.
//
// Everything blocks on the calling thread (the one thread of a
// sign_in_browser call), and every step has a fixed limit, so a silent or
// misbehaving browser cannot hold the thread longer than those limits. No
// Origin header is sent: the browser then accepts the socket without a
// --remote-allow-origins switch, and nothing about the bridge is claimed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/browser/devtools_address.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "ipc/bridge_error.hpp"
#include "platform/tcp_socket.hpp"

namespace qv::bridge::browser {

inline constexpr std::size_t max_list_bytes = 8u << 20;
inline constexpr std::size_t max_message_bytes = 32u << 20;
inline constexpr std::chrono::milliseconds step_limit{10'000};

namespace ws_opcode {
inline constexpr std::uint8_t continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10;
}

// One final, masked frame as a client sends it.
std::string ws_frame(std::uint8_t opcode, std::string_view payload, std::array<std::uint8_t, 4> mask);
// The Sec-WebSocket-Accept value the server must answer for `key`.
std::string websocket_accept(std::string_view key);

// A TCP connection to a loopback host. "localhost" is not looked up: a
// changed hosts file or resolver must not carry typed values off the
// computer, so it stands for 127.0.0.1, then ::1.
platform::ConnectResult devtools_tcp_connect(const std::string& host, std::uint16_t port);
// The name of a connect failure's kind, such as "ConnectionRefused".
std::string connect_failure_name(const platform::ConnectFailure& failure);

struct DevtoolsAnswer {
  std::uint16_t status = 0;
  std::string body;
};
// One GET of the target list; the failure is a kind's name ("TimedOut",
// "TooLarge", "ConnectionRefused", ...).
Result<DevtoolsAnswer, std::string> devtools_http_get(const std::string& host, std::uint16_t port,
                                                      const std::string& path);

class CdpConnection {
 public:
  // `buffer`: the bytes that came after the handshake's head.
  CdpConnection(std::unique_ptr<platform::TcpConnection> socket, std::string buffer, Random& random);
  ~CdpConnection();
  CdpConnection(const CdpConnection&) = delete;
  CdpConnection& operator=(const CdpConnection&) = delete;

  // Sends {"id","method","params"} and waits for the answer with that id,
  // skipping events and other messages. The answer's result object, or
  // cdp_error, cdp_timeout or cdp_unreachable.
  Result<json::Json, BridgeError> call(std::string_view method, const json::Json& params);

  // A close frame with the status 1000 unless the connection is closed, then
  // no more sending. Safe to call twice.
  void close();
  bool closed() const { return closed_; }
  void set_call_limit(std::chrono::milliseconds limit) { call_limit_ = limit; }

 private:
  enum class Failure { Timeout, Closed, Protocol };
  using Deadline = std::chrono::steady_clock::time_point;
  Result<std::string, Failure> read_exact(std::size_t count, Deadline deadline);
  Result<std::string, Failure> read_message(Deadline deadline);
  bool send_frame(std::uint8_t opcode, std::string_view payload);
  BridgeError failure_error(Failure failure, std::string_view method) const;

  std::unique_ptr<platform::TcpConnection> socket_;
  std::string buffer_;
  Random& random_;
  bool closed_ = false;
  std::chrono::milliseconds call_limit_ = step_limit;
  std::uint64_t next_id_ = 0;
};

// Opens the WebSocket at `address` (checked with the scheme "ws"): the
// handshake and its checks.
Result<std::unique_ptr<CdpConnection>, BridgeError> ws_open(const DevtoolsAddress& address, Random& random);

// The endpoint (QUOREL_CDP_URL's value) to a connection with the tab for
// `site_url`: the one on that exact URL, else on its host, else the first.
Result<std::unique_ptr<CdpConnection>, BridgeError> cdp_open(std::string_view endpoint, std::string_view site_url,
                                                            Random& random);

// The tab's WebSocket URL out of a target list body (a JSON array), or
// cdp_unreachable / no_page. `endpoint` gives the host and port of a socket
// built from a target's id.
Result<std::string, BridgeError> choose_tab(std::string_view list_body, const DevtoolsAddress& endpoint,
                                            std::string_view site_url);

}  // namespace qv::bridge::browser
