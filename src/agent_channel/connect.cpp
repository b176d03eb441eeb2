// The connect flow: a bridge hands its OAuth authorize address to the app,
// the window claims it, and the redirect goes back to the bridge's loopback
// listener. Also the delivery and probe commands for redirects that came
// another way.
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "agent_channel/server_internal.hpp"
#include "agent_channel/waits.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "net/http_head.hpp"

namespace qv::agent_channel {

namespace {

using Json = nlohmann::json;

// Counts records in the map, so a connect that was handed over and still waits for its redirect
// takes a place too.
constexpr std::size_t connect_limit = 4;
// Seconds a record may stay in the map, handed over or not, before the next connect sweeps it out.
constexpr std::uint64_t connect_ttl = 900;
constexpr const char* gone_text = "That connect is not waiting any more.";
constexpr const char* not_ours_text = "That answer is not for this computer's agent.";
constexpr const char* not_listening_text = "The agent was not listening any more.";

std::vector<std::pair<std::string, std::string>> query_pairs(const url::Url& u) {
  return u.query() ? url::form_decode_pairs(*u.query()) : std::vector<std::pair<std::string, std::string>>{};
}

// Narrower than loopback_host below: the connect flow takes no IPv6 loopback, neither in the
// authorize address nor in the redirect that comes back.
bool url_is_loopback(const url::Url& u) { return u.host() == "127.0.0.1" || u.host() == "localhost"; }

// Takes 1 to 128 ASCII letters, digits, "-" or "_". The id comes out of a redirect's query and is
// passed on to the window, so anything else is treated as if it were not there.
bool request_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// A relative reference is read against `base`: an absolute one as it is,
// any other by replacing the path (enough for the nested addresses an
// identity server puts in its queries).
std::optional<url::Url> parse_relative(const url::Url& base, const std::string& text) {
  // Tried first, so a value with its own scheme and host is never glued to the base.
  if (auto absolute = url::Url::parse(text)) return *absolute;
  if (text.empty()) return std::nullopt;
  // Only the origin of the base is kept: "/login?a=1" and "login?a=1" both become the origin
  // followed by "/login?a=1".
  std::string joined = base.origin() + (text.front() == '/' ? text : "/" + text);
  auto relative = url::Url::parse(joined);
  if (!relative) return std::nullopt;
  return *relative;
}

}  // namespace

// Looks through the whole query at this level before it descends into values that are addresses
// themselves. With depth 2 it reads the given address, the addresses in its query and the
// addresses in theirs, three levels in all. An id that fails request_id_ok does not end the
// search.
std::optional<std::string> find_oauth_request_id(const url::Url& u, int depth) {
  auto pairs = query_pairs(u);
  for (const auto& [name, value] : pairs)
    if (name == "oauth_request_id" && request_id_ok(value)) return value;
  if (depth <= 0) return std::nullopt;
  for (const auto& [name, value] : pairs) {
    auto nested = parse_relative(u, value);
    // A value that resolves to the address being read would only repeat the same search, so it is
    // skipped. A plain word resolves to a path without a query and ends one level down.
    if (!nested || nested->serialize() == u.serialize()) continue;
    if (auto id = find_oauth_request_id(*nested, depth - 1)) return id;
  }
  return std::nullopt;
}

namespace detail {

namespace {

// A connect that did not reach the window is still a 200 answer; the code tells the bridge why.
// Only a body that cannot be read as a connect gets a 400.
std::string handed_answer(std::string_view code) {
  return write_http_response(200, compact(Json{{"code", code}, {"handed", false}}));
}

struct ConnectAsk {
  std::string authorize_url;
  std::string client_name;
  bool turn_on_agent_tools = false;
};

// The authorize address is required. The other two fields may be absent and then keep their
// defaults, but one of the wrong type refuses the whole request instead of being ignored.
std::optional<ConnectAsk> parse_connect(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ConnectAsk ask;
  auto url = parsed->find("authorize_url");
  if (url == parsed->end() || !url->is_string()) return std::nullopt;
  ask.authorize_url = url->get<std::string>();
  if (auto name = parsed->find("client_name"); name != parsed->end()) {
    if (!name->is_string()) return std::nullopt;
    text::push_clean_text(ask.client_name, name->get_ref<const std::string&>(), 80);
  }
  if (auto on = parsed->find("turn_on_agent_tools"); on != parsed->end()) {
    if (!on->is_boolean()) return std::nullopt;
    ask.turn_on_agent_tools = on->get<bool>();
  }
  return ask;
}

// Allows tab and the bytes 0x20 to 0x7E, so control characters and non-ASCII bytes refuse the
// value before it is parsed as an address.
bool printable_header(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Puts the connect in the channel's map, tells the window and leaves the route waiting. The record
// outlives a yes, because agent_connect_deliver later needs its port, client name and tools flag;
// a no or a timeout removes it.
void wait_for_window(const ExchangePtr& x, const ConnectAsk& ask, std::uint16_t port, const std::string& request_id) {
  ChannelDeps& deps = x->deps;
  Channel& channel = deps.channel;
  const std::string id = "pc-" + random_hex_or_stop(deps.random, 16);
  // The sender may be called from any thread; it hands the answer to this
  // strand, where the wait below exists by then.
  auto wait = std::make_shared<std::shared_ptr<OnceWait<bool>>>();
  {
    std::lock_guard lock(channel.connects_mutex());
    const std::uint64_t now = deps.clock.unix_now();
    // Expired records go before the count, so abandoned connects do not keep the app busy. One
    // created at 1000 still counts at 1899 and is removed at 1900.
    std::erase_if(channel.connects(), [now](const auto& entry) { return entry.second.created_at + connect_ttl <= now; });
    if (channel.connects().size() >= connect_limit) return x->reply(handed_answer("busy"));
    auto strand = x->strand;
    channel.connects()[id] = PendingConnect{[wait, strand](bool handed) {
                                              asio::post(strand, [wait, handed] { (*wait)->wake(handed); });
                                            },
                                            ask.client_name, now, port, ask.turn_on_agent_tools};
  }
  *wait = OnceWait<bool>::start(x->strand, deps.times.connect_window, [x, id](std::optional<bool> handed) {
    // A yes answers the bridge and leaves the record in the map for the redirect that follows.
    if (handed && *handed) return x->reply(write_http_response(200, compact(Json{{"handed", true}})));
    {
      std::lock_guard lock(x->deps.channel.connects_mutex());
      // Does nothing when agent_connect_answer or agent_connect_deliver has removed the record
      // already; after a timeout this is what removes it.
      x->deps.channel.connects().erase(id);
    }
    x->reply(handed_answer("not_taken"));
  });
  Json event{{"client_name", ask.client_name}, {"id", id}, {"oauth_request_id", request_id}};
  if (ask.turn_on_agent_tools) event["turn_on_agent_tools"] = true;
  // Sent only once the record and the wait both exist, so even an immediate answer from the window
  // finds them.
  emit_to_ui(deps, "agent-connect", event);
  if (deps.show_window) deps.show_window();
}

}  // namespace

// Checks the authorize address, asks the server where it leads, and takes the request id from that
// redirect. The cheap checks on scheme, host and loopback port come first, so an address for
// another host is never looked up.
void connect_request(const ExchangePtr& x) {
  auto ask = parse_connect(x->request.body);
  if (!ask) return x->reply(error_answer(400, "invalid_arguments", "A connect names its authorize address."));
  auto authorize = url::Url::parse(ask->authorize_url);
  if (!authorize) return x->reply(handed_answer("authorize_invalid"));
  ChannelDeps& deps = x->deps;
  // The host must equal one of the two exactly, so a subdomain does not pass, nor does an address
  // that carries a user name.
  if (authorize->scheme() != "https" || (authorize->host() != deps.console_host && authorize->host() != deps.api_host) ||
      !authorize->user().empty())
    return x->reply(handed_answer("authorize_not_this_tier"));
  std::optional<std::uint16_t> port;
  for (const auto& [name, value] : query_pairs(*authorize)) {
    if (name != "redirect_uri") continue;
    auto redirect = url::Url::parse(value);
    if (redirect && redirect->scheme() == "http" && url_is_loopback(*redirect)) port = redirect->port();
    // The first redirect_uri decides, whether it is usable or not; a later one cannot replace it.
    break;
  }
  if (!port) return x->reply(handed_answer("redirect_not_loopback"));
  ConnectAsk asked = *ask;
  std::uint16_t redirect_port = *port;
  // The first function does the look-up and its result is handed to the second, which replies or
  // goes on to wait for the window.
  off_worker(
      x,
      [x, asked]() -> std::optional<std::string> {
        if (!x->deps.lookup) return std::nullopt;
        auto answer = x->deps.lookup(asked.authorize_url);
        // Only a 3xx answer with a Location can name a request. Every other outcome ends as
        // no_request, a missing look-up service included.
        if (!answer || answer->status < 300 || answer->status > 399 || !answer->location ||
            !printable_header(*answer->location))
          return std::nullopt;
        auto location = url::Url::parse(*answer->location);
        if (!location) return std::nullopt;
        return find_oauth_request_id(*location, 2);
      },
      [x, asked, redirect_port](std::optional<std::string> request_id) {
        if (!request_id) return x->reply(handed_answer("no_request"));
        wait_for_window(x, asked, redirect_port, *request_id);
      });
}

}  // namespace detail

namespace {

// Replaces the delivery's own error text with a fixed sentence, since the failure is shown to the
// person.
Result<Unit, std::string> deliver_to(ConnectServices& c, const std::string& redirect) {
  if (!c.deliver) return err(std::string("The agent could not be told."));
  auto delivered = c.deliver(redirect);
  if (!delivered) return err(std::string(not_listening_text));
  return Unit{};
}

// Lists the IPv6 loopback with and without brackets, so it matches whichever way the parsed host
// is written.
bool loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// Schemes that agent_redirect_deliver does not pass to the system opener. http and https are
// decided before the list is consulted, and a scheme not named here, such as an app's own, goes
// through.
constexpr std::string_view deny_list[] = {"javascript", "data",   "file", "vbscript", "about",
                                          "blob",       "ftp",    "ws",   "wss",      "mailto",
                                          "tel",        "sms",    "chrome", "view-source", "jar"};

// Without an executor the work runs, and the reply is sent, before this returns. With one, both
// happen later on the executor, so whatever the work refers to must still exist then.
void run_blocking(ConnectServices& c, ipc::Reply reply, std::function<ipc::Outcome()> work) {
  if (!c.blocking) return reply(work());
  c.blocking->post([reply = std::move(reply), work = std::move(work)] { reply(work()); });
}

}  // namespace

bool loopback_listening(std::string_view host_port, std::chrono::milliseconds limit) {
  // The last colon is the separator, so "[::1]:8080" splits into "[::1]" and "8080".
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = host_port.substr(0, colon);
  auto port = net::parse_length(host_port.substr(colon + 1), true);
  // Checked before the cast to 16 bits below, where 65536 would turn into port 0.
  if (!port || *port < 1 || *port > 65535) return false;
  asio::ip::address address;
  if (host == "127.0.0.1" || host == "localhost") address = asio::ip::address_v4::loopback();
  else if (host == "[::1]") address = asio::ip::address_v6::loopback();
  else return false;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io, limit);
  bool connected = false;
  // The connect and the timer end each other: a finished connect cancels the timer, and an expired
  // timer closes the socket, which makes the connect fail.
  socket.async_connect({address, static_cast<std::uint16_t>(*port)}, [&](std::error_code ec) {
    connected = !ec;
    timer.cancel();
  });
  timer.async_wait([&](std::error_code ec) {
    if (!ec) socket.close();
  });
  // Returns when both handlers have run, so the locals they refer to are still alive and the
  // result is settled.
  io.run();
  return connected;
}

// The handlers keep references to the channel and the services, so both must outlive the returned
// list. A connect passes through agent_connect_answer first and agent_connect_deliver second; the
// other two commands use no record.
ipc::Handlers connect_handlers(Channel& channel, ConnectServices& c) {
  return {
      ipc::handler("agent_connect_answer", ipc::RunKind::Main,
                   [&channel](const ipc::Args& args) -> ipc::Outcome {
                     std::string id = QV_TRY(args.text("id"));
                     bool handed = QV_TRY(args.boolean("handed"));
                     std::lock_guard lock(channel.connects_mutex());
                     auto it = channel.connects().find(id);
                     if (it == channel.connects().end()) return err(ipc::Failure(std::string(gone_text)));
                     auto sender = std::move(it->second.answer);
                     // The sender is one-shot. A repeated yes finds the record without a sender
                     // and still succeeds, while any answer after a no finds no record and fails.
                     it->second.answer = nullptr;
                     // Called under the lock, which works because the sender only posts to the
                     // route's strand. The route's own clean-up, which takes the same lock, cannot
                     // run inside this call.
                     if (sender) sender(handed);
                     if (!handed) channel.connects().erase(it);
                     return ipc::Json(nullptr);
                   }),
      ipc::async_handler(
          "agent_connect_deliver", ipc::RunKind::Task,
          [&channel, &c](const ipc::Args& args, ipc::Reply reply) {
            auto id = args.text("id");
            if (!id) return reply(err(id.error()));
            auto redirect = args.text("redirectTo");
            if (!redirect) return reply(err(redirect.error()));
            std::optional<PendingConnect> record;
            {
              std::lock_guard lock(channel.connects_mutex());
              auto it = channel.connects().find(*id);
              if (it != channel.connects().end()) {
                // Taken out before the redirect is checked, so each connect gets one delivery; a
                // redirect refused below uses up the record as well.
                record = std::move(it->second);
                channel.connects().erase(it);
              }
            }
            if (!record) return reply(err(ipc::Failure(std::string(gone_text))));
            // A route still waiting hears no answer and says not_taken.
            record->answer = nullptr;
            std::string to = *redirect;
            PendingConnect r = std::move(*record);
            run_blocking(c, std::move(reply), [&c, to, r]() -> ipc::Outcome {
              auto u = url::Url::parse(to);
              // The redirect must return to the loopback port that the authorize address named.
              // With 5000 recorded, an answer for port 5001 is refused even though it is on this
              // computer.
              if (!u || u->scheme() != "http" || !url_is_loopback(*u) || u->port() != r.port || !u->user().empty())
                return err(ipc::Failure(std::string(not_ours_text)));
              // Agent tools are turned on before the agent hears its answer, and a failure there
              // keeps the redirect from being delivered.
              if (r.turn_on_agent_tools) {
                bool success = false, errored = false;
                for (const auto& [name, value] : query_pairs(*u)) {
                  // An "error" parameter outweighs a code wherever it stands and even when empty,
                  // so "code=abc&error=" turns nothing on. The redirect is still delivered, and
                  // the agent learns of the refusal.
                  if (name == "error") {
                    errored = true;
                    break;
                  }
                  if (name == "code" && !value.empty()) success = true;
                }
                if (success && !errored && c.enable_agent_tools)
                  if (auto failed = c.enable_agent_tools(r.client_name)) return err(ipc::Failure(*failed));
              }
              auto delivered = deliver_to(c, u->serialize());
              if (!delivered) return err(ipc::Failure(delivered.error()));
              return ipc::Json(nullptr);
            });
          }),
      ipc::async_handler("agent_redirect_deliver", ipc::RunKind::Task,
                         [&c](const ipc::Args& args, ipc::Reply reply) {
                           auto redirect = args.text("redirectTo");
                           if (!redirect) return reply(err(redirect.error()));
                           std::string to = *redirect;
                           // No record vouches for this redirect, so its form alone decides. It
                           // must carry a non-empty code or error, and its scheme then picks the
                           // way: http is fetched here, anything else permitted goes to the system
                           // opener.
                           run_blocking(c, std::move(reply), [&c, to]() -> ipc::Outcome {
                             const ipc::Failure refused(
                                 std::string("That answer cannot be handed to an agent from this computer."));
                             auto u = url::Url::parse(to);
                             // Any fragment refuses, an empty one too, which the parsed form may drop.
                             if (!u || !u->user().empty() || u->password() || u->fragment() ||
                                 to.find('#') != std::string::npos)
                               return err(refused);
                             bool answered = false;
                             for (const auto& [name, value] : query_pairs(*u))
                               if ((name == "code" || name == "error") && !value.empty()) {
                                 answered = true;
                                 break;
                               }
                             if (!answered) return err(refused);
                             if (u->scheme() == "http") {
                               // Plain http goes only to this computer and only with a port in the
                               // address.
                               if (!loopback_host(u->host()) || !u->port()) return err(refused);
                               auto delivered = deliver_to(c, u->serialize());
                               if (!delivered) return err(ipc::Failure(delivered.error()));
                               return ipc::Json(nullptr);
                             }
                             // https needs just a host; other schemes are checked against the deny
                             // list.
                             if (u->scheme() == "https" ? u->host().empty()
                                                        : std::find(std::begin(deny_list), std::end(deny_list),
                                                                    u->scheme()) != std::end(deny_list))
                               return err(refused);
                             if (!c.open_url) return err(refused);
                             if (auto failed = c.open_url(u->serialize())) return err(ipc::Failure(*failed));
                             return ipc::Json(nullptr);
                           });
                         }),
      ipc::async_handler("agent_loopback_listening", ipc::RunKind::Task,
                         [&c](const ipc::Args& args, ipc::Reply reply) {
                           auto host_port = args.text("hostPort");
                           if (!host_port) return reply(err(host_port.error()));
                           std::string hp = *host_port;
                           run_blocking(c, std::move(reply), [hp]() -> ipc::Outcome {
                             // Waits at most 700 ms. A malformed address or a host that is not
                             // loopback answers false, not an error.
                             return ipc::Json(loopback_listening(hp, std::chrono::milliseconds(700)));
                           });
                         }),
  };
}

}  // namespace qv::agent_channel
