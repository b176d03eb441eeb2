// The page driver and the login-fill script in a real headless chromium,
// on login pages served by the test.
#include "bridge/browser/page_driver.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/headless_browser.hpp"
#include "support/login_pages.hpp"

namespace qv::bridge::browser {
namespace {

using namespace std::chrono_literals;
using Pages = std::map<std::string, std::string>;

// The username autocomplete makes the first field a strong match, while a bare email field
// elsewhere in these tests counts only as a weak one.
const char* const one_page_form =
    "<!doctype html><title>in</title><form method=post action=/session>"
    "<input name=email autocomplete=username><input type=password name=pw>"
    "<button type=submit>Sign in</button></form>";

class PageDriverTest : public ::testing::Test {
 protected:
  // Opens `path` in the tab and waits for it to be complete.
  std::unique_ptr<PageDriver> open(testing::LoginPages& pages, const std::string& path) {
    auto driver = cdp_connect(browser_.endpoint(), "about:blank", random_);
    // A gtest ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and the caller gets a null driver to check.
    EXPECT_TRUE(driver) << bridge_error_text(driver.error());
    if (!driver) return nullptr;
    EXPECT_TRUE((*driver)->navigate(pages.url(path)));
    wait_complete(**driver, pages.url(path));
    return std::move(*driver);
  }
  // Polls every 20 ms for up to ten seconds. Both the URL and the ready state are needed, because
  // the page being left may still report itself complete. A failed location call is simply tried
  // again.
  static void wait_complete(PageDriver& driver, const std::string& url) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto where = driver.location();
      if (where && where->ready == "complete" && where->url == url) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the page did not load: " << url;
  }

  testing::HeadlessBrowser browser_;
  SystemRandom random_;
};

TEST_F(PageDriverTest, AOnePageFormIsTaggedFilledAndSubmittedWithTheValuesOnlyTyped) {
  ASSERT_TRUE(browser_.running());
  testing::LoginPages pages(Pages{{"/login", one_page_form}, {"/home", "<!doctype html><p>welcome</p>"}});
  auto driver = open(pages, "/login");
  ASSERT_TRUE(driver);
  // The fields must be detected before they can be focused or submitted by name, since those calls
  // look for the tags set here.
  auto report = driver->detect(true);
  ASSERT_TRUE(report) << bridge_error_text(report.error());
  EXPECT_TRUE(report->username && report->username_editable && report->username_strong && report->password);
  EXPECT_FALSE(report->otp);

  auto user = driver->focus("username", true);
  ASSERT_TRUE(user && user->focused);
  ASSERT_TRUE(driver->insert_text("u@x"));
  auto password = driver->focus("password", true);
  ASSERT_TRUE(password && password->focused);
  // The focused field's type is checked before the secret is typed into it.
  EXPECT_EQ(password->type, "password");
  ASSERT_TRUE(driver->insert_text("SENTINEL-pw"));
  auto clicked = driver->submit("password");
  ASSERT_TRUE(clicked && *clicked);
  wait_complete(*driver, pages.url("/home"));
  // Exactly one post shows that the click did not submit the form twice.
  ASSERT_EQ(pages.posts().size(), 1u);
  // The body is form-encoded, so the @ typed into the username field arrives as %40.
  EXPECT_EQ(pages.posts()[0], "POST /session\nemail=u%40x&pw=SENTINEL-pw");
  auto after = driver->probe();
  // The probe reads the page that is now in the tab, where the password field is gone.
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->password);
  ASSERT_TRUE(driver->cleanup());
}

TEST_F(PageDriverTest, TheScriptFindsOnlyFieldsThatCountAndEmptiesPasswords) {
  ASSERT_TRUE(browser_.running());
  struct Case {
    const char* name;
    std::string body;
    // The two empty strings at the start of each expected report stand for the URL and the ready
    // state, which are checked against the served page instead.
    FieldReport expected;
  };
  // A field counts only if it can be seen. Being present and being editable are reported apart:
  // the readonly code field of length 6 is found but not editable, while the one of length 4 is
  // not taken for a code at all.
  const Case cases[] = {
      {"a hidden, a zero-size and an invisible password are no password",
       "<input type=password style='display:none'><input type=password style='width:0;height:0;border:0;padding:0'>"
       "<input type=password style='visibility:hidden'><input name=login>",
       {"", "", true, true, false, false, false, false}},
      {"a name with user and code is the one-time-code field",
       "<input type=text name=usercode>", {"", "", false, false, false, false, true, true}},
      {"a numeric field of 4 is no code, of 6 it is",
       "<input inputmode=numeric maxlength=4 id=a><input inputmode=numeric maxlength=6 readonly>",
       {"", "", false, false, false, false, true, false}},
      {"a weak username field", "<input type=email>", {"", "", true, true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoginPages pages(Pages{{"/p", "<!doctype html><body>" + c.body + "</body>"}});
    auto driver = open(pages, "/p");
    ASSERT_TRUE(driver);
    auto report = driver->probe();
    ASSERT_TRUE(report) << bridge_error_text(report.error());
    EXPECT_EQ(report->url, pages.url("/p"));
    EXPECT_EQ(report->ready, "complete");
    EXPECT_EQ(report->username, c.expected.username);
    EXPECT_EQ(report->username_editable, c.expected.username_editable);
    EXPECT_EQ(report->username_strong, c.expected.username_strong);
    EXPECT_EQ(report->password, c.expected.password);
    EXPECT_EQ(report->otp, c.expected.otp);
    EXPECT_EQ(report->otp_editable, c.expected.otp_editable);
  }
}

TEST_F(PageDriverTest, SubmitSkipsDisabledControlsAndClearEmptiesEveryTypedPassword) {
  ASSERT_TRUE(browser_.running());
  // The form has a disabled-looking button ahead of the usable one. Clicking the second leads to
  // /typeless and cancels the submit, while submitting the form directly would lead to /sent, so
  // the page reached tells which way was taken.
  testing::LoginPages pages(
      Pages{{"/p", "<!doctype html><form onsubmit='location.href=\"/sent\";return false'>"
                   "<input type=password id=pw><button aria-disabled=true type=submit>no</button>"
                   "<button onclick='location.href=\"/typeless\";return false'>go</button></form>"
                   "<input type=password id=other>"},
            {"/typeless", "<!doctype html><p>clicked</p>"}});
  auto driver = open(pages, "/p");
  ASSERT_TRUE(driver);
  ASSERT_TRUE(driver->detect(true));
  ASSERT_TRUE(driver->focus("password", true)->focused);
  ASSERT_TRUE(driver->insert_text("one"));
  auto cleared = driver->clear({});
  ASSERT_TRUE(cleared);
  // The fallback of 99 makes a missing count fail the check instead of passing for a number of
  // fields.
  EXPECT_EQ(cleared->value_or(99), 1u);  // the typed one; the empty one is left
  // A name without a tagged field is not an error: the call succeeds, reports that nothing was
  // focused and still gives the page's URL.
  auto focus = driver->focus("nothing-tagged", false);
  ASSERT_TRUE(focus);
  EXPECT_FALSE(focus->focused);
  EXPECT_EQ(focus->url, pages.url("/p"));
  auto clicked = driver->submit("password");
  ASSERT_TRUE(clicked && *clicked);
  wait_complete(*driver, pages.url("/typeless"));
  // Arriving at /typeless does not rule out an earlier submit, so the requests are searched for
  // /sent as well.
  for (const auto& request : pages.requests()) EXPECT_NE(request, "GET /sent");
  // Nothing is expected to listen on port 1, so the browser cannot load the page and navigate must
  // report that as an error.
  auto unknown = driver->navigate("http://127.0.0.1:1/");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "navigation_failed");
}

}  // namespace
}  // namespace qv::bridge::browser
