// The signed routes: authentication, hello, the granted items and the
// release with its waits for the unlock and for the person.
#include <mutex>

#include "agent_access/judge.hpp"
#include "agent_access/matchers.hpp"
#include "agent_access/store.hpp"
#include "agent_channel/released.hpp"
#include "agent_channel/server_internal.hpp"
#include "agent_channel/signatures.hpp"
#include "agent_channel/waits.hpp"
#include "common/json.hpp"
#include "platform/outbound_addresses.hpp"

namespace qv::agent_channel::detail {

namespace {

using agent_access::Ask;
using agent_access::JudgeOutcome;
using agent_access::judge_outcome;
using agent_access::Pairing;
using agent_access::Released;

constexpr std::string_view not_paired_text = "This bridge is not paired with Quorel Vidor on this computer.";
constexpr std::string_view stale_text = "The request's time is not this computer's; check the clock.";
constexpr std::string_view access_unreadable = "Quorel Vidor could not read its agent access.";
constexpr std::string_view items_unreadable = "Quorel Vidor could not read this computer's own items.";
constexpr std::string_view locked_text = "Unlock Quorel Vidor on this computer, then ask again.";

// The asking bridge, once its request passed authentication.
struct Asker {
  Pairing pairing;
  std::string nonce;
};

// The body is serialized once and those same bytes are both signed and sent. Since the nonce and
// the status are signed too, an answer cannot be passed off as the reply to another request or
// with another status.
void signed_reply(const ExchangePtr& x, const Asker& asker, int status, const Json& body) {
  std::string bytes = compact(body);
  std::string signature = answer_signature(asker.pairing.secret, status, asker.nonce, bytes);
  x->reply(write_http_response(status, bytes, std::pair<std::string, std::string>{"X-Quorel-Signature", signature}));
}

Json error_json(std::string_view code, std::string_view message) { return Json{{"code", code}, {"message", message}}; }

// True for empty text, as is all_digits below, so callers check the length first.
bool all_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

bool all_digits(std::string_view text) {
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Steps 2 to 8 of authentication, under the nonce cache's lock.
Result<Asker, std::string> check_signed(ChannelDeps& deps, const ChannelRequest& request,
                                        const std::vector<Pairing>& pairings) {
  auto refuse = [](std::string_view code, std::string_view message) {
    return err(error_answer(401, code, message));
  };
  NonceCache& nonces = deps.channel.nonces();
  std::lock_guard lock(nonces.mutex());
  // Read under the lock, so requests enter the cache in the order of their times; its expiry stops
  // at the first key that is still live and relies on that order.
  const std::uint64_t now = deps.clock.unix_now();
  const std::string pairing_id = request.header("x-quorel-pairing");
  const std::string nonce = request.header("x-quorel-nonce");
  const std::string timestamp = request.header("x-quorel-timestamp");
  if (pairing_id.empty()) return refuse("not_paired", not_paired_text);
  if (nonce.size() < 16 || nonce.size() > 64 || !all_hex(nonce)) return refuse("not_paired", not_paired_text);
  // At most 12 digits always fit 64 bits, so the conversion below cannot throw.
  if (timestamp.empty() || timestamp.size() > 12 || !all_digits(timestamp)) return refuse("stale_request", stale_text);
  std::uint64_t sent = std::stoull(timestamp);
  // Subtracts the smaller from the larger because unsigned values would wrap. At 1000, times from
  // 970 to 1030 pass and 969 or 1031 is stale.
  if ((sent > now ? sent - now : now - sent) > 30) return refuse("stale_request", stale_text);
  const Pairing* pairing = nullptr;
  for (const auto& p : pairings)
    if (p.id == pairing_id) {
      pairing = &p;
      break;
    }
  if (!pairing) return refuse("not_paired", not_paired_text);
  auto key = secret_key(pairing->secret);
  if (!key) return refuse("not_paired", not_paired_text);
  std::string text = channel_signing_string(request.method, request.path, timestamp, nonce, request.body);
  if (!verify_hmac_hex(*key, text, request.header("x-quorel-signature")))
    return refuse("bad_signature", "The request is not signed by this bridge's pairing.");
  // The cache's 60 seconds cover the whole window: a request dated 1030 and first seen at 1000
  // stays acceptable until 1060, and its key is kept through 1060. A full cache gives this same
  // refusal.
  if (!nonces.check_and_remember_locked(pairing_id, nonce, now))
    return refuse("replayed", "This request was already answered.");
  return Asker{*pairing, nonce};
}

// --- /v1/items ---

Result<Json, std::string> granted_items(ChannelDeps& deps, const Pairing& pairing) {
  std::lock_guard lock(agent_access::agent_access_lock());
  auto dir = deps.app_data_dir();
  // The error text stays empty, since signed_route writes its own sentence for any failure.
  if (!dir) return err(std::string());
  auto opened = agent_access::open_agent_store(deps.protector, deps.random, *dir, false);
  if (!opened) return err(std::string());
  const std::uint64_t now = deps.clock.unix_now();
  Json items = Json::array();
  for (const auto& grant : (*opened)->store.grants) {
    if (grant.client_id != pairing.client_id) continue;
    // A grant is already over at the very second of expires_at. Grants without one do not expire
    // here.
    if (grant.expires_at && now >= *grant.expires_at) continue;
    for (const auto& item : grant.items) {
      Json operations = Json::array();
      // An operation is listed when the item permits "use", has the channel the operation needs,
      // and is of a type with fields for it. An item with none of them is still listed, with an
      // empty array, and an item in two grants appears twice.
      for (std::string_view op : {"browser_sign_in", "run_with_secret", "db_query"}) {
        auto needs = agent_access::operation_channel(op);
        bool use = std::find(item.permissions.begin(), item.permissions.end(), "use") != item.permissions.end();
        bool channel = needs && std::find(item.channels.begin(), item.channels.end(), needs->channel) !=
                                    item.channels.end();
        if (use && channel && agent_access::operation_fields(op, item.item_type)) operations.push_back(op);
      }
      items.push_back(Json{{"approve_every_use", grant.conditions.approve_every_use},
                           {"expires_at", grant.expires_at ? Json(*grant.expires_at) : Json(nullptr)},
                           {"hosts", item.hosts},
                           {"item_id", item.item_id},
                           {"item_type", item.item_type},
                           {"operations", operations},
                           {"title", item.title}});
    }
  }
  return Json{{"items", items}};
}

// --- /v1/release ---

std::optional<Ask> parse_ask(std::string_view body) {
  // A null optional member counts as absent, but one of another type rejects the whole request.
  // The operation's name is not checked here; an unknown one goes on to the judge.
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  Ask ask;
  auto required = [&o](const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto optional = [&o](const char* key, std::optional<std::string>& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!required("item_id", ask.item_id) || !required("operation", ask.operation)) return std::nullopt;
  if (!optional("host", ask.host) || !optional("field", ask.field) || !optional("url", ask.url)) return std::nullopt;
  return ask;
}

// Shared by the callbacks of one release across its waits. `first` is empty until first_judgement
// fills it, and the final judgement compares against its grant.
struct Release {
  Asker asker;
  Ask ask;
  Released first;
};
using ReleasePtr = std::shared_ptr<Release>;

// refuse_release: records the refusal when it can, tells the window, and
// answers 423 for a lock and 403 for everything else, once the record is
// saved or could not be.
void refuse_release(const ExchangePtr& x, const Asker& asker, const Ask& ask, JudgeOutcome outcome) {
  // Called from a blocking worker or from the save's callback, so it posts to the exchange's
  // strand before replying. Each path below must call it exactly once, or the bridge gets no
  // answer or two.
  auto answer = [x, asker, outcome]() {
    asio::post(x->strand, [x, asker, outcome]() {
      emit_agent_channel_changed(x->deps);
      signed_reply(x, asker, outcome.code == "locked" ? 423 : 403, error_json(outcome.code, outcome.message));
    });
  };
  x->deps.blocking.post([x, asker, ask, outcome, answer]() {
    ChannelDeps& deps = x->deps;
    std::lock_guard lock(agent_access::agent_access_lock());
    auto dir = deps.app_data_dir();
    if (!dir) return answer();
    auto loaded = agent_access::open_agent_store(deps.protector, deps.random, *dir, false);
    if (!loaded || !(*loaded)->key) return answer();
    agent_access::LoadedAgentStore& store = **loaded;
    agent_access::Activity entry;
    entry.at = deps.clock.unix_now();
    entry.outcome = "refused";
    // The pairing's name stands in until a grant of this client is found. The first such grant is
    // recorded, which need not be the one that was judged.
    entry.agent = asker.pairing.name;
    for (const auto& grant : store.store.grants)
      if (grant.client_id == asker.pairing.client_id) {
        entry.agent = grant.agent;
        entry.grant_id = grant.id;
        break;
      }
    entry.client_id = asker.pairing.client_id;
    if (!ask.item_id.empty()) {
      // The id is recorded even when no item has it; the title is added only for a known item.
      entry.item_id = ask.item_id;
      for (const auto& item : store.items.items)
        if (item.id == ask.item_id) {
          entry.title = item.title;
          break;
        }
    }
    // The operation is free text from the request, so only the three known names reach the record.
    if (ask.operation == "browser_sign_in" || ask.operation == "run_with_secret" || ask.operation == "db_query")
      entry.operation = ask.operation;
    // The page's address comes before the plain host. If neither can be read, the entry has no
    // host.
    if (auto page = agent_access::page_host_key(ask.url)) entry.host = *page;
    else if (ask.host)
      if (auto key = agent_access::parse_host_key(*ask.host)) entry.host = *key;
    entry.reason = outcome.code;
    agent_access::activity_push(store.store, std::move(entry));
    // The save's result is ignored: the refusal goes out either way, unlike a release, which
    // depends on its record.
    agent_access::save_agent_store_shared(deps.blocking, deps.random, [answer](AppResult<Unit>) { answer(); });
  });
}

// The first judgement, and the final one with the recording: both judge
// the store as it stands and find the addresses again. The caller holds
// agent_access_lock(); the final one leaves its record in the kept store,
// for the caller to save before the lock goes.
Result<Released, JudgeOutcome> judge(ChannelDeps& deps, const Release& r, bool final_step, Json* answer) {
  auto dir = deps.app_data_dir();
  if (!dir) return err(judge_outcome("unavailable", std::string(items_unreadable)));
  auto opened = agent_access::open_agent_store(deps.protector, deps.random, *dir, false);
  // The final step needs the key because its record must be saved; the first one changes nothing
  // and does without.
  if (!opened || (final_step && !(*opened)->key))
    return err(judge_outcome("unavailable", std::string(items_unreadable)));
  agent_access::LoadedAgentStore& loaded = **opened;
  // The time is read once, so the judgement, the authenticator code, the record and the last-used
  // stamps all agree.
  agent_access::ReleaseContext context{r.asker.pairing.client_id, deps.clock.unix_now(), deps.outbound.find()};
  auto released = agent_access::judge_release(loaded.store.grants, loaded.items.items, r.ask, context);
  if (!released || !final_step) return released;
  // The first judgement's grant must still be the one that applies. If it was g1, and g1 was
  // removed during the wait while g2 now allows the same use, the release is refused and not moved
  // to g2.
  if (released->grant_id != r.first.grant_id)
    return err(judge_outcome("no_grant", "The grant changed while the person was asked. Ask again."));
  const vault::LocalItem* item = nullptr;
  for (const auto& i : loaded.items.items)
    if (i.id == released->item_id) {
      item = &i;
      break;
    }
  if (!item) return err(judge_outcome("unavailable", std::string(items_unreadable)));
  // Built before anything is recorded, so an item that lacks the needed value leaves no "released"
  // entry behind.
  auto built = released_answer(*item, *released, context.now);
  if (!built) return err(built.error());
  agent_access::Activity entry;
  entry.at = context.now;
  entry.outcome = "released";
  entry.agent = released->agent;
  entry.client_id = r.asker.pairing.client_id;
  entry.grant_id = released->grant_id;
  entry.item_id = released->item_id;
  entry.title = released->title;
  entry.operation = released->operation;
  entry.host = released->host;
  agent_access::activity_push(loaded.store, std::move(entry));
  if (auto* grant = find_grant_by_id(loaded.store.grants, released->grant_id)) grant->last_used_at = context.now;
  // The pairing may have been removed since the request was authenticated; then only its stamp is
  // skipped.
  if (auto* pairing = find_pairing_by_id(loaded.store.pairings, r.asker.pairing.id))
    pairing->last_used_at = context.now;
  *answer = std::move(*built);
  return released;
}

// The answer leaves only once the save that holds its record completed;
// releases judged meanwhile share that save.
void final_judgement(const ExchangePtr& x, const ReleasePtr& r) {
  auto answered = [x, r](Result<Json, JudgeOutcome> done) {
    asio::post(x->strand, [x, r, done = std::move(done)]() {
      emit_agent_channel_changed(x->deps);
      // A failure at this stage goes through refuse_release, which writes its own record before
      // answering.
      if (!done) return refuse_release(x, r->asker, r->ask, done.error());
      signed_reply(x, r->asker, 200, *done);
    });
  };
  x->deps.blocking.post([x, r, answered]() {
    Json answer;
    // Spans the judgement and the request to save, so the recorded change and its save are not
    // separated by another holder of the lock.
    std::lock_guard lock(agent_access::agent_access_lock());
    auto judged = judge(x->deps, *r, true, &answer);
    if (!judged) return answered(err(judged.error()));
    agent_access::save_agent_store_shared(
        x->deps.blocking, x->deps.random, [answered, answer = std::move(answer)](AppResult<Unit> saved) {
          // When the save fails, the built answer is dropped and the bridge gets record_failed
          // without any value.
          if (auto failed = record_failed_outcome(saved)) return answered(err(*failed));
          answered(answer);
        });
  });
}

// The end itself is excluded: at the exact second of unlocked_until the vault counts as locked.
bool unlocked_now(ChannelDeps& deps) { return deps.clock.unix_now() < deps.channel.unlocked_until().get(); }

// Waits until the vault counts as unlocked or `deadline` passes, waking on
// every store; `then` gets whether it is unlocked.
void wait_unlocked(const ExchangePtr& x, std::chrono::steady_clock::time_point deadline,
                   std::function<void(bool)> then) {
  ChannelDeps& deps = x->deps;
  auto id = std::make_shared<UnlockedUntil::WaitId>(0);
  auto wait = OnceWait<std::uint64_t>::start(
      x->strand, deadline - std::chrono::steady_clock::now(),
      [x, deadline, then, id](std::optional<std::uint64_t> stored) {
        ChannelDeps& deps = x->deps;
        // Woken by the timer or by the read below, the waiter still hangs.
        deps.channel.unlocked_until().cancel(*id);
        // On the timer the clock is checked once more, so an unlock that arrives together with the
        // deadline still counts.
        if (!stored) return then(unlocked_now(deps));
        if (deps.clock.unix_now() < *stored) return then(true);
        wait_unlocked(x, deadline, then);
      });
  *id = deps.channel.unlocked_until().on_next_store(wait->waker());
  // A store between the check that began this wait and the registration
  // above would be missed; read the value again now that the waiter hangs.
  std::uint64_t value = deps.channel.unlocked_until().get();
  // Goes through the waker instead of calling `then`, so the result takes the same path as any
  // other wake, including the cancel.
  if (deps.clock.unix_now() < value) wait->wake(value);
}

void ask_the_person(const ExchangePtr& x, const ReleasePtr& r) {
  ChannelDeps& deps = x->deps;
  const std::string id = "pu-" + random_hex_or_stop(deps.random, 16);
  // The two optionals carry different things: the outer is empty when the time ran out, the inner
  // when the prompt ended without a decision. Both count as a timeout; an inner false is a refusal
  // and an inner true lets the use go on.
  auto wait = OnceWait<std::optional<bool>>::start(
      x->strand, deps.times.use_prompt, [x, r, id](std::optional<std::optional<bool>> answer) {
        ChannelDeps& deps = x->deps;
        (void)deps.channel.take_prompt(id);
        if (answer && *answer && !**answer)
          return refuse_release(x, r->asker, r->ask,
                                judge_outcome("approval_declined", "The person declined this use."));
        if (!answer || !*answer)
          return refuse_release(
              x, r->asker, r->ask,
              judge_outcome("approval_timed_out", "The person did not approve this use in time."));
        // The vault may have locked while the person was deciding. There is no second wait for an
        // unlock here; the bridge gets 423 and has to ask again.
        if (!unlocked_now(deps))
          return refuse_release(x, r->asker, r->ask, judge_outcome("locked", std::string(locked_text)));
        final_judgement(x, r);
      });
  // Registered before the window is told, so even an immediate answer finds its waker.
  deps.channel.put_prompt(id, wait->waker());
  const Released& f = r->first;
  emit_to_ui(deps, "agent-channel-prompt",
             Json{{"agent", f.agent},
                  {"field", f.field ? Json(*f.field) : Json(nullptr)},
                  {"host", f.host},
                  {"id", id},
                  {"kind", "use"},
                  {"operation", f.operation},
                  {"phone", f.approve_every_use},
                  {"title", f.title}});
  if (deps.show_window) deps.show_window();
}

void first_judgement(const ExchangePtr& x, const ReleasePtr& r) {
  off_worker(
      x,
      [x, r]() {
        std::lock_guard lock(agent_access::agent_access_lock());
        return judge(x->deps, *r, false, nullptr);
      },
      [x, r](Result<Released, JudgeOutcome> judged) {
        if (!judged) return refuse_release(x, r->asker, r->ask, judged.error());
        // Kept before either path continues: the prompt shows its details, and the final judgement
        // compares its grant.
        r->first = *judged;
        if (r->first.approve_every_use) return ask_the_person(x, r);
        final_judgement(x, r);
      });
}

void release(const ExchangePtr& x, const Asker& asker) {
  auto ask = parse_ask(x->request.body);
  // A body that cannot be read gets a signed 400 and leaves no activity entry, since there is no
  // item or operation to record.
  if (!ask)
    return signed_reply(x, asker, 400,
                        error_json("invalid_arguments", "A release names an item and an operation."));
  auto r = std::make_shared<Release>(Release{asker, std::move(*ask), {}});
  ChannelDeps& deps = x->deps;
  // An unlocked vault goes straight to the judgement. Otherwise the window is told and the release
  // waits up to deps.times.unlock; the store is judged only after the unlock, so changes made
  // meanwhile count.
  if (unlocked_now(deps)) return first_judgement(x, r);
  emit_to_ui(deps, "agent-channel-locked", Json{{"agent", asker.pairing.name}});
  if (deps.show_window) deps.show_window();
  wait_unlocked(x, std::chrono::steady_clock::now() + deps.times.unlock, [x, r](bool unlocked) {
    if (!unlocked) return refuse_release(x, r->asker, r->ask, judge_outcome("locked", std::string(locked_text)));
    first_judgement(x, r);
  });
}

}  // namespace

// Loads the pairings on a worker, authenticates the request, then branches by path. Errors before
// authentication go out unsigned, as no pairing is established whose secret could sign them; from
// there on each answer is signed.
void signed_route(const ExchangePtr& x) {
  off_worker(
      x,
      [x]() -> Result<std::vector<Pairing>, Unit> {
        // Only the pairings leave the lock: the signature needs no more.
        std::lock_guard lock(agent_access::agent_access_lock());
        auto dir = x->deps.app_data_dir();
        if (!dir) return err(Unit{});
        auto opened = agent_access::open_agent_store(x->deps.protector, x->deps.random, *dir, false);
        if (!opened) return err(Unit{});
        // The copy is made before the lock is released, so the check that follows does not depend
        // on the kept store.
        return (*opened)->store.pairings;
      },
      [x](Result<std::vector<Pairing>, Unit> pairings) {
        if (!pairings) return x->reply(error_answer(401, "unavailable", access_unreadable));
        auto asker = check_signed(x->deps, x->request, *pairings);
        if (!asker) return x->reply(asker.error());
        const std::string& path = x->request.path;
        if (path == "/v1/hello")
          return signed_reply(x, *asker, 200, Json{{"name", asker->pairing.name}, {"paired", true}});
        if (path == "/v1/items") {
          // The callbacks run after this function has returned and `asker` is gone, so they carry
          // their own copy.
          Asker who = *asker;
          return off_worker(
              x, [x, who]() { return granted_items(x->deps, who.pairing); },
              [x, who](Result<Json, std::string> items) {
                if (!items) return signed_reply(x, who, 409, error_json("unavailable", access_unreadable));
                signed_reply(x, who, 200, *items);
              });
        }
        // Every path other than the two above ends here and is treated as a release.
        release(x, *asker);
      });
}

}  // namespace qv::agent_channel::detail
