// One fixture set of device-only items and one grant over them, shared by
// the judge, grant and command tests.
#pragma once

#include <string>
#include <vector>

#include "agent_access/records.hpp"
#include "vault/device_store.hpp"

namespace qv::agent_access::fixture {

// Ids of the fixture items.
inline const std::string login_id = "local-00000000000000000000000000000001";
inline const std::string server_id = "local-00000000000000000000000000000002";
inline const std::string ssh_server_id = "local-00000000000000000000000000000003";
inline const std::string api_id = "local-00000000000000000000000000000004";
inline const std::string note_id = "local-00000000000000000000000000000005";
inline const std::string bare_api_id = "local-00000000000000000000000000000006";
inline const std::string unprefixed_id = "00000000000000000000000000000007";

inline constexpr std::uint64_t now = 1'700'000'000;  // 2023-11-14 22:13:20 UTC

vault::LocalItem make_item(std::string id, std::string type, std::string title, Json fields);

// L: a login on example.com (https and http); S: a postgres server behind an
// ssh service; Sssh: an ssh-only server; A: an API secret for
// api.example.com; N: a note; B: an API secret without hosts; and an item
// whose id lacks the "local-" prefix.
std::vector<vault::LocalItem> items();

// G1: client "c1", live, L for use with browser/shell on example.com and S
// for use with db/shell on db.example.com:5432, any network.
LocalGrant grant_g1();

}  // namespace qv::agent_access::fixture
