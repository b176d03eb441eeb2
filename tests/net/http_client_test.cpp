// The one libcurl client against local peers: its limits and refusals, and
// the test routing taken once from the environment.
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "net/connection.hpp"
#include "platform/testing/fake_environment.hpp"
#include "support/runtime.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

TEST(TestRouting, ReadOnceFromTheEnvironmentAndKeptByTheClient) {
  platform::testing::FakeEnvironment env;
  env.set(test_address_variable, "127.0.0.1:4443");
  env.set(test_ca_variable, "/tmp/ca.pem");
  HttpClient client(read_test_routing(env));
  // Changing the variable after construction shows that the client holds the routing it was given
  // and does not look at the environment again.
  env.set(test_address_variable, "127.0.0.1:1");
  EXPECT_EQ(client.routing(), (TestRouting{"127.0.0.1:4443", "/tmp/ca.pem"}));
  // An environment with neither variable yields a default TestRouting, so without them there is no
  // test routing.
  EXPECT_EQ(read_test_routing(platform::testing::FakeEnvironment()), TestRouting{});
}

// A peer that reads a request and answers with `bytes` after `pause`, or
// never when `pause` is long.
class Peer {
 public:
  // Starts serving before the constructor returns, so url() can be used at once. Port 0 lets the
  // system pick a free port. The handlers copy `bytes` and `pause`, as they run on the runtime's
  // threads after the arguments are gone.
  Peer(std::string bytes, std::chrono::milliseconds pause) {
    listener_ = Listener::bind_loopback(rt_.io, 0).value();
    listener_->serve([bytes, pause](std::shared_ptr<Connection> c) {
      c->read_line(4096, 16384, [c, bytes, pause](ReadResult<std::string>) {
        // The handler holds the timer as well as the connection. Without that the timer would be
        // destroyed at the end of this callback, which cancels the wait and would send the answer
        // early, since the error code is ignored.
        auto timer = std::make_shared<asio::steady_timer>(c->get_executor(), pause);
        timer->async_wait([c, timer, bytes](std::error_code) { c->answer(bytes); });
      });
    });
  }
  ~Peer() { listener_->close(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_->port()) + "/x"; }

 private:
  // Declared before the listener, which is bound to this io_context, and so destroyed after it.
  testing::Runtime rt_;
  std::shared_ptr<Listener> listener_;
};

// A plain request with short limits. The overall limit of one second lies well under the 5000 ms
// pause of the slow peers below.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.protocols = "http";
  r.limits.connect_seconds = 2;
  r.limits.overall_seconds = 1;
  return r;
}

TEST(HttpClient, AnswersAnyStatusAndKeepsTheChallenge) {
  Peer peer("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"x\"\r\nContent-Length: 2\r\n\r\n{}", 0ms);
  // A 401 is a reply and not a failure: the error side is kept for requests that got no usable
  // answer.
  auto reply = HttpClient().perform(get(peer.url()));
  ASSERT_TRUE(reply) << reply.error().detail;
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, "{}");
  EXPECT_EQ(reply->www_authenticate, "Bearer realm=\"x\"");
}

TEST(HttpClient, LimitsAndRefusals) {
  struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds pause;
    std::function<void(HttpRequest&)> adjust;
    HttpFailure expected;
  };
  // Both oversized bodies hold 100 bytes against a cap of 99. One is declared in Content-Length;
  // the other has no declared length, so the excess shows only as the bytes arrive.
  const Case cases[] = {
      {"overall limit", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 5000ms, [](HttpRequest&) {},
       HttpFailure::Timeout},
      {"low-speed limit", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 5000ms,
       [](HttpRequest& r) {
         // Takes away the one-second limit set by get(), so that the timeout must come from the
         // low-speed rule.
         r.limits.overall_seconds = 0;
         r.limits.low_speed_bytes = 1;
         r.limits.low_speed_seconds = 1;
       },
       HttpFailure::Timeout},
      {"declared body above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'), 0ms,
       [](HttpRequest& r) { r.limits.max_body = 99; }, HttpFailure::TooLarge},
      {"body above the cap, to the close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'a'), 0ms,
       [](HttpRequest& r) { r.limits.max_body = 99; }, HttpFailure::TooLarge},
      {"a header that splits the request", "HTTP/1.1 200 OK\r\n\r\n", 0ms,
       [](HttpRequest& r) { r.headers = {{"X", "a\r\nInjected: b"}}; }, HttpFailure::BadHeader},
      {"a scheme not allowed", "HTTP/1.1 200 OK\r\n\r\n", 0ms, [](HttpRequest& r) { r.protocols = "https"; },
       HttpFailure::Transport},
  };
  for (const Case& c : cases) {
    Peer peer(c.answer, c.pause);
    HttpRequest request = get(peer.url());
    c.adjust(request);
    auto started = std::chrono::steady_clock::now();
    auto reply = HttpClient().perform(request);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().failure, c.expected) << c.name << ": " << reply.error().detail;
    // Four seconds is less than the slow peer's pause of five, so a client that simply waited for
    // the answer fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.name;
  }
}

TEST(HttpClient, NothingListeningIsAConnectFailure) {
  std::uint16_t port;
  {
    // Binds a listener only to learn a free port number. The block ends before the request is
    // made, so that nothing listens there any more.
    testing::Runtime rt(1);
    port = Listener::bind_loopback(rt.io, 0).value()->port();
  }
  auto reply = HttpClient().perform(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().failure, HttpFailure::Connect);
}

}  // namespace
}  // namespace qv::net
