// What a release hands over: only the values the use needs, built from the
// device-only item once the judge let the use through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_access/judge.hpp"
#include "agent_access/records.hpp"
#include "common/result.hpp"
#include "vault/device_store.hpp"

namespace qv::agent_channel {

// The answer object (keys sorted), or field_not_set / totp_unreadable.
Result<nlohmann::json, agent_access::JudgeOutcome> released_answer(const vault::LocalItem& item,
                                                                   const agent_access::Released& released,
                                                                   std::uint64_t now);

// Nothing when the save worked; record_failed when it did not.
template <class SaveResult>
std::optional<agent_access::JudgeOutcome> record_failed_outcome(const SaveResult& saved) {
  if (saved) return std::nullopt;
  return agent_access::judge_outcome("record_failed",
                                     "Quorel Vidor could not record this use, so nothing was released.");
}

agent_access::LocalGrant* find_grant_by_id(std::span<agent_access::LocalGrant> grants, std::string_view id);
agent_access::Pairing* find_pairing_by_id(std::span<agent_access::Pairing> pairings, std::string_view id);

}  // namespace qv::agent_channel
