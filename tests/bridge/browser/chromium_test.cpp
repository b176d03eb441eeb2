// The DevTools client against a real headless chromium.
#include <gtest/gtest.h>

#include "bridge/browser/cdp_connection.hpp"
#include "support/headless_browser.hpp"

namespace qv::bridge::browser {
namespace {

TEST(Chromium, TheClientFindsTheTabAndRunsCommands) {
  testing::HeadlessBrowser browser;
  ASSERT_TRUE(browser.running()) << "chromium did not start";
  SystemRandom random;
  // The slash added to the endpoint must not get in the way of finding the tab.
  auto connection = cdp_open(browser.endpoint() + "/", "about:blank", random);
  ASSERT_TRUE(connection) << bridge_error_text(connection.error());
  // returnByValue asks for the number itself. The command's reply has a result object of its own,
  // hence the two keys in the check below.
  auto result = (*connection)->call("Runtime.evaluate", {{"expression", "6*7"}, {"returnByValue", true}});
  ASSERT_TRUE(result) << bridge_error_text(result.error());
  EXPECT_EQ((*result)["result"]["value"], 42);
  auto refused = (*connection)->call("No.suchMethod", json::Json::object());
  ASSERT_FALSE(refused);
  // The code -32601 is JSON-RPC's "method not found", passed on from the browser.
  EXPECT_EQ(bridge_error_text(refused.error()), "cdp_error: the browser refused No.suchMethod (code -32601)");
  (*connection)->close();
}

}  // namespace
}  // namespace qv::bridge::browser
