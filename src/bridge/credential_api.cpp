// Credential operations (issue, release, execute, secret-to-server) with
// their retries and approval answers, and the remote credential MCP client.
#include "bridge/credential_api.hpp"

#include <cmath>
#include <thread>

#include "bridge/bridge_log.hpp"
#include "bridge/signin/trim.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace qv::bridge {
namespace {

// What sets one operation apart: path is appended to the origin, name goes into error texts and
// log lines, is_signed decides whether device headers are requested, and not_enabled is the
// message for a plain 404.
struct KindInfo {
  const char* path;
  const char* name;
  bool is_signed;
  const char* not_enabled;
};

KindInfo info(OperationKind kind) {
  switch (kind) {
    case OperationKind::Issue:
      return {"/mcp/credentials/issue", "issue", false,
              "the issue door is not enabled on this Orbiline (its secrets engine is off)"};
    case OperationKind::Release:
      return {"/mcp/credentials/release", "release", true, "the credential release is not enabled on this Orbiline"};
    case OperationKind::Execute:
      return {"/mcp/credentials/execute", "execute", false, "running SSH commands is not enabled on this Orbiline"};
    case OperationKind::SecretToServer:
      return {"/mcp/credentials/secret-to-server", "secret-to-server", true,
              "sending a stored secret to a server is not enabled on this Orbiline"};
  }
  // Reached only by a value outside the four enumerators, as each case returns.
  return {"", "", false, ""};
}

// Only the JSON boolean true counts; the string "true" or the number 1 does not.
bool is_true(const Json& object, const char* key) { return member(object, key) == Json(true); }

// Remote text passes through here before it becomes the message of an error.
std::string clean(std::string_view text) {
  std::string out;
  text::push_clean_text(out, text, 300);
  return out;
}

// [a-z0-9_]{1,64}
bool is_code(std::string_view code) {
  // Guards the adoption of a remote code as our own error code: "not_found" passes, while "Not
  // found" fails on the capital and the space.
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string random_key(CredentialApi& api) {
  auto key = random_hex(*api.services.random, 16);
  // A guessable key would let replays through; without randomness, stop.
  if (!key) std::abort();
  return *key;
}

// For a release without approval this reads "Orbiline did not answer the release door within 15
// s", followed by the transport's word in brackets.
BridgeError unreachable(const KindInfo& k, unsigned limit, const std::string& word) {
  return bridge_error("obz_unreachable", std::string("Orbiline did not answer the ") + k.name + " door within " +
                                             std::to_string(limit) + " s (" + word + ")");
}

BridgeError unauthorized_error() {
  return bridge_error("unauthorized",
                      "this computer's agent token is not valid for the credential resource; sign the agent tools in "
                      "again");
}

// Turns the final HTTP answer into a result. A 200 is checked for its content; otherwise 401 comes
// first, then a well-formed error detail, then a text chosen by status.
BridgeResult<Json> map_obz_answer(const KindInfo& k, OperationKind kind, const HttpAnswer& answer,
                                  const std::string& operation, bool with_approval) {
  const std::string kind_name = k.name;
  if (answer.status == 200) {
    if (!answer.json || !answer.json->is_object())
      return err(bridge_error("unexpected_answer", "Orbiline's " + kind_name + " answer is not a JSON object"));
    const Json& a = *answer.json;
    // Approval answers are handled before the checks below, because they are not finished results
    // and are not held to the operation or host rules.
    if (is_true(a, "approval_required")) return parse_approval_required(a);
    if (is_true(a, "approval_pending")) {
      // Pending makes sense only for a call that carried an approval id; on a first call it is
      // treated as a broken answer.
      if (with_approval) return approval_pending_object(a);
      return err(bridge_error("unexpected_answer", "Orbiline answered pending to a first call"));
    }
    // Execute answers are not matched against an operation name, and callers pass an empty one.
    // They must instead carry admitted true, a non-empty host and a port from 1 to 65535.
    if (kind == OperationKind::Execute) {
      auto port = json::as_u64(member(a, "port"));
      const std::string* host = json::as_string(member(a, "host"));
      if (!port || *port < 1 || *port > 65535 || !host || host->empty() || !is_true(a, "admitted"))
        return err(bridge_error("unexpected_answer", "Orbiline's execute answer has no usable host"));
    } else {
      // The answer must repeat the operation that was asked for, so a result meant for another use
      // is never handed on.
      const std::string* op = json::as_string(member(a, "operation"));
      if (!op || *op != operation)
        return err(bridge_error("unexpected_answer", "Orbiline's " + kind_name + " answer is for another operation"));
    }
    return a;
  }
  // Tested before the detail, so a refused token gives the same error whatever the body says.
  if (answer.status == 401) return err(unauthorized_error());
  if (answer.json) {
    const Json& detail = member(*answer.json, "detail");
    const std::string* code = json::as_string(member(detail, "code"));
    // A usable detail wins over the status texts below: a 403 with the code "item_locked" is
    // reported as item_locked, not as forbidden. A missing message becomes an empty one.
    if (detail.is_object() && code && is_code(*code)) {
      const std::string* message = json::as_string(member(detail, "message"));
      return err(bridge_error(*code, clean(message ? *message : std::string())));
    }
  }
  std::string status = std::to_string(answer.status);
  if (answer.status == 403) return err(bridge_error("forbidden", "Orbiline refused the " + kind_name));
  if (answer.status == 404) return err(bridge_error("not_enabled", k.not_enabled));
  if (answer.status == 429)
    return err(bridge_error("rate_limited", "Orbiline is limiting " + kind_name + "s; try again shortly"));
  // Other statuses below 500 keep their number, so 409 becomes http_409; 500 and above become
  // obz_error.
  if (answer.status < 500) return err(bridge_error("http_" + status, "Orbiline refused the " + kind_name));
  return err(bridge_error("obz_error", "Orbiline failed to answer (" + status + ")"));
}

// Seconds to wait before the next poll, kept within 1 to 5: 0.2 gives 1, 3 stays 3 and 30 gives 5.
// A missing or non-numeric value gives 1. NaN is caught separately because it cannot be ordered
// against the bounds.
double clamp_retry(const Json& answer) {
  const Json& v = member(answer, "retry_after_seconds");
  if (!v.is_number()) return 1;
  double s = v.get<double>();
  if (std::isnan(s)) return 1;
  return std::clamp(s, 1.0, 5.0);
}

}  // namespace

// Each callback holds the shared pointer, so the context lives at least as long as the provider.
// The token is fetched on each request, not stored here.
AuthProvider context_auth(const std::shared_ptr<BridgeContext>& ctx) {
  AuthProvider a;
  a.origin = [ctx] { return ctx->origin; };
  a.access_token = [ctx] { return session_access_token(*ctx); };
  a.unauthorized = [ctx] { on_unauthorized(*ctx); };
  return a;
}

// Wires a client to the real clock, random source and sleep, taking the context's transport when
// it has one and curl otherwise. Each call makes a separate client with its own request counter.
std::shared_ptr<CredentialApi> app_link_new(const std::shared_ptr<BridgeContext>& ctx) {
  CredentialApi::Services s;
  s.auth = context_auth(ctx);
  s.transport = ctx->services.http ? ctx->services.http : curl_transport();
  s.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  s.signer = [ctx](std::string_view method, const std::string& url, std::string_view body) {
    return ctx->signer.borrow_sign_request(method, url, body);
  };
  s.random = std::make_shared<SystemRandom>();
  s.clock = std::make_shared<SystemClock>();
  // Local copies let the log callback own the environment and clock; s itself is moved away at the
  // end.
  auto env = ctx->services.env;
  auto clock = s.clock;
  s.diag_log = [env, clock](std::string_view line) { diag_log_bridge(*env, *clock, line); };
  return std::make_shared<CredentialApi>(std::move(s));
}

// Builds a fresh object with these two fields, so nothing else from the remote answer passes
// through. wait_for_approval recognises the flag and uses the delay.
Json approval_pending_object(const Json& answer) {
  return Json{{"approval_pending", true}, {"retry_after_seconds", clamp_retry(answer)}};
}

// Turns a request for approval into what the calling tool shows the person. It counts as a
// success, because the caller must pass the approval_id on and call again.
BridgeResult<Json> parse_approval_required(const Json& answer) {
  const std::string* id = json::as_string(member(answer, "approval_id"));
  if (!id || id->empty())
    return err(bridge_error("unexpected_answer", "Orbiline asked for approval without an approval_id"));
  const Json& number = member(answer, "display_number");
  std::optional<std::int64_t> display;
  // A null number is allowed and only changes the wording; one that is present but no integer is
  // an error. With 42 the text is "Tap 42 on your Quorel Authenticator."
  if (!number.is_null()) {
    display = json::as_i64(number);
    if (!display)
      return err(bridge_error("unexpected_answer",
                              "Orbiline asked for approval with a display_number that is not a number"));
  }
  std::string show = display ? "Tap " + std::to_string(*display) + " on your Quorel Authenticator."
                             : std::string("Approve it on your Quorel Authenticator.");
  // display_number is present even when null, while expires_at is added only if the answer has it
  // as a string.
  Json out = {{"approval_required", true},
              {"approval_id", *id},
              {"display_number", display ? Json(*display) : Json(nullptr)},
              {"show", show},
              {"instruction", "Tell the person: " + show +
                                  " Then call the same tool again with the same arguments plus approval_id."}};
  if (const std::string* expires = json::as_string(member(answer, "expires_at"))) out["expires_at"] = *expires;
  return out;
}

// Sends one operation with up to three repeats, each for its own reason and in fixed order: no
// answer, then 401, then a gateway error. In the longest case the first send fails, the second
// gets 401, the third gets 503 and the fourth is final. A 401 on the fourth is not tried again but
// mapped to unauthorized.
BridgeResult<Json> obz_request(CredentialApi& api, OperationKind kind, const Json& body, const std::string& operation,
                               bool with_approval) {
  const KindInfo k = info(kind);
  const std::string url = api.services.auth.origin() + k.path;
  // A call with an approval id gets the longer limit; the same number appears in the error text.
  const unsigned limit = with_approval ? 30 : 15;
  // Made once and shared by all sends below, so the server can recognise a repeat of a request
  // that had already reached it.
  const std::string key = random_key(api);
  // The signer gets this text while post_json gets the Json value, so the transport's
  // serialization has to agree with it for the signature to fit.
  const std::string body_text = json::dump_compact(body);
  std::string token = QV_TRY(api.services.auth.access_token());

  // Reads token by reference, so a token renewed between sends is used by the next one. Device
  // headers are also requested anew for each send.
  auto send = [&]() {
    HeaderList headers;
    // The device headers replace the whole list, so the idempotency key has to be added after
    // them. If the signer gives none, the request goes out without them.
    if (k.is_signed && api.services.signer)
      if (auto device = api.services.signer("POST", url, body_text)) headers = std::move(*device);
    headers.emplace_back("Idempotency-Key", key);
    return api.services.transport->post_json(url, body, token, headers, limit);
  };
  auto log_retry = [&](const std::string& what) {
    if (api.services.diag_log) api.services.diag_log("obz " + what + " on " + k.name + " \u2014 retried once");
  };

  TransportResult last = send();
  if (!last) {
    log_retry(last.error());
    api.services.sleep(std::chrono::seconds(1));
    // The token is asked for again after the pause, as the earlier one may no longer be current.
    token = QV_TRY(api.services.auth.access_token());
    last = send();
    if (!last) return err(unreachable(k, limit, last.error()));
  }
  if (last->status == 401) {
    // The provider must hear of the refusal before it is asked for a token, or it could hand out
    // the refused one again.
    api.services.auth.unauthorized();
    token = QV_TRY(api.services.auth.access_token());
    last = send();
    if (!last) return err(unreachable(k, limit, last.error()));
  }
  // Looks at the latest answer, whichever send produced it. A 500 is not repeated; it goes
  // straight to the mapping.
  if (last->status == 502 || last->status == 503 || last->status == 504) {
    log_retry(std::to_string(last->status));
    api.services.sleep(std::chrono::seconds(1));
    token = QV_TRY(api.services.auth.access_token());
    last = send();
    if (!last) return err(unreachable(k, limit, last.error()));
  }
  return map_obz_answer(k, kind, *last, operation, with_approval);
}

BridgeResult<Json> obz_request_with_approval(CredentialApi& api, OperationKind kind, Json body,
                                             const std::string& operation,
                                             const std::optional<std::string>& approval_id) {
  // A first call is never polled: if approval is needed, the caller gets the approval_required
  // object back at once.
  if (!approval_id) return obz_request(api, kind, body, operation, false);
  body["approval_id"] = *approval_id;
  // Without a session in the body this kind is sent once, and a pending answer goes back to the
  // caller instead of being waited out here.
  if (kind == OperationKind::SecretToServer && !body.contains("session"))
    return obz_request(api, kind, body, operation, true);
  // Each poll is a full obz_request with a new idempotency key, so it is not taken for a repeat of
  // the poll before.
  return wait_for_approval(api, [&] { return obz_request(api, kind, body, operation, true); });
}

// Repeats call until it gives something other than pending. Errors end the wait at once through
// QV_TRY.
BridgeResult<Json> wait_for_approval(CredentialApi& api, const std::function<BridgeResult<Json>()>& call) {
  const auto deadline = api.services.clock->monotonic_now() + std::chrono::seconds(90);
  for (;;) {
    Json answer = QV_TRY(call());
    if (!answer.is_object() || !is_true(answer, "approval_pending")) return answer;
    // Checked after the answer, so call runs at least once and a late approval still counts. With
    // pending at 89 s and a pause of 5 s, one more call is made at about 94 s, and only another
    // pending there times out.
    if (api.services.clock->monotonic_now() >= deadline)
      return err(bridge_error("approval_timed_out", "the person did not approve this use in time"));
    // Used when the pending answer has no numeric delay; those from approval_pending_object are
    // already within 1 to 5.
    double pause = 1;
    const Json& v = member(answer, "retry_after_seconds");
    if (v.is_number()) pause = v.get<double>();
    api.services.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pause)));
  }
}

// Sends one JSON-RPC request and returns its result object. Unlike obz_request it repeats only
// after a 401; a transport failure or a gateway error is reported straight away.
BridgeResult<Json> credential_mcp_rpc(CredentialApi& api, const std::string& method,
                                      const std::optional<Json>& params, bool is_signed) {
  // The atomic increment gives concurrent calls on one client different ids, starting at 1.
  const std::uint64_t id = ++api.rpc_counter;
  Json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) body["params"] = *params;
  unsigned limit = 15;
  if (params && params->is_object()) {
    const Json& args = member(*params, "arguments");
    // A tool call that carries an approval id gets the longer limit, recognised here from its
    // arguments; a null id does not count.
    if (args.is_object() && args.contains("approval_id") && !args["approval_id"].is_null()) limit = 30;
  }
  const std::string url = api.services.auth.origin() + "/mcp/credentials";
  const std::string body_text = json::dump_compact(body);
  std::string token = QV_TRY(api.services.auth.access_token());
  auto post = [&]() -> BridgeResult<HttpAnswer> {
    HeaderList headers{{"MCP-Protocol-Version", "2025-06-18"}};
    // Device headers are appended, so the protocol version header stays in place.
    if (is_signed && api.services.signer)
      if (auto device = api.services.signer("POST", url, body_text))
        headers.insert(headers.end(), device->begin(), device->end());
    auto answer = api.services.transport->post_json(url, body, token, headers, limit);
    if (!answer) return err(bridge_error("obz_unreachable", "Orbiline did not answer (" + answer.error() + ")"));
    return std::move(*answer);
  };
  HttpAnswer answer = QV_TRY(post());
  if (answer.status == 401) {
    api.services.auth.unauthorized();
    token = QV_TRY(api.services.auth.access_token());
    answer = QV_TRY(post());
  }
  if (answer.status == 200) {
    if (!answer.json || !answer.json->is_object())
      return err(bridge_error("unexpected_answer", "the credential MCP's answer is not a JSON object"));
    const Json& a = *answer.json;
    // A JSON-RPC failure also arrives with status 200, so it is looked for before the result. Its
    // message is kept, its own code is not.
    if (member(a, "error").is_object()) {
      const std::string* message = json::as_string(member(member(a, "error"), "message"));
      return err(bridge_error("remote_error", clean(message ? *message : std::string())));
    }
    if (member(a, "result").is_object()) return member(a, "result");
    return err(bridge_error("unexpected_answer", "the credential MCP's answer carries no result"));
  }
  if (answer.status == 401) return err(unauthorized_error());
  if (answer.status == 404) return err(bridge_error("not_enabled", "the credential MCP is not enabled on this Orbiline"));
  return err(bridge_error("http_" + std::to_string(answer.status), "Orbiline refused the call"));
}

BridgeResult<Json> credential_mcp_call(CredentialApi& api, const std::string& name, const Json& arguments,
                                       bool is_signed) {
  Json result = QV_TRY(credential_mcp_rpc(api, "tools/call", Json{{"name", name}, {"arguments", arguments}}, is_signed));
  // A tool's own failure comes inside a successful RPC result, with its reason in the first
  // content entry.
  if (is_true(result, "isError")) {
    const Json& content = member(result, "content");
    const std::string* text = nullptr;
    if (content.is_array() && !content.empty() && content[0].is_object()) text = json::as_string(member(content[0], "text"));
    if (!text) return err(bridge_error("refused", ""));
    std::string trimmed(trim_white_space(*text));
    std::size_t sep = trimmed.find(": ");
    // "not_found: no such item" gives the code not_found and the message "no such item". In
    // "Access denied: no such item" the part before the colon is no code, so the whole text goes
    // under refused.
    if (sep != std::string::npos && is_code(std::string_view(trimmed).substr(0, sep)))
      return err(bridge_error(trimmed.substr(0, sep), clean(std::string_view(trimmed).substr(sep + 2))));
    return err(bridge_error("refused", clean(*text)));
  }
  const Json& structured = member(result, "structuredContent");
  // Only the structured form is returned; a successful answer with text content alone is an error.
  if (structured.is_object()) return structured;
  return err(bridge_error("unexpected_answer", "the credential MCP's " + name + " answer carries no structured content"));
}

}  // namespace qv::bridge
