/*
 * Replaces the stored time first and then calls the one-shot callbacks, so a callback that reads
 * the time sees this store or a later one.
 */
#include "agent_channel/unlocked_until.hpp"

#include <utility>

namespace qv::agent_channel {

void UnlockedUntil::set(std::uint64_t value) {
  {
    std::unique_lock lock(value_mutex_);
    value_ = value;
  }
  std::map<WaitId, Waiter> woken;
  {
    std::lock_guard lock(waiters_mutex_);
    // The swap empties the registry, so a waiter registering again waits for the next store.
    woken.swap(waiters_);
  }
  for (auto& [id, waiter] : woken) waiter(value);
}

UnlockedUntil::WaitId UnlockedUntil::on_next_store(Waiter waiter) {
  std::lock_guard lock(waiters_mutex_);
  WaitId id = next_id_++;
  waiters_.emplace(id, std::move(waiter));
  return id;
}

bool UnlockedUntil::cancel(WaitId id) {
  std::lock_guard lock(waiters_mutex_);
  return waiters_.erase(id) > 0;
}

}  // namespace qv::agent_channel
