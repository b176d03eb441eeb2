/*
 * Opens outgoing TCP connections and wraps each in a blocking stream object. The name is resolved
 * to a list of addresses, each tried with a non-blocking connect so that poll can bound the wait,
 * and the first socket to succeed is switched back to blocking. A descriptor has a single owner
 * throughout: an early return closes it, and success hands it from the connecting helper to the
 * connection object, whose destructor closes it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/tcp_socket.hpp"

namespace qv::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // Gives up ownership: the member becomes -1, which the destructor skips, so the caller must now
  // close the descriptor.
  int release() { return std::exchange(fd_, -1); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class LinuxConnection final : public TcpConnection {
 public:
  explicit LinuxConnection(int fd) : fd_(fd) {}

  void set_read_timeout(std::chrono::milliseconds timeout) override {
    // A zero timeval means no limit to SO_RCVTIMEO, so zero and negative timeouts are raised to 1
    // ms.
    auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder goes in as microseconds: 1500 ms becomes tv_sec 1 and tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void shutdown_send() override { ::shutdown(fd_.get(), SHUT_WR); }

  Result<std::size_t, int> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return err(errno);
    }
  }

  bool send_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // A send may take only part of the data, so the view shrinks from the front and the loop
      // sends the rest. Empty input succeeds without a system call.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  Fd fd_;
};

ConnectFailure failure_of_errno(int e) {
  using Kind = ConnectFailure::Kind;
  Kind kind = e == ECONNREFUSED ? Kind::Refused : e == ETIMEDOUT ? Kind::TimedOut : Kind::Failed;
  return {kind, std::strerror(e)};
}

// One non-blocking connect, waited on for at most `timeout`; the socket is
// blocking again when it succeeds.
Result<int, ConnectFailure> connect_one(const addrinfo& a, std::chrono::milliseconds timeout) {
  Fd fd(::socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol));
  if (fd.get() < 0) return err(failure_of_errno(errno));
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; another errno is
    // a final failure for this address.
    if (errno != EINPROGRESS) return err(failure_of_errno(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return err(ConnectFailure{ConnectFailure::Kind::TimedOut, "the connection timed out"});
    if (ready < 0) return err(failure_of_errno(errno));
    // Poll also reports the socket ready when the connect failed, so the outcome has to be fetched
    // from SO_ERROR. It arrives as a value there, not in errno.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return err(failure_of_errno(errno));
    if (so_error != 0) return err(failure_of_errno(so_error));
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  // Only O_NONBLOCK is cleared and the other status flags are kept.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return err(failure_of_errno(errno));
  return fd.release();
}

}  // namespace

ConnectResult connect_tcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return err(ConnectFailure{ConnectFailure::Kind::Resolve, ::gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Reported only if the loop runs over no address; otherwise each failed attempt overwrites it.
  ConnectFailure last{ConnectFailure::Kind::Resolve, "no address"};
  for (const addrinfo* a = list.get(); a; a = a->ai_next) {
    auto fd = connect_one(*a, timeout);
    if (fd) return ConnectResult(std::unique_ptr<TcpConnection>(std::make_unique<LinuxConnection>(*fd)));
    last = fd.error();
  }
  return err(last);
}

}  // namespace qv::platform
