/*
 * Answers the window's commands on stored agent grants and pairings. A command reads its arguments
 * first, then with_store takes the lock, loads the store and runs the command's lambda on that
 * loaded copy. Changes stay in memory until save_then writes them, so a lambda that returns an
 * error earlier saves nothing. The loaded data key may be absent, and the commands that save test
 * for it before they do. The grant rules themselves come from grants.cpp, and handlers() ties the
 * command names to the functions.
 */
#include "agent_access/commands.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "agent_access/grants.hpp"
#include "agent_access/matchers.hpp"
#include "agent_access/store.hpp"
#include "platform/outbound_addresses.hpp"

namespace qv::agent_access {
namespace {

using ipc::Args;
using ipc::Failure;
using ipc::Json;
using ipc::Outcome;

constexpr const char* no_key_text = "This computer keeps no items of its own yet.";

AppError message(std::string text) { return AppError::message(std::move(text)); }

// Puts "lg-" before fresh random hex. When the random source fails this is an error and no id is
// made up, so callers must stop before they store the grant.
AppResult<std::string> new_grant_id(Random& random) {
  auto hex = random_hex(random, 16);
  if (!hex) return err(message("no randomness"));
  return "lg-" + *hex;
}

// Steps every command shares once its arguments are read: the lock, the
// folder, the load (never creating the data key), then the command's own
// work on the loaded store. The lock is released on every way out.
template <class Work>
Outcome with_store(AgentAccessServices& s, Work&& work) {
  std::lock_guard lock(agent_access_lock());
  auto dir = s.app_data_dir();
  if (!dir) return err(Failure(dir.error()));
  auto loaded = load_agent_store(s.protector, s.random, *dir, false);
  if (!loaded) return err(Failure(loaded.error()));
  // The work gets the loaded store by reference and may change it freely. A failure here is passed
  // on as the command's failure, and the changed copy is dropped when this function returns.
  AppResult<Json> answer = work(*dir, *loaded);
  if (!answer) return err(Failure(answer.error()));
  return std::move(answer).value();
}

// Dereferences loaded.key, so the caller must have checked that it is present. The answer goes
// back only when the save succeeded; otherwise the window gets the save error.
AppResult<Json> save_then(AgentAccessServices& s, const std::filesystem::path& dir, const LoadedAgentStore& loaded,
                          Json answer) {
  auto saved = save_agent_store(s.random, dir, *loaded.key, loaded.store);
  if (!saved) return err(std::move(saved).error());
  return answer;
}

// Works without a data key too, since it saves nothing. The store passes through without_secrets
// before it becomes the answer.
Outcome list(AgentAccessServices& s, const Args&) {
  return with_store(s, [](const std::filesystem::path&, LoadedAgentStore& loaded) -> AppResult<Json> {
    return without_secrets(loaded.store);
  });
}

// The argument is decoded before the lock is taken, so a malformed grant costs no load. Decoding
// errors are reported against the "grant" argument, while refusals by build_grant and place_grant
// come back as plain messages.
Outcome grant_add(AgentAccessServices& s, const Args& args) {
  auto raw = args.object("grant");
  if (!raw) return err(raw.error());
  auto input = read_grant_input(*raw);
  if (!input) return err(args.invalid("grant", input.error()));
  return with_store(s, [&](const std::filesystem::path& dir, LoadedAgentStore& loaded) -> AppResult<Json> {
    if (!loaded.key) return err(message(no_key_text));
    GrantFacts facts;
    facts.id = QV_TRY(new_grant_id(s.random));
    facts.addresses = local_outbound_address(s.outbound);
    facts.now = s.clock.unix_now();
    auto grant = build_grant(*input, loaded.items.items, facts);
    if (!grant) return err(message(grant.error()));
    // The answer is made before the grant is moved into the store, because the moved-from grant
    // can no longer be read.
    Json answer = to_ordered_json(*grant);
    auto placed = place_grant(loaded.store, std::move(*grant));
    if (!placed) return err(message(placed.error()));
    return save_then(s, dir, loaded, std::move(answer));
  });
}

Outcome grant_revoke(AgentAccessServices& s, const Args& args) {
  auto id = args.text("id");
  if (!id) return err(id.error());
  return with_store(s, [&](const std::filesystem::path& dir, LoadedAgentStore& loaded) -> AppResult<Json> {
    if (!loaded.key) return err(message(no_key_text));
    std::uint64_t now = s.clock.unix_now();
    auto& grants = loaded.store.grants;
    auto it = std::find_if(grants.begin(), grants.end(), [&](const LocalGrant& g) { return g.id == *id; });
    if (it == grants.end()) return err(message("No such grant."));
    // The activity entry copies its fields from the grant before the erase, which invalidates the
    // iterator. Erasing and logging go into one save, so a revocation is not stored without its
    // entry.
    Activity entry;
    entry.at = now;
    entry.outcome = "revoked";
    entry.agent = it->agent;
    entry.client_id = it->client_id;
    entry.grant_id = it->id;
    grants.erase(it);
    activity_push(loaded.store, std::move(entry));
    return save_then(s, dir, loaded, nullptr);
  });
}

Outcome pairing_forget(AgentAccessServices& s, const Args& args) {
  auto id = args.text("id");
  if (!id) return err(id.error());
  return with_store(s, [&](const std::filesystem::path& dir, LoadedAgentStore& loaded) -> AppResult<Json> {
    if (!loaded.key) return err(message(no_key_text));
    auto& pairings = loaded.store.pairings;
    auto it = std::find_if(pairings.begin(), pairings.end(), [&](const Pairing& p) { return p.id == *id; });
    if (it == pairings.end()) return err(message("No such bridge."));
    // As in grant_revoke, name and client_id are copied out before the erase invalidates the
    // iterator.
    Activity entry;
    entry.outcome = "unpaired";
    entry.agent = it->name;
    entry.client_id = it->client_id;
    pairings.erase(it);
    entry.at = s.clock.unix_now();
    activity_push(loaded.store, std::move(entry));
    return save_then(s, dir, loaded, nullptr);
  });
}

// Reads the whole array before taking the lock, and one element that cannot be read refuses the
// call. Elements that read well but hold unusable items are left for migrate_grants to skip.
Outcome grants_migrate(AgentAccessServices& s, const Args& args) {
  auto raw = args.array("grants");
  if (!raw) return err(raw.error());
  std::vector<LegacyGrant> legacy;
  legacy.reserve(raw->size());
  for (const ipc::ArgJson& element : *raw) {
    auto g = read_legacy_grant(element);
    if (!g) return err(args.invalid("grants", g.error()));
    legacy.push_back(std::move(*g));
  }
  return with_store(s, [&](const std::filesystem::path& dir, LoadedAgentStore& loaded) -> AppResult<Json> {
    // Without a data key the answer is 0 and nothing is saved. The migrated flag therefore stays
    // as it was, and a later call can still bring the grants over.
    if (!loaded.key) return Json(0);
    std::uint64_t now = s.clock.unix_now();
    std::size_t added = 0;
    // Once the flag is set the import is skipped and the answer is 0, so repeating the call does
    // not bring back grants revoked since.
    if (!loaded.store.migrated) {
      added = QV_TRY(migrate_grants(loaded.store, legacy, loaded.items.items, now,
                                    [&] { return new_grant_id(s.random); }));
    }
    return save_then(s, dir, loaded, Json(added));
  });
}

}  // namespace

ipc::Handlers handlers(AgentAccessServices& services) {
  // The returned lambda copies the function pointer and refers to the services object itself, not
  // to bind's own capture, so it stays valid after bind is gone.
  auto bind = [&services](Outcome (*body)(AgentAccessServices&, const Args&)) {
    return [&services, body](const Args& args) { return body(services, args); };
  };
  return {
      ipc::handler("agent_access_list", ipc::RunKind::Main, bind(list)),
      ipc::handler("agent_grant_add", ipc::RunKind::Main, bind(grant_add)),
      ipc::handler("agent_grant_revoke", ipc::RunKind::Main, bind(grant_revoke)),
      ipc::handler("agent_grants_migrate", ipc::RunKind::Main, bind(grants_migrate)),
      ipc::handler("agent_pairing_forget", ipc::RunKind::Main, bind(pairing_forget)),
  };
}

}  // namespace qv::agent_access
