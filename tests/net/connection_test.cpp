// The strict request reader on real sockets: framing, bounds and time limits.
#include "net/connection.hpp"

#include <future>

#include <gtest/gtest.h>

#include "support/runtime.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::Piece;
using testing::Runtime;
using testing::send_pieces;

// Size limits for the reader and two time limits: overall bounds the whole read, quiet bounds a
// silence within it. Tests fill them in this order, so Limits{{}, 10s, 200ms} allows ten seconds
// in total but only 200ms without a byte.
struct Limits {
  ReadLimits read;
  Clock::duration overall = 2s;
  Clock::duration quiet = 2s;
};

// What the server made of one request: "body:<bytes>" or "refused:<error>";
// the client is answered with the same text.
std::string name_of(ReadError e) {
  // These texts go both into the server's outcome and into the client's answer, and the tables
  // below compare against them word for word.
  switch (e) {
    case ReadError::Closed: return "closed";
    case ReadError::Failed: return "failed";
    case ReadError::TimedOut: return "timed out";
    case ReadError::HeadTooLarge: return "head too large";
    case ReadError::BadHead: return "bad head";
    case ReadError::BadLength: return "bad length";
    case ReadError::BodyTooLarge: return "body too large";
    case ReadError::BodyTooLong: return "body too long";
  }
  return "?";
}

// Reads the head, derives the body length from it, then reads the body. The first step that fails
// goes to refuse and ends the chain. The callbacks hold the connection, which keeps it alive
// between the asynchronous steps after this function has returned.
void serve_one(const std::shared_ptr<Connection>& c, const Limits& limits, std::function<void(std::string)> seen) {
  auto refuse = [c, seen](ReadError e) {
    std::string text = "refused:" + name_of(e);
    // The outcome is reported before the answer is sent, so it does not depend on the client
    // reading anything.
    seen(text);
    c->answer(answer_bytes(refusal_status(e), {{"Content-Length", std::to_string(text.size())}}, text));
  };
  // Both limits are set before the first read, so they also cover a client that sends nothing.
  c->limit_overall(limits.overall);
  c->limit_quiet(limits.quiet);
  c->read_head(limits.read, [c, limits, seen, refuse](ReadResult<RequestHead> head) {
    if (!head) return refuse(head.error().error);
    // A head without a Content-Length gives a length of zero, so a plain GET goes on to read an
    // empty body and ends as "body:".
    auto length = body_length(*head);
    if (!length) return refuse(length.error());
    c->read_body(*length, limits.read, [c, seen, refuse](ReadResult<std::string> body) {
      if (!body) return refuse(body.error().error);
      std::string text = "body:" + *body;
      seen(text);
      c->answer(answer_bytes(200, {{"Content-Length", std::to_string(text.size())}}, text));
    });
  });
}

// Serves every connection of one listener with `limits`; the last outcome
// the server saw can be awaited.
class Server {
 public:
  explicit Server(Limits limits = {}) {
    listener_ = Listener::bind_loopback(rt_.io, 0).value();
    listener_->serve([this, limits](std::shared_ptr<Connection> c) {
      // A promise takes a single value, so the tests give each Server one request; a second
      // outcome would throw here.
      serve_one(c, limits, [this](std::string s) { outcomes_.set_value(std::move(s)); });
    });
  }
  ~Server() { listener_->close(); }
  std::uint16_t port() const { return listener_->port(); }
  std::string outcome() {
    // The future can be taken only once, so call this once for each Server. An outcome that came
    // earlier is kept in the promise, and the bounded wait turns a stuck server into a readable
    // mismatch.
    auto f = outcomes_.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return "no outcome";
    return f.get();
  }

 private:
  // Declared first because the listener is bound on its io_context, and so destroyed last.
  Runtime rt_;
  std::shared_ptr<Listener> listener_;
  std::promise<std::string> outcomes_;
};

// Announces five bytes to match "hello"; the cases vary what follows it.
const std::string head = "POST /v1/items HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\n";

TEST(RequestReader, FramingOnARealSocket) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool half_close;
    std::string expected;
  };
  // Has no line end after the 20,000 letters and is not followed by a close, so only its size can
  // cause the refusal.
  const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a');
  // The third field closes the client's sending side after the last piece. The cut-short rows need
  // it: with the sending side open the reader would go on waiting and report a timeout instead of
  // "closed". Two equal Content-Length headers are refused as a bad head although they agree, and
  // a length has to be decimal.
  const Case cases[] = {
      {"one packet", {{head + "hello"}}, false, "body:hello"},
      {"body in a later packet", {{head}, {"hel", 30ms}, {"lo", 30ms}}, false, "body:hello"},
      {"head split at its end", {{head.substr(0, head.size() - 2)}, {"\r\nhello", 30ms}}, false, "body:hello"},
      {"no body", {{"GET / HTTP/1.1\r\n\r\n"}}, false, "body:"},
      {"body longer, same packet", {{head + "hello!"}}, false, "refused:body too long"},
      {"body longer, later packet", {{head}, {"hello!", 30ms}}, false, "refused:body too long"},
      {"body shorter, then closed", {{head + "hel"}}, true, "refused:closed"},
      {"head cut short", {{"POST / HTTP/1.1\r\nHost: x"}}, true, "refused:closed"},
      {"20,000-byte head", {{big_head}}, false, "refused:head too large"},
      {"folded header", {{"GET / HTTP/1.1\r\nA: 1\r\n 2\r\n\r\n"}}, false, "refused:bad head"},
      {"two lengths",
       {{"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello"}}, false, "refused:bad head"},
      {"bad request line", {{"POST  / HTTP/1.1\r\n\r\n"}}, false, "refused:bad head"},
      {"chunked body", {{"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}}, false,
       "refused:bad length"},
      {"length not a number", {{"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n"}}, false, "refused:bad length"},
      {"length above the limit", {{"POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"}}, false,
       "refused:body too large"},
  };
  for (const Case& c : cases) {
    Server server;
    auto answer = send_pieces(server.port(), c.pieces, c.half_close);
    EXPECT_EQ(server.outcome(), c.expected) << c.name;
    ASSERT_TRUE(answer) << c.name;
    // The peer reads the answer, also when it sent more than was read.
    EXPECT_NE(answer->find(c.expected), std::string::npos) << c.name << ": " << *answer;
  }
}

TEST(RequestReader, ASlowSenderWithinTheLimitsIsRead) {
  Server server(Limits{{}, 3s, 500ms});
  std::vector<Piece> bytes;
  // One byte a piece makes 68 pieces, 63 of head and 5 of body, so about 136ms of pauses. That is
  // well within the 3s in total, and each gap is far below the 500ms of quiet.
  for (char ch : head + "hello") bytes.push_back({std::string(1, ch), 2ms});
  send_pieces(server.port(), bytes);
  EXPECT_EQ(server.outcome(), "body:hello");
}

TEST(RequestReader, TimeLimits) {
  struct Case {
    const char* name;
    Limits limits;
    std::vector<Piece> pieces;
  };
  std::vector<Piece> trickle;
  // Forty pauses of 20ms take 800ms, past the overall limit of 300ms, while no single gap comes
  // near the quiet limit of 10s.
  for (int i = 0; i < 40; ++i) trickle.push_back({"X", 20ms});
  // The opening goes in front without a pause. The letters then extend a header value that never
  // ends, so the head stays incomplete.
  trickle.insert(trickle.begin(), Piece{"POST / HTTP/1.1\r\nA: "});
  // Each row has one short limit and sets the other to 10s. With the bound of 5s checked below,
  // only the short one can have ended the read.
  const Case cases[] = {
      {"half a head, then silence", Limits{{}, 10s, 200ms}, {{"POST / HTTP/1.1\r\nHo"}}},
      {"head, then a silent body", Limits{{}, 10s, 200ms}, {{head + "he"}}},
      {"a trickle past the overall limit", Limits{{}, 300ms, 10s}, trickle},
      {"nothing at all", Limits{{}, 10s, 200ms}, {}},
  };
  for (const Case& c : cases) {
    Server server(c.limits);
    auto started = Clock::now();
    auto answer = send_pieces(server.port(), c.pieces);
    EXPECT_EQ(server.outcome(), "refused:timed out") << c.name;
    EXPECT_LT(Clock::now() - started, 5s) << c.name;
    ASSERT_TRUE(answer);
    // Searching backwards from position 0 tests for a prefix. A timed-out read ends only the
    // reading: the client still receives a full answer.
    EXPECT_EQ(answer->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.name;
  }
}

TEST(RequestReader, AnOversizedBodyIsRefusedUnreadAndThePeerStillGetsTheAnswer) {
  Server server;
  // More than the socket buffers hold, so a close without lingering resets.
  std::string body(256 * 1024, 'b');
  // 262144 is 256 * 1024, so the announced length is true and the refusal is for size alone. The
  // server decides from the head and leaves the body unread.
  auto answer = send_pieces(server.port(), {{"POST / HTTP/1.1\r\nContent-Length: 262144\r\n\r\n" + body}});
  EXPECT_EQ(server.outcome(), "refused:body too large");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u);
}

TEST(RequestReader, WorkAfterTheReadIsNotBoundByTheReadsLimits) {
  Runtime rt;
  auto listener = Listener::bind_loopback(rt.io, 0).value();
  listener->serve([](std::shared_ptr<Connection> c) {
    // Both limits are shorter than the 500ms timer below. Were they still running after the body
    // is read, they would expire before the answer is sent.
    c->limit_overall(200ms);
    c->limit_quiet(200ms);
    c->read_head({}, [c](ReadResult<RequestHead> head) {
      ASSERT_TRUE(head);
      c->read_body(*body_length(*head), {}, [c](ReadResult<std::string> body) {
        ASSERT_TRUE(body);
        // A route that waits, as a release waits for the person.
        auto wait = std::make_shared<asio::steady_timer>(c->get_executor(), 500ms);
        // The handler holds the timer itself. Otherwise the last reference would go at the end of
        // this callback, and destroying the timer would cancel the wait.
        wait->async_wait([c, wait, text = *body](std::error_code) {
          c->answer(answer_bytes(200, {{"Content-Length", std::to_string(text.size())}}, text));
        });
      });
    });
  });
  auto answer = send_pieces(listener->port(), {{head + "hello"}});
  listener->close();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
}

TEST(Listener, AcceptWaitsUntilItsDeadline) {
  Runtime rt;
  auto listener = Listener::bind_loopback(rt.io, 0).value();
  std::promise<Listener::Accepted> accepted;
  auto started = Clock::now();
  // The deadline is a point in time, not a duration. The start is taken before it is computed, so
  // the lower bound of 150ms checked below holds however slow the machine is.
  listener->accept([&](Listener::Accepted a) { accepted.set_value(std::move(a)); }, Clock::now() + 150ms);
  auto a = accepted.get_future().get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), std::error_code(asio::error::timed_out));
  EXPECT_GE(Clock::now() - started, 150ms);

  // The listener still works afterwards.
  std::promise<Listener::Accepted> second;
  listener->accept([&](Listener::Accepted a) { second.set_value(std::move(a)); }, Clock::now() + 5s);
  EXPECT_TRUE(testing::accepts_connections(listener->port()));
  auto b = second.get_future().get();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b.value()->peer_is_loopback());
}

TEST(Listener, CloseFreesThePortAtOnce) {
  Runtime rt;
  auto listener = Listener::bind_loopback(rt.io, 0).value();
  std::promise<Listener::Accepted> accepted;
  // Without a deadline, this accept can end here only through a connection or the close below.
  listener->accept([&](Listener::Accepted a) { accepted.set_value(std::move(a)); });
  // Read while the listener is still open, to have the number for the check after the close.
  std::uint16_t port = listener->port();
  listener->close();
  // Checked before the accept's callback is awaited: the port has to be free when close returns,
  // not only once the pending accept has been reported.
  EXPECT_FALSE(testing::accepts_connections(port));
  auto a = accepted.get_future().get();
  ASSERT_FALSE(a);
  // Closing does not drop the pending accept: its callback still runs, with the aborted error
  // rather than the timeout of the test above.
  EXPECT_EQ(a.error(), std::error_code(asio::error::operation_aborted));
  // A port held by a live listener cannot be bound twice.
  auto held = Listener::bind_loopback(rt.io, 0).value();
  // A failed bind comes back as an empty result that can be tested, not as an exception.
  EXPECT_FALSE(Listener::bind_loopback(rt.io, held->port()));
}

}  // namespace
}  // namespace qv::net
