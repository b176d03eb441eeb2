// The agent tools' key-value store of their OAuth client and refresh token.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ipc/bridge_error.hpp"
#include "common/result.hpp"

namespace qv::bridge {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual Result<std::optional<std::string>, BridgeError> get(std::string_view key) = 0;
  // Replaces any value under the key.
  virtual Status<BridgeError> set(std::string_view key, std::string_view value) = 0;
  // Deleting a key that is not there succeeds.
  virtual Status<BridgeError> del(std::string_view key) = 0;
  virtual std::string kind() const = 0;
};

// Keeps the values in memory for the life of the process; never fails.
class MemoryTokenStore final : public TokenStore {
 public:
  Result<std::optional<std::string>, BridgeError> get(std::string_view key) override;
  Status<BridgeError> set(std::string_view key, std::string_view value) override;
  Status<BridgeError> del(std::string_view key) override;
  std::string kind() const override { return "memory"; }

 private:
  std::mutex store_lock_;
  std::unordered_map<std::string, std::string> values_;
};

// The notice that every new memory store writes to standard error.
inline constexpr std::string_view memory_store_notice =
    "quorel: this system's key store is not wired for agent tools yet \u2014 the sign-in lasts for this run only\n";

// A new, empty store of the memory kind; writes the notice first, in one write.
std::shared_ptr<TokenStore> memory_token_store();

// The keys of one API origin's entries.
std::string refresh_key(std::string_view origin);
std::string client_key(std::string_view origin);

inline Status<BridgeError> token_store_delete(TokenStore& store, std::string_view key) { return store.del(key); }

}  // namespace qv::bridge
