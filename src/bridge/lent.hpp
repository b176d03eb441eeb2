// `Lent`: what the credential bridge keeps inside the window app. For now
// that is the slot of the agent tools' sign-in session for one API origin;
// turning agent tools off empties it so the next use starts signed out.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv::bridge {

class Session;  // the agent tools' OAuth sign-in of one origin

class Lent {
 public:
  struct Slot {
    std::string origin;
    std::shared_ptr<Session> session;
  };

  // Runs `f` with the slot locked; the slot mutex is never held across a
  // session lock.
  template <class F>
  auto with_slot(F&& f) {
    std::lock_guard lock(slot_mutex_);
    return std::forward<F>(f)(slot_);
  }

  // Drops the cached session; it ends when its last holder lets it go.
  void clear_session() {
    std::optional<Slot> gone;
    {
      std::lock_guard lock(slot_mutex_);
      gone.swap(slot_);
    }
  }

  bool holds_session() {
    std::lock_guard lock(slot_mutex_);
    return slot_.has_value();
  }

 private:
  std::mutex slot_mutex_;
  std::optional<Slot> slot_;
};

}  // namespace qv::bridge
