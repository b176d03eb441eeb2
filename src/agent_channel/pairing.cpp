// Pairing over the channel: a bridge asks with a code it shows itself, the
// person allows or declines it in the window, and the finish hands the
// bridge its pairing id and secret.
#include <mutex>

#include "agent_access/store.hpp"
#include "agent_channel/server_internal.hpp"
#include "agent_channel/waits.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qv::agent_channel::detail {

namespace {

using State = PairingDecision::State;

constexpr std::string_view expired_text = "That pairing request is not waiting any more. Start again.";
constexpr std::size_t pairing_limit = 20;

// The strings found by string_member point into the returned object, so callers keep it alive
// while they use them.
std::optional<Json> object_body(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

const std::string* string_member(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The result can be empty; pair_start then shows a general name in the prompt but keeps the empty
// one in the request.
std::string clean_name(std::string_view name) {
  std::string kept;
  text::push_clean_text(kept, name, 80);
  return std::string(text::trim_white_space(kept));
}

// Accepts 1 to 200 bytes of visible ASCII, so spaces and control characters are refused.
bool client_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

// The code stays text throughout, so leading zeros count: "004217" is valid and differs from
// "4217".
bool code_ok(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Started {
  std::optional<std::string> busy;  // the refusal, when another client waits
  Json prompt;
  std::string id;
};

// Keeps the pairing in memory; false when 20 others are kept already.
bool add_pairing(agent_access::AgentStore& store, agent_access::Pairing pairing) {
  // An earlier pairing of the same client and name is dropped before the count. With 20 kept and
  // one of them matching, 19 remain and the new one fits; a bridge that pairs again therefore does
  // not use up another place.
  std::erase_if(store.pairings, [&pairing](const agent_access::Pairing& p) {
    return p.client_id == pairing.client_id && p.name == pairing.name;
  });
  if (store.pairings.size() >= pairing_limit) return false;
  store.pairings.insert(store.pairings.begin(), std::move(pairing));
  return true;
}

// Runs after the person's decision woke the finish. The request is taken out of the slot under the
// lock, so of two finishes for the same request only one can go on to create a pairing.
void finish_decided(const ExchangePtr& x, const std::string& request_id) {
  ChannelDeps& deps = x->deps;
  std::optional<PendingPairing> taken;
  {
    std::lock_guard lock(deps.channel.pending_mutex());
    taken = std::move(deps.channel.pending());
    // Moving from an optional leaves it engaged, so without the reset the slot would still seem to
    // hold a request.
    deps.channel.pending().reset();
  }
  if (!taken || taken->id != request_id) {
    if (taken) taken->decision->set(State::Closed);
    return x->reply(error_answer(404, "pairing_expired", expired_text));
  }
  // The answer is read before the decision is set to Closed, so the branch below works on what the
  // person chose.
  State state = taken->decision->state();
  taken->decision->set(State::Closed);
  if (state == State::Declined)
    return x->reply(error_answer(403, "pairing_declined", "The person did not allow this bridge on this computer."));
  PendingPairing request = std::move(*taken);
  // The first function does the store work and gives back the pairing, or nothing on any failure;
  // the second turns that into the reply. By now the slot is empty, so after a failure the bridge
  // has to start again with a new request.
  off_worker(
      x,
      [x, request]() -> std::optional<agent_access::Pairing> {
        ChannelDeps& deps = x->deps;
        // The prefixes tell the ids apart: "pr-" for a kept pairing, "pq-" for a waiting request
        // and, in the release route, "pu-" for a use prompt.
        agent_access::Pairing pairing{"pr-" + random_hex_or_stop(deps.random, 16), request.client_id, request.name,
                                      random_hex_or_stop(deps.random, 32), deps.clock.unix_now(), std::nullopt};
        // Held from loading to saving, so no other holder of this lock can change the store in
        // between and have its change overwritten.
        std::lock_guard lock(agent_access::agent_access_lock());
        auto dir = deps.app_data_dir();
        if (!dir) return std::nullopt;
        auto loaded = agent_access::load_agent_store(deps.protector, deps.random, *dir, true);
        if (!loaded || !loaded->key) return std::nullopt;
        if (!add_pairing(loaded->store, pairing)) return std::nullopt;
        agent_access::Activity entry;
        entry.at = pairing.created_at;
        entry.outcome = "paired";
        entry.agent = pairing.name;
        entry.client_id = pairing.client_id;
        agent_access::activity_push(loaded->store, std::move(entry));
        // The secret is returned only after the save worked; otherwise the bridge would hold a
        // pairing that the store does not know.
        if (!agent_access::save_agent_store(deps.random, *dir, *loaded->key, loaded->store)) return std::nullopt;
        return pairing;
      },
      [x](std::optional<agent_access::Pairing> kept) {
        if (!kept) return x->reply(error_answer(409, "pairing_not_kept", "Quorel Vidor could not keep this pairing."));
        emit_agent_channel_changed(x->deps);
        x->reply(write_http_response(200, compact(Json{{"pairing_id", kept->id}, {"secret", kept->secret}})));
      });
}

}  // namespace

// Checks the body, then puts the request into the single pending slot and answers 202 with its id.
// The bridge takes that id and its code to pair_finish, where it waits for the person.
void pair_start(const ExchangePtr& x) {
  auto body = object_body(x->request.body);
  const std::string* client_id = body ? string_member(*body, "client_id") : nullptr;
  const std::string* name = body ? string_member(*body, "name") : nullptr;
  const std::string* code = body ? string_member(*body, "code") : nullptr;
  if (!client_id || !name || !code)
    return x->reply(error_answer(400, "invalid_arguments", "A pairing names its client, its name and a code."));
  if (!client_id_ok(*client_id)) return x->reply(error_answer(400, "invalid_arguments", "The client id is not one."));
  if (!code_ok(*code)) return x->reply(error_answer(400, "invalid_arguments", "The pairing code is six digits."));
  // Copies the strings, because the body they point into is gone when the worker runs. The empty
  // id and the zero time are filled in under the slot's lock.
  PendingPairing request{"", *client_id, clean_name(*name), *code, 0};
  off_worker(
      x,
      [x, request]() mutable {
        ChannelDeps& deps = x->deps;
        Started started;
        std::shared_ptr<PairingDecision> replaced;
        {
          // This lock is taken first and agent_access_lock() inside it. Code that took them the
          // other way round could deadlock with this function; finish_decided avoids the question
          // by releasing the slot before it touches the store.
          std::lock_guard slot(deps.channel.pending_mutex());
          auto& pending = deps.channel.pending();
          const std::uint64_t now = deps.clock.unix_now();
          // Only a live request of another client blocks. If A is waiting, B gets 429, while A
          // asking again replaces its own request; an expired request gives way to anyone.
          if (pending && pending->live(now) && pending->client_id != request.client_id) {
            started.busy = error_answer(429, "pairing_busy", "Another pairing is waiting for the person on this computer.");
            return started;
          }
          request.id = "pq-" + random_hex_or_stop(deps.random, 16);
          Json agents = Json::array();
          {
            // The agents already granted to this client are only information for the prompt. If
            // the store cannot be opened the list stays empty and the pairing goes on.
            std::lock_guard lock(agent_access::agent_access_lock());
            if (auto dir = deps.app_data_dir())
              if (auto opened = agent_access::open_agent_store(deps.protector, deps.random, *dir, false))
                for (const auto& grant : (*opened)->store.grants)
                  if (grant.client_id == request.client_id) agents.push_back(grant.agent);
          }
          // The clock is read again, so the time spent opening the store does not count as part of
          // the request's age.
          request.created_at = deps.clock.unix_now();
          // The old decision is saved before the slot is overwritten, and closed only after the
          // slot's lock is released.
          if (pending) replaced = pending->decision;
          started.id = request.id;
          started.prompt = Json{{"agents", agents},
                                {"client_id", request.client_id},
                                {"code", request.code},
                                {"id", request.id},
                                {"kind", "pair"},
                                {"name", request.name.empty() ? "A credential bridge" : request.name}};
          pending = request;
        }
        // Finishes waiting on the replaced request see it closed.
        if (replaced) replaced->set(State::Closed);
        return started;
      },
      [x](Started started) {
        if (started.busy) return x->reply(std::move(*started.busy));
        emit_to_ui(x->deps, "agent-channel-prompt", started.prompt);
        if (x->deps.show_window) x->deps.show_window();
        x->reply(write_http_response(202, compact(Json{{"expires_in", 300}, {"pairing_request", started.id}})));
      });
}

void pair_finish(const ExchangePtr& x) {
  auto body = object_body(x->request.body);
  const std::string* request_id = body ? string_member(*body, "pairing_request") : nullptr;
  const std::string* code = body ? string_member(*body, "code") : nullptr;
  if (!request_id || !code)
    return x->reply(error_answer(400, "invalid_arguments", "A pairing's finish names its request and code."));
  ChannelDeps& deps = x->deps;
  std::shared_ptr<PairingDecision> decision;
  {
    std::lock_guard lock(deps.channel.pending_mutex());
    auto& pending = deps.channel.pending();
    // The id, the code and the age must all fit. Whichever fails, the answer is the same 404, so
    // it does not tell a caller which one was wrong.
    if (pending && pending->id == *request_id && pending->code == *code && pending->live(deps.clock.unix_now()))
      decision = pending->decision;
  }
  if (!decision) return x->reply(error_answer(404, "pairing_expired", expired_text));
  std::string id = *request_id;
  // Shared because the callback is built before subscribe() has returned the number it needs for
  // cancelling.
  auto subscription = std::make_shared<std::uint64_t>(0);
  auto wait = OnceWait<State>::start(x->strand, deps.times.pair_finish,
                                     [x, id, decision, subscription](std::optional<State> state) {
                                       if (!state) decision->cancel(*subscription);
                                       // A timeout and a closed request both answer "pending", and
                                       // the bridge asks again. If a newer request had taken the
                                       // slot, that next finish no longer finds its id and gets
                                       // the 404.
                                       if (!state || *state == State::Closed)
                                         return x->reply(write_http_response(
                                             202, compact(Json{{"pairing_pending", true}})));
                                       finish_decided(x, id);
                                     });
  *subscription = decision->subscribe(wait->waker());
}

}  // namespace qv::agent_channel::detail
