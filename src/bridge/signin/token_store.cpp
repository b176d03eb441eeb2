/*
 * Holds the sign-in entries in a map in memory and builds the key strings that name them. Each
 * operation takes the same lock for its whole body, so single calls are atomic, but a get followed
 * by a del is two steps.
 */
#include "bridge/signin/token_store.hpp"

#include <cstdio>

namespace qv::bridge {

Result<std::optional<std::string>, BridgeError> MemoryTokenStore::get(std::string_view key) {
  std::lock_guard lock(store_lock_);
  auto it = values_.find(std::string(key));
  // A missing key is a success with an empty optional, which callers can tell from an error.
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status<BridgeError> MemoryTokenStore::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(store_lock_);
  values_.insert_or_assign(std::string(key), std::string(value));
  return ok_unit;
}

Status<BridgeError> MemoryTokenStore::del(std::string_view key) {
  std::lock_guard lock(store_lock_);
  values_.erase(std::string(key));
  return ok_unit;
}

std::shared_ptr<TokenStore> memory_token_store() {
  // One fwrite so that the line never interleaves with another thread's output.
  std::fwrite(memory_store_notice.data(), 1, memory_store_notice.size(), stderr);
  std::fflush(stderr);
  return std::make_shared<MemoryTokenStore>();
}

// The prefix keeps one origin's two entries apart: origin "x" gives "refresh:x" and "client:x".
std::string refresh_key(std::string_view origin) { return "refresh:" + std::string(origin); }
std::string client_key(std::string_view origin) { return "client:" + std::string(origin); }

}  // namespace qv::bridge
