/*
 * Answers lookups from getenv with copies of the values.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <string>

namespace qv::platform {

std::optional<std::string> SystemEnvironment::get(std::string_view name) const {
  // getenv needs a closing NUL, which a string_view may lack.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace qv::platform
