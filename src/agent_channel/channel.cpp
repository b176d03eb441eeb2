/*
 * Carries the person's answers from the window to the requests that wait for them. A request
 * subscribes to a PairingDecision or leaves a one-shot sender under an id; answer_request tries
 * that id on the pending pairing first, then on the use prompts. Waiters and senders are taken out
 * under a lock and called after it is released, so they may call back in. The commands built at
 * the end drive this and the unlock deadline.
 */
#include "agent_channel/channel.hpp"

#include <algorithm>
#include <vector>

namespace qv::agent_channel {

PairingDecision::State PairingDecision::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Reading the state and storing the waiter share one lock, so a set() in between cannot be missed.
// The result 0 means the waiter has already run; real ids start at 1, so cancel(0) removes
// nothing.
std::uint64_t PairingDecision::subscribe(Waiter waiter) {
  State now;
  {
    std::lock_guard lock(mutex_);
    now = state_;
    if (now == State::Undecided) {
      std::uint64_t id = next_id_++;
      waiters_.emplace(id, std::move(waiter));
      return id;
    }
  }
  waiter(now);
  return 0;
}

// A waiter that set() has already swapped out still runs after this.
void PairingDecision::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  waiters_.erase(id);
}

void PairingDecision::set(State state) {
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    // Closed is final, while Allowed and Declined may still replace each other.
    if (state_ == State::Closed) return;
    state_ = state;
    woken.swap(waiters_);
  }
  for (auto& [id, waiter] : woken) waiter(state);
}

void Channel::put_prompt(const std::string& id, PromptSender sender) {
  std::optional<PromptSender> dropped;
  {
    std::lock_guard lock(prompts_mutex_);
    // The sender is copied here, not moved, so it is still whole for the replacement below.
    auto [it, fresh] = prompts_.try_emplace(id, sender);
    if (!fresh) {
      dropped = std::move(it->second);
      it->second = std::move(sender);
    }
  }
  if (dropped) (*dropped)(std::nullopt);
}

std::optional<PromptSender> Channel::take_prompt(const std::string& id) {
  std::lock_guard lock(prompts_mutex_);
  auto it = prompts_.find(id);
  if (it == prompts_.end()) return std::nullopt;
  PromptSender sender = std::move(it->second);
  prompts_.erase(it);
  return sender;
}

void set_lock_state(Channel& channel, const Clock& clock, bool unlocked, std::uint64_t seconds) {
  // The cap comes before the sum: 7200 seconds reported at 1000 give 4600, and a huge value cannot
  // overflow it.
  channel.unlocked_until().set(unlocked ? clock.unix_now() + std::min(seconds, max_unlock_seconds) : 0);
}

bool answer_request(Channel& channel, const std::string& id, bool allow) {
  std::shared_ptr<PairingDecision> decision;
  {
    std::lock_guard lock(channel.pending_mutex());
    if (channel.pending() && channel.pending()->id == id) decision = channel.pending()->decision;
  }
  // Woken outside the slot's lock; the request stays in the slot, and a
  // second answer replaces the first until a finish takes it.
  if (decision) {
    decision->set(allow ? PairingDecision::State::Allowed : PairingDecision::State::Declined);
    return true;
  }
  auto sender = channel.take_prompt(id);
  if (!sender) return false;
  (*sender)(allow);
  return true;
}

ipc::Handlers handlers(ChannelServices& services) {
  ipc::Handlers list{
      ipc::handler("agent_channel_lock_state", ipc::RunKind::Main,
                   [&services](const ipc::Args& args) -> ipc::Outcome {
                     bool unlocked = QV_TRY(args.boolean("unlocked"));
                     std::uint64_t seconds = QV_TRY(args.u64("seconds"));
                     set_lock_state(services.channel, services.clock, unlocked, seconds);
                     return ipc::Json(nullptr);
                   }),
      ipc::handler("agent_channel_answer", ipc::RunKind::Main,
                   [&services](const ipc::Args& args) -> ipc::Outcome {
                     std::string id = QV_TRY(args.text("id"));
                     bool allow = QV_TRY(args.boolean("allow"));
                     if (!answer_request(services.channel, id, allow))
                       return err(ipc::Failure(AppError::message("That request is not waiting any more.")));
                     return ipc::Json(nullptr);
                   }),
  };
  if (services.connect)
    for (auto& h : connect_handlers(services.channel, *services.connect)) list.push_back(std::move(h));
  return list;
}

}  // namespace qv::agent_channel
