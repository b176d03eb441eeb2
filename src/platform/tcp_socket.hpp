// Blocking outgoing TCP for callers on their own threads (the DevTools
// client, probes of an agent's loopback listener). Servers use the
// asynchronous listener of src/net instead. Linux implementation in
// tcp_socket_linux.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv::platform {

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Each later read gives up after `timeout` (at least a millisecond), so a
  // reader can spread one deadline over many reads; a read that waits longer
  // fails with EAGAIN.
  virtual void set_read_timeout(std::chrono::milliseconds timeout) = 0;
  // Bytes read (0 when the peer closed), or the system error.
  virtual Result<std::size_t, int> read(char* buffer, std::size_t size) = 0;
  // Sends every byte, retrying interrupted sends; a send that writes nothing
  // is an error. Never raises SIGPIPE.
  virtual bool send_all(std::string_view bytes) = 0;
  // No more bytes from this side; reading goes on.
  virtual void shutdown_send() = 0;
};

struct ConnectFailure {
  enum class Kind { Resolve, Refused, TimedOut, Failed } kind = Kind::Failed;
  std::string text;  // the resolver's or the system's words
};
using ConnectResult = Result<std::unique_ptr<TcpConnection>, ConnectFailure>;

// Connects to `host` (a name, or a numeric IPv4 or IPv6 address without
// brackets) on `port`. Each address the name resolves to is tried in turn,
// each connect waited on for at most `timeout`; the first that answers wins
// and the failure of the last is reported. The connection is blocking, with
// no read limit until one is set, and never raises SIGPIPE.
ConnectResult connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace qv::platform
