// Outbound addresses for tests: whatever the test sets.
#pragma once

#include <utility>
#include <vector>

#include "platform/outbound_addresses.hpp"

namespace qv::platform::testing {

// Hands out a copy of a stored address list, empty unless given, in the order the test supplied; a
// later replacement changes what the next lookup returns.
class FixedOutboundAddresses final : public OutboundAddresses {
 public:
  explicit FixedOutboundAddresses(std::vector<IpAddress> addresses = {}) : addresses_(std::move(addresses)) {}
  void set(std::vector<IpAddress> addresses) { addresses_ = std::move(addresses); }
  std::vector<IpAddress> find() override { return addresses_; }

 private:
  std::vector<IpAddress> addresses_;
};

}  // namespace qv::platform::testing
