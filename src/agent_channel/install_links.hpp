// MCP install links of the agent apps that offer them (Cursor, VS Code).
//
// The front end builds the link; the app opens it with the system, and the
// agent app then adds the server itself. Whatever the page asks, only a link
// that installs this bridge or the vault's own remote MCP server is opened:
//   cursor://<install host>/mcp/install?name=<name>&config=<base64 JSON>
//   vscode:mcp/install?<percent-encoded JSON>
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/opener.hpp"

namespace qv::agent_channel {

inline constexpr const char* not_an_install_link = "That is not an install link for this vault.";

// The text to hand to the opener (the link as parsed and written back), or
// nothing when `href` is not such a link. `exe` is this executable's path;
// when it is empty no local entry matches.
std::optional<std::string> checked_install_link(std::string_view href, const std::string& exe);

// agent_app_install: the refusal sentence or the opener's text on failure.
Status<std::string> agent_app_install(platform::Opener& opener, std::string_view href, const std::string& exe);

}  // namespace qv::agent_channel
