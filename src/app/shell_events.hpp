// The tray's menu and icon handlers and the window-event hook.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/events.hpp"
#include "app/window.hpp"
#include "platform/tray.hpp"

namespace qv::app {

inline constexpr const char* files_dropped_event = "local-files-dropped";
inline constexpr const char* tray_id = "quorel";
inline constexpr const char* tray_tooltip = "Quorel Vidor";

// "open", "lock", "quit" with their texts, in menu order.
std::vector<platform::TrayMenuItem> tray_menu_items();

struct ShellEventDeps {
  MainWindow main_window;
  Events& events;
  // Empties the open-files folder.
  std::function<void()> clear_open_files;
  // Ends the app with the exit code.
  std::function<void(int)> exit;
  // Turns one dropped path into its picked-file answer ({token, name,
  // size}), or nothing when the path is refused (a folder, say).
  std::function<std::optional<nlohmann::json>(const std::string& path)> register_dropped;
};

void on_tray_menu_event(ShellEventDeps& app, std::string_view item_id);
void on_tray_icon_event(ShellEventDeps& app, const platform::TrayIconEvent& event);

// The window-event hook: the two kinds of event that are acted on.
void on_close_requested(ShellEventDeps& app);
void on_files_dropped(ShellEventDeps& app, const std::vector<std::string>& paths);

}  // namespace qv::app
