/*
 * Speaks the Chrome DevTools Protocol with one browser tab, over a WebSocket client built here on
 * plain TCP. cdp_open fetches the list of tabs over HTTP, picks one and lets ws_open do the
 * handshake, whose surplus bytes become the first input of the CdpConnection. After that, each
 * call sends one command and reads messages until the reply with its id arrives, all under one
 * deadline. A lost socket or a close frame sets closed_, and later calls then fail without
 * sending.
 */
#include "bridge/browser/cdp_connection.hpp"

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "common/encoding.hpp"
#include "common/text.hpp"
#include "net/answer_reader.hpp"

namespace qv::bridge::browser {

namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed; less than a millisecond is cut to 0, which read_exact
// takes as a timeout too.
std::chrono::milliseconds time_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left;
}

// Changes ASCII letters only, whatever the locale, which is enough for the header values compared
// here.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

BridgeError unreachable(std::string message) { return bridge_error("cdp_unreachable", std::move(message)); }

BridgeError socket_refused(std::string_view kind) {
  return unreachable("the browser's DevTools socket refused the connection (" + std::string(kind) + ")");
}

std::array<std::uint8_t, 4> new_mask(Random& random) {
  std::array<std::uint8_t, 4> mask{};
  // Without the system's random source the mask is still a mask: it only
  // keeps proxies from reading the frames as HTTP, and our peer is loopback.
  (void)random.fill(mask);
  return mask;
}

// Wipes a buffer that held a command, which may hold a typed value.
void wipe(std::string& bytes) {
  // OPENSSL_cleanse, because a compiler may drop a plain memset on memory that is not read again.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace

// Builds a whole message as one final frame, masked as the protocol demands of a client.
std::string ws_frame(std::uint8_t opcode, std::string_view payload, std::array<std::uint8_t, 4> mask) {
  std::string out;
  // 14 is the longest header: 2 bytes, 8 of length and 4 of mask. Reserving it all keeps the
  // string from growing, which would leave a copy of the command in freed memory that wipe cannot
  // reach.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
  std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    // 126 announces a two-byte length, high byte first: 300 goes out as FE 01 2C, the mask bit
    // included. Longer payloads use 127 and eight bytes.
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  for (auto b : mask) out.push_back(static_cast<char>(b));
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
  return out;
}

// The appended text is the constant from the WebSocket standard. The raw 20-byte digest is
// encoded, not its hex form; ws_open compares the result with the server's header.
std::string websocket_accept(std::string_view key) {
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// A browser may listen on only one of the two loopback families, so "localhost" tries IPv4 and
// then IPv6. Each try has the full step_limit, and if both fail the caller sees the IPv6 failure.
platform::ConnectResult devtools_tcp_connect(const std::string& host, std::uint16_t port) {
  if (host != "localhost") return platform::connect_tcp(host, port, step_limit);
  auto v4 = platform::connect_tcp("127.0.0.1", port, step_limit);
  if (v4) return v4;
  return platform::connect_tcp("::1", port, step_limit);
}

std::string connect_failure_name(const platform::ConnectFailure& failure) {
  switch (failure.kind) {
    case platform::ConnectFailure::Kind::Resolve: return "AddrNotAvailable";
    case platform::ConnectFailure::Kind::Refused: return "ConnectionRefused";
    case platform::ConnectFailure::Kind::TimedOut: return "TimedOut";
    case platform::ConnectFailure::Kind::Failed: break;
  }
  return "ConnectFailed";
}

// Makes one request on a connection of its own. Errors are short names that cdp_open puts into its
// message; an HTTP error status is still an answer and is left to the caller.
Result<DevtoolsAnswer, std::string> devtools_http_get(const std::string& host, std::uint16_t port,
                                                      const std::string& path) {
  auto connection = devtools_tcp_connect(host, port);
  if (!connection) return err(connect_failure_name(connection.error()));
  auto& socket = **connection;
  if (!socket.send_all(net::request_bytes("GET", path, {{"Host", host_port(host, port)},
                                                         {"Accept", "application/json"},
                                                         {"Connection", "close"}})))
    return err(std::string("BrokenPipe"));
  net::AnswerLimits limits;
  limits.body_max = max_list_bytes;
  limits.time = step_limit;
  auto answer = net::read_answer(socket, limits);
  if (!answer) {
    switch (answer.error()) {
      case net::AnswerError::Closed: return err(std::string("NoHeaders"));
      case net::AnswerError::Failed: return err(std::string("ConnectionReset"));
      case net::AnswerError::TimedOut: return err(std::string("TimedOut"));
      case net::AnswerError::TooLarge: return err(std::string("TooLarge"));
      case net::AnswerError::Malformed: return err(std::string("Malformed"));
    }
  }
  // Checked before the cast, which would otherwise turn 70000 into 4464.
  if (answer->head.status < 0 || answer->head.status > 0xFFFF) return err(std::string("NoStatus"));
  return DevtoolsAnswer{static_cast<std::uint16_t>(answer->head.status), std::move(answer->body)};
}

// ---------------------------------------------------------------- connection

CdpConnection::CdpConnection(std::unique_ptr<platform::TcpConnection> socket, std::string buffer, Random& random)
    : socket_(std::move(socket)), buffer_(std::move(buffer)), random_(random) {}

CdpConnection::~CdpConnection() { close(); }

// May run more than once, as the destructor calls it too: closed_ prevents a second close frame,
// and also one on a socket already known to be lost.
void CdpConnection::close() {
  if (!closed_) {
    const char status[2] = {0x03, static_cast<char>(0xE8)};  // 1000, a normal close
    send_frame(ws_opcode::close, std::string_view(status, 2));
    closed_ = true;
  }
  if (socket_) socket_->shutdown_send();
}

bool CdpConnection::send_frame(std::uint8_t opcode, std::string_view payload) {
  if (!socket_) return false;
  std::string frame = ws_frame(opcode, payload, new_mask(random_));
  bool sent = socket_->send_all(frame);
  // The mask travels inside the frame, so the masked bytes reveal the command as much as the plain
  // text does.
  wipe(frame);
  if (!sent) closed_ = true;
  return sent;
}

// Takes exactly `count` bytes from the front of buffer_, reading more only when needed. Bytes
// beyond that stay for the next call, and so do those gathered before a timeout.
Result<std::string, CdpConnection::Failure> CdpConnection::read_exact(std::size_t count, Deadline deadline) {
  char scratch[64 * 1024];
  while (buffer_.size() < count) {
    auto left = time_left(deadline);
    if (left.count() <= 0) return err(Failure::Timeout);
    // Set anew on each pass to what is left, so a peer sending a byte at a time cannot stretch the
    // deadline.
    socket_->set_read_timeout(left);
    auto n = socket_->read(scratch, sizeof scratch);
    if (!n) {
      // A read that ran out of time leaves the connection open; any other error marks it closed.
      if (n.error() == EAGAIN || n.error() == EWOULDBLOCK || n.error() == ETIMEDOUT) return err(Failure::Timeout);
      closed_ = true;
      return err(Failure::Closed);
    }
    if (*n == 0) {
      closed_ = true;
      return err(Failure::Closed);
    }
    buffer_.append(scratch, *n);
  }
  std::string out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return out;
}

// Returns one whole text or binary message, joining its fragments and handling the control frames
// that may arrive between them.
Result<std::string, CdpConnection::Failure> CdpConnection::read_message(Deadline deadline) {
  std::string message;
  bool fragmented = false;
  for (;;) {
    auto head = QV_TRY(read_exact(2, deadline));
    auto b0 = static_cast<std::uint8_t>(head[0]), b1 = static_cast<std::uint8_t>(head[1]);
    // The reserved bits need an extension, and the handshake asks for none; a server must not mask
    // its frames.
    if ((b0 & 0x70) || (b1 & 0x80)) return err(Failure::Protocol);
    bool final = b0 & 0x80;
    std::uint8_t opcode = b0 & 0x0F;
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
      // 126 means that two length bytes follow, 127 eight, high byte first: 01 2C gives 300.
      auto bytes = QV_TRY(read_exact(length == 126 ? 2 : 8, deadline));
      length = 0;
      for (char c : bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
    }
    // Control frames must come in one piece with at most 125 bytes of payload.
    if (opcode >= 8 && (!final || length >= 126)) return err(Failure::Protocol);
    // Refused before the payload is read, so a huge announced length costs no memory. It also
    // keeps the sum two checks below from overflowing.
    if (length > max_message_bytes) return err(Failure::Protocol);
    if ((opcode >= 3 && opcode <= 7) || opcode >= 11) return err(Failure::Protocol);
    // A continuation needs a message already begun, and a new message must not start inside an
    // unfinished one.
    if (opcode == ws_opcode::continuation && !fragmented) return err(Failure::Protocol);
    if ((opcode == ws_opcode::text || opcode == ws_opcode::binary) && fragmented) return err(Failure::Protocol);
    if (opcode <= 2 && message.size() + length > max_message_bytes) return err(Failure::Protocol);
    auto payload = QV_TRY(read_exact(static_cast<std::size_t>(length), deadline));
    switch (opcode) {
      case ws_opcode::pong: continue;
      case ws_opcode::close:
        // Answers with the peer's own status code, the first two bytes, unless this side has
        // already closed.
        if (!closed_) send_frame(ws_opcode::close, std::string_view(payload).substr(0, 2));
        closed_ = true;
        return err(Failure::Closed);
      case ws_opcode::ping:
        if (!send_frame(ws_opcode::pong, payload)) return err(Failure::Closed);
        continue;
      default: break;
    }
    // Only data frames get here; the control frames have left the switch by `continue` or
    // `return`.
    message += payload;
    if (!final) {
      fragmented = true;
      continue;
    }
    // Checked on the joined message, because a character may be split between two fragments.
    if (!json::is_valid_utf8(message)) return err(Failure::Protocol);
    return message;
  }
}

BridgeError CdpConnection::failure_error(Failure failure, std::string_view method) const {
  std::string m(method);
  switch (failure) {
    case Failure::Timeout: return bridge_error("cdp_timeout", "the browser did not answer " + m + " in time");
    case Failure::Closed: return unreachable("the browser's DevTools socket closed during " + m);
    case Failure::Protocol: break;
  }
  return unreachable("the browser's DevTools socket broke the protocol during " + m);
}

// Sends one command and waits for its reply. Commands are not interleaved: whatever else arrives
// in the meantime is read and dropped.
Result<json::Json, BridgeError> CdpConnection::call(std::string_view method, const json::Json& params) {
  std::uint64_t id = ++next_id_;
  auto deadline = Clock::now() + call_limit_;
  json::OrderedJson command;
  command["id"] = id;
  command["method"] = std::string(method);
  // Params that are not an object, such as null, are sent as an empty one.
  command["params"] = params.is_object() ? json::OrderedJson::parse(json::dump_compact(params))
                                         : json::OrderedJson::object();
  std::string text = json::dump_compact(command);
  bool sent = !closed_ && send_frame(ws_opcode::text, text);
  // Wiped whether or not the send worked, before any return.
  wipe(text);
  if (command["params"].is_object()) {
    // The parsed copy of the params may hold a typed value too.
    for (auto& [key, value] : command["params"].items())
      if (value.is_string()) wipe(value.get_ref<std::string&>());
  }
  if (!sent) return err(failure_error(Failure::Closed, method));
  for (;;) {
    // Needed besides the check in read_exact, which looks at the clock only when it must read: a
    // run of events already in buffer_ could otherwise go on past the deadline.
    if (Clock::now() >= deadline) return err(failure_error(Failure::Timeout, method));
    if (closed_) return err(failure_error(Failure::Closed, method));
    auto message = read_message(deadline);
    if (!message) return err(failure_error(message.error(), method));
    auto parsed = json::parse_strict(*message);
    if (!parsed || !parsed->is_object()) continue;
    auto found = parsed->find("id");
    // Skips events, which carry no id, and a late reply to an earlier command that timed out,
    // whose id is smaller.
    if (found == parsed->end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id) continue;
    if (auto error = parsed->find("error"); error != parsed->end()) {
      std::string code = "?";
      if (error->is_object()) {
        auto c = error->find("code");
        if (c != error->end() && c->is_number_integer()) code = std::to_string(c->get<std::int64_t>());
        // An unsigned number also passes the integer test above; reading it again as unsigned
        // keeps a very large code from showing as negative.
        if (c != error->end() && c->is_number_unsigned()) code = std::to_string(c->get<std::uint64_t>());
      }
      return err(bridge_error("cdp_error", "the browser refused " + std::string(method) + " (code " + code + ")"));
    }
    auto result = parsed->find("result");
    if (result != parsed->end() && result->is_object()) return std::move(*result);
    // A missing result, or one that is not an object, becomes an empty object, so on success the
    // caller gets an object in each case.
    return json::Json::object();
  }
}

// ---------------------------------------------------------------- opening

Result<std::unique_ptr<CdpConnection>, BridgeError> ws_open(const DevtoolsAddress& address, Random& random) {
  auto connection = devtools_tcp_connect(address.host, address.port);
  if (!connection)
    return err(unreachable("the browser's DevTools socket could not be opened (" +
                           connect_failure_name(connection.error()) + ")"));
  auto socket = std::move(*connection);
  std::uint8_t nonce[16];
  // Unlike the frame mask, the handshake key has no fallback: without random bytes the connection
  // is not opened.
  if (!random.fill(nonce)) return err(socket_refused("RandomUnavailable"));
  std::string key = encoding::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  std::string request = net::request_bytes("GET", address.path,
                                           {{"Host", host_port(address.host, address.port)},
                                            {"Upgrade", "websocket"},
                                            {"Connection", "Upgrade"},
                                            {"Sec-WebSocket-Key", key},
                                            {"Sec-WebSocket-Version", "13"}});
  if (!socket->send_all(request)) return err(socket_refused("BrokenPipe"));
  net::AnswerLimits limits;
  limits.head_max = 64 * 1024;
  limits.time = step_limit;
  // Reads only the head; bytes of the first frame that came along with it are in `rest` and go to
  // the connection below.
  auto start = net::read_answer_head(*socket, limits);
  if (!start) {
    switch (start.error()) {
      case net::AnswerError::TimedOut:
        return err(bridge_error("cdp_timeout", "the browser's DevTools socket did not answer the handshake"));
      case net::AnswerError::Closed: return err(socket_refused("WebSocketClosed"));
      case net::AnswerError::Failed: return err(socket_refused("ConnectionReset"));
      case net::AnswerError::TooLarge:
      case net::AnswerError::Malformed: break;
    }
    return err(socket_refused("WebSocketProtocolError"));
  }
  const auto& head = start->head;
  auto header = [&](std::string_view name) {
    const std::string* value = head.find(name);
    return value ? lower(*value) : std::string();
  };
  const std::string* accept = head.find("sec-websocket-accept");
  // "Connection" may list several values, so it is searched. The accept value is compared exactly,
  // because base64 depends on case.
  if (head.status != 101 || header("upgrade") != "websocket" ||
      header("connection").find("upgrade") == std::string::npos || !accept || *accept != websocket_accept(key))
    return err(socket_refused("WebSocketProtocolError"));
  return std::make_unique<CdpConnection>(std::move(socket), std::move(start->rest), random);
}

// Picks the tab by falling preference: the exact site URL, then the same host, then the first page
// in the list. With an exact match third and a same-host tab second, the third is taken.
Result<std::string, BridgeError> choose_tab(std::string_view list_body, const DevtoolsAddress& endpoint,
                                            std::string_view site_url) {
  auto list = json::parse_strict(list_body);
  if (!list || !list->is_array())
    return err(unreachable("the browser's DevTools endpoint did not answer a target list"));
  auto text_of = [](const json::Json& target, const char* key) {
    auto found = target.find(key);
    return found != target.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // Points into `list`, which must outlive these pointers and is not changed after this.
  std::vector<const json::Json*> pages;
  for (const auto& target : *list) {
    if (!target.is_object() || text_of(target, "type") != "page") continue;
    // The browser's own DevTools windows are listed as pages too, but are not tabs to sign in to.
    if (text_of(target, "url").starts_with("devtools://")) continue;
    pages.push_back(&target);
  }
  if (pages.empty()) return err(bridge_error("no_page", "the browser has no open tab to sign in; open one"));
  const json::Json* tab = nullptr;
  for (auto* page : pages)
    if (!tab && text_of(*page, "url") == site_url) tab = page;
  // An empty host is not compared, since it would match any tab whose URL has none either.
  std::string site_host = host_of(site_url);
  for (auto* page : pages)
    if (!tab && !site_host.empty() && host_of(text_of(*page, "url")) == site_host) tab = page;
  if (!tab) tab = pages.front();
  std::string socket_url = text_of(*tab, "webSocketDebuggerUrl");
  // Without a socket URL in the entry, one is built from the endpoint and the tab's id.
  if (socket_url.empty())
    socket_url = "ws://" + host_port(endpoint.host, endpoint.port) + "/devtools/page/" + text_of(*tab, "id");
  return socket_url;
}

Result<std::unique_ptr<CdpConnection>, BridgeError> cdp_open(std::string_view endpoint, std::string_view site_url,
                                                            Random& random) {
  auto address = QV_TRY(check_devtools_url(QV_TRY(devtools_url(endpoint)), "http"));
  // Drops the query and trailing slashes, so a path of "/a/?x=1" leads to "/a/json/list" and a
  // bare "/" to "/json/list".
  std::string prefix = address.path.substr(0, address.path.find('?'));
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  auto answer = devtools_http_get(address.host, address.port, prefix + "/json/list");
  // Only a 404 leads to the second path; a failed connection or another status is reported as it
  // is.
  if (answer && answer->status == 404) answer = devtools_http_get(address.host, address.port, prefix + "/json");
  if (!answer)
    return err(unreachable("the browser's DevTools endpoint could not be reached (" + answer.error() +
                           "); start Chrome with --remote-debugging-port"));
  if (answer->status != 200)
    return err(unreachable("the browser's DevTools endpoint answered " + std::to_string(answer->status)));
  auto socket_url = QV_TRY(choose_tab(answer->body, address, site_url));
  // The socket URL comes from the browser's answer, so it passes the same check as the endpoint
  // before anything connects to it.
  auto socket_address = QV_TRY(check_devtools_url(socket_url, "ws"));
  return ws_open(socket_address, random);
}

}  // namespace qv::bridge::browser
