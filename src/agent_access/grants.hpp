// New grants: reading what the person approved, checking it against this
// computer's device-only items, and building the stored LocalGrant.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_access/records.hpp"
#include "ipc/app_error.hpp"
#include "common/result.hpp"
#include "platform/outbound_addresses.hpp"
#include "vault/device_store.hpp"

namespace qv::agent_access {

struct ChoiceInput {
  std::string item_id;
  std::vector<std::string> permissions;
  std::vector<std::string> channels;
  std::vector<std::string> hosts;
};

struct NetworksInput {
  std::string mode;
  std::vector<std::string> cidrs;
};

struct ConditionsInput {
  std::optional<std::uint32_t> duration_days;
  NetworksInput networks;
  std::vector<std::string> countries;
  std::string devices;
  bool approve_every_use = false;
};

struct GrantInput {
  std::string request_id;
  std::string client_id;
  std::string agent;
  std::vector<ChoiceInput> items;
  ConditionsInput conditions;
  std::optional<std::string> phone;
};

// A front-end-era grant, as agent_grants_migrate receives it.
struct LegacyGrant {
  std::string request_id;
  std::string agent;
  Json at;  // milliseconds since 1970 (any JSON number), or null
  std::vector<ChoiceInput> items;
};

// Argument decoding; the error is the detail of the shell's argument error.
// A new grant's items are checked while they are decoded, so that a host
// that is not a host and an item id that names no device-only item fail as
// argument errors; a legacy grant's items are only read (migration skips
// items that do not pass instead).
Result<GrantInput, std::string> read_grant_input(const Json& value);
Result<LegacyGrant, std::string> read_legacy_grant(const Json& value);

Result<GrantItem, std::string> check_choice(std::span<const vault::LocalItem> items, const ChoiceInput& choice);
Result<std::vector<GrantItem>, std::string> collect_grant_items(std::span<const vault::LocalItem> items,
                                                                std::span<const ChoiceInput> choices);
std::vector<std::string> collect_chosen_cidrs(const std::vector<std::string>& cidrs);
// One chosen network: an IP address with an optional "/" and a prefix
// length of at most 255.
bool is_network_text(std::string_view entry);

// What the command finds before it checks: the new id, the time and this
// computer's outbound addresses.
struct GrantFacts {
  std::string id;
  std::uint64_t now = 0;
  std::vector<platform::IpAddress> addresses;
};

// Checks the input in order and builds the grant; the first refusal's
// sentence is the error.
Result<LocalGrant, std::string> build_grant(const GrantInput& input, std::span<const vault::LocalItem> items,
                                            const GrantFacts& facts);
// Replaces any grant of the same request and puts the new one first;
// refuses when 200 others remain.
Result<Unit, std::string> place_grant(AgentStore& store, LocalGrant grant);

// The grants a migration adds (at most the first 200 elements looked at,
// request ids already stored skipped), appended to the store's; answers the
// count and sets `migrated`.
AppResult<std::size_t> migrate_grants(AgentStore& store, std::span<const LegacyGrant> legacy,
                                      std::span<const vault::LocalItem> items, std::uint64_t now,
                                      const std::function<AppResult<std::string>()>& new_id);

// created_at of a migrated grant: `at` in whole seconds when it lies from 1
// to now, else now.
std::uint64_t legacy_created_at(const Json& at, std::uint64_t now);

}  // namespace qv::agent_access
