/*
 * Spots replayed requests with a map of keys for lookup and a queue of the same keys in arrival
 * order for expiry, so the two must change together.
 */
#include "agent_channel/nonce_cache.hpp"

namespace qv::agent_channel {

bool NonceCache::check_and_remember(std::string_view pairing_id, std::string_view nonce, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  return check_and_remember_locked(pairing_id, nonce, now);
}

bool NonceCache::check_and_remember_locked(std::string_view pairing_id, std::string_view nonce,
                                           std::uint64_t now) {
  // A key seen at 100 still counts at 160 and goes at 161.
  while (!order_.empty() && order_.front().first + ttl_seconds < now) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
  std::string key(pairing_id);
  key += ':';
  for (char c : nonce) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (seen_.contains(key)) return false;
  if (seen_.size() >= capacity) return false;
  seen_.emplace(key, now);
  order_.emplace_back(now, std::move(key));
  return true;
}

}  // namespace qv::agent_channel
