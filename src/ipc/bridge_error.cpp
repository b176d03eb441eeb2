/*
 * Builds bridge errors whose detail starts absent, for a caller to fill in later, and joins an
 * error's parts into one line of text.
 */
#include "ipc/bridge_error.hpp"

#include <fmt/format.h>

namespace qv {

BridgeError bridge_error(std::string_view code, std::string message) {
  return BridgeError{std::string(code), std::move(message), std::nullopt};
}

BridgeError bridge_error_str(std::string_view code, std::string_view message) {
  return BridgeError{std::string(code), std::string(message), std::nullopt};
}

BridgeError not_on_windows_yet_error(std::string_view what) {
  return bridge_error("not_on_windows_yet",
                      fmt::format("{} is not in Quorel Vidor for Windows yet \u2014 use it from macOS or Linux for now.", what));
}

std::string bridge_error_text(const BridgeError& e) {
  std::string text = e.code;
  if (!e.message.empty()) {
    text += ": ";
    text += e.message;
  }
  // An empty detail counts as absent. With no message the detail follows the code directly: "x"
  // and "d" give "x: d".
  if (e.detail && !e.detail->empty()) {
    text += ": ";
    text += *e.detail;
  }
  return text;
}

}  // namespace qv
