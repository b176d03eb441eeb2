// The process environment, behind an interface so tests give their own.
//
// Fake: platform/testing/fake_environment.hpp (header only).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's bytes as the system holds them (no UTF-8 check); nothing
  // when unset. A variable set to "" answers "".
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real environment of this process.
class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

}  // namespace qv::platform
