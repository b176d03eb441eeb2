// One window app per user session under the app identifier.
//
// Linux: a Unix socket file in the runtime folder (0700), claimed under a
// lock file; both sides check that the peer runs as the same user
// (SO_PEERCRED). A second start hands its arguments and working folder to
// the running one and exits 0.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qv::platform {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceClaim {
 public:
  virtual ~InstanceClaim() = default;
  // Starts taking hand-overs on the main loop; `handler` runs there.
  virtual void listen(std::function<void(SecondLaunch)> handler) = 0;
  // Gives the claim up (before a restart): the next start becomes primary.
  virtual void release() = 0;
};

struct HandedOver {};

// The claim, HandedOver when another instance took this start's arguments,
// or the reason the claim could not be made.
using ClaimResult = std::variant<std::unique_ptr<InstanceClaim>, HandedOver, std::string>;

ClaimResult claim_single_instance(const std::filesystem::path& folder, const SecondLaunch& self);

}  // namespace qv::platform
