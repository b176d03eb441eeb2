// Windows Hello, as this build answers it: not available, and a request to
// verify never succeeds. No system interface is asked.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::vault {

// {available: false, kind: "none", reason}; never fails.
nlohmann::ordered_json biometric_status();
// The prompt that a verification would show: `reason` without control
// characters, at most 120 characters, "open Quorel Vidor" when that leaves
// only white space.
std::string biometric_prompt(std::string_view reason);
// false, whatever the reason.
nlohmann::ordered_json biometric_verify(std::string_view reason);

}  // namespace qv::vault
