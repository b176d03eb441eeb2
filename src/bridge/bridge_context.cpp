/*
 * Gives the command line its sign-in and device signatures, from the running app when one is
 * linked and from this process otherwise. Requests over the link follow one rule: no link or no
 * answer leads to the local Session or signer, while an answer that did arrive is final, even a
 * malformed one. The Session and the local signer are each made on first use and then kept.
 * Handing over an approval does not use the link: it reads the app's port from a file and posts to
 * it on loopback.
 */
#include "bridge/bridge_context.hpp"

#include <fstream>
#include <sstream>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "platform/folders.hpp"
#include "vault/request_signer.hpp"

namespace qv::bridge {
namespace {

constexpr unsigned borrow_wait_s = 40;

// Gives none when the file cannot be opened or is too large. The last, short read puts the stream
// in a failed state but still counts its bytes, hence the test of gcount: 5000 bytes arrive as
// 4096 and then 904.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[4096];
  // agent-channel.json is a few dozen bytes; anything far larger is not ours.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > 65536) return std::nullopt;
  }
  return bytes;
}

}  // namespace

// Only stores the factory; it first runs when a request has to be signed locally.
RequestSigner::RequestSigner(std::function<SignRequest()> local_factory, std::shared_ptr<AppLink> link)
    : factory_(std::move(local_factory)), link_(std::move(link)) {}

std::optional<HeaderList> RequestSigner::borrow_sign_request(std::string_view method, const std::string& url,
                                                             std::string_view body) {
  if (link_) {
    // The body goes as base64 because it may hold any bytes, while a JSON string must be valid
    // UTF-8.
    Json request = {{"op", "sign"},
                    {"method", std::string(method)},
                    {"url", url},
                    {"body", encoding::base64_encode(body)}};
    if (auto answer = link_->ask(request, borrow_wait_s)) {
      // An answer without a headers array ends the attempt; the local signer is not tried after
      // the app has answered.
      if (!answer->is_object() || !answer->contains("headers") || !(*answer)["headers"].is_array())
        return std::nullopt;
      HeaderList pairs;
      for (const auto& e : (*answer)["headers"])
        if (e.is_array() && e.size() >= 2 && e[0].is_string() && e[1].is_string())
          pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
      // Entries that are not pairs of strings were dropped above, so two good headers and a broken
      // one give none instead of a partly signed request.
      if (pairs.size() == 3) return pairs;
      return std::nullopt;
    }
  }
  // One run even when threads race. An empty signer is kept as well: later calls then give none
  // without asking the factory again.
  std::call_once(made_, [this] {
    if (factory_) local_ = factory_();
  });
  if (!local_) return std::nullopt;
  return local_(method, url, body);
}

ContextServices system_context_services() {
  ContextServices s;
  // The environment is shared with the context, whose signer factory reads it again on first use.
  s.env = std::make_shared<platform::SystemEnvironment>();
  // The test build's routing, read once for every call this process makes.
  net::TestRouting routing = net::read_test_routing(*s.env);
  s.http = curl_transport(routing);
  s.make_session = [routing](const std::string& origin, const std::optional<std::string>& name) {
    return session_new(origin, name, system_session_services(routing));
  };
  // No device signer becomes an empty SignRequest, which RequestSigner reads as none. Otherwise
  // the returned function shares ownership of the signer and keeps it alive for later requests.
  s.local_signer = [](const platform::Environment& env) -> SignRequest {
    std::shared_ptr<const vault::DeviceRequestSigner> signer = vault::device_request_signer(env);
    if (!signer) return SignRequest();
    return [signer](std::string_view method, const std::string& url, std::string_view body) {
      return vault::sign_device_request(*signer, method, url, as_bytes(body));
    };
  };
  s.transport = s.http;
  // Fire and forget: the opener is reaped in the background.
  s.opener = std::make_shared<platform::SpawnOpener>("xdg-open", std::chrono::milliseconds(0));
  return s;
}

// Members are initialised in the order the class declares them, and this code relies on it:
// `signer` copies from `services` and `app_link`, so both must come before it, and `client_name`
// must read the device name before the last line moves it away.
BridgeContext::BridgeContext(std::string origin_, std::optional<std::string> device_name, ContextServices services_,
                             std::shared_ptr<AppLink> link)
    : origin(std::move(origin_)),
      client_name(agent_client_name(device_name)),
      services(std::move(services_)),
      app_link(std::move(link)),
      signer(
          [make = services.local_signer, env = services.env]() { return make ? make(*env) : SignRequest(); },
          app_link),
      device_name_(std::move(device_name)) {}

// If the factory throws, call_once does not count the run and the next call tries again;
// session_made_ turns true only after the pointer is stored.
std::shared_ptr<Session> BridgeContext::session() {
  std::call_once(session_once_, [this] {
    session_ = services.make_session(origin, device_name_);
    session_made_ = true;
  });
  return session_;
}

std::optional<Json> borrow_ask(BridgeContext& ctx, std::string_view op, const Json& fields, unsigned wait_s) {
  if (!ctx.app_link) return std::nullopt;
  Json request = {{"op", std::string(op)}, {"origin", ctx.origin}};
  // Copied last, so a field called "op" or "origin" would replace the value set above.
  for (auto it = fields.begin(); it != fields.end(); ++it) request[it.key()] = it.value();
  return ctx.app_link->ask(request, wait_s);
}

// Success needs the boolean true; 1 or "true" is an error. Code and message fall back to their
// defaults separately, so an answer with only a code keeps that code.
BridgeResult<Json> borrow_answer_error(const Json& answer) {
  if (answer.is_object() && answer.value("ok", Json()) == Json(true)) return answer;
  std::string code = "unavailable";
  std::string message = "Quorel Vidor did not answer as expected.";
  if (answer.is_object()) {
    if (const std::string* c = json::as_string(member(answer, "code"))) code = *c;
    if (const std::string* m = json::as_string(member(answer, "message"))) message = *m;
  }
  return err(bridge_error(code, message));
}

bool borrow_signed_in(BridgeContext& ctx) {
  // An app answer of another shape reads as not signed in; the local Session is not asked.
  if (auto answer = borrow_ask(ctx, "signed_in", Json::object(), borrow_wait_s))
    return answer->is_object() && answer->value("signed_in", Json()) == Json(true);
  return session_signed_in(*ctx.session());
}

BridgeStatus borrow_sign_out(BridgeContext& ctx) {
  if (auto answer = borrow_ask(ctx, "sign_out", Json::object(), borrow_wait_s)) {
    // A refusal by the app is returned as it is, and the local Session is left alone.
    QV_TRY(borrow_answer_error(*answer));
    return ok_unit;
  }
  return session_forget(*ctx.session());
}

BridgeResult<std::string> session_access_token(BridgeContext& ctx) {
  if (auto answer = borrow_ask(ctx, "token", Json::object(), borrow_wait_s)) {
    // Only a code without a token is the app's own error; with both present, the token wins. A
    // missing or empty token gets the refresh_unavailable error below.
    if (answer->is_object() && answer->contains("code") && !answer->contains("access_token"))
      return err(borrow_answer_error(*answer).error());
    const std::string* token =
        answer->is_object() ? json::as_string(member(*answer, "access_token")) : nullptr;
    if (token && !token->empty()) return *token;
    return err(bridge_error("refresh_unavailable", "Quorel Vidor answered no access token; the sign-in is kept"));
  }
  return session_access_token(*ctx.session());
}

void on_unauthorized(BridgeContext& ctx) {
  // That the app answered is enough; what it answered is not read.
  if (borrow_ask(ctx, "unauthorized", Json::object(), borrow_wait_s)) return;
  session_on_unauthorized(*ctx.session());
}

BridgeResult<SignInStart> session_sign_in_begin(BridgeContext& ctx) {
  // Cleared first, so an earlier sign-in that was joined does not show through when this one
  // starts afresh or fails.
  ctx.joined = false;
  if (auto answer = borrow_ask(ctx, "sign_in_begin", Json::object(), borrow_wait_s)) {
    if (answer->is_object() && answer->contains("code") && !answer->contains("url"))
      return err(borrow_answer_error(*answer).error());
    if (answer->is_object()) {
      ctx.joined = answer->value("joined", Json()) == Json(true);
      const std::string* id = json::as_string(member(*answer, "id"));
      const std::string* url = json::as_string(member(*answer, "url"));
      if (id && url) {
        Json request = {{"op", "sign_in_complete"}, {"origin", ctx.origin}, {"id", *id}};
        // The completion holds its own copies of the link and the request, so it does not depend
        // on `ctx` still existing when it runs.
        std::shared_ptr<AppLink> link = ctx.app_link;
        return SignInStart{*url, [link, request]() -> BridgeStatus {
                             // Waits up to 720 seconds, since a person has to finish the sign-in.
                             // No answer is an error here, with no local fallback, because the app
                             // holds the started sign-in.
                             auto done = link->ask(request, 720);
                             if (!done)
                               return err(bridge_error(
                                   "sign_in_failed",
                                   "Quorel Vidor closed before the sign-in finished. Open it, then ask again."));
                             // Only an answer with both code and message is a failure; any other
                             // answer counts as finished.
                             if (done->is_object() && done->contains("code") && done->contains("message"))
                               return err(borrow_answer_error(*done).error());
                             return ok_unit;
                           }};
      }
    }
    return err(bridge_error("sign_in_failed", "Quorel Vidor did not start the sign-in."));
  }
  return session_sign_in_begin_own(ctx.session());
}

// Every early exit gives false, which lets the caller choose another way to show the approval.
bool hand_approval_to_app(BridgeContext& ctx, const std::string& authorize_url, bool turn_on_agent_tools) {
  Json body = {{"authorize_url", authorize_url}, {"client_name", ctx.client_name}};
  if (turn_on_agent_tools) body["turn_on_agent_tools"] = true;
  auto folder = platform::app_data_dir_from_env(*ctx.services.env);
  if (!folder) return false;
  auto bytes = read_small_file(*folder / "agent-channel.json");
  if (!bytes) return false;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return false;
  auto port = json::as_u64(member(*parsed, "port"));
  // Checked as a 64-bit value before it goes into the URL: 70000 is refused.
  if (!port || *port > 65535) return false;
  auto answer = ctx.services.transport->post_json("http://127.0.0.1:" + std::to_string(*port) + "/v1/connect", body,
                                                  std::nullopt, {}, 40);
  // Only a JSON object with `handed` set to true means that the app took it.
  return answer && answer->json && answer->json->is_object() && answer->json->value("handed", Json()) == Json(true);
}

void open_in_browser(BridgeContext& ctx, const std::string& url) { (void)ctx.services.opener->open_url(url); }

}  // namespace qv::bridge
