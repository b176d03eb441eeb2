// The outbound addresses from connected UDP sockets: connecting a datagram
// socket sends nothing, but makes the kernel pick the source address it
// would use towards the target. The targets are documentation addresses
// (RFC 5737, RFC 3849), so no real host is ever named.
#include "platform/outbound_addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace qv::platform {
namespace {

// Closes its descriptor on every return path of the lookups below; the -1 of a failed socket call
// is held but not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Gives the local address of a connected IPv4 socket, or nothing when a step fails, so a missing
// route and an unavailable address family look the same to find().
std::optional<IpAddress> outbound_v4() {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel choose a free port, and the wildcard leaves the source address open
  // until connect settles it.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  if (::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr) != 1) return std::nullopt;
  // With no route to the target this fails, which is how a computer without an IPv4 way out yields
  // nothing.
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
    return std::nullopt;
  std::uint32_t host = ntohl(local.sin_addr.s_addr);
  if (host == 0 || (host >> 24) == 127) return std::nullopt;
  return IpAddress::v4(static_cast<std::uint8_t>(host >> 24), static_cast<std::uint8_t>(host >> 16),
                       static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host));
}

std::optional<IpAddress> outbound_v6() {
  Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return std::nullopt;
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  sockaddr_in6 target{};
  target.sin6_family = AF_INET6;
  target.sin6_port = htons(9);
  if (::inet_pton(AF_INET6, "2001:db8::1", &target.sin6_addr) != 1) return std::nullopt;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin6_family != AF_INET6)
    return std::nullopt;
  // IPv6 has the single loopback address ::1, so no range is tested as for IPv4.
  if (IN6_IS_ADDR_UNSPECIFIED(&local.sin6_addr) || IN6_IS_ADDR_LOOPBACK(&local.sin6_addr)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  // The bytes are already in network order, as IpAddress keeps them, so they are copied without a
  // swap.
  std::memcpy(bytes.data(), &local.sin6_addr, 16);
  return IpAddress::v6(bytes);
}

class SystemOutboundAddresses final : public OutboundAddresses {
 public:
  std::vector<IpAddress> find() override {
    std::vector<IpAddress> out;
    // The families are asked independently, so a failure in one leaves the other's answer in
    // place.
    if (auto v4 = outbound_v4()) out.push_back(*v4);
    if (auto v6 = outbound_v6()) out.push_back(*v6);
    return out;
  }
};

}  // namespace

std::unique_ptr<OutboundAddresses> system_outbound_addresses() {
  return std::make_unique<SystemOutboundAddresses>();
}

}  // namespace qv::platform
