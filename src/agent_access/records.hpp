// The records of agent-access.vidor: the person's grants, the paired
// bridges and the audit list. Read strictly (required keys, exact types;
// unknown keys ignored and not kept) and written whole, every field in its
// fixed order, absent optional values as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qv::agent_access {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t activity_limit = 500;
inline constexpr std::size_t grant_limit = 200;

struct GrantItem {
  std::string item_id;
  std::string title;
  std::string item_type;
  std::vector<std::string> permissions;
  std::vector<std::string> channels;
  std::vector<std::string> hosts;
  bool operator==(const GrantItem&) const = default;
};

struct Networks {
  std::string mode;                 // "this", "chosen" or "any"
  std::vector<std::string> cidrs;   // for "chosen"
  std::vector<std::string> local;   // for "this": the network keys when granted
  bool operator==(const Networks&) const = default;
};

struct Conditions {
  Networks networks;
  std::vector<std::string> countries;
  std::string devices;  // "this_computer" or "any"
  bool approve_every_use = false;
  bool operator==(const Conditions&) const = default;
};

struct LocalGrant {
  std::string id;  // "lg-" + 32 hex
  std::string request_id;
  std::string client_id;
  std::string agent;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::vector<GrantItem> items;
  Conditions conditions;
  std::string phone;  // "yes_no" or "number"
  bool legacy = false;
  std::optional<std::uint64_t> last_used_at;
  bool operator==(const LocalGrant&) const = default;
};

struct Pairing {
  std::string id;  // "pr-" + 32 hex
  std::string client_id;
  std::string name;
  std::string secret;  // 64 hex; never shown to the window
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_used_at;
  bool operator==(const Pairing&) const = default;
};

struct Activity {
  std::uint64_t at = 0;
  std::string outcome;
  std::string agent;
  std::optional<std::string> client_id;
  std::optional<std::string> grant_id;
  std::optional<std::string> item_id;
  std::optional<std::string> title;
  std::optional<std::string> operation;
  std::optional<std::string> host;
  std::optional<std::string> reason;
  bool operator==(const Activity&) const = default;
};

struct AgentStore {
  std::vector<LocalGrant> grants;
  std::vector<Pairing> pairings;
  std::vector<Activity> activity;  // newest first
  bool migrated = false;
  bool operator==(const AgentStore&) const = default;
};

// Reading. The error is a short description of what did not fit; the store
// opener replaces it with its own message.
Result<AgentStore, std::string> read_agent_store(const Json& value);
Result<LocalGrant, std::string> read_local_grant(const Json& value);

// The written forms, keys in table order.
OrderedJson to_ordered_json(const GrantItem& item);
OrderedJson to_ordered_json(const LocalGrant& grant);
OrderedJson to_ordered_json(const Pairing& pairing);
OrderedJson to_ordered_json(const Activity& entry);
OrderedJson to_ordered_json(const AgentStore& store);
// The agent_access_list answer: the store as its file holds it, less the
// pairings' secrets.
OrderedJson without_secrets(const AgentStore& store);

// The plaintext of agent-access.vidor: compact, in table order; the same text
// as json::dump_compact(to_ordered_json(store)), written without the tree.
std::string agent_store_text(const AgentStore& store);

// Puts the entry first and keeps the newest 500.
void activity_push(AgentStore& store, Activity entry);
// Removes every grant whose request_id is exactly `request_id`.
void drop_grants_with_request_id(std::vector<LocalGrant>& grants, std::string_view request_id);

}  // namespace qv::agent_access
