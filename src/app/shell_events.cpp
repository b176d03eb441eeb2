/*
 * Turns tray clicks, menu choices, close requests and file drops into window calls and events. The
 * handlers keep no state: everything they act on comes in through ShellEventDeps. Both hiding
 * paths emit the visibility event themselves, while showing goes through show_main_window.
 */
#include "app/shell_events.hpp"

#include "app/vidor_lock.hpp"

namespace qv::app {

std::vector<platform::TrayMenuItem> tray_menu_items() {
  return {{"open", "Open Quorel Vidor"}, {"lock", "Lock now"}, {"quit", "Quit"}};
}

void on_tray_menu_event(ShellEventDeps& app, std::string_view item_id) {
  if (item_id == "open") {
    show_main_window(app.main_window, app.events);
  } else if (item_id == "lock") {
    emit_vidor_lock(app.events, "manual");
  } else if (item_id == "quit") {
    // The native lock listeners run before the emit returns, so open-files
    // is empty and the agents' unlocked time is over before the exit.
    emit_vidor_lock(app.events, "quit");
    // Called directly as well, so the folder is emptied even if no lock listener was registered.
    app.clear_open_files();
    app.exit(0);
  }
}

void on_tray_icon_event(ShellEventDeps& app, const platform::TrayIconEvent& event) {
  if (event.kind != platform::TrayIconEvent::Kind::Click || event.button != platform::TrayButton::Left ||
      event.state != platform::TrayButtonState::Up)
    return;
  WindowControl* window = app.main_window ? app.main_window() : nullptr;
  if (!window) return;
  auto visible = window->is_visible();
  // A failed query counts as hidden, so a click in doubt shows the window instead of hiding it.
  if (!visible || !*visible) {
    show_main_window(app.main_window, app.events);
    return;
  }
  auto focused = window->is_focused();
  // Visible but unfocused, perhaps behind other windows: the click raises it. Only a visible,
  // focused window is hidden.
  if (!focused || !*focused) {
    show_main_window(app.main_window, app.events);
    return;
  }
  (void)window->hide();
  emit_window_visibility(app.events, false);
}

void on_close_requested(ShellEventDeps& app) {
  if (WindowControl* window = app.main_window ? app.main_window() : nullptr) (void)window->hide();
  emit_window_visibility(app.events, false);
}

void on_files_dropped(ShellEventDeps& app, const std::vector<std::string>& paths) {
  auto picked = nlohmann::json::array();
  // Refused paths are skipped: three drops with one folder refused emit two entries.
  for (const auto& path : paths)
    if (auto answer = app.register_dropped ? app.register_dropped(path) : std::nullopt) picked.push_back(*answer);
  if (picked.empty()) return;
  app.events.emit(files_dropped_event, picked);
}

}  // namespace qv::app
