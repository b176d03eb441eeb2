// sign_in_browser: the person's agent browser signed into a site with a
// stored login. The login is released for the tab's address, typed field by
// field through the page driver, submitted, and the page watched until it
// moves on. No value is ever part of an answer, an error or a log line, and
// a value is typed only while the page is on the origin it was released for.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/browser/page_driver.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "ipc/bridge_error.hpp"

namespace qv::bridge::browser {

struct SignInServices {
  // The credential operation "browser_sign_in" for the page at `url`: the
  // released login or an approval answer.
  std::function<Result<json::Json, BridgeError>(const std::string& url, const std::optional<std::string>& approval_id)>
      release;
  // QUOREL_CDP_URL, read on every call.
  std::function<std::optional<std::string>()> cdp_url;
  // One line of standard error, without its line break.
  std::function<void(const std::string&)> log;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Opens the tab; cdp_connect unless a test drives another page.
  std::function<Result<std::unique_ptr<PageDriver>, BridgeError>(std::string_view endpoint, std::string_view url)>
      connect;
};

struct SignInTimings {
  std::chrono::milliseconds page_load{15'000};
  std::chrono::milliseconds first_fields{5'000};
  std::chrono::milliseconds after_submit{15'000};
  std::chrono::milliseconds next_fields{2'000};
  std::chrono::milliseconds poll{250};
  double otp_margin_seconds = 3.0;
};

// The tool list's entry.
json::Json sign_in_browser_definition();

// The whole call: argument checks, the endpoint, the run, cleanup.
Result<json::Json, BridgeError> sign_in_browser_call(const json::Json& arguments, const SignInServices& services,
                                                     const SignInTimings& timings = {});

}  // namespace qv::bridge::browser
