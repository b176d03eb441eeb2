// Reading a variable of this process's environment and removing it, so that
// processes started later do not inherit it.
#pragma once

#include <optional>
#include <string>

namespace qv::platform {

std::optional<std::string> take_environment_variable(const char* name);

}  // namespace qv::platform
