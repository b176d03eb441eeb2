// `Channel`: the agent channel's managed state in the window app, shared by
// the server's requests and the channel's IPC commands. Each field has its
// own lock, held only for a short look-up or change and never across a
// wait. The one lock held while another is taken is the pending pairing's:
// pair/start takes agent_access_lock() under it, never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <string_view>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent_channel/nonce_cache.hpp"
#include "agent_channel/unlocked_until.hpp"
#include "common/clock.hpp"
#include "ipc/ipc.hpp"

namespace qv::agent_channel {

// The longest unlock that one report of the front end can grant.
inline constexpr std::uint64_t max_unlock_seconds = 3600;

// The person's decision on a pairing request: a cell that wakes every
// subscriber when it is decided, or closed when the request leaves the slot.
class PairingDecision {
 public:
  enum class State { Undecided, Allowed, Declined, Closed };
  using Waiter = std::function<void(State)>;

  State state() const;
  // Runs `waiter` once, at once when the state is already decided or closed.
  std::uint64_t subscribe(Waiter waiter);
  void cancel(std::uint64_t id);
  // Allowed, Declined or Closed; wakes every subscriber.
  void set(State state);

 private:
  mutable std::mutex mutex_;
  State state_ = State::Undecided;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Waiter> waiters_;
};

struct PendingPairing {
  std::string id;  // "pq-" + 32 hex
  std::string client_id;
  std::string name;  // cleaned; may be empty
  std::string code;
  std::uint64_t created_at = 0;
  std::shared_ptr<PairingDecision> decision = std::make_shared<PairingDecision>();

  bool live(std::uint64_t now) const { return now < created_at + 300; }
};

// A connect request that waits for the window, then for its redirect.
struct PendingConnect {
  // The waiting route's one-shot sender, until agent_connect_answer takes it.
  std::function<void(bool)> answer;
  std::string client_name;
  std::uint64_t created_at = 0;
  std::uint16_t port = 0;  // of the bridge's loopback redirect
  bool turn_on_agent_tools = false;
};

// A use prompt's one-shot sender: the person's yes or no, or nothing when
// the prompt was dropped unanswered.
using PromptSender = std::function<void(std::optional<bool>)>;

class Channel {
 public:
  UnlockedUntil& unlocked_until() { return unlocked_until_; }
  const UnlockedUntil& unlocked_until() const { return unlocked_until_; }

  NonceCache& nonces() { return nonces_; }

  // Use prompts waiting for the person. Putting one under an id already
  // there drops the earlier one.
  void put_prompt(const std::string& id, PromptSender sender);
  std::optional<PromptSender> take_prompt(const std::string& id);

  // The one pairing request that waits for the person.
  std::mutex& pending_mutex() { return pending_mutex_; }
  std::optional<PendingPairing>& pending() { return pending_; }  // under pending_mutex()

  std::atomic<std::uint16_t>& port() { return port_; }

  std::mutex& connects_mutex() { return connects_mutex_; }
  std::map<std::string, PendingConnect>& connects() { return connects_; }  // under connects_mutex()

 private:
  UnlockedUntil unlocked_until_;
  NonceCache nonces_;
  std::mutex prompts_mutex_;
  std::map<std::string, PromptSender> prompts_;
  std::mutex pending_mutex_;
  std::optional<PendingPairing> pending_;
  std::atomic<std::uint16_t> port_{0};
  std::mutex connects_mutex_;
  std::map<std::string, PendingConnect> connects_;
};

// unix_now + min(seconds, 3600) when unlocked, else 0.
void set_lock_state(Channel& channel, const Clock& clock, bool unlocked, std::uint64_t seconds);

// agent_channel_answer: the waiting pairing's decision, else a use prompt's
// answer; false when neither waits under this id.
bool answer_request(Channel& channel, const std::string& id, bool allow);

// What the connect commands need beyond the channel: a GET that follows no
// redirect (10 s), turning agent tools on for an approved connect, the
// system opener, and a place for blocking work.
struct ConnectServices {
  // Whether any answer came; the text is the failure's.
  std::function<Result<Unit, std::string>(const std::string& url)> deliver;
  // Nothing, or the sentence to fail with.
  std::function<std::optional<std::string>(const std::string& client_name)> enable_agent_tools;
  std::function<std::optional<std::string>(const std::string& url)> open_url;
  ipc::Executor* blocking = nullptr;
};

struct ChannelServices {
  Channel& channel;
  const Clock& clock;
  ConnectServices* connect = nullptr;  // the connect commands are registered only with it
};

// agent_channel_lock_state and agent_channel_answer, and the connect commands.
ipc::Handlers handlers(ChannelServices& services);

// agent_connect_answer, agent_connect_deliver, agent_redirect_deliver and
// agent_loopback_listening.
ipc::Handlers connect_handlers(Channel& channel, ConnectServices& services);

// Whether "127.0.0.1:<port>", "localhost:<port>" or "[::1]:<port>" takes a
// TCP connection within `limit`; nothing is sent.
bool loopback_listening(std::string_view host_port, std::chrono::milliseconds limit);

}  // namespace qv::agent_channel
