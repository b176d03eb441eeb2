// A lifecycle that records the quit lock and the restart, whose restart
// returns (so its failure becomes the install's answer).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/app_lifecycle.hpp"

namespace qv::app::testing {

class RecordingLifecycle final : public AppLifecycle {
 public:
  void emit_quit_lock() override { record("emit vidor-lock quit"); }
  void cleanup_before_exit() override { record("cleanup"); }
  std::string restart() override {
    record("restart");
    return "the restart was stopped by the test";
  }
  std::vector<std::string> events() {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  void record(const std::string& e) {
    std::lock_guard lock(m_);
    events_.push_back(e);
  }
  std::mutex m_;
  std::vector<std::string> events_;
};

}  // namespace qv::app::testing
