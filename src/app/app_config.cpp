/*
 * Builds the fixed settings of the web view from the build's constants and decides which commands
 * the page may call. generated_config() gathers the identity, window, policy and updater records
 * into one. The command check works apart from it: the name tables below become two lists, each
 * copied once into a sorted set, and window_permission() looks a name up in the granted set before
 * the refused one. The tables and sets are function-local statics, built on first use and constant
 * afterwards, so they can be shared between threads.
 */
#include "app/app_config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "build_settings.hpp"
#include "ipc/ipc.hpp"

namespace qv::app {
namespace {

// Core commands of the shell by permission set; the page names them
// "core.<set>.<command>". Each set's default allows exactly these.
struct CoreSet {
  const char* set;
  std::vector<const char*> commands;
};

// The order here carries over into window_grant(), and the names lack their "core.<set>." prefix,
// which core_name() adds there. Adding a command to a set grants it to the page at once.
const std::vector<CoreSet>& core_default_sets() {
  static const std::vector<CoreSet> sets = {
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"resources", {"close"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
  };
  return sets;
}

// Commands that a manifest defines and nothing grants the page: the
// plug-ins' (the native side uses those plug-ins itself) and the window and
// webview setters.
const std::vector<const char*>& refused_list() {
  // These names are written in full, unlike those in the core sets. A name listed here and also
  // granted would count as granted, since the grant is looked up first.
  static const std::vector<const char*> names = {
      "clipboard.read_text", "clipboard.write_text", "clipboard.read_html", "clipboard.write_html",
      "clipboard.read_image", "clipboard.write_image", "clipboard.write_secret", "clipboard.clear",
      "opener.open_url", "opener.open_path", "opener.reveal_item_in_dir",
      "process.exit", "process.restart",
      "updater.check", "updater.download", "updater.install", "updater.download_and_install",
      "core.window.create", "core.window.close", "core.window.destroy", "core.window.show", "core.window.hide",
      "core.window.minimize", "core.window.unminimize", "core.window.maximize", "core.window.unmaximize",
      "core.window.toggle_maximize", "core.window.set_size", "core.window.set_min_size",
      "core.window.set_max_size", "core.window.set_position", "core.window.set_title", "core.window.set_focus",
      "core.window.set_fullscreen", "core.window.set_decorations", "core.window.set_resizable",
      "core.window.set_always_on_top", "core.window.set_skip_taskbar", "core.window.set_icon",
      "core.window.center", "core.window.request_user_attention", "core.window.set_content_protected",
      "core.window.set_cursor_grab", "core.window.set_cursor_visible", "core.window.set_ignore_cursor_events",
      "core.window.start_resize_dragging", "core.window.set_theme", "core.window.set_enabled",
      "core.webview.create_webview", "core.webview.create_webview_window", "core.webview.set_webview_size",
      "core.webview.set_webview_position", "core.webview.set_webview_focus", "core.webview.set_webview_zoom",
      "core.webview.webview_close", "core.webview.reparent", "core.webview.clear_all_browsing_data",
      "core.webview.print",
  };
  return names;
}

std::string core_name(const char* set, const char* command) { return fmt::format("core.{}.{}", set, command); }

// The transparent std::less<> lets contains() take a string_view without building a string. Both
// iterators come from one vector because window_grant() returns a reference to its static;
// returning a copy would pair iterators of two different vectors.
const std::set<std::string, std::less<>>& granted_set() {
  static const std::set<std::string, std::less<>> s(window_grant().begin(), window_grant().end());
  return s;
}

const std::set<std::string, std::less<>>& refused_set() {
  static const std::set<std::string, std::less<>> s(refused_commands().begin(), refused_commands().end());
  return s;
}

}  // namespace

PackageIdentity package_identity() {
  return {"Quorel Vidor", build::version, build::app_identifier, "Quorel Vidor for the desktop", "quorel-desktop"};
}

platform::ShellWindowSettings main_window_config() {
  platform::ShellWindowSettings w;
  w.label = "main";
  w.title = "Quorel Vidor";
  w.width = 1040;
  w.height = 720;
  w.min_width = 900;
  w.min_height = 600;
  w.centered = true;
  // The window starts hidden and without a taskbar entry, so it appears only once something shows
  // it, as the window_show command does.
  w.visible = false;
  w.skip_taskbar = true;
  w.decorations = true;
  w.resizable = true;
  w.focus = true;
  return w;
}

UpdaterConfig updater_config() {
  UpdaterConfig u;
  // fmt turns each doubled brace into a single one, so four braces leave two: "{{{{target}}}}"
  // comes out as "{{target}}", a placeholder still to be filled in later. Only the host is
  // inserted here.
  u.endpoints = {fmt::format("https://{}/quorel-vault-{{{{target}}}}-{{{{arch}}}}-latest.json", build::download_host)};
  u.pubkey = build::update_public_key;
  u.install_mode = "passive";
  return u;
}

std::string build_hosts_script() {
  // ordered_json keeps the keys in the order written, where the plain json type would sort them. A
  // braced list made up of pairs that start with a string becomes an object, not an array.
  nlohmann::ordered_json hosts = {{"console", build::console_host},
                                  {"api", build::api_host},
                                  {"account", build::account_host},
                                  {"download", build::download_host}};
  // The dumped JSON serves as a JavaScript object literal, with quoting and escaping done by
  // dump(). Both protections are needed: freeze() fixes the hosts inside the object, while
  // writable and configurable set to false keep a page script from replacing or redefining the
  // property itself.
  return fmt::format(
      "Object.defineProperty(window, 'quorelBuildHosts', {{ value: Object.freeze({}), enumerable: false, "
      "configurable: false, writable: false }});\n",
      hosts.dump());
}

std::string content_security_policy(std::string_view script_hash) {
  std::string api = fmt::format("https://{}", build::api_host);
  std::string console = fmt::format("https://{}", build::console_host);
  // An empty hash leaves script-src at 'self' alone, so no stray space or empty source enters the
  // policy. The hash must arrive with its single quotes, as it is inserted unchanged.
  std::string script_src = script_hash.empty() ? "'self'" : fmt::format("'self' {}", script_hash);
  // The API host may serve images and connections, the console host connections only. A kind of
  // resource without its own directive, such as fonts, falls back to default-src and so to 'self'.
  std::vector<std::string> directives = {
      "default-src 'self'",
      fmt::format("script-src {}", script_src),
      "style-src 'self'",
      fmt::format("img-src 'self' data: {}", api),
      "object-src 'none'",
      "frame-ancestors 'none'",
      fmt::format("connect-src 'self' ipc: http://ipc.localhost {} {}", api, console),
  };
  return fmt::format("{}", fmt::join(directives, "; "));
}

AppConfig generated_config(std::string_view script_hash) {
  // The values are matched to AppConfig's fields by position, so reordering the struct means
  // reordering this list.
  return {package_identity(), main_window_config(), content_security_policy(script_hash), updater_config()};
}

const std::vector<std::string>& window_grant() {
  // The lambda runs once, on the first call, and later calls return the same vector.
  static const std::vector<std::string> grant = [] {
    std::vector<std::string> g = ipc::Registry::command_names();
    for (const auto& set : core_default_sets())
      for (const char* c : set.commands) g.push_back(core_name(set.set, c));
    // Dragging is granted on top of the window set's defaults, giving
    // "core.window.start_dragging". The core sets add 92 names and this line one more; a change to
    // either alters the total given in the header.
    g.push_back(core_name("window", "start_dragging"));
    return g;
  }();
  return grant;
}

const std::vector<std::string>& refused_commands() {
  static const std::vector<std::string> refused(refused_list().begin(), refused_list().end());
  return refused;
}

// Names are compared whole and with case. For example, "core.window.title" is Granted,
// "core.window.close" is NotAllowed, and "core.window.Title" is Unknown because neither set holds
// it.
Permission window_permission(std::string_view command) {
  if (granted_set().contains(command)) return Permission::Granted;
  if (refused_set().contains(command)) return Permission::NotAllowed;
  return Permission::Unknown;
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace qv::app
