// The MCP server's ledger of approvals the agent was asked for and has not
// used yet: an approval superseded by a newer one for the same call, and
// every one still pending when the agent goes, is withdrawn at the server.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_host.hpp"
#include "bridge/signin/json_text.hpp"

namespace qv::bridge {

// The key that makes two tool calls "the same call": the tool's name and its
// canonical arguments without approval_id.
std::string call_key(const std::string& name, Json arguments);

struct PendingApproval {
  std::string approval_id;
  std::string call_key;
  bool operator==(const PendingApproval&) const = default;
};

// Thread-safe.
class ApprovalLedger {
 public:
  // The most kept; the oldest is dropped without a withdrawal.
  static constexpr std::size_t max_pending = 32;

  // A call that carries an approval_id uses it up.
  void forget_used(const Json& arguments);
  // Notes the approval a result asks for (approval_required or
  // approval_pending with an approval_id); answers the ids it supersedes.
  std::vector<std::string> remember(const std::string& key, const Json& value);
  // Empties the ledger; answers what it held, oldest first.
  std::vector<PendingApproval> take_all();
  // What it holds, oldest first.
  std::vector<PendingApproval> pending() const;
  // Adds what a previous bridge handed over, oldest first.
  void restore(const std::vector<PendingApproval>& handed);

 private:
  mutable std::mutex lock_;
  std::vector<PendingApproval> pending_;
};

// Withdraws each approval at the server with the reason, one stderr line each.
void withdraw_approvals(BridgeHost& host, const std::vector<std::string>& ids, const char* reason,
                        const std::function<void(const std::string&)>& say);

}  // namespace qv::bridge
