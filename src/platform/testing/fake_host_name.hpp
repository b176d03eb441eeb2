// A host name for tests.
#pragma once

#include <string>

#include "platform/folders.hpp"

namespace qv::platform::testing {

// Returns a stored name, empty by default, which a test can replace between calls to change what
// later lookups see.
class FakeHostName final : public HostName {
 public:
  explicit FakeHostName(std::string name = {}) : name_(std::move(name)) {}
  std::string dns_host_name() const override { return name_; }
  void set(std::string name) { name_ = std::move(name); }

 private:
  std::string name_;
};

}  // namespace qv::platform::testing
