// The time until which the vault counts as unlocked: Unix seconds, 0 while
// locked. Readers take the read side only for the moment of reading; every
// store wakes every waiter, also when the value did not change, so a waiter
// re-checks after each lock report. Waiters are callbacks, not parked
// threads: the channel's asynchronous waits hang a callback here and cancel
// it when their timer fires first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace qv::agent_channel {

class UnlockedUntil {
 public:
  using Waiter = std::function<void(std::uint64_t value)>;
  using WaitId = std::uint64_t;

  std::uint64_t get() const {
    std::shared_lock lock(value_mutex_);
    return value_;
  }

  // Replaces the value, then runs every waiter that was registered before
  // the store, each once, on this thread and outside every lock.
  void set(std::uint64_t value);

  // Registers a one-shot waiter for the next store; the id cancels it.
  // Register first and read the value after, so no store slips between.
  WaitId on_next_store(Waiter waiter);
  // False when the waiter already ran or was cancelled.
  bool cancel(WaitId id);

 private:
  mutable std::shared_mutex value_mutex_;
  std::uint64_t value_ = 0;
  std::mutex waiters_mutex_;
  WaitId next_id_ = 1;
  std::map<WaitId, Waiter> waiters_;
};

}  // namespace qv::agent_channel
