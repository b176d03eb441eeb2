// A clipboard for tests: one text (or none, as for an image), every call
// answered at once on the calling thread; writes can be made to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard.hpp"

namespace qv::platform::testing {

class FakeClipboard final : public Clipboard {
 public:
  void write_secret(std::string text, std::function<void(Status<std::string>)> done) override {
    {
      std::lock_guard lock(mutex_);
      if (failure_) {
        std::string why = *failure_;
        done(err(std::move(why)));
        return;
      }
      text_ = std::move(text);
      secret_ = true;
    }
    done(ok_unit);
  }
  void read_text(std::function<void(std::optional<std::string>)> done) override {
    std::optional<std::string> text;
    {
      std::lock_guard lock(mutex_);
      text = text_;
    }
    done(std::move(text));
  }
  void clear(std::function<void()> done) override {
    {
      std::lock_guard lock(mutex_);
      text_.reset();
      secret_ = false;
      ++clears_;
    }
    done();
  }

  // Something else puts text (or, with nothing, an image) on the clipboard.
  void copy_elsewhere(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    secret_ = false;
  }
  void fail_writes_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool holds_secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  int clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> failure_;
  bool secret_ = false;
  int clears_ = 0;
};

}  // namespace qv::platform::testing
