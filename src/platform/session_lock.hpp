// Whether the desktop session is locked, asked afresh on each call.
//
// Linux: systemd-logind's LockedHint of our session on the system bus, else
// the screensaver service's GetActive on the session bus. A desktop that
// reports neither answers nothing, like a failed query.
#pragma once

#include <memory>
#include <optional>

namespace qv::platform {

class SessionLockSource {
 public:
  virtual ~SessionLockSource() = default;
  // true: locked; false: unlocked; nothing: the query failed.
  virtual std::optional<bool> locked() = 0;
};

// The desktop's source. Any thread (the lock watcher asks from its own).
std::unique_ptr<SessionLockSource> make_session_lock_source();

}  // namespace qv::platform
