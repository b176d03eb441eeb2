// The main window over the running shell. Calls from other threads (the
// agent channel's tasks) are carried to the main loop: actions are queued,
// queries wait a short while for their answer.
#pragma once

#include <atomic>
#include <thread>

#include "app/window.hpp"
#include "platform/web_shell.hpp"

namespace qv::app {

class ShellWindow final : public WindowControl {
 public:
  // From the main thread, once the shell exists.
  void attach(platform::Shell& shell);
  // nullptr before attach.
  WindowControl* get() { return shell_.load() ? this : nullptr; }

  Status<AppError> show() override;
  Status<AppError> unminimize() override;
  Status<AppError> focus() override;
  Status<AppError> hide() override;
  AppResult<bool> is_visible() override;
  AppResult<bool> is_focused() override;

 private:
  using Action = Result<Unit, std::string> (platform::Shell::*)();
  using Query = Result<bool, std::string> (platform::Shell::*)() const;
  Status<AppError> act(Action action);
  AppResult<bool> ask(Query query);

  std::atomic<platform::Shell*> shell_{nullptr};
  std::thread::id main_thread_;
};

}  // namespace qv::app
