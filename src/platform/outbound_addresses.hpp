// This computer's own addresses for outside traffic: the address that the
// system would put on a packet to the internet, once for IPv4 and once for
// IPv6. Used to place the computer in a grant's networks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qv::platform {

// A bare IP address: 4 bytes for IPv4 (the rest zero), 16 for IPv6.
struct IpAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
  }
  static IpAddress v6(const std::array<std::uint8_t, 16>& b) {
    IpAddress ip;
    ip.family = Family::V6;
    ip.bytes = b;
    return ip;
  }
  int bit_length() const { return family == Family::V4 ? 32 : 128; }
  bool operator==(const IpAddress&) const = default;
};

class OutboundAddresses {
 public:
  virtual ~OutboundAddresses() = default;
  // Zero to two addresses, the IPv4 one first. Loopback and unspecified
  // addresses never count; a family without a route is left out. Sends
  // nothing and looks up no name.
  virtual std::vector<IpAddress> find() = 0;
};

// The system's own answer.
std::unique_ptr<OutboundAddresses> system_outbound_addresses();

// Fake: platform/testing/fixed_outbound_addresses.hpp.

}  // namespace qv::platform
