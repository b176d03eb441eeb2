// The release judge: whether the person's grants cover one use of one
// device-only item by one paired bridge. Pure: it reads a loaded store and
// the device-only items and answers a release or a refusal, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_access/records.hpp"
#include "common/result.hpp"
#include "platform/outbound_addresses.hpp"
#include "vault/device_store.hpp"

namespace qv::agent_access {

// The body of a release request.
struct Ask {
  std::string item_id;
  std::string operation;  // "browser_sign_in", "run_with_secret" or "db_query"
  std::optional<std::string> host;
  std::optional<std::string> field;
  std::optional<std::string> url;
};

struct ReleaseContext {
  std::string client_id;  // the asking pairing's
  std::uint64_t now = 0;
  std::vector<platform::IpAddress> addresses;  // found by the caller just before
};

struct Released {
  std::string grant_id;
  std::string agent;
  std::string item_id;
  std::string title;  // the item's current title
  std::string operation;
  std::string host;  // host key of the use
  std::optional<std::string> field;  // run_with_secret only
  bool approve_every_use = false;
  bool operator==(const Released&) const = default;
};

// A refusal: a snake_case code and one sentence.
struct JudgeOutcome {
  std::string code;
  std::string message;
  bool operator==(const JudgeOutcome&) const = default;
};

JudgeOutcome judge_outcome(std::string code, std::string message);

// The releasable field names for an operation on an item kind, or nothing
// when the operation does not use that kind.
std::optional<std::vector<std::string_view>> operation_fields(std::string_view operation,
                                                              std::string_view item_type);

struct OperationNeeds {
  std::string_view permission;
  std::string_view channel;
};
std::optional<OperationNeeds> operation_channel(std::string_view operation);

Result<Released, JudgeOutcome> judge_release(std::span<const LocalGrant> grants,
                                             std::span<const vault::LocalItem> items, const Ask& ask,
                                             const ReleaseContext& context);

}  // namespace qv::agent_access
