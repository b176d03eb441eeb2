// The command line's writer of the diagnostic log: the same file and the
// same cleaning as the window app's diag_log, every failure ignored.
#pragma once

#include <string_view>

#include "common/clock.hpp"
#include "platform/environment.hpp"

namespace qv::bridge {

void diag_log_bridge(const platform::Environment& env, const Clock& clock, std::string_view text);

}  // namespace qv::bridge
