// Loopback TCP for the bridge's sign-in callback: a listener on 127.0.0.1
// and the connections it accepts. Linux implementation in tcp_socket_linux.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace qv::platform {

class TcpConnection {
 public:
  virtual ~TcpConnection() = default;
  // Blocking reads that give up after `timeout`; failures are ignored.
  virtual void set_blocking_with_timeout(std::chrono::seconds timeout) = 0;
  // Bytes read (0 when the peer closed), or the system error.
  virtual Result<std::size_t, int> read(char* buffer, std::size_t size) = 0;
  // Sends every byte, retrying interrupted sends; a send that writes nothing
  // is an error. Never raises SIGPIPE.
  virtual bool send_all(std::string_view bytes) = 0;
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

}  // namespace qv::platform
