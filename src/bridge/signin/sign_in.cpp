// The agent tools' own sign-in: authorization code with PKCE (S256) and a
// loopback redirect to 127.0.0.1, then the code exchange.

#include "bridge/signin/session.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "net/connection.hpp"
#include "vault/sha256.hpp"

namespace qv::bridge {
namespace {

// Upper bound on what one browser connection may send before its request line is accepted.
constexpr std::size_t max_request_bytes = 8192;
constexpr std::size_t read_size = 1024;
// A connection that stays silent this long is given up, so that it cannot hold the one-at-a-time
// loop until the deadline.
constexpr auto read_quiet = std::chrono::seconds(10);

constexpr std::string_view callback_page =
    "<!doctype html><meta charset=utf-8><title>Quorel Vidor</title><p style=\"font:16px system-ui;margin:3em\">"
    "You can close this tab and go back to Quorel Vidor.</p>";
constexpr std::string_view not_found_answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Content-Length is computed from the page, so the text can be edited freely. The no-store and
// no-referrer headers matter because this page's own address carries the authorization code.
std::string callback_answer() {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(callback_page.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
         std::string(callback_page);
}

BridgeError sign_in_failed(std::string message) { return bridge_error("sign_in_failed", std::move(message)); }

// Everything the completion needs after session_sign_in_begin_own() has returned. The client id
// and redirect address are copies, so the code exchange repeats exactly what the sign-in page was
// given, even if the session's registration changes meanwhile.
struct PendingSignIn {
  // Never put in the browser's URL; only its hash goes there, and the verifier itself is first
  // sent in the code exchange.
  std::string code_verifier;
  std::string state;
  std::string client_id;
  std::string redirect_uri;
  // The completion's own runtime, run on the thread that waits; declared
  // first, so the listener bound on it goes first.
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<Session> session;
};

// The first query parameter called `name`, decoded.
std::optional<std::string> query_param(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  // Walks the pairs from left to right. For "code=a%20b&state=x" and the name "state", the first
  // pair is skipped and "x" is returned. Names are decoded before comparing, and a name without
  // "=" yields an empty string, which differs from an absent parameter.
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    std::string key = url::form_decode_component(pair.substr(0, eq));
    if (key == name) return url::form_decode_component(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The request line as the browser's bytes give it: decoded as UTF-8 with
// replacement characters, up to the first CR LF (or lone LF).
std::string first_line(std::string_view bytes) {
  std::string text = json::valid_utf8(bytes);
  // With no CR LF, find gives npos and substr keeps the whole text, so the lone LF check below
  // still has something to cut.
  std::string line = text.substr(0, text.find("\r\n"));
  if (std::size_t lf = line.find('\n'); lf != std::string::npos) line.resize(lf);
  return line;
}

// Serves the browser one connection at a time until a callback comes or the
// deadline passes; every callback runs on the completion's thread.
struct CallbackWait : std::enable_shared_from_this<CallbackWait> {
  // The object is held by a shared pointer because each pending handler captures self; that keeps
  // it alive between asynchronous steps. accept() and read() hand over to each other until end()
  // sets the outcome, which is what stops the loop in wait_for_callback().
  std::shared_ptr<net::Listener> listener;
  net::Clock::time_point deadline;
  std::optional<BridgeResult<std::string>> outcome;

  void accept() {
    auto self = shared_from_this();
    listener->accept(
        [self](net::Listener::Accepted a) {
          if (!a) {
            // The deadline is the same for each accept, so stray connections do not lengthen the
            // wait. Its passing gets its own error code, while other listener errors end the wait
            // as a plain failure.
            if (a.error() == std::error_code(asio::error::timed_out))
              return self->end(err(bridge_error("sign_in_timed_out",
                                                "the sign-in was not finished in time \u2014 approve the next request "
                                                "within 10 minutes; ask the agent to connect again")));
            return self->end(err(sign_in_failed("the loopback failed")));
          }
          self->read(std::move(a).value());
        },
        deadline);
  }

  void read(std::shared_ptr<net::Connection> c) {
    auto self = shared_from_this();
    c->limit_quiet(read_quiet);
    c->read_line(read_size, max_request_bytes, [self, c](net::ReadResult<std::string> bytes) {
      // A connection that closes, stalls or sends too much is dropped and the next one awaited.
      // Browsers may open spare connections, so this must not end the sign-in.
      if (!bytes) {
        c->close();
        return self->accept();
      }
      std::string line = first_line(*bytes);
      auto target = net::get_target(line);
      if (!target) {  // closed without an answer
        c->close();
        return self->accept();
      }
      // Other paths, such as a browser's request for /favicon.ico, get a 404 and the wait goes on.
      if (target->size() >= 9 && target->substr(0, 9) == "/callback") {
        // An owned copy, since line goes out of scope before the answer has been sent. The outcome
        // is set only in the answer's handler, after the page has been handed over.
        std::string callback(*target);
        return c->answer(callback_answer(), [self, callback] { self->end(callback); });
      }
      c->answer(std::string(not_found_answer), [self] { self->accept(); });
    });
  }

  void end(BridgeResult<std::string> r) {
    listener->close();  // the callback came, or the wait is over: stop accepting
    outcome = std::move(r);
  }
};

// Waits for the browser's redirect; answers its target.
BridgeResult<std::string> wait_for_callback(PendingSignIn& p) {
  auto wait = std::make_shared<CallbackWait>();
  wait->listener = p.listener;
  // Counted from the moment the completion runs, not from when the URL was made.
  wait->deadline = net::Clock::now() + p.session->services.callback_wait;
  wait->accept();
  // run_one() runs one handler at a time on this thread and returns 0 when the context has no work
  // left or was stopped. That second exit leaves no outcome, which is handled below.
  while (!wait->outcome && p.io->run_one()) {
  }
  p.io->poll();  // what is ready to go out, such as the end of the browser's page
  if (!wait->outcome) return err(sign_in_failed("the loopback failed"));
  return std::move(*wait->outcome);
}

// Waits for the redirect, checks it and trades the code for tokens. The state is compared before
// error or code is read, so a redirect that does not belong to this sign-in is rejected whatever
// else it says.
BridgeStatus complete_own_sign_in(PendingSignIn& p) {
  std::string target = QV_TRY(wait_for_callback(p));
  // The request line holds only a path and query; the prefix makes it a full URL that the parser
  // accepts.
  auto parsed = url::Url::parse("http://127.0.0.1" + target);
  if (!parsed) return err(sign_in_failed("not a callback"));
  auto state = query_param(parsed->query(), "state");
  if (!state || *state != p.state) return err(sign_in_failed("the sign-in came back without this computer's state"));
  if (auto error = query_param(parsed->query(), "error"))
    return err(sign_in_failed("the sign-in was not approved (" + keep_word_chars(*error, 40) + ")"));
  auto code = query_param(parsed->query(), "code");
  if (!code) return err(sign_in_failed("the sign-in came back without a code"));

  Session& session = *p.session;
  // Locked only after the wait. Taken earlier, the lock would block other users of the session for
  // as long as the person takes in the browser.
  std::lock_guard lock(session.session_lock);
  // Normally answered from the cache that the start of the sign-in filled.
  OAuthEndpoints endpoints = QV_TRY(discover_oauth(session, session.state));
  auto answer = token_request(*session.services.transport, endpoints.token_endpoint,
                              {{"grant_type", "authorization_code"},
                               {"code", *code},
                               {"code_verifier", p.code_verifier},
                               {"client_id", p.client_id},
                               {"redirect_uri", p.redirect_uri},
                               {"resource", endpoints.resource}});
  // The codes from token_request() are worded for refreshing, so the message is kept but the code
  // becomes sign_in_failed.
  if (!answer) return err(sign_in_failed(std::move(answer).error().message));
  return read_token_answer(session, session.state, *answer);
}

std::optional<std::uint16_t> redirect_port(const ClientRegistration& client) {
  auto parsed = url::Url::parse(client.redirect_uri);
  if (!parsed) return std::nullopt;
  return parsed->port();
}

}  // namespace

// The length counts random bytes, not characters: 32 bytes are 256 bits and come out as a longer
// base64url text.
std::string random_urlsafe(Random& random, std::size_t bytes) {
  Bytes buf(bytes);
  if (!random.fill(buf)) {
    // RAND_bytes does not fail on a working system; an unusable source must
    // never give a guessable verifier, so the process stops.
    std::abort();
  }
  return encoding::base64url_encode(buf);
}

// Reduces outside text to letters, digits and underscores so it can be quoted in a message:
// "access_denied" passes whole, "a<b> c" becomes "abc". The limit counts kept characters, not
// those read.
std::string keep_word_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
  }
  return out;
}

// Prepares the sign-in and returns at once with the URL to open and the completion to run. The
// order matters: discovery gives the endpoints, the listener gives the port, and registration
// needs both. The session lock is held throughout, network calls included, but not while the
// completion waits for the browser.
BridgeResult<SignInStart> session_sign_in_begin_own(const std::shared_ptr<Session>& session_ptr) {
  Session& session = *session_ptr;
  std::lock_guard lock(session.session_lock);
  SessionState& state = session.state;
  OAuthEndpoints endpoints = QV_TRY(discover_oauth(session, state));

  auto io = std::make_unique<asio::io_context>(1);
  std::shared_ptr<net::Listener> listener;
  // A known client is tied to the port in its registered redirect address, so that very port must
  // be bound again. If it is taken, the sign-in fails instead of moving to another port.
  std::optional<std::uint16_t> registered = state.client ? redirect_port(*state.client) : std::nullopt;
  if (registered) {
    auto bound = net::Listener::bind_loopback(*io, *registered);
    if (!bound)
      return err(bridge_error("loopback_busy", "port " + std::to_string(*registered) +
                                                   " on this computer is in use; close what holds it and try again"));
    listener = std::move(bound).value();
  } else {
    // Port 0 lets the system pick a free one; listener->port() then supplies the real number for
    // registration.
    auto bound = net::Listener::bind_loopback(*io, 0);
    if (!bound) return err(bridge_error("loopback_busy", "no loopback port is free"));
    listener = std::move(bound).value();
  }
  if (!state.client) QV_TRY(register_client(session, state, endpoints, listener->port()));

  auto pending = std::make_shared<PendingSignIn>();
  // Both values are fresh for each sign-in: the verifier proves that the exchange comes from
  // whoever began it, and the state ties the redirect to this attempt.
  pending->code_verifier = random_urlsafe(*session.services.random, 32);
  pending->state = random_urlsafe(*session.services.random, 16);
  pending->client_id = state.client->client_id;
  pending->redirect_uri = state.client->redirect_uri;
  pending->io = std::move(io);
  pending->listener = std::move(listener);
  pending->session = session_ptr;

  // S256 hashes the verifier's text as sent later, not the random bytes behind it; hashing those
  // would make the server refuse the exchange.
  const auto digest = vault::sha256(as_bytes(pending->code_verifier));
  std::string challenge = encoding::base64url_encode(ByteView(digest));

  auto authorize = url::Url::parse(endpoints.authorization_endpoint);
  if (!authorize) return err(bridge_error("discovery_failed", "Orbiline named no sign-in page"));
  std::string url_text = authorize
                             ->with_query_pairs({{"response_type", "code"},
                                                 {"client_id", pending->client_id},
                                                 {"redirect_uri", pending->redirect_uri},
                                                 {"scope", endpoints.scope},
                                                 {"resource", endpoints.resource},
                                                 {"code_challenge", challenge},
                                                 {"code_challenge_method", "S256"},
                                                 {"state", pending->state}})
                             .serialize();
  // The lambda shares ownership of pending, which keeps the io_context, listener and session alive
  // until the completion is dropped.
  return SignInStart{url_text, [pending]() {
                       BridgeStatus done = complete_own_sign_in(*pending);
                       // Closes the port on failed paths too.
                       pending->listener->close();
                       return done;
                     }};
}

// Sorts answers into three error codes: refresh_unavailable when there is no usable answer or an
// unexpected status, invalid_client when the client is unknown, and invalid_grant when the grant
// is refused.
BridgeResult<Json> token_request(HttpTransport& transport, const std::string& endpoint, const HeaderList& fields) {
  auto answer = transport.post_form(endpoint, fields);
  if (!answer)
    return err(bridge_error("refresh_unavailable",
                            "the token endpoint did not answer (" + answer.error() + "); the sign-in is kept"));
  if (answer->status == 200) {
    if (answer->json && answer->json->is_object()) return std::move(*answer->json);
    return err(bridge_error("refresh_unavailable", "the token endpoint's answer is not JSON"));
  }
  std::string error;
  if (answer->json && answer->json->is_object())
    if (const std::string* e = json::as_string(member(*answer->json, "error"))) error = *e;
  std::string status = std::to_string(answer->status);
  // Tested before the status, because invalid_client usually arrives with 400 or 401 and would
  // otherwise be reported as a refused grant.
  if (error == "invalid_client")
    return err(bridge_error("invalid_client", "Orbiline no longer knows this computer's agent client"));
  if (answer->status == 400 || answer->status == 401 || error == "invalid_grant")
    return err(bridge_error("invalid_grant", "the token endpoint refused the grant (" + status + ")"));
  return err(bridge_error("refresh_unavailable", "the token endpoint answered " + status + "; the sign-in is kept"));
}

BridgeStatus read_token_answer(Session& session, SessionState& state, const Json& answer) {
  const std::string* access = json::as_string(member(answer, "access_token"));
  if (!access || access->empty())
    return err(bridge_error("refresh_unavailable", "the token endpoint answered no access token"));
  state.access_token = *access;
  const std::string* refresh = json::as_string(member(answer, "refresh_token"));
  // Servers may omit the refresh token when it has not changed, so a missing or empty one leaves
  // the current token in place.
  if (refresh && !refresh->empty()) {
    state.refresh_token = *refresh;
    QV_TRY(session.token_store->set(refresh_key(session.origin), *refresh));
  }
  // Used when expires_in is missing, not a number, zero or negative. A value of 3600 sets expiry
  // an hour from now, while the string "3600" falls back to 300 seconds.
  double lifetime = 300;
  const Json& expires = member(answer, "expires_in");
  if (expires.is_number() && expires.get<double>() > 0) lifetime = expires.get<double>();
  state.expires_at = session.now() + lifetime;
  return ok_unit;
}

}  // namespace qv::bridge
