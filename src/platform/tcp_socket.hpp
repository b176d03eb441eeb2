// Blocking TCP for the bridge's threads: a listener on 127.0.0.1 with the
// connections it accepts, and outgoing connections (the DevTools client,
// probes of an agent's loopback listener). The window app's servers use the
// asynchronous ones of src/net instead. Linux implementation in
// tcp_socket_linux.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qv::platform {

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Blocking reads that give up after `timeout`; failures are ignored.
  virtual void set_blocking_with_timeout(std::chrono::seconds timeout) = 0;
  // The same, to the millisecond (at least one), for a reader that spreads
  // one deadline over many reads. A read that waits longer fails with
  // EAGAIN.
  virtual void set_read_timeout(std::chrono::milliseconds timeout) = 0;
  // Bytes read (0 when the peer closed), or the system error.
  virtual Result<std::size_t, int> read(char* buffer, std::size_t size) = 0;
  // Sends every byte, retrying interrupted sends; a send that writes nothing
  // is an error. Never raises SIGPIPE.
  virtual bool send_all(std::string_view bytes) = 0;
  // No more bytes from this side; reading goes on.
  virtual void shutdown_send() = 0;
};

struct Accepted {
  enum class Kind { Connection, WouldBlock, Failed } kind = Kind::Failed;
  std::unique_ptr<TcpConnection> connection;
};

class TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual std::optional<std::uint16_t> port() const = 0;
  virtual bool set_nonblocking() = 0;
  virtual Accepted accept() = 0;
};

using ListenResult = Result<std::unique_ptr<TcpListener>, int>;

// Binds 127.0.0.1:port (0: a port the system picks) and listens. The
// address may be reused while an earlier listener's connections linger.
ListenResult listen_loopback(std::uint16_t port);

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
