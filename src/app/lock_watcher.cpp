#include "app/lock_watcher.hpp"

namespace qv::app {

std::vector<const char*> lock_watcher_check(LockWatcherState& state, std::chrono::system_clock::time_point now,
                                            std::optional<bool> session_locked) {
  std::vector<const char*> reasons;
  // A clock set back is no gap.
  if (now > state.previous && now - state.previous > sleep_gap) reasons.push_back("sleep");
  if (session_locked.value_or(false)) {
    if (!state.screen_lock_reported) {
      reasons.push_back("screen_lock");
      state.screen_lock_reported = true;
    }
  } else {
    // Unlocked, unknown or a failed query: the next locking is reported.
    state.screen_lock_reported = false;
  }
  state.previous = now;
  return reasons;
}

void lock_watcher(LockWatcherDeps deps) {
  LockWatcherState state{deps.clock.system_now(), false};
  while (deps.keep_going()) {
    deps.sleep(lock_watcher_tick);
    auto now = deps.clock.system_now();
    for (const char* reason : lock_watcher_check(state, now, deps.session.locked())) deps.emit(reason);
  }
}

}  // namespace qv::app
