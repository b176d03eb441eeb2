// The web view's configuration, fixed when the program is built: package
// identity, the window `main`, the content-security policy, the command
// grant of the window, and the updater's settings. Nothing of it is read at
// run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/web_shell.hpp"

namespace qv::app {

struct PackageIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

struct AppConfig {
  PackageIdentity package;
  platform::ShellWindowSettings window;
  std::string content_security_policy;  // with the script's hash
  UpdaterConfig updater;
};

PackageIdentity package_identity();
platform::ShellWindowSettings main_window_config();
UpdaterConfig updater_config();

// The policy's one line; `script_hash` is "'sha256-<base64>'" of the script
// module, added to script-src.
std::string content_security_policy(std::string_view script_hash);

// The document-start script that gives the page the hosts of this build
// (`window.quorelBuildHosts`: console, api, account, download), fixed and
// frozen before any page script runs.
std::string build_hosts_script();

// The whole record, built once at start-up (on its own thread).
AppConfig generated_config(std::string_view script_hash);

// What the window's grant says of a command the page calls.
enum class Permission {
  Granted,     // inside the grant
  NotAllowed,  // a command some manifest knows, outside the grant
  Unknown,     // no manifest knows the name
};

Permission window_permission(std::string_view command);

// The 163 commands of the grant, in manifest order.
const std::vector<std::string>& window_grant();
// Commands that the manifests know and the grant leaves out (the plug-ins'
// and the window and webview setters).
const std::vector<std::string>& refused_commands();

// The shell's refusal text (a name that is not registered gets
// ipc::not_found_text).
std::string not_allowed_text(std::string_view command);

}  // namespace qv::app
