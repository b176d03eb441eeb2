// The client side over the platform's blocking TCP connect, against a peer
// that writes exact bytes.
#include "net/answer_reader.hpp"

#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Accepts one connection, reads the request head, then writes `pieces`
// (each after its pause) and closes unless told to stay silent.
class Peer {
 public:
  // Port 0 lets the system choose a free port. The acceptor is bound and listening before the
  // thread starts, so port() is valid and a client may connect as soon as the constructor returns.
  explicit Peer(std::vector<std::pair<std::string, std::chrono::milliseconds>> pieces, bool hold_open = false)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, pieces = std::move(pieces), hold_open] {
      tcp::socket s(io_);
      // Blocks until a client comes. A test has to connect before the Peer is destroyed, or the
      // join in the destructor would keep waiting.
      acceptor_.accept(s);
      std::error_code ec;
      asio::read_until(s, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
      for (const auto& [bytes, pause] : pieces) {
        std::this_thread::sleep_for(pause);
        // Errors are dropped because the reader may give up and close before all pieces are sent,
        // as it does when a limit is passed.
        asio::write(s, asio::buffer(bytes), ec);
      }
      // Leaving the lambda closes the socket, which the client sees as the end of the stream.
      // Waiting here keeps the connection open and silent until the destructor releases it.
      if (hold_open) release_.get_future().wait();
    });
  }
  ~Peer() {
    // Must come before the join, as a peer told to hold open is waiting for it. For other peers
    // the value is simply not read.
    release_.set_value();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The peer's thread fills this without a lock, so read it only after part of the answer has
  // arrived: the peer writes only once it has finished reading the request.
  const std::string& request() const { return request_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string request_;
  std::promise<void> release_;
  std::thread thread_;
};

std::unique_ptr<platform::TcpConnection> connect_to(std::uint16_t port) {
  auto c = platform::connect_tcp("127.0.0.1", port, 2s);
  // A failed connect is recorded here without ending the test, so callers assert on the returned
  // pointer before they use it.
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? std::move(c).value() : nullptr;
}

// Folds status and body, or the error, into one string, so that a table row needs a single
// expected value: a 404 with body [1,2] becomes "404:[1,2]".
std::string outcome(const Result<Answer, AnswerError>& r) {
  if (r) return std::to_string(r->head.status) + ":" + r->body;
  switch (r.error()) {
    case AnswerError::Closed: return "closed";
    case AnswerError::Failed: return "failed";
    case AnswerError::TimedOut: return "timed out";
    case AnswerError::TooLarge: return "too large";
    case AnswerError::Malformed: return "malformed";
  }
  return "?";
}

TEST(AnswerReader, FramesTheBodyAsTheHeadSays) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> pieces;
    std::string expected;
  };
  // In the chunked row the extension after 5 is ignored, 6 counts the space before "world", and
  // the trailer is skipped, which leaves 11 bytes. Where the head gives neither a length nor a
  // coding, the close ends the body; where it gives a length, an early close is an error and the
  // partial body is not returned.
  const Case cases[] = {
      {"length", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0ms}}, "200:hello"},
      {"length over reads", {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", 0ms}, {"llo", 30ms}}, "200:hello"},
      {"length, extra bytes dropped", {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 0ms}}, "200:he"},
      {"length, closed early", {{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", 0ms}}, "closed"},
      {"chunked",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n", 0ms},
        {"6\r\n world\r\n0\r\nTrailer: x\r\n\r\n", 30ms}},
       "200:hello world"},
      {"chunked, bad size", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 0ms}},
       "malformed"},
      {"chunked, no CR LF after the data",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", 0ms}}, "malformed"},
      {"other coding", {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx", 0ms}}, "malformed"},
      {"to the close", {{"HTTP/1.1 404 Not Found\r\n\r\n[1,", 0ms}, {"2]", 30ms}}, "404:[1,2]"},
      {"no body for 204", {{"HTTP/1.1 204 No Content\r\n\r\n", 0ms}}, "204:"},
      {"bad status line", {{"HTTP/1.1 2000 OK\r\n\r\n", 0ms}}, "malformed"},
      {"bad length", {{"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", 0ms}}, "malformed"},
      {"no head at all", {{"HTTP/1.1 200 OK\r\n", 0ms}}, "closed"},
  };
  for (const Case& c : cases) {
    // A Peer accepts one connection, so each row has its own. It closes after its last piece, and
    // the rows that end in a close depend on that.
    Peer peer(c.pieces);
    auto conn = connect_to(peer.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send_all(request_bytes("GET", "/json/list", {{"Host", "127.0.0.1"}, {"Connection", "close"}})));
    EXPECT_EQ(outcome(read_answer(*conn, {})), c.expected) << c.name;
  }
}

TEST(AnswerReader, BoundsInSizeAndTime) {
  // The limits are 64 bytes of head, 16 of body and 300ms. The first row's head takes 124 bytes.
  // Two chunks of 9 pass singly but add up to 18. The declared length of 17 is refused from the
  // head alone, as no body byte follows it.
  AnswerLimits small{64, 16, 300ms};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> pieces;
    std::string expected;
  };
  const Case cases[] = {
      {"head above its limit", {{"HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 0ms}}, "too large"},
      {"length above the body limit", {{"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", 0ms}}, "too large"},
      {"chunks above the body limit",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n9\r\n123456789\r\n0\r\n\r\n", 0ms}},
       "too large"},
      {"body to the close above the limit", {{"HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'b'), 0ms}}, "too large"},
      {"silent peer", {}, "timed out"},
      {"head in time, body too slow", {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", 0ms}}, "timed out"},
  };
  for (const Case& c : cases) {
    // The open connection makes the silent rows end by the time limit; a close would give "closed"
    // instead.
    Peer peer(c.pieces, /*hold_open=*/true);
    auto conn = connect_to(peer.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send_all(request_bytes("GET", "/", {})));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(read_answer(*conn, small)), c.expected) << c.name;
    // Ten times the time limit leaves room for a slow machine and still shows that the read is
    // bounded.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
  }
}

TEST(AnswerReader, AnUpgradeLeavesTheBytesAfterTheHead) {
  // The four bytes after the blank line go out in the same write as the head, so one read can take
  // both. They have to be handed on in rest, or the new protocol would lose its first bytes.
  Peer peer({{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi", 0ms}});
  auto conn = connect_to(peer.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send_all(request_bytes("GET", "/devtools/page/1", {{"Host", "127.0.0.1:9"}, {"Upgrade", "websocket"}})));
  auto start = read_answer_head(*conn, {});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->head.status, 101);
  // The name is found whatever its case, and the value keeps its own.
  EXPECT_EQ(*start->head.find("connection"), "Upgrade");
  EXPECT_EQ(start->rest, "\x81\x02hi");
  // Headers are written in the order given, and none are added.
  EXPECT_EQ(peer.request(), "GET /devtools/page/1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nUpgrade: websocket\r\n\r\n");
}

TEST(ChunkedBody, ByteByByte) {
  // Sizes are hexadecimal: A stands for the ten bytes of "pedia in  ", two closing spaces
  // included, which with the four of "Wiki" gives 14.
  const std::string wire = "4\r\nWiki\r\nA;x=\"y\"\r\npedia in  \r\n0\r\n\r\n";
  ChunkedBody body(1024);
  // Stops one byte short of the end, so Done may come only with the final LF, not already at the
  // zero size.
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) ASSERT_EQ(body.feed(wire.substr(i, 1)), ChunkedBody::State::More) << i;
  EXPECT_EQ(body.feed(wire.substr(wire.size() - 1)), ChunkedBody::State::Done);
  EXPECT_EQ(body.body(), "Wikipedia in  ");
  ChunkedBody endless(1024);
  // Every digit is valid hexadecimal, but the size line never ends. It is refused as malformed
  // rather than collected without bound.
  EXPECT_EQ(endless.feed(std::string(5000, '1')), ChunkedBody::State::Malformed);
}

TEST(TcpConnect, RefusedAndUnresolvable) {
  std::uint16_t closed_port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The acceptor obtains a free port from the system and gives it up at the end of the block, so
    // nothing listens there when the connect is tried.
    closed_port = a.local_endpoint().port();
  }
  auto refused = platform::connect_tcp("127.0.0.1", closed_port, 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::ConnectFailure::Kind::Refused);
  // Names under .invalid are reserved not to resolve, so this fails at the lookup and port 80 is
  // not reached.
  auto nowhere = platform::connect_tcp("no-such-host.invalid", 80, 2s);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, platform::ConnectFailure::Kind::Resolve);
}

}  // namespace
}  // namespace qv::net
