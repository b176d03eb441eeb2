// sign_in_browser with a fake credential service: the argument checks, and
// whole runs in a real headless chromium on pages served by the test.
#include "bridge/browser/sign_in_run.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/headless_browser.hpp"
#include "support/login_pages.hpp"

namespace qv::bridge::browser {
namespace {

using namespace std::chrono_literals;
using Pages = std::map<std::string, std::string>;

// Made only of letters, digits and a hyphen, so form encoding leaves it as it is: the tests can
// look for `"pw=" + sentinel` in a query or body, and for the bare text in a log line.
const std::string sentinel = "SENTINEL-7f3a";

// The fake side of one run: what the credential service answers, and what it was asked and logged.
// The functions made by services() capture `this`, so a Rig has to stay in place and outlive the
// SignInServices taken from it.
struct Rig {
  std::optional<std::string> cdp;
  json::Json answer = {{"operation", "browser_sign_in"}, {"username", "u@x"}, {"password", sentinel},
                       {"otp", "123456"}, {"otp_valid_for_seconds", 30}};
  // Answered first, in order, before `answer`.
  std::vector<json::Json> first_answers;
  // One URL for each release call, in order, whichever answer it got. Its size also picks the next
  // answer, so nothing else may add to it.
  std::vector<std::string> released_for;
  std::vector<std::string> lines;
  SystemRandom random;
  SignInServices services() {
    SignInServices s;
    s.release = [this](const std::string& url, const std::optional<std::string>&) -> Result<json::Json, BridgeError> {
      released_for.push_back(url);
      // The URL is already pushed, so the size is this call's number counted from 1. With one
      // entry in first_answers, call 1 has 1 <= 1 and takes index 0; call 2 has 2 <= 1, which
      // fails, and falls through to `answer`.
      if (released_for.size() <= first_answers.size()) return first_answers[released_for.size() - 1];
      return answer;
    };
    // Read when it is called, not when services() runs, so it gives the address `cdp` holds at
    // that moment.
    s.cdp_url = [this] { return cdp; };
    s.log = [this](const std::string& line) { lines.push_back(line); };
    // Really sleeps, because the browser on the other side loads its pages in real time.
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.connect = [this](std::string_view endpoint, std::string_view url) { return cdp_connect(endpoint, url, random); };
    return s;
  }
};

TEST(SignInBrowser, ArgumentsAreCheckedBeforeTheBrowser) {
  struct Case {
    json::Json args;
    const char* error;
  };
  // The two long values fail on length alone: an item id of 129 characters, and a URL of 15 + 2040
  // = 2055 characters that is otherwise well formed. Both get the same message as a value of the
  // wrong kind.
  const Case cases[] = {
      {json::Json::array(), "invalid_arguments: item_id is the stored login's item id"},
      {{{"item_id", std::string(129, 'i')}, {"url", "https://a.test/"}}, "invalid_arguments: item_id is the stored login's item id"},
      {{{"item_id", "it-1"}, {"url", "https://a.test/" + std::string(2040, 'p')}},
       "invalid_arguments: url is the sign-in page, an https:// address"},
      {{{"item_id", "it-1"}, {"url", "https://a.test/"}, {"approval_id", ""}},
       "invalid_arguments: approval_id is the one this tool answered"},
      {{{"item_id", "it-1"}, {"url", "not a url"}}, "invalid_arguments: url is not a URL"},
      {{{"item_id", "it-1"}, {"url", "ftp://a.test/"}},
       "invalid_arguments: url must be an http:// or https:// address with a host"},
      {{{"item_id", "it-1"}, {"url", "http://a.test/"}, {"approval_id", nullptr}},
       "cdp_not_configured: this computer has no agent browser configured: start Chrome with "
       "--remote-debugging-port and set QUOREL_CDP_URL=http://127.0.0.1:<that port> in this MCP server's environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Rig rig;
    rig.cdp = "";
    auto got = sign_in_browser_call(c.args, rig.services());
    ASSERT_FALSE(got);
    EXPECT_EQ(bridge_error_text(got.error()), c.error);
    // A refused call must not have asked for the credential at all.
    EXPECT_TRUE(rig.released_for.empty());
  }
  Rig rig;
  // An address on the local network is still another computer: only loopback will do. The log line
  // carries the error code and not the address.
  rig.cdp = "http://192.168.1.2:9222";
  auto far = sign_in_browser_call({{"item_id", "it-1"}, {"url", "https://a.test/"}}, rig.services());
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().code, "cdp_url_not_loopback");
  EXPECT_EQ(rig.lines, std::vector<std::string>{"quorel: sign_in_browser refused (cdp_url_not_loopback)"});
}

// The test framework builds a new fixture for each test, so each one has its own chromium and
// profile, and no cookie or open page carries over. Servers declared in a test body are destroyed
// before browser_, so they end while chromium still runs and may hold connections to them.
class SignInChromium : public ::testing::Test {
 protected:
  Result<json::Json, BridgeError> call(Rig& rig, const std::string& url, const SignInTimings& timings = {}) {
    rig.cdp = browser_.endpoint();
    return sign_in_browser_call({{"item_id", "it-1"}, {"url", url}}, rig.services(), timings);
  }
  // Knows the password and the usual code only. A test that releases another code has to search
  // the lines for that one itself.
  static void expect_no_value(const Rig& rig) {
    for (const auto& line : rig.lines) {
      EXPECT_EQ(line.find(sentinel), std::string::npos) << line;
      EXPECT_EQ(line.find("123456"), std::string::npos) << line;
    }
  }
  testing::HeadlessBrowser browser_;
};

TEST_F(SignInChromium, AOnePageFormSignsIn) {
  ASSERT_TRUE(browser_.running());
  testing::LoginPages pages(Pages{
      {"/login", "<!doctype html><form method=post action=/session><input name=email autocomplete=username>"
                 "<input type=password name=pw><button type=submit>Sign in</button></form>"},
      {"/home", "<!doctype html><p>welcome</p>"}});
  Rig rig;
  auto got = call(rig, pages.url("/login"));
  ASSERT_TRUE(got) << bridge_error_text(got.error());
  EXPECT_EQ(*got, (json::Json{{"result", "signed_in"}}));
  // The whole body is compared: `@` arrives as %40, and the button has no name, so it adds no
  // field. A single entry also proves that the form was sent only once.
  EXPECT_EQ(pages.posts(), std::vector<std::string>{"POST /session\nemail=u%40x&pw=" + sentinel});
  EXPECT_EQ(rig.released_for, std::vector<std::string>{pages.url("/login")});
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"quorel: sign_in_browser: item=it-1 host=127.0.0.1 result=signed_in",
                                                 "quorel: sign_in_browser: signed_in"}));
  expect_no_value(rig);
}

// The middle page has no button, so its form can only go out by Enter. The first two forms use
// GET, which puts the typed value into the address of the next page, where the request record
// shows it.
TEST_F(SignInChromium, UsernamePasswordAndCodePagesTakeThreePassesAndEnterWorksWithoutAButton) {
  ASSERT_TRUE(browser_.running());
  testing::LoginPages pages(Pages{
      {"/login", "<!doctype html><form method=get action=/password><input name=user autocomplete=username>"
                 "<button type=submit>Next</button></form>"},
      {"/password", "<!doctype html><form method=get action=/code><input type=password name=pw></form>"},
      {"/code", "<!doctype html><form method=post action=/session><input name=c autocomplete=one-time-code>"
                "<button type=submit>Verify</button></form>"},
      {"/home", "<!doctype html><p>welcome</p>"}});
  Rig rig;
  auto got = call(rig, pages.url("/login"));
  ASSERT_TRUE(got) << bridge_error_text(got.error());
  EXPECT_EQ(*got, (json::Json{{"result", "signed_in"}}));
  EXPECT_EQ(pages.posts(), std::vector<std::string>{"POST /session\nc=123456"});
  bool saw_password = false;
  for (const auto& r : pages.requests()) saw_password = saw_password || r == "GET /code?pw=" + sentinel;
  EXPECT_TRUE(saw_password);
  // The code is good for 30 seconds, so one release serves all three pages.
  EXPECT_EQ(rig.released_for.size(), 1u);
  expect_no_value(rig);
}

TEST_F(SignInChromium, ACodeAboutToExpireIsReleasedAgainOnItsPageAndOnlyTheFreshOneIsTyped) {
  ASSERT_TRUE(browser_.running());
  testing::LoginPages pages(Pages{
      {"/login", "<!doctype html><form method=get action=/code><input name=user autocomplete=username>"
                 "<input type=password name=pw><button type=submit>Next</button></form>"},
      {"/code", "<!doctype html><form method=post action=/session><input name=c autocomplete=one-time-code>"
                "<button type=submit>Verify</button></form>"},
      {"/home", "<!doctype html><p>welcome</p>"}});
  Rig rig;
  // The first release has a code with 2.5 seconds left; the second falls through to `answer`,
  // whose code has 30. The body posted below must therefore hold 123456 and not 654321.
  rig.first_answers = {{{"operation", "browser_sign_in"}, {"username", "u@x"}, {"password", sentinel},
                        {"otp", "654321"}, {"otp_valid_for_seconds", 2.5}}};
  auto got = call(rig, pages.url("/login"));
  ASSERT_TRUE(got) << bridge_error_text(got.error());
  EXPECT_EQ(*got, (json::Json{{"result", "signed_in"}}));
  EXPECT_EQ(pages.posts(), std::vector<std::string>{"POST /session\nc=123456"});
  // Asked again from the page that wants the code, after the password went in.
  ASSERT_EQ(rig.released_for.size(), 2u);
  EXPECT_EQ(rig.released_for[0], pages.url("/login"));
  // `rfind(x, 0)` can match only at position 0, so this tests a prefix. The GET form adds its
  // fields as a query after `/code?`, and that part is not compared.
  EXPECT_EQ(rig.released_for[1].rfind(pages.url("/code?"), 0), 0u) << rig.released_for[1];
  EXPECT_NE(std::find(rig.lines.begin(), rig.lines.end(),
                      "quorel: sign_in_browser: item=it-1 the released code is about to expire; asking for a fresh one"),
            rig.lines.end());
  expect_no_value(rig);
  // expect_no_value looks for 123456 only, so the code that was replaced is searched for here.
  for (const auto& line : rig.lines) EXPECT_EQ(line.find("654321"), std::string::npos) << line;
}

TEST_F(SignInChromium, AChainOfPagesGetsFourPassesAndTheFifthPageNothing) {
  ASSERT_TRUE(browser_.running());
  Pages chain;
  // Six pages, one more than the run may reach, so a fifth submission would find a real page and
  // show up as `GET /p6?pw=`. The passes go p1 to p2, p2 to p3, p3 to p4 and p4 to p5.
  for (int i = 1; i <= 6; ++i)
    chain["/p" + std::to_string(i)] = "<!doctype html><form method=get action=/p" + std::to_string(i + 1) +
                                      "><input type=password name=pw><button type=submit>Next</button></form>";
  testing::LoginPages pages(chain);
  Rig rig;
  auto got = call(rig, pages.url("/p1"));
  ASSERT_TRUE(got) << bridge_error_text(got.error());
  // The fifth page still asks for a password: not signed in, and nothing was typed there.
  EXPECT_EQ(*got, (json::Json{{"result", "filled"}}));
  std::vector<std::string> submitted;
  // Requests that carry no typed password, such as the first `GET /p1`, are left out.
  for (const auto& r : pages.requests())
    if (r.find("?pw=") != std::string::npos) submitted.push_back(r);
  EXPECT_EQ(submitted, (std::vector<std::string>{"GET /p2?pw=" + sentinel, "GET /p3?pw=" + sentinel,
                                                 "GET /p4?pw=" + sentinel, "GET /p5?pw=" + sentinel}));
  EXPECT_EQ(rig.released_for.size(), 1u);
  expect_no_value(rig);
}

TEST_F(SignInChromium, APageThatStaysIsFilledAndItsPasswordEmptied) {
  ASSERT_TRUE(browser_.running());
  // The handler returns false, so the page never leaves. It reports the length of the password at
  // the moment of submitting, 13 here, and not the password. The server answers /seen with 404,
  // which does no harm, as the request is recorded before the page is looked up.
  testing::LoginPages pages(Pages{
      {"/login", "<!doctype html><form onsubmit='fetch(\"/seen?len=\"+this.pw.value.length);return false'>"
                 "<input name=email autocomplete=username><input type=password name=pw>"
                 "<button type=submit>Sign in</button></form>"}});
  Rig rig;
  SignInTimings quick;
  // This page never moves on, so a short wait after submitting keeps the test quick.
  quick.after_submit = 1500ms;
  auto got = call(rig, pages.url("/login"), quick);
  ASSERT_TRUE(got) << bridge_error_text(got.error());
  EXPECT_EQ(*got, (json::Json{{"result", "filled"}}));
  // The typed value reached the form, and the field was emptied afterwards.
  std::vector<std::string> requests = pages.requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /seen?len=" + std::to_string(sentinel.size())),
            requests.end());
  SystemRandom random;
  // A second connection, opened to the same page once the run is over, looks at what was left in
  // the field.
  auto driver = cdp_connect(browser_.endpoint(), pages.url("/login"), random);
  ASSERT_TRUE(driver);
  auto cleared = (*driver)->clear({});
  ASSERT_TRUE(cleared);
  // A missing count reads as 99, so it fails the test and cannot pass for zero.
  EXPECT_EQ(cleared->value_or(99), 0u);  // no password input holds a value any more
  expect_no_value(rig);
}

TEST_F(SignInChromium, AnApprovalAnswerEndsTheCallWithThePromptAndNothingTyped) {
  ASSERT_TRUE(browser_.running());
  testing::LoginPages pages(Pages{
      {"/login", "<!doctype html><form method=post action=/session><input name=email autocomplete=username>"
                 "<input type=password name=pw><button type=submit>Sign in</button></form>"}});
  Rig rig;
  // Replaces the whole answer: there is no username, password or code in it, only the approval to
  // wait for.
  rig.answer = {{"approval_required", true}, {"approval_id", "ap-9"}, {"expires_at", "2030-01-01T00:00:00Z"}};
  auto got = call(rig, pages.url("/login"));
  ASSERT_TRUE(got) << bridge_error_text(got.error());
  EXPECT_EQ((*got)["approval_id"], "ap-9");
  EXPECT_EQ((*got)["show"], "Approve it on your Quorel Authenticator.");
  EXPECT_EQ((*got)["words"], "sign in to 127.0.0.1");
  EXPECT_EQ((*got)["expires_at"], "2030-01-01T00:00:00Z");
  EXPECT_FALSE(got->contains("approval_pending"));
  EXPECT_TRUE(pages.posts().empty());
  EXPECT_EQ(rig.lines, (std::vector<std::string>{"quorel: sign_in_browser: item=it-1 host=127.0.0.1 approval required",
                                                 "quorel: sign_in_browser waits on the person's tap (approval ap-9)"}));
}

// The observer fires on the attribute that marks the field, after the field was found and before a
// value goes in. Its check for `text` is needed because changing the type is an attribute change
// too, and would otherwise set the observer off again without end.
TEST_F(SignInChromium, APasswordFieldSwappedForTextGetsNoValue) {
  ASSERT_TRUE(browser_.running());
  // Once the field is tagged, the page turns it into a text field.
  testing::LoginPages pages(Pages{
      {"/login", "<!doctype html><form method=post action=/session><input type=password name=pw>"
                 "<button type=submit>Sign in</button></form><script>"
                 "new MutationObserver(() => { const f = document.querySelector('[data-quorel-bridge=password]');"
                 " if (f && f.type !== 'text') f.type = 'text'; }).observe(document.body, {subtree: true, attributes: true});</script>"}});
  Rig rig;
  auto got = call(rig, pages.url("/login"));
  ASSERT_FALSE(got);
  EXPECT_EQ(bridge_error_text(got.error()), "field_not_focusable: the password field is not a password field any more");
  EXPECT_TRUE(pages.posts().empty());
  EXPECT_EQ(rig.lines, std::vector<std::string>{"quorel: sign_in_browser refused (field_not_focusable)"});
}

// An email field could belong to a newsletter form, so without a password or code field the run
// stops, and it does so before the credential is released.
TEST_F(SignInChromium, OnlyAWeakUsernameFieldIsNoLoginForm) {
  ASSERT_TRUE(browser_.running());
  testing::LoginPages pages(Pages{{"/login", "<!doctype html><form><input type=email name=e></form>"}});
  Rig rig;
  SignInTimings quick;
  quick.first_fields = 500ms;
  auto got = call(rig, pages.url("/login"), quick);
  ASSERT_FALSE(got);
  EXPECT_EQ(bridge_error_text(got.error()), "no_login_fields: no password or one-time-code field was found on the page");
  EXPECT_TRUE(rig.released_for.empty());
}

}  // namespace
}  // namespace qv::bridge::browser
