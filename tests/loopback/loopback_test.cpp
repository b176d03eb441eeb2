/*
 * Checks the loopback listener at three levels: the function that builds the browser's reply, real
 * TCP exchanges against a Loopback on a background io_context, and the same calls made as registry
 * commands. The socket tests mostly take the same path: listen gives a port, wait_for turns the
 * wait's callback into a future, a blocking client plays the browser, and the future yields the
 * callback address or a failure. A Runtime is declared before its Loopback, so the io_context
 * outlives the object that refers to it.
 */
#include "loopback/loopback.hpp"

#include <future>
#include <optional>
#include <thread>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

namespace qv::loopback {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kConnected = "https://account.orbiline.test/connected";
constexpr std::string_view kFailed = "https://account.orbiline.test/connect-failed";

// A runtime on its own thread, as the app's workers are.
class Runtime {
 public:
  // The members are built in declaration order, so io and its work guard exist before the thread
  // enters run(). Without the guard, run() would return at once, as no operation is pending yet.
  Runtime() : guard_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
  ~Runtime() {
    // Dropping the guard alone would leave run() waiting on pending operations, so stop() ends it
    // too. The join must come before io is destroyed, and a thread still joinable at its
    // destruction would terminate the process.
    guard_.reset();
    io.stop();
    thread_.join();
  }
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// The browser: sends `request` (if any) and reads the answer to its end.
std::optional<std::string> exchange(std::uint16_t port, std::string_view request) {
  // This context is never run: the calls below are all blocking ones.
  asio::io_context io;
  tcp::socket s(io);
  std::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  // No value means the connection failed. An empty string means it was made and then closed
  // without an answer, and the tests tell the two apart.
  if (ec) return std::nullopt;
  if (!request.empty()) asio::write(s, asio::buffer(request), ec);
  std::string answer;
  // Reads until the peer closes. The end of the stream also sets ec, so ec is ignored and the
  // bytes gathered so far are returned.
  asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  std::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

std::future<AppResult<std::string>> wait_for(Loopback& loopback, std::string_view connected = kConnected) {
  // The callback runs after this function has returned, so it shares ownership of the promise. It
  // must run only once, as a second set_value would throw.
  auto promise = std::make_shared<std::promise<AppResult<std::string>>>();
  auto future = promise->get_future();
  loopback.wait(std::string(connected), std::string(kFailed), [promise](AppResult<std::string> r) { promise->set_value(std::move(r)); });
  return future;
}

std::string failure_text(const AppResult<std::string>& r) { return r ? "(no failure)" : r.error().display(); }

TEST(LoopbackReply, RedirectsTheBrowserToTheAccountHost) {
  EXPECT_EQ(loopback_reply("/callback?code=c&state=s", kConnected, kFailed, "account.orbiline.test"),
            "HTTP/1.1 302 Found\r\nLocation: https://account.orbiline.test/connected\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
}

TEST(LoopbackReply, AnErrorParameterSendsTheBrowserToConnectFailed) {
  // A value, an empty value and a bare name all count as an error: the presence of the parameter
  // decides, not its content.
  for (std::string_view target : {"/callback?error=access_denied&state=s", "/callback?state=s&error=", "/callback?error"}) {
    EXPECT_NE(loopback_reply(target, kConnected, kFailed, "account.orbiline.test")
                  .find("Location: https://account.orbiline.test/connect-failed\r\n"),
              std::string::npos)
        << target;
  }
  // A target that does not parse counts as no error.
  EXPECT_NE(loopback_reply("/call back?error=x", kConnected, kFailed, "account.orbiline.test").find("/connected\r\n"),
            std::string::npos);
}

TEST(LoopbackReply, AnAddressThatDoesNotQualifyGetsTheClosingPage) {
  // The expected header below spells out 159, so a change to the page has to change both numbers.
  EXPECT_EQ(closing_page.size(), 159u);
  const std::string page = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 159\r\n"
                           "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" +
                           std::string(closing_page);
  // Each address departs from the accepted one: a query, a port, another host, plain http, user
  // information, a fragment, text that is no URL, and an IP address as host. One such difference
  // is enough to lose the redirect.
  for (std::string_view connected :
       {"https://account.orbiline.test/connected?x=1", "https://account.orbiline.test:8443/connected",
        "https://evil.test/connected", "http://account.orbiline.test/connected", "https://u:p@account.orbiline.test/connected",
        "https://account.orbiline.test/connected#top", "not a url", "https://127.0.0.1/connected"}) {
    EXPECT_EQ(loopback_reply("/callback?code=c", connected, kFailed, "account.orbiline.test"), page) << connected;
  }
}

TEST(LoopbackWait, AnswersTheCallbackAddressAndRedirectsTheBrowser) {
  Runtime rt;
  Loopback loopback(rt.io);
  auto port = loopback.listen();
  ASSERT_TRUE(port);
  auto result = wait_for(loopback);
  auto answer = exchange(port.value(), "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(answer);
  // The 23 characters are the 18 of the status line, its CR LF and the first three of the Location
  // header.
  EXPECT_EQ(answer->substr(0, 23), "HTTP/1.1 302 Found\r\nLoc");
  auto r = result.get();
  ASSERT_TRUE(r) << failure_text(r);
  // The Host header sent above has no port, so the port in this address comes from the listener.
  EXPECT_EQ(r.value(), "http://127.0.0.1:" + std::to_string(port.value()) + "/callback?code=abc&state=xyz");
  // One listen serves one wait; the port is closed afterwards.
  EXPECT_FALSE(accepts_connections(port.value()));
  EXPECT_EQ(failure_text(wait_for(loopback).get()), "not listening");
}

TEST(LoopbackWait, TakesTheTargetUpToTheLineEndWhenThereIsNoVersion) {
  Runtime rt;
  Loopback loopback(rt.io);
  auto port = loopback.listen().value();
  auto result = wait_for(loopback);
  // Nothing stands between the space and the line end, so the target is empty and the address
  // expected below stops after the port, without a slash.
  exchange(port, "GET \n");
  EXPECT_EQ(result.get().value(), "http://127.0.0.1:" + std::to_string(port));
}

TEST(LoopbackWait, RefusesWhatIsNotAGetAndClosesTheConnectionUnanswered) {
  // The method is matched by case. The bare "GET" has no space or line end, and the client keeps
  // its socket open, yet it is refused as no callback rather than left to time out.
  for (std::string_view request : {"POST /callback HTTP/1.1\r\n\r\n", "get /callback HTTP/1.1\r\n\r\n", "GET"}) {
    // A wait uses up its listen, so each request gets a new runtime and listener.
    Runtime rt;
    Loopback loopback(rt.io);
    auto port = loopback.listen().value();
    auto result = wait_for(loopback);
    auto answer = exchange(port, request);
    EXPECT_EQ(failure_text(result.get()), "not a sign-in callback") << request;
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "") << request;
  }
}

TEST(LoopbackWait, TimesOutWithoutAConnectionAndWithASilentOne) {
  Runtime rt;
  // The 150ms limit keeps both halves of the test short.
  Loopback loopback(rt.io, Limits{150ms, 8192});
  auto port = loopback.listen().value();
  EXPECT_EQ(failure_text(wait_for(loopback).get()), "sign-in timed out");
  // A timeout closes the port just as an answer does, which is why the second half has to listen
  // again.
  EXPECT_FALSE(accepts_connections(port));

  port = loopback.listen().value();
  auto result = wait_for(loopback);
  asio::io_context io;
  tcp::socket silent(io);
  std::error_code ec;  // on a loaded machine the deadline may pass before the connect
  silent.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(failure_text(result.get()), "sign-in timed out");
}

TEST(LoopbackListen, ASecondListenLeavesOnlyTheSecondPortOpen) {
  Runtime rt;
  Loopback loopback(rt.io);
  auto first = loopback.listen().value();
  auto second = loopback.listen().value();
  EXPECT_NE(first, second);
  // This is checked before any wait, so it is the second listen itself that closes the first port.
  EXPECT_FALSE(accepts_connections(first));
  auto result = wait_for(loopback);
  exchange(second, "GET /callback?code=1 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(result.get());
}

TEST(LoopbackCommands, WaitAnswersLaterWithoutHoldingTheCaller) {
  Runtime rt;
  Loopback loopback(rt.io);
  ipc::InlineExecutor inline_executor;
  ipc::Registry registry(inline_executor, inline_executor);
  registry.add(handlers(loopback));

  std::optional<ipc::Outcome> listened;
  ASSERT_TRUE(registry.invoke("loopback_listen", ipc::Json::object(), [&](ipc::Outcome o) { listened = std::move(o); }));
  // The first test shows that the callback ran before invoke returned, which the inline executor
  // makes possible; the second that the outcome is a success.
  ASSERT_TRUE(listened && *listened);
  auto port = listened->value().at("port").get<std::uint16_t>();

  // This answer comes from the runtime's thread once the browser has called, so it needs a promise
  // where the listen above could use a plain optional.
  std::promise<ipc::Outcome> waited;
  registry.invoke("loopback_wait", ipc::Json{{"connected", kConnected}, {"connectFailed", kFailed}},
                  [&](ipc::Outcome o) { waited.set_value(std::move(o)); });
  auto future = waited.get_future();
  // invoke has returned and nothing is answered yet: no thread is parked on the browser.
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  exchange(port, "GET /callback?error=access_denied&state=s HTTP/1.1\r\n\r\n");
  auto outcome = future.get();
  ASSERT_TRUE(outcome);
  // An error parameter changes only where the browser is sent. The command still succeeds and
  // hands over the whole address, error included.
  EXPECT_EQ(outcome.value(), ipc::Json("http://127.0.0.1:" + std::to_string(port) + "/callback?error=access_denied&state=s"));

  std::optional<ipc::Outcome> again;
  registry.invoke("loopback_wait", ipc::Json{{"connected", kConnected}, {"connectFailed", kFailed}},
                  [&](ipc::Outcome o) { again = std::move(o); });
  // With no listen in force the wait fails inside invoke, so the outcome is already here.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error().text, "not listening");

  std::optional<ipc::Outcome> bad;
  registry.invoke("loopback_wait", ipc::Json{{"connected", kConnected}}, [&](ipc::Outcome o) { bad = std::move(o); });
  // The missing key is reported through the callback as a failed outcome, also before invoke
  // returns.
  ASSERT_TRUE(bad && !*bad);
  EXPECT_EQ(bad->error().text,
            "invalid args `connectFailed` for command `loopback_wait`: command loopback_wait missing required key connectFailed");
}

}  // namespace
}  // namespace qv::loopback
