// The DevTools client against a small WebSocket server in the test: the
// frames it must refuse, the ones it must answer, and the handshake.
#include "bridge/browser/cdp_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace qv::bridge::browser {
namespace {

// A loopback server for one connection; `script` runs on its own thread with
// the accepted socket.
class ScriptedServer {
 public:
  // The port is left at zero so that the system picks a free one, and getsockname reads it back.
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns.
  explicit ScriptedServer(std::function<void(int)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before any client has connected.
      if (fd < 0) return;
      script(fd);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
  // The shutdown wakes a thread still waiting in accept; without it join could block forever. The
  // descriptor is closed only after the join, so the thread never uses a closed one.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    join();
    ::close(listener_);
  }
  // Waits for the script to end, so what it recorded can be looked at.
  void join() {
    // The check lets a test join early and the destructor join again.
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Reads one byte at a time so that nothing after the end marker is consumed; the first frame may
// follow directly. If the peer closes early, the part read so far is returned.
std::string read_until(int fd, std::string_view end) {
  std::string got;
  char c;
  while (got.find(end) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got;
}

// recv may deliver less than asked for, so this loops until n bytes are there. On false, out still
// has n bytes, and those not received are zero.
bool read_n(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t have = 0;
  while (have < n) {
    auto got = ::recv(fd, out.data() + have, n - have, 0);
    if (got <= 0) return false;
    have += static_cast<std::size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with SIGPIPE.
// The result is ignored because some cases make the client close in the middle of a send.
void send_bytes(int fd, std::string_view bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

struct ClientFrame {
  // The whole first byte, final bit and opcode together, so 0x81 is a final text frame and 0x88 a
  // close.
  std::uint8_t first = 0;
  std::string payload;
  bool masked = false;
};

// One frame as the client sent it, unmasked.
ClientFrame read_client_frame(int fd) {
  ClientFrame frame;
  std::string head;
  if (!read_n(fd, head, 2)) return frame;
  frame.first = static_cast<std::uint8_t>(head[0]);
  frame.masked = static_cast<std::uint8_t>(head[1]) & 0x80;
  std::uint64_t length = static_cast<std::uint8_t>(head[1]) & 0x7F;
  // A 7-bit length of 126 means that the real length follows in two bytes and 127 that it follows
  // in eight, high byte first. The bytes 01 00 thus give 256.
  if (length >= 126) {
    std::string ext;
    read_n(fd, ext, length == 126 ? 2 : 8);
    length = 0;
    for (char c : ext) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  std::string mask;
  read_n(fd, mask, 4);
  read_n(fd, frame.payload, length);
  // The four key bytes repeat over the payload, and applying the same XOR again restores the text.
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  return frame;
}

// A frame as a server sends it; `first` is the whole first byte.
std::string server_frame(std::uint8_t first, std::string_view payload, bool masked = false) {
  std::string out(1, static_cast<char>(first));
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  std::uint64_t n = payload.size();
  // Picks the shortest form: 125 bytes fit in the second byte, 200 bytes need the marker 126 and
  // two length bytes, and 70000 bytes need 127 and eight.
  if (n <= 125) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  }
  if (masked) out.append(4, '\0');  // a zero key leaves the payload as it is
  out.append(payload);
  return out;
}
std::string text(std::string_view payload) { return server_frame(0x81, payload); }

// Answers the handshake properly; returns the request head.
std::string accept_handshake(int fd) {
  std::string head = read_until(fd, "\r\n\r\n");
  auto at = head.find("Sec-WebSocket-Key: ");
  // The header name with its colon and space is 19 characters long, and the key is 24 characters,
  // the base64 form of 16 bytes.
  std::string key = at == std::string::npos ? "" : head.substr(at + 19, 24);
  send_bytes(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n");
  return head;
}

DevtoolsAddress address_of(const ScriptedServer& server) {
  return DevtoolsAddress{"127.0.0.1", server.port(), "/devtools/page/T1"};
}

// Carries id 1, the id a new connection gives its first command.
const std::string answer1 = R"({"id":1,"result":{"ok":true}})";

struct FrameCase {
  const char* name;
  std::string frames;                    // what the server sends once it has read the command
  std::string expected;                  // "" for the result {"ok":true}, else the error's code and message
};

TEST(CdpFrames, TheClientReadsOrRefusesWhatTheBrowserSends) {
  // Each half is 16777217 bytes, under the 33554432 limit by itself, but both together make
  // 33554434. The client must therefore count the size over all fragments of a message.
  const std::string big(33554432 / 2 + 1, 'a');
  const std::string broke = "cdp_unreachable: the browser's DevTools socket broke the protocol during Runtime.evaluate";
  // Events, replies to other ids and text that is not JSON are skipped until the reply with id 1
  // arrives. In the first bytes, 0x01 starts a fragmented text, 0x00 continues it, 0x80 ends it
  // and 0x89 is a ping. The oversized single frame is only a ten-byte header announcing 33554433
  // bytes, so it must be refused without waiting for a payload.
  const FrameCase cases[] = {
      {"an event and another id first", text(R"({"method":"Page.loadEventFired","params":{}})") +
                                            text(R"({"id":7,"result":{}})") + text("not json") + text(answer1), ""},
      {"fragments with a ping between", server_frame(0x01, answer1.substr(0, 5)) + server_frame(0x89, "hi") +
                                           server_frame(0x00, answer1.substr(5, 5)) + server_frame(0x80, answer1.substr(10)), ""},
      {"the 16-bit length form", text(R"({"id":1,"result":{"ok":true,"pad":")" + std::string(200, 'x') + "\"}}"), ""},
      {"the 64-bit length form", text(R"({"id":1,"result":{"ok":true,"pad":")" + std::string(70000, 'x') + "\"}}"), ""},
      {"a masked frame", server_frame(0x81, answer1, true), broke},
      {"an RSV bit", server_frame(0xC1, answer1), broke},
      {"a control frame of 126 bytes", server_frame(0x89, std::string(126, 'p')), broke},
      {"a control frame that is not final", server_frame(0x09, "p"), broke},
      {"a continuation with nothing to continue", server_frame(0x80, answer1), broke},
      {"a new text inside a fragmented message", server_frame(0x01, "{") + text(answer1), broke},
      {"a reserved opcode", server_frame(0x83, answer1), broke},
      {"text that is not UTF-8", text("{\"id\":1,\"result\":{\"s\":\"\xC3\x28\"}}"), broke},
      {"a frame of 32 MiB + 1", std::string("\x81\x7F\x00\x00\x00\x00\x02\x00\x00\x01", 10), broke},
      {"a message of 32 MiB + 1 in two frames", server_frame(0x01, big) + server_frame(0x80, big), broke},
      {"an error with a number code", text(R"({"id":1,"error":{"code":-32000,"message":"no"}})"),
       "cdp_error: the browser refused Runtime.evaluate (code -32000)"},
      {"an error with a text code", text(R"({"id":1,"error":{"code":"x"}})"),
       "cdp_error: the browser refused Runtime.evaluate (code ?)"},
      {"the peer going away", "", "cdp_unreachable: the browser's DevTools socket closed during Runtime.evaluate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pong;
    ScriptedServer server([&](int fd) {
      accept_handshake(fd);
      read_client_frame(fd);
      send_bytes(fd, c.frames);
      // These bytes are the ping inside the fragmented message. Its pong is the next frame the
      // client sends, ahead of the close.
      if (c.frames.find("\x89\x02hi") != std::string::npos) pong = read_client_frame(fd).payload;
      // After a result or a cdp_error the connection stays usable, so the script waits for the
      // client to close first. In the other cases it returns at once, which for the empty frames
      // is the peer going away.
      if (c.expected.empty() || c.expected.starts_with("cdp_error")) read_client_frame(fd);  // the close
    });
    SystemRandom random;
    auto connection = ws_open(address_of(server), random);
    ASSERT_TRUE(connection) << bridge_error_text(connection.error());
    auto result = (*connection)->call("Runtime.evaluate", {{"expression", "1"}});
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << bridge_error_text(result.error());
      EXPECT_EQ(result->value("ok", false), true);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(bridge_error_text(result.error()), c.expected);
    }
    connection->reset();  // closes the socket, so a server still sending stops
    server.join();
    if (c.frames.find("\x89\x02hi") != std::string::npos) {
      EXPECT_EQ(pong, "hi");
    }
  }
}

TEST(CdpFrames, AClosingBrowserGetsItsStatusBackAndLaterCommandsFailAtOnce) {
  ClientFrame echo, command;
  ScriptedServer server([&](int fd) {
    accept_handshake(fd);
    command = read_client_frame(fd);
    // The payload is the status 1001 as two bytes, 03 E9, followed by a five-letter reason. The
    // client echoes only the two status bytes.
    send_bytes(fd, server_frame(0x88, std::string("\x03\xE9going", 7)));
    echo = read_client_frame(fd);
  });
  SystemRandom random;
  auto connection = ws_open(address_of(server), random);
  ASSERT_TRUE(connection);
  auto first = (*connection)->call("Page.navigate", {{"url", "http://127.0.0.1/"}});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "the browser's DevTools socket closed during Page.navigate");
  // The script has ended by now, so this call can only fail from what the connection remembers; it
  // still names its own command.
  auto later = (*connection)->call("Runtime.evaluate", json::Json::object());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "the browser's DevTools socket closed during Runtime.evaluate");
  (*connection)->close();
  server.join();
  EXPECT_EQ(command.payload, R"({"id":1,"method":"Page.navigate","params":{"url":"http://127.0.0.1/"}})");
  EXPECT_TRUE(command.masked);
  EXPECT_EQ(command.first, 0x81);
  EXPECT_EQ(echo.first, 0x88);
  EXPECT_EQ(echo.payload, std::string("\x03\xE9", 2));
}

TEST(CdpFrames, ASilentBrowserTimesOutWithoutClosingTheConnection) {
  ScriptedServer server([&](int fd) {
    accept_handshake(fd);
    read_client_frame(fd);
    // The first command is read but never answered. The reply below has id 2, so it fits only the
    // second call, and a timed-out id must not be used again.
    read_client_frame(fd);
    send_bytes(fd, text(R"({"id":2,"result":{"ok":true}})"));
    // Waits for the client's close, so that the socket is still open when the reply is read.
    read_client_frame(fd);
  });
  SystemRandom random;
  auto connection = ws_open(address_of(server), random);
  ASSERT_TRUE(connection);
  (*connection)->set_call_limit(std::chrono::milliseconds(200));
  auto first = (*connection)->call("Runtime.evaluate", json::Json::object());
  ASSERT_FALSE(first);
  EXPECT_EQ(bridge_error_text(first.error()), "cdp_timeout: the browser did not answer Runtime.evaluate in time");
  EXPECT_FALSE((*connection)->closed());
  (*connection)->set_call_limit(std::chrono::seconds(10));
  auto second = (*connection)->call("Runtime.evaluate", json::Json::object());
  ASSERT_TRUE(second) << bridge_error_text(second.error());
}

TEST(CdpHandshake, TheRequestHasNoOriginAndABadAnswerIsRefused) {
  std::string request;
  {
    // The server's destructor joins its thread at the end of this block, so request is complete
    // before it is checked below.
    ScriptedServer server([&](int fd) { request = accept_handshake(fd); });
    SystemRandom random;
    ASSERT_TRUE(ws_open(address_of(server), random));
  }
  EXPECT_TRUE(request.starts_with("GET /devtools/page/T1 HTTP/1.1\r\n"));
  EXPECT_NE(request.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  // Chromium can refuse a DevTools socket whose handshake carries an Origin header, so the client
  // must leave it out.
  EXPECT_EQ(request.find("Origin"), std::string::npos);

  // A 101 status is not enough: the upgrade header must be there and the accept value must match
  // the key that was sent.
  const std::pair<const char*, std::string> answers[] = {
      {"status 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a wrong accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"},
      {"no upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    // The init-capture gives the script its own copy of the answer for use on the server thread.
    ScriptedServer server([&, answer = answer](int fd) {
      read_until(fd, "\r\n\r\n");
      send_bytes(fd, answer);
    });
    SystemRandom random;
    auto connection = ws_open(address_of(server), random);
    ASSERT_FALSE(connection);
    EXPECT_EQ(bridge_error_text(connection.error()),
              "cdp_unreachable: the browser's DevTools socket refused the connection (WebSocketProtocolError)");
  }
}

TEST(CdpFrames, SentFramesUseTheShortestLengthFormAndAreMasked) {
  const std::array<std::uint8_t, 4> mask{1, 2, 3, 4};
  struct Case {
    std::size_t size;
    std::size_t header;  // bytes before the payload, the key included
    std::uint8_t length_byte;
  };
  // The sizes sit on both sides of each change of form. The header is two bytes plus the four key
  // bytes, with two more length bytes from 126 on and eight from 65536 on: 6, 8 and 14.
  for (auto c : {Case{125, 6, 0x80 | 125}, Case{126, 8, 0x80 | 126}, Case{65535, 8, 0x80 | 126},
                 Case{65536, 14, 0x80 | 127}}) {
    std::string payload(c.size, 'z');
    auto frame = ws_frame(ws_opcode::text, payload, mask);
    ASSERT_EQ(frame.size(), c.header + c.size);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81);
    EXPECT_EQ(static_cast<std::uint8_t>(frame[1]), c.length_byte);
    // The key starts afresh at the first payload byte, so offset 0 is XORed with 1 and offset 3
    // with 4.
    EXPECT_EQ(frame[c.header], static_cast<char>('z' ^ 1));
    EXPECT_EQ(frame[c.header + 3], static_cast<char>('z' ^ 4));
  }
}

}  // namespace
}  // namespace qv::bridge::browser
