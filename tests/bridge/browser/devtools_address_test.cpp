// The loopback check of DevTools URLs and the choice of the tab.
#include "bridge/browser/devtools_address.hpp"

#include <gtest/gtest.h>

#include "bridge/browser/cdp_connection.hpp"

namespace qv::bridge::browser {
namespace {

TEST(DevtoolsAddress, OnlyLoopbackHostsWithoutCredentialsPass) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* error;  // nullptr: passes
    DevtoolsAddress address;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9222", "http", nullptr, {"127.0.0.1", 9222, "/"}},
      {"http://localhost/x/?a=1", "http", nullptr, {"localhost", 80, "/x/?a=1"}},
      {"http://[::1]:9/", "http", nullptr, {"::1", 9, "/"}},
      {"ws://127.0.0.1:9/devtools/page/A", "ws", nullptr, {"127.0.0.1", 9, "/devtools/page/A"}},
      {"wss://127.0.0.1:9/devtools/page/A", "ws", "the DevTools URL must be ws://", {}},
      {"https://127.0.0.1:9222", "http", "the DevTools URL must be http://", {}},
      {"http://10.0.0.1:9222", "http", "the DevTools URL must name 127.0.0.1, localhost or ::1", {}},
      {"http://127.0.0.2:9222", "http", "the DevTools URL must name 127.0.0.1, localhost or ::1", {}},
      {"http://localhost.example:9222", "http", "the DevTools URL must name 127.0.0.1, localhost or ::1", {}},
      {"http://u:p@127.0.0.1:9222", "http", "the DevTools URL must not carry credentials", {}},
      {"127.0.0.1:9222", "http", "the DevTools URL is not a URL", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The scheme is passed in because the endpoint is reached over http and a tab's socket over
    // ws; wss and https do not count as either.
    auto got = check_devtools_url(c.url, c.scheme);
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.address);
    } else {
      ASSERT_FALSE(got);
      // The refusals share one code, so only the message tells them apart.
      EXPECT_EQ(got.error().code, "cdp_url_not_loopback");
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // All trailing slashes go, so that a path can be appended to the result.
  EXPECT_EQ(devtools_url("http://127.0.0.1:9222//").value(), "http://127.0.0.1:9222");
  EXPECT_EQ(devtools_url("").error().message, "the DevTools URL is not configured");
  // The host comes back in lower case without its port, and text that is not a URL gives an empty
  // string.
  EXPECT_EQ(host_of("https://Sign.Example.COM:8443/a"), "sign.example.com");
  EXPECT_EQ(host_of("http://[::1]:80/"), "::1");
  EXPECT_EQ(host_of("no url"), "");
  // An IPv6 host gets its brackets back, since otherwise its colons would run into the port.
  EXPECT_EQ(host_port("::1", 9222), "[::1]:9222");
}

TEST(DevtoolsTargets, TheTabIsTheExactUrlThenTheHostThenTheFirstPage) {
  const DevtoolsAddress endpoint{"127.0.0.1", 9222, "/"};
  const std::string list = R"([
    {"type":"service_worker","url":"https://a.test/sw.js","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/SW"},
    {"type":"page","url":"devtools://devtools/inspector.html","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/DT"},
    {"type":"page","url":"https://b.test/","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/B"},
    {"type":"page","url":"https://a.test/other","id":"A1"},
    {"type":"page","url":"https://a.test/login","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/page/A2"}])";
  struct Case {
    const char* site;
    const char* socket;
  };
  // The login URL matches A2 exactly, although A1 has the same host and comes earlier. The second
  // site matches by host only and takes the first such page, A1, whose socket URL is built from
  // the endpoint and its id. The third matches nothing and falls back to B.
  for (auto c : {Case{"https://a.test/login", "ws://127.0.0.1:9222/devtools/page/A2"},
                 Case{"https://a.test/elsewhere", "ws://127.0.0.1:9222/devtools/page/A1"},
                 Case{"https://c.test/", "ws://127.0.0.1:9222/devtools/page/B"}}) {
    SCOPED_TRACE(c.site);
    auto got = choose_tab(list, endpoint, c.site);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.socket);
  }
  auto none = choose_tab(R"([{"type":"page","url":"devtools://x"},{"type":"worker","url":"https://a.test/"}])",
                         endpoint, "https://a.test/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "no_page");
  // Valid JSON that is not an array is refused as a bad answer rather than treated as an empty
  // list.
  auto not_list = choose_tab(R"({"type":"page"})", endpoint, "https://a.test/");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message, "the browser's DevTools endpoint did not answer a target list");
}

}  // namespace
}  // namespace qv::bridge::browser
