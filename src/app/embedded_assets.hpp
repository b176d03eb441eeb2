// The front end built into the executable (generated from frontend/dist
// when the window executable is built).
#pragma once

#include <string_view>
#include <vector>

#include "platform/web_shell.hpp"

namespace qv::app {

// "/index.html", the script module, the stylesheet and the font.
const std::vector<platform::ShellAsset>& embedded_assets();
// "'sha256-<base64>'" of the script module, for the policy's script-src.
std::string_view embedded_script_hash();
// The 32 x 32 RGBA PNG of the window and the tray.
std::string_view app_icon_png();

}  // namespace qv::app
