/*
 * Signs a browser tab in with a stored login and reports either that the page moved on or that the
 * fields were only filled. A call is checked first, then a tab is opened and one SignInRun works
 * through the page in passes: find the fields, release the login, type, submit, watch for a
 * change. The released login lives in the run, shared by the release, code-refresh and typing
 * steps, and is wiped before the tab is closed. Fields have to be detected with tagging before
 * they can be focused or submitted by role. An approval answer can interrupt the run at any
 * release, and the caller then starts over with the approval id.
 */
#include "bridge/browser/sign_in_run.hpp"

#include <openssl/crypto.h>

#include "common/url.hpp"

namespace qv::bridge::browser {

namespace {

using Clock = std::chrono::steady_clock;
using Json = json::Json;

BridgeError invalid(std::string message) { return bridge_error("invalid_arguments", std::move(message)); }

// Null for a non-object, a missing key, a non-string or an empty string, so an empty stored
// password counts as none stored. The pointer leads into `object` and is good only while that
// member stays unchanged.
const std::string* text_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Sizes are counted in bytes, not characters: with a limit of 128, 64 two-byte letters just fit.
bool text_of_size(const Json& args, const char* key, std::size_t max) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return false;
  auto size = found->get_ref<const std::string&>().size();
  return size >= 1 && size <= max;
}

// Query and fragment have no place here, so two addresses that differ only in them compare equal.
struct PageAddress {
  std::string scheme, host;
  std::optional<std::uint16_t> port;
  std::string path;
  bool operator==(const PageAddress&) const = default;
};

// Trailing slashes are dropped and an empty path becomes "/", so /login/ and /login are the same
// page. Text that does not parse gives an address with an empty scheme, which cannot equal a
// checked http or https address.
PageAddress page_address(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return {};
  std::string path = parsed->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  return {parsed->scheme(), host_of(text), parsed->port(), path};
}

// Scheme, host and port: where a typed password may go.
std::optional<std::string> origin_of(std::string_view text) {
  auto parsed = url::Url::parse(text);
  // An address without a host has no origin, and fill() then refuses to type.
  if (!parsed || parsed->host().empty()) return std::nullopt;
  return parsed->origin();
}

// A username field alone counts only when it is marked strong; any password or code field is
// enough by itself.
bool has_login_fields(const FieldReport& r) { return r.password || r.otp || (r.username && r.username_strong); }

// Decides whether a submit led anywhere, by the role typed last. A new address always counts.
// After a password with the address unchanged, the password field must be gone or a code field
// must have appeared: {password} to {password, otp} is a change, {password, otp} to the same is
// not. After a username, a password or code field must show or the username field must be gone. No
// report at all means no change.
bool step_changed(const FieldReport& before, const std::string& last_role, const std::optional<FieldReport>& now) {
  if (!now) return false;
  if (before.url != now->url) return true;
  if (last_role == "otp") return !now->otp;
  if (last_role == "password") {
    if (!now->password) return true;
    if (!now->otp) return false;
    return !before.otp;
  }
  return now->password || now->otp || !now->username;
}

// An answer that asks for the person's approval, or says it is still awaited,
// holds no login.
bool is_approval(const Json& answer) {
  return answer.is_object() &&
         (answer.value("approval_required", false) == true || answer.value("approval_pending", false) == true);
}

// These failures cost a poll one round and are tried again until the deadline. Any other code,
// such as cdp_unreachable, ends the wait at once.
bool passed_over(const BridgeError& e) {
  return e.code == "cdp_error" || e.code == "page_script_failed" || e.code == "cdp_timeout";
}

// One sign-in attempt. Driver, services and timings are held by reference and must outlive it.
class SignInRun {
 public:
  SignInRun(PageDriver& driver, const SignInServices& services, const SignInTimings& timings, std::string item_id,
            std::string url, std::optional<std::string> approval_id)
      : driver_(driver), services_(services), timings_(timings), item_id_(std::move(item_id)), url_(std::move(url)),
        approval_id_(std::move(approval_id)), released_at_(Clock::now()) {}
  // Covers the early error and approval returns in passes(), which leave without wiping the login
  // themselves.
  ~SignInRun() { forget(); }

  // The outcome, or an approval answer (marked by approval_required).
  Result<Json, BridgeError> run() {
    // An error or a late approval request can come after a password was typed, so the fields are
    // emptied here. passes() does this itself for "filled", and "signed_in" leaves the new page
    // untouched.
    auto result = passes();
    if (!result || is_approval(*result)) clear_typed();
    return result;
  }

 private:
  // Gives the report that passed the test, or at the deadline the last one that was read, or
  // nothing if every poll failed. A returned report has therefore not necessarily passed, and
  // callers test it again.
  template <class Poll, class Test>
  Result<std::optional<FieldReport>, BridgeError> wait_until(std::chrono::milliseconds limit, Poll poll, Test test) {
    auto deadline = Clock::now() + limit;
    std::optional<FieldReport> last;
    for (;;) {
      auto report = poll();
      if (report) {
        if (test(*report)) return std::optional(*report);
        last = *report;
      } else if (!passed_over(report.error())) {
        return err(std::move(report).error());
      }
      // Checked after the poll, so even a zero limit gets one look. With instant polls, a limit of
      // 2000 ms and 250 ms between them gives nine polls, at 0, 250 and so on up to 2000.
      if (Clock::now() >= deadline) return last;
      services_.sleep(timings_.poll);
    }
  }
  // Detects with tagging on, since focus, submit and clear later name the fields by role.
  Result<std::optional<FieldReport>, BridgeError> wait_for_fields(std::chrono::milliseconds limit) {
    return wait_until(limit, [&] { return driver_.detect(true); }, has_login_fields);
  }
  // Running out of time is no error here; the caller goes on with the last report, if there is
  // one.
  Result<std::optional<FieldReport>, BridgeError> wait_settled() {
    return wait_until(timings_.page_load, [&] { return driver_.probe(); },
                      [](const FieldReport& r) { return r.ready == "complete"; });
  }

  Result<Json, BridgeError> passes() {
    auto where = QV_TRY(driver_.location());
    std::string old_address = where.url;
    bool navigate = true;
    auto here = page_address(old_address), target = page_address(url_);
    if (here == target) {
      navigate = false;
    } else if (here.scheme == target.scheme && here.host == target.host && here.port == target.port) {
      // Same site, different path: a code field without a password field means the tab is already
      // at the second step, and loading the sign-in page again would throw that step away.
      auto probe = QV_TRY(driver_.probe());
      if (probe.otp && !probe.password) navigate = false;
    }
    if (navigate) {
      QV_TRY(driver_.navigate(url_));
      // Wraps the location in a FieldReport so wait_until can serve here too. The address must
      // differ from the old one because the previous document may still report "complete" just
      // after navigate().
      auto loaded = QV_TRY(wait_until(
          timings_.page_load,
          [&]() -> Result<FieldReport, BridgeError> {
            auto l = QV_TRY(driver_.location());
            FieldReport r;
            r.url = l.url;
            r.ready = l.ready;
            return r;
          },
          [&](const FieldReport& r) { return r.ready == "complete" && r.url != old_address; }));
      // Only readiness is tested again, not the address. A site that leads back to the old address
      // uses up the whole page_load limit and then continues.
      if (!loaded || loaded->ready != "complete")
        return err(bridge_error("page_load_timeout", "the page did not finish loading in time"));
    }
    auto first = QV_TRY(wait_for_fields(timings_.first_fields));
    if (!first || !has_login_fields(*first))
      return err(bridge_error("no_login_fields", "no password or one-time-code field was found on the page"));

    bool moved = false;
    // Each pass handles one screen. A site asking for username, password and code on separate
    // screens takes three of the four.
    for (int pass = 0; pass < 4; ++pass) {
      FieldReport detect;
      if (pass == 0) {
        detect = *first;
      } else {
        QV_TRY(wait_settled());
        auto next = QV_TRY(wait_for_fields(timings_.next_fields));
        // No further fields after a submit is the normal end of a sign-in; `moved` keeps its value
        // from the pass before.
        if (!next || !has_login_fields(*next)) break;
        detect = *next;
      }
      // Only a username field that cannot be edited is left, so there is nothing to type. On the
      // first pass that is an error, later it just ends the loop.
      if (!detect.password && !detect.otp && !detect.username_editable) {
        if (pass == 0)
          return err(bridge_error("no_login_fields", "no password or one-time-code field was found on the page"));
        break;
      }
      // Released once, when there is first something to type; later passes reuse the same login.
      if (!login_) {
        auto approval = QV_TRY(release());
        if (approval) return *approval;
      }
      // The state before typing, which step_changed compares with the reports after the submit.
      auto before = QV_TRY(driver_.probe());
      std::string last_role;
      if (detect.password) {
        // Looked up before the username is typed, so a login without a password fails with the
        // page still untouched.
        const std::string* password = text_member(*login_, "password");
        if (!password)
          return err(bridge_error("password_needed_but_not_stored", "the page asks for a password and this login stores none"));
        if (detect.username && detect.username_editable)
          if (const std::string* username = text_member(*login_, "username")) QV_TRY(fill("username", *username));
        QV_TRY(fill("password", *text_member(*login_, "password")));
        last_role = "password";
        // The code goes in last, after its remaining lifetime is checked, and its field becomes
        // the one submitted and watched. If a fresh code needs approval, the password is already
        // typed and run() clears it.
        if (detect.otp && detect.otp_editable) {
          auto approval = QV_TRY(fresh_otp());
          if (approval) return *approval;
          QV_TRY(fill("otp", *text_member(*login_, "otp")));
          last_role = "otp";
        }
      } else if (detect.otp) {
        auto approval = QV_TRY(fresh_otp());
        if (approval) return *approval;
        QV_TRY(fill("otp", *text_member(*login_, "otp")));
        last_role = "otp";
      } else {
        const std::string* username = text_member(*login_, "username");
        if (!username)
          return err(bridge_error("username_needed_but_not_stored",
                                  "the page asks for a username first and this login stores none"));
        QV_TRY(fill("username", *username));
        last_role = "username";
      }
      bool clicked = QV_TRY(driver_.submit(last_role));
      if (!clicked) {
        // Without a click, Enter is pressed in the last field. Focusing with clear=false keeps the
        // value just typed.
        auto focus = QV_TRY(driver_.focus(last_role, false));
        if (focus.focused) QV_TRY(driver_.press_enter());
      }
      auto after = QV_TRY(wait_until(timings_.after_submit, [&] { return driver_.probe(); },
                                     [&](const FieldReport& r) { return step_changed(before, last_role, r); }));
      // Tested again because a timed-out wait also returns a report.
      moved = step_changed(before, last_role, after);
      // The page did not react, so nothing is typed a second time; the outcome will be "filled".
      if (!moved) break;
    }
    // Nothing is typed from here on, so the login is wiped before the wait rather than after it.
    forget();
    auto settled = QV_TRY(wait_settled());
    std::string released_for = release_url_.value_or(url_);
    // Needs a change, a settled report without password or code field, and another page than the
    // login was released for. Released for /login, ending on /login?error=1 gives "filled", ending
    // on /home gives "signed_in".
    if (moved && settled && !settled->password && !settled->otp &&
        !(page_address(settled->url) == page_address(released_for)))
      return Json{{"result", "signed_in"}};
    clear_typed();
    return Json{{"result", "filled"}};
  }

  // An approval answer when the person must approve first.
  Result<std::optional<Json>, BridgeError> release() {
    // The login is asked for with the tab's present address, which after a redirect may differ
    // from url_.
    auto where = QV_TRY(driver_.location());
    auto answer = QV_TRY(services_.release(where.url, approval_id_));
    if (is_approval(answer)) return std::optional(answer);
    forget();
    login_ = std::move(answer);
    // fill() holds the page's origin against this address, and passes() uses it to judge the final
    // page.
    if (!release_url_) release_url_ = where.url;
    released_at_ = Clock::now();
    return std::optional<Json>();
  }

  // Makes sure login_ holds a usable code. Returns nothing when it does, an approval answer when
  // the person must act first, or an error when no code is stored.
  Result<std::optional<Json>, BridgeError> fresh_otp() {
    if (!text_member(*login_, "otp"))
      return err(bridge_error("otp_needed_but_not_stored", "the page asks for a one-time code and this login stores none"));
    auto valid = login_->find("otp_valid_for_seconds");
    // Without a numeric lifetime the code is used as it is.
    if (valid == login_->end() || !valid->is_number()) return std::optional<Json>();
    double age = std::chrono::duration<double>(Clock::now() - released_at_).count();
    // With 20 seconds of validity, a code released 16 seconds ago has 4 left and is used; at 17.5
    // seconds only 2.5 are left, under the default margin of 3, and a fresh one is requested.
    if (valid->get<double>() - age > timings_.otp_margin_seconds) return std::optional<Json>();
    services_.log("quorel: sign_in_browser: item=" + item_id_ + " the released code is about to expire; asking for a fresh one");
    auto where = QV_TRY(driver_.location());
    auto answer = QV_TRY(services_.release(where.url, approval_id_));
    if (is_approval(answer)) return std::optional(answer);
    const std::string* otp = text_member(answer, "otp");
    if (!otp)
      return err(bridge_error("otp_needed_but_not_stored", "the page asks for a one-time code and this login stores none"));
    // The old code is overwritten in place before the new one is assigned.
    wipe_text((*login_)["otp"]);
    (*login_)["otp"] = *otp;
    // A missing lifetime becomes null, so the old code's figure is not applied to the new code.
    auto fresh_valid = answer.find("otp_valid_for_seconds");
    (*login_)["otp_valid_for_seconds"] = fresh_valid != answer.end() ? *fresh_valid : Json(nullptr);
    // Must follow the copy above, because `otp` points into `answer`.
    wipe_all(answer);
    released_at_ = Clock::now();
    return std::optional<Json>();
  }

  // Focuses and empties the field, checks what really got the focus, and only then types. The
  // checks use the focus answer, not an earlier report, because the page may have changed in
  // between.
  Status<BridgeError> fill(const std::string& role, const std::string& value) {
    auto focus = QV_TRY(driver_.focus(role, true));
    if (!focus.focused) return err(bridge_error("field_not_focusable", "the " + role + " field could not be focused"));
    // In a field of another type the password would be readable on the screen.
    if (role == "password" && focus.type != "password")
      return err(bridge_error("field_not_focusable", "the password field is not a password field any more"));
    // The whole origin, not only the host: a move to plain http or another
    // port on the same host must not receive the values either.
    auto page = origin_of(focus.url), released = origin_of(release_url_.value_or(url_));
    if (!page || page != released)
      return err(bridge_error("page_left_host", "the page moved to another host before the fill"));
    // Noted before the insert, so that a field is also cleared when the insert fails partway.
    if (std::find(typed_.begin(), typed_.end(), role) == typed_.end()) typed_.push_back(role);
    return driver_.insert_text(value);
  }

  // Empties password and code fields but leaves the username. A failure is only logged, so it does
  // not replace the run's own result.
  void clear_typed() {
    if (typed_.empty()) return;
    std::vector<std::string> roles;
    for (auto& r : typed_)
      if (r == "password" || r == "otp") roles.push_back(r);
    auto cleared = driver_.clear(roles);
    if (!cleared)
      services_.log("quorel: sign_in_browser: item=" + item_id_ + " could not clear the typed fields (" +
                    cleared.error().code + ")");
  }

  // Works on the string inside the JSON value through a reference, since wiping a copy would leave
  // the original. OPENSSL_cleanse is used because a plain memset before a free may be optimized
  // away.
  static void wipe_text(Json& value) {
    if (value.is_string()) {
      auto& s = value.get_ref<std::string&>();
      if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    }
  }
  static void wipe_all(Json& object) {
    if (object.is_object())
      for (auto& [key, value] : object.items()) wipe_text(value);
  }
  // May be called repeatedly; with no login held it does nothing.
  void forget() {
    if (login_) wipe_all(*login_);
    login_.reset();
  }

  PageDriver& driver_;
  const SignInServices& services_;
  const SignInTimings& timings_;
  std::string item_id_, url_;
  std::optional<std::string> approval_id_;
  std::optional<Json> login_;
  std::optional<std::string> release_url_;
  Clock::time_point released_at_;
  std::vector<std::string> typed_;
};

// Builds a new object from chosen members instead of passing the answer on. A missing id becomes
// an empty string, which the log line shows as "?".
Json approval_prompt(const Json& answer, const std::string& host) {
  const std::string* id = text_member(answer, "approval_id");
  const std::string* show = text_member(answer, "show");
  Json out = {{"approval_required", true},
              {"approval_id", id ? *id : std::string()},
              {"show", show ? *show : std::string("Approve it on your Quorel Authenticator.")},
              {"words", "sign in to " + host},
              {"instruction", "Tell the person exactly what `show` says (the number to tap on their Quorel "
                              "Authenticator), then call sign_in_browser again with the same arguments and this "
                              "approval_id."}};
  if (answer.value("approval_pending", false) == true) out["approval_pending"] = true;
  if (auto e = answer.find("expires_at"); e != answer.end() && e->is_string()) out["expires_at"] = *e;
  return out;
}

Result<Json, BridgeError> checked_call(const Json& args, const SignInServices& services, const SignInTimings& timings,
                                       std::string& host) {
  auto cdp = services.cdp_url();
  // The object check comes first because the later lookups by key rely on it.
  if (!args.is_object() || !text_of_size(args, "item_id", 128))
    return err(invalid("item_id is the stored login's item id"));
  if (!text_of_size(args, "url", 2048)) return err(invalid("url is the sign-in page, an https:// address"));
  std::optional<std::string> approval_id;
  // An explicit null counts as no approval id.
  if (auto a = args.find("approval_id"); a != args.end() && !a->is_null()) {
    if (!text_of_size(args, "approval_id", 128)) return err(invalid("approval_id is the one this tool answered"));
    approval_id = a->get<std::string>();
  }
  std::string item_id = args["item_id"].get<std::string>(), url = args["url"].get<std::string>();
  auto parsed = url::Url::parse(url);
  if (!parsed) return err(invalid("url is not a URL"));
  host = host_of(url);
  if ((parsed->scheme() != "https" && parsed->scheme() != "http") || host.empty())
    return err(invalid("url must be an http:// or https:// address with a host"));
  // Reported only after the arguments have passed, so a bad argument is named first even when no
  // browser is configured.
  if (!cdp || cdp->empty())
    return err(bridge_error("cdp_not_configured",
                            "this computer has no agent browser configured: start Chrome with "
                            "--remote-debugging-port and set QUOREL_CDP_URL=http://127.0.0.1:<that port> in this MCP "
                            "server's environment"));
  auto endpoint = QV_TRY(devtools_url(*cdp));
  auto driver = QV_TRY(services.connect(endpoint, url));
  // The inner scope ends the run, and so wipes the login, before the driver it refers to is closed
  // and destroyed.
  Result<Json, BridgeError> result = [&] {
    SignInRun run(*driver, services, timings, item_id, url, approval_id);
    return run.run();
  }();
  (void)driver->cleanup();
  // Reached after success, approval and error alike. Tags are removed first, while the connection
  // is still open, and a failure to remove them is ignored.
  driver->close();
  driver.reset();
  if (result && is_approval(*result)) {
    services.log("quorel: sign_in_browser: item=" + item_id + " host=" + host + " approval required");
    Json prompt = approval_prompt(*result, host);
    services.log("quorel: sign_in_browser waits on the person's tap (approval " +
                 (prompt["approval_id"].get<std::string>().empty() ? std::string("?")
                                                                   : prompt["approval_id"].get<std::string>()) +
                 ")");
    return prompt;
  }
  if (result) {
    std::string outcome = (*result)["result"].get<std::string>();
    services.log("quorel: sign_in_browser: item=" + item_id + " host=" + host + " result=" + outcome);
    services.log("quorel: sign_in_browser: " + outcome);
  }
  return result;
}

}  // namespace

// The schema states no upper lengths; checked_call enforces 128 bytes for the ids and 2048 for the
// url.
Json sign_in_browser_definition() {
  return Json{
      {"name", "sign_in_browser"},
      {"title", "Sign the browser in with a stored login"},
      {"description",
       "Sign the person's agent browser (the Chrome this computer's Quorel Vidor is configured to drive: the tab on "
       "the given site, or the first tab) into a site with a stored login: the username, password and current "
       "one-time code are typed into the page by Quorel Vidor and never shown. Answers {\"result\": \"signed_in\"} "
       "or {\"result\": \"filled\"} (filled, outcome not confirmed: the typed password and code are cleared again), "
       "or approval_required with an approval_id and `show` (tell the person exactly what it says \u2014 the number "
       "to tap), then call again with the same arguments and that approval_id. Never read, snapshot or screenshot "
       "the login fields while this runs."},
      {"inputSchema",
       {{"type", "object"},
        {"additionalProperties", false},
        {"properties",
         {{"item_id", {{"type", "string"}, {"minLength", 1}, {"description", "The stored login's item id."}}},
          {"url",
           {{"type", "string"},
            {"minLength", 1},
            {"description", "The sign-in page, an https:// address on a host the grant names."}}},
          {"approval_id",
           {{"type", "string"},
            {"minLength", 1},
            {"description", "From an earlier approval_required answer, once the person approved."}}}}},
        {"required", {"item_id", "url"}}}}};
}

Result<Json, BridgeError> sign_in_browser_call(const Json& arguments, const SignInServices& services,
                                               const SignInTimings& timings) {
  std::string host;
  auto result = checked_call(arguments, services, timings, host);
  // Logs the code only; the message goes back to the caller.
  if (!result) services.log("quorel: sign_in_browser refused (" + result.error().code + ")");
  return result;
}

}  // namespace qv::bridge::browser
