// The main window as the shell's commands and hooks see it. The window app
// implements WindowControl over its real window; tests use a fake. Every
// call may come from any thread: the implementation carries it to the
// window's own thread.
#pragma once

#include <functional>

#include "app/events.hpp"
#include "ipc/app_error.hpp"

namespace qv::app {

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual Status<AppError> show() = 0;
  virtual Status<AppError> unminimize() = 0;
  virtual Status<AppError> focus() = 0;
  virtual Status<AppError> hide() = 0;
  virtual AppResult<bool> is_visible() = 0;
  virtual AppResult<bool> is_focused() = 0;
};

// The window labelled "main", or nullptr while it does not exist.
using MainWindow = std::function<WindowControl*()>;

inline constexpr const char* window_visibility_event = "window-visibility";

void emit_window_visibility(Events& events, bool visible);

// Shows, unminimises and focuses the main window, each step's failure
// ignored, then tells the front end; nothing at all when there is no window.
void show_main_window(const MainWindow& main_window, Events& events);

}  // namespace qv::app
