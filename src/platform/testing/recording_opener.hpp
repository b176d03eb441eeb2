// An opener for tests: records what it was asked to open, opens nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener.hpp"

namespace qv::platform::testing {

class RecordingOpener final : public Opener {
 public:
  Status<std::string> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    if (failure_) return err(*failure_);
    return ok_unit;
  }
  Status<std::string> open_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
    if (failure_) return err(*failure_);
    return ok_unit;
  }
  // Every later call fails with `text` (still recorded); nothing = succeed.
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::vector<std::filesystem::path> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::filesystem::path> paths_;
  std::optional<std::string> failure_;
};

}  // namespace qv::platform::testing
