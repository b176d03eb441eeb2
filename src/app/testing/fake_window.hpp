// The main window as the app commands see it: each step is recorded and
// can be made to fail; the queries answer what a test sets.
#pragma once

#include <string>
#include <vector>

#include "app/window.hpp"

namespace qv::app::testing {

class FakeWindow final : public WindowControl {
 public:
  Status<AppError> show() override { return step("show"); }
  Status<AppError> unminimize() override { return step("unminimize"); }
  Status<AppError> focus() override { return step("focus"); }
  Status<AppError> hide() override { return step("hide"); }
  AppResult<bool> is_visible() override { return visible; }
  AppResult<bool> is_focused() override { return focused; }

  std::vector<std::string> calls;
  bool fail_steps = false;
  // A query can fail too.
  AppResult<bool> visible = false;
  AppResult<bool> focused = false;

 private:
  Status<AppError> step(const char* name) {
    calls.emplace_back(name);
    if (fail_steps) return err(AppError::message("the window refused"));
    return ok_unit;
  }
};

}  // namespace qv::app::testing
