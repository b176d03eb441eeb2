// One browser tab as the sign-in run drives it: where it is, open an
// address, find and tag the login fields, focus one, type, submit, empty the
// typed fields, remove the tags. The page-side work is a step of the
// login-fill script (login_fill_script.hpp), which never sees a value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/browser/cdp_connection.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "ipc/bridge_error.hpp"

namespace qv::bridge::browser {

struct FieldReport {
  std::string url;
  std::string ready;
  bool username = false;
  bool username_editable = false;
  bool username_strong = false;
  bool password = false;
  bool otp = false;
  bool otp_editable = false;
};

struct PageLocation {
  std::string url;
  std::string ready;
};

struct FocusAnswer {
  bool focused = false;
  std::string type;  // empty when no field was focused
  std::string url;
};

// Every operation may fail with the error of the DevTools command it sends
// (cdp_timeout, cdp_unreachable, cdp_error).
class PageDriver {
 public:
  virtual ~PageDriver() = default;
  virtual Result<PageLocation, BridgeError> location() = 0;
  virtual Status<BridgeError> navigate(std::string_view address) = 0;
  virtual Result<FieldReport, BridgeError> detect(bool tag) = 0;
  virtual Result<FieldReport, BridgeError> probe() = 0;
  virtual Result<FocusAnswer, BridgeError> focus(std::string_view role, bool clear) = 0;
  virtual Status<BridgeError> insert_text(std::string_view text) = 0;
  virtual Result<bool, BridgeError> submit(std::string_view role) = 0;
  virtual Status<BridgeError> press_enter() = 0;
  virtual Result<std::optional<std::uint64_t>, BridgeError> clear(const std::vector<std::string>& roles) = 0;
  virtual Status<BridgeError> cleanup() = 0;
  virtual void close() = 0;
};

// Runs one step of the login-fill script and gives its answer object.
Result<json::Json, BridgeError> run_page_step(CdpConnection& connection, std::string_view step,
                                              const json::Json& argument, bool user_gesture);

// The driver over a DevTools connection to the tab for `site_url`.
Result<std::unique_ptr<PageDriver>, BridgeError> cdp_connect(std::string_view endpoint, std::string_view site_url,
                                                            Random& random);
std::unique_ptr<PageDriver> page_driver_over(std::unique_ptr<CdpConnection> connection);

}  // namespace qv::bridge::browser
