// The credential bridge's one error: a snake_case code and a sentence. It is
// shown in its text form, never as JSON. It lives below every bridge library
// because the token store, the browser driver and the command line all
// report it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct BridgeError {
  std::string code;
  std::string message;
  // Extra words a caller appends to the sentence (a transport word, the
  // server's own detail); absent for most errors.
  std::optional<std::string> detail;

  bool operator==(const BridgeError&) const = default;
};

// The code taken as a slice (copied), the message moved in.
BridgeError bridge_error(std::string_view code, std::string message);
BridgeError bridge_error_str(std::string_view code, std::string_view message);

// The refusal of a feature that this build does not offer yet.
BridgeError not_on_windows_yet_error(std::string_view what);

// "code: message", or the code alone when the message is empty; a detail
// follows the sentence after ": ".
std::string bridge_error_text(const BridgeError& e);

}  // namespace qv
