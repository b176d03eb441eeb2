// An environment for tests: only the variables the test sets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace qv::platform::testing {

// Answers lookups from an in-memory map, so the process's real environment is never read. An
// unknown name gives nullopt, while a name set to an empty string gives that empty string.
class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment() = default;
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}

  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(std::string_view name) {
    // Looks up first and erases by iterator, so unsetting an absent name does nothing.
    auto it = vars_.find(name);
    if (it != vars_.end()) vars_.erase(it);
  }

 private:
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace qv::platform::testing
