// The computer's display name, as platform_target answers it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/folders.hpp"

namespace qv::app {

// Control characters become spaces, runs of white space one space, no space
// at either end; more than 64 characters keep 63 and "…". Nothing when no
// character is left.
std::optional<std::string> clean_computer_name(std::string_view text);

// COMPUTERNAME when set, valid UTF-8 and not blank after cleaning; else the
// host name up to its first "."; else "This computer".
std::string computer_name(const platform::Environment& env, const platform::HostName& host);

}  // namespace qv::app
