#include "app/window.hpp"

namespace qv::app {

void emit_window_visibility(Events& events, bool visible) { events.emit(window_visibility_event, visible); }

void show_main_window(const MainWindow& main_window, Events& events) {
  WindowControl* window = main_window ? main_window() : nullptr;
  if (!window) return;
  // Each step runs even when the one before failed: a window that will not
  // unminimise can still take the focus.
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
  emit_window_visibility(events, true);
}

}  // namespace qv::app
