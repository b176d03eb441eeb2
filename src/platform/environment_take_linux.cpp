/*
 * Moves a variable out of the process environment into a string.
 */
#include <cstdlib>

#include "platform/environment_take.hpp"

namespace qv::platform {

std::optional<std::string> take_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied first, as unsetenv may invalidate `value`.
  std::string copy = value;
  ::unsetenv(name);
  return copy;
}

}  // namespace qv::platform
