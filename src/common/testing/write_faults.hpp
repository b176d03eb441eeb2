// Makes write_file_atomic fail at a chosen step while the object lives,
// holds it there, or counts the files it writes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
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

// Holds every write of `target` before `step` until open(): a write caught
// half-way. Other writes wait too, as every step's check takes one lock.
class ScopedWriteGate {
 public:
  ScopedWriteGate(files::WriteStep step, std::filesystem::path target) {
    files::set_write_fault_hook([this, step, target = std::move(target)](files::WriteStep s,
                                                                          const std::filesystem::path& t) {
      if (s != step || t != target) return std::error_code{};
      std::unique_lock lock(mutex_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      return std::error_code{};
    });
  }
  ~ScopedWriteGate() {
    open();
    files::set_write_fault_hook(nullptr);
  }
  ScopedWriteGate(const ScopedWriteGate&) = delete;
  ScopedWriteGate& operator=(const ScopedWriteGate&) = delete;

  // Until a write stands at the gate.
  void wait_reached() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

}  // namespace qv::testing
