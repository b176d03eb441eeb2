/*
 * Serves small JSON requests over loopback HTTP. ChannelServer::start binds a port, stores it in
 * the channel, writes it to agent-channel.json and then accepts. Each connection passes through a
 * chain of callbacks: the head is read and checked by head_refusal, then the body is read, and
 * both go into an Exchange that a route handler answers through its reply function. A failure at
 * any of these steps is answered at once and no route runs. The callbacks hold ChannelDeps by
 * reference and the connection by shared pointer, so deps must outlive them all.
 */
#include "agent_channel/server.hpp"

#include <cstdio>
#include <cstdlib>

#include "agent_channel/server_internal.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "net/connection.hpp"
#include "net/http_head.hpp"

namespace qv::agent_channel {

using namespace detail;

namespace detail {

// Content-Length is taken from the body as passed in, so the body must be complete here. The
// optional extra header goes after the four fixed ones.
std::string write_http_response(int status, std::string_view body,
                                std::optional<std::pair<std::string, std::string>> extra) {
  net::HeaderList headers{{"Content-Type", "application/json"},
                          {"Content-Length", std::to_string(body.size())},
                          {"Cache-Control", "no-store"},
                          {"Connection", "close"}};
  if (extra) headers.push_back(std::move(*extra));
  return net::answer_bytes(status, headers, body);
}

std::string compact(const Json& value) { return json::dump_compact(value); }

std::string channel_error_body(std::string_view code, std::string_view message) {
  return compact(Json{{"code", code}, {"message", message}});
}

std::string error_answer(int status, std::string_view code, std::string_view message) {
  return write_http_response(status, channel_error_body(code, message));
}

std::string random_hex_or_stop(Random& random, std::size_t bytes) {
  auto hex = random_hex(random, bytes);
  // Stopping here lets callers take a plain string, with no failure case to handle.
  if (!hex) {
    std::fprintf(stderr, "Error: %s\n", hex.error().detail.c_str());
    std::abort();
  }
  return *hex;
}

// The emitter is optional: calling an empty std::function would throw, so without one the event is
// dropped.
void emit_to_ui(ChannelDeps& deps, const std::string& event, const Json& payload) {
  if (deps.emit) deps.emit(event, payload);
}

// The nullptr becomes a JSON null payload; the event says that something changed, not what.
void emit_agent_channel_changed(ChannelDeps& deps) { emit_to_ui(deps, "agent-channel-changed", nullptr); }

}  // namespace detail

namespace {

constexpr std::string_view only_bridge = "This channel answers Quorel's credential bridge only.";

// The code alone picks the status, and a code not listed here falls through to 400. A new code
// that needs another status must be added to this chain.
std::string refusal(std::string_view code) {
  int status = code == "too_large"                                      ? 413
               : code == "host_refused" || code == "browser_refused"   ? 403
               : code == "method_not_allowed"                           ? 405
                                                                        : 400;
  return error_answer(status, code, only_bridge);
}

// A timeout keeps its own code and text, while both size limits share too_large and so answer 413.
// The remaining read errors become a plain 400.
std::string read_refusal(const net::Failure& failure) {
  switch (failure.error) {
    case net::ReadError::TimedOut:
      return error_answer(400, "timeout", "The request did not arrive in time.");
    case net::ReadError::HeadTooLarge:
    case net::ReadError::BodyTooLarge:
      return refusal("too_large");
    default:
      return refusal("bad_request");
  }
}

// Compares bytes as they stand and lowers nothing, so the text must already be lower case.
bool starts_with_lower(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The head rules, first failure first. Nothing when the head may go on.
std::optional<std::string> head_refusal(const net::RequestHead& head, std::uint16_t port) {
  // Browsers add Origin to cross-site POSTs and Sec-Fetch- headers to their requests, so either
  // one marks a web page as the sender. As these checks come first, such a request gets
  // browser_refused even when its Host is wrong too.
  if (head.find("origin")) return refusal("browser_refused");
  for (const auto& h : head.headers)
    if (starts_with_lower(h.name, "sec-fetch-")) return refusal("browser_refused");
  const std::string* host = head.find("host");
  if (!host || *host != "127.0.0.1:" + std::to_string(port)) return refusal("host_refused");
  // The body is read by its Content-Length alone, so a transfer coding could not be honoured.
  if (head.find("transfer-encoding")) return refusal("bad_request");
  if (head.method != "POST") return refusal("method_not_allowed");
  const std::string* type = head.find("content-type");
  if (!type) return refusal("bad_request");
  std::string_view media(*type);
  // Without a ';' find returns npos and substr keeps the whole value. " Application/JSON ;
  // charset=utf-8" is cut and trimmed to "Application/JSON", then lowered for the comparison.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (ascii_lower(media) != "application/json") return refusal("bad_request");
  const std::string* length = head.find("content-length");
  if (!length || !net::parse_length(*length, true)) return refusal("bad_request");
  // 65536 bytes still pass and 65537 get 413, decided from the declared length before any body is
  // read.
  if (*net::parse_length(*length, true) > 65536) return refusal("too_large");
  return std::nullopt;
}

// Paths must match whole, so "/v1/hello/" gets the 404. The three signed paths share one handler,
// which can tell them apart by the path in the exchange.
void route_channel_request(const ExchangePtr& x) {
  const std::string& path = x->request.path;
  if (path == "/v1/hello" || path == "/v1/items" || path == "/v1/release") return signed_route(x);
  if (path == "/v1/pair/start") return pair_start(x);
  if (path == "/v1/pair/finish") return pair_finish(x);
  if (path == "/v1/connect") return connect_request(x);
  x->reply(error_answer(404, "not_found", "No such door."));
}

void serve_channel_connection(ChannelDeps& deps, std::shared_ptr<net::Connection> conn, std::uint16_t port) {
  const net::ReadLimits limits;
  conn->limit_overall(deps.times.read);
  conn->read_head(limits, [&deps, conn, port, limits](net::ReadResult<net::RequestHead> head) {
    if (!head) return conn->answer(read_refusal(head.error()));
    if (auto refused = head_refusal(*head, port)) return conn->answer(std::move(*refused));
    // head_refusal has already turned away a missing or unparsable Content-Length, so both
    // dereferences hold a value. This line must stay below that check.
    std::uint64_t length = *net::parse_length(*head->find("content-length"), true);
    auto request = std::make_shared<ChannelRequest>();
    request->method = head->method;
    request->path = head->target;
    for (const auto& h : head->headers) request->headers[h.name] = h.value;
    conn->read_body(length, limits, [&deps, conn, request](net::ReadResult<std::string> body) {
      if (!body) return conn->answer(read_refusal(body.error()));
      request->body = std::move(*body);
      // The exchange takes over the request and the connection's executor, where off_worker posts
      // its results. The reply function owns a reference to the connection, which keeps it alive
      // while a handler waits.
      auto x = std::make_shared<Exchange>(
          Exchange{deps, conn->get_executor(), std::move(*request), [conn](std::string bytes) {
                     conn->answer(std::move(bytes));
                   }});
      route_channel_request(x);
    });
  });
}

}  // namespace

// Both values are numbers, so the text needs no escaping: pid 4120 and port 49152 give
// {"pid":4120,"port":49152,"v":1}.
std::string discovery_text(std::uint32_t pid, std::uint16_t port) {
  return "{\"pid\":" + std::to_string(pid) + ",\"port\":" + std::to_string(port) + ",\"v\":1}";
}

Result<std::shared_ptr<ChannelServer>, std::string> ChannelServer::start(
    ChannelDeps& deps, std::function<void(std::string)> accept_failed) {
  // Port 0 lets the system choose a free port, so the real number is known only after the bind.
  auto listener = net::Listener::bind_loopback(deps.io, 0);
  if (!listener) return err(listener.error().message());
  std::uint16_t port = (*listener)->port();
  deps.channel.port().store(port);
  auto dir = deps.app_data_dir();
  if (!dir) {
    (*listener)->close();
    return err(dir.error().display());
  }
  // Written after the bind, which supplies the port, and before serving starts. If the write fails
  // the listener is closed and no server is returned.
  if (auto written = files::write_file_atomic(*dir / "agent-channel.json", discovery_text(deps.process_id, port));
      !written) {
    (*listener)->close();
    return err(written.error().message());
  }
  auto server = std::make_shared<ChannelServer>(deps);
  server->listener_ = *listener;
  // The handlers capture deps and the port, not the server, so an open connection does not keep
  // the ChannelServer alive.
  server->listener_->serve(
      [&deps, port](std::shared_ptr<net::Connection> conn) { serve_channel_connection(deps, std::move(conn), port); },
      [accept_failed](std::error_code ec) {
        // Asio reports a cancelled accept as operation_aborted, which is an ordinary shutdown and
        // not passed on.
        if (ec != asio::error::operation_aborted && accept_failed) accept_failed(ec.message());
      });
  return server;
}

// Gives 0 while no listener is set, as on a server constructed without start.
std::uint16_t ChannelServer::port() const { return listener_ ? listener_->port() : 0; }

void ChannelServer::close() {
  if (listener_) listener_->close();
}

}  // namespace qv::agent_channel
