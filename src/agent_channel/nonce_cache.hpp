// The replay cache of signed requests: a key per pairing and nonce (the
// nonce in lower case), kept 60 seconds from when it was first seen, at most
// 20,000 at once. A full cache refuses every new request until old keys
// expire, rather than forget a nonce that may still be replayed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qv::agent_channel {

class NonceCache {
 public:
  static constexpr std::uint64_t ttl_seconds = 60;
  static constexpr std::size_t capacity = 20000;

  // True when the request is fresh and now remembered; false for a replay
  // or a full cache. Takes the cache's own lock.
  bool check_and_remember(std::string_view pairing_id, std::string_view nonce, std::uint64_t now);

  // The lock, for a caller that must run its own checks and this one as a
  // single step (the channel's authentication); then call
  // check_and_remember_locked.
  std::mutex& mutex() { return mutex_; }
  bool check_and_remember_locked(std::string_view pairing_id, std::string_view nonce, std::uint64_t now);

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::string>> order_;
  std::unordered_map<std::string, std::uint64_t> seen_;
};

}  // namespace qv::agent_channel
