// Makes write_file_atomic fail at a chosen step while the object lives, or
// counts the files it writes.
#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/files.hpp"

namespace qv::testing {

class ScopedWriteFault {
 public:
  // Fails `step` with `error` for every target (or only for `target` when
  // it is non-empty).
  ScopedWriteFault(files::WriteStep step, std::error_code error, std::filesystem::path target = {}) {
    files::set_write_fault_hook([step, error, target = std::move(target)](
                                    files::WriteStep s, const std::filesystem::path& t) {
      if (s == step && (target.empty() || t == target)) return error;
      return std::error_code{};
    });
  }
  ~ScopedWriteFault() { files::set_write_fault_hook(nullptr); }
  ScopedWriteFault(const ScopedWriteFault&) = delete;
  ScopedWriteFault& operator=(const ScopedWriteFault&) = delete;
};

// Counts the writes of `target` that reach their rename while it lives.
class ScopedWriteCount {
 public:
  explicit ScopedWriteCount(std::filesystem::path target) {
    files::set_write_fault_hook([this, target = std::move(target)](files::WriteStep s, const std::filesystem::path& t) {
      if (s == files::WriteStep::Rename && t == target) ++count_;
      return std::error_code{};
    });
  }
  ~ScopedWriteCount() { files::set_write_fault_hook(nullptr); }
  ScopedWriteCount(const ScopedWriteCount&) = delete;
  ScopedWriteCount& operator=(const ScopedWriteCount&) = delete;
  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
};

}  // namespace qv::testing
