/*
 * Keeps a bounded, locked list of approvals that were asked for, so that replaced or abandoned
 * ones can be withdrawn at the server. A tool call first drops the approval it carries, then its
 * result is noted under the call's key, and the ids this replaces go to withdraw_approvals. The
 * list is ordered by age. The remote withdrawal happens outside the lock.
 */
#include "bridge/mcp_approvals.hpp"

#include <algorithm>
#include <utility>

namespace qv::bridge {

// The arguments are a copy, so the caller's approval_id survives the erase. A first call and its
// retry with an approval_id therefore get the same key.
std::string call_key(const std::string& name, Json arguments) {
  if (arguments.is_object()) arguments.erase("approval_id");
  return name + '\x1f' + canonical_json(arguments);
}

void ApprovalLedger::forget_used(const Json& arguments) {
  const std::string* id = json::as_string(member(arguments, "approval_id"));
  if (!id) return;
  std::lock_guard lock(lock_);
  std::erase_if(pending_, [&](const PendingApproval& p) { return p.approval_id == *id; });
}

std::vector<std::string> ApprovalLedger::remember(const std::string& key, const Json& value) {
  if (!value.is_object()) return {};
  bool asks = member(value, "approval_required") == Json(true) || member(value, "approval_pending") == Json(true);
  const std::string* id = json::as_string(member(value, "approval_id"));
  if (!asks || !id) return {};
  std::lock_guard lock(lock_);
  // The old ids are collected before the erase below removes them. An entry with the id just
  // received is left out, or the approval now being asked for would be withdrawn.
  std::vector<std::string> superseded;
  for (const auto& p : pending_)
    if (p.call_key == key && p.approval_id != *id) superseded.push_back(p.approval_id);
  std::erase_if(pending_, [&](const PendingApproval& p) { return p.call_key == key || p.approval_id == *id; });
  // Measured before the push: with 32 entries the list grows to 33 and loses its first, ending at
  // 32 again.
  bool full = pending_.size() >= max_pending;
  pending_.push_back({*id, key});
  if (full) pending_.erase(pending_.begin());
  return superseded;
}

std::vector<PendingApproval> ApprovalLedger::take_all() {
  std::lock_guard lock(lock_);
  return std::exchange(pending_, {});
}

std::vector<PendingApproval> ApprovalLedger::pending() const {
  std::lock_guard lock(lock_);
  return pending_;
}

void ApprovalLedger::restore(const std::vector<PendingApproval>& handed) {
  std::lock_guard lock(lock_);
  for (const auto& p : handed) {
    // An id already present moves to the end instead of appearing twice.
    std::erase_if(pending_, [&](const PendingApproval& q) { return q.approval_id == p.approval_id; });
    pending_.push_back(p);
  }
  while (pending_.size() > max_pending) pending_.erase(pending_.begin());
}

void withdraw_approvals(BridgeHost& host, const std::vector<std::string>& ids, const char* reason,
                        const std::function<void(const std::string&)>& say) {
  // A failed withdrawal is reported and the loop goes on, so one failure does not hold back the
  // rest.
  for (const auto& id : ids) {
    auto r = host.ask_remote("tools/call",
                             Json{{"name", "withdraw_approval"}, {"arguments", {{"approval_id", id}, {"reason", reason}}}});
    if (!r)
      say("approval " + id + " was not withdrawn (" + r.error().code + ")");
    else if (member(*r, "isError") == Json(true))
      say("approval " + id + " was not withdrawn (already answered or ended)");
    else
      say("approval " + id + " withdrawn (" + reason + ")");
  }
}

}  // namespace qv::bridge
