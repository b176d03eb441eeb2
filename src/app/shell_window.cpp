/*
 * Lets any thread drive the main window by running each shell call on the thread that called
 * attach. The public methods pass a member pointer to act or ask, which call directly on that
 * thread and post to the shell from others. Shell error texts become AppError, and calls before
 * attach fail.
 */
#include "app/shell_window.hpp"

#include <chrono>
#include <future>
#include <memory>

namespace qv::app {
namespace {

// A query from another thread waits at most this long for the main loop.
constexpr auto query_limit = std::chrono::seconds(2);

}  // namespace

void ShellWindow::attach(platform::Shell& shell) {
  // Set before the atomic store, so a thread that loads a non-null shell also sees the right id.
  main_thread_ = std::this_thread::get_id();
  shell_.store(&shell);
}

Status<AppError> ShellWindow::act(Action action) {
  platform::Shell* shell = shell_.load();
  if (!shell) return err(AppError::shell("the window is gone"));
  if (std::this_thread::get_id() == main_thread_) {
    auto done = (shell->*action)();
    if (!done) return err(AppError::shell(done.error()));
    return Unit{};
  }
  // Success here means only queued: the action's own failure is dropped.
  shell->post([shell, action] { (void)(shell->*action)(); });
  return Unit{};
}

AppResult<bool> ShellWindow::ask(Query query) {
  platform::Shell* shell = shell_.load();
  if (!shell) return err(AppError::shell("the window is gone"));
  auto answer = [&]() -> AppResult<bool> {
    auto r = (shell->*query)();
    if (!r) return err(AppError::shell(r.error()));
    return *r;
  };
  // Waiting here on the main thread would block the very loop that has to answer.
  if (std::this_thread::get_id() == main_thread_) return answer();
  // Shared with the posted closure, so an answer arriving after the caller timed out still has a
  // live promise to set.
  auto promise = std::make_shared<std::promise<Result<bool, std::string>>>();
  auto future = promise->get_future();
  shell->post([shell, query, promise] { promise->set_value((shell->*query)()); });
  if (future.wait_for(query_limit) != std::future_status::ready)
    return err(AppError::shell("the window did not answer"));
  auto r = future.get();
  if (!r) return err(AppError::shell(r.error()));
  return *r;
}

Status<AppError> ShellWindow::show() { return act(&platform::Shell::show); }
Status<AppError> ShellWindow::unminimize() { return act(&platform::Shell::unminimize); }
Status<AppError> ShellWindow::focus() { return act(&platform::Shell::focus); }
Status<AppError> ShellWindow::hide() { return act(&platform::Shell::hide); }
AppResult<bool> ShellWindow::is_visible() { return ask(&platform::Shell::is_visible); }
AppResult<bool> ShellWindow::is_focused() { return ask(&platform::Shell::is_focused); }

}  // namespace qv::app
