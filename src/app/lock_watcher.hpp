// The lock watcher: every two seconds it reads the wall clock and asks
// whether the session is locked; a forward jump of more than 12 s means the
// computer slept ("sleep"), a newly locked session "screen_lock".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "platform/session_lock.hpp"

namespace qv::app {

inline constexpr auto lock_watcher_tick = std::chrono::seconds(2);
// More than this between two readings counts as a sleep; exactly this does not.
inline constexpr auto sleep_gap = std::chrono::seconds(12);

struct LockWatcherState {
  std::chrono::system_clock::time_point previous;
  bool screen_lock_reported = false;
};

// One check: the reasons to emit, in order ("sleep" before "screen_lock"),
// from the new clock reading and the session query (nothing = it failed).
// The new reading becomes the previous one.
std::vector<const char*> lock_watcher_check(LockWatcherState& state, std::chrono::system_clock::time_point now,
                                            std::optional<bool> session_locked);

struct LockWatcherDeps {
  const Clock& clock;
  platform::SessionLockSource& session;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<void(const char* reason)> emit;
  // Tests end the loop; the app's watcher runs for the life of the process.
  std::function<bool()> keep_going = [] { return true; };
};

// The watcher thread's body.
void lock_watcher(LockWatcherDeps deps);

}  // namespace qv::app
