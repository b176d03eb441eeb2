// A shell without a window system: the window's state is a few fields.
#pragma once

#include <string>
#include <vector>

#include "platform/web_shell.hpp"

namespace qv::platform::testing {

// Stands in for a window by returning fixed or test-set values and logging what it is asked to do.
// Window actions go by name into one list in call order, and events with their payloads go into
// another, so the order between the two lists is not kept. Showing, hiding or focusing only adds
// to the log: the visible and focused flags change when a test sets them.
class FakeShell final : public Shell {
 public:
  bool has_window() const override { return true; }
  Result<bool, std::string> is_visible() const override { return visible; }
  Result<bool, std::string> is_focused() const override { return focused; }
  Result<Unit, std::string> show() override { return did("show"); }
  Result<Unit, std::string> unminimize() override { return did("unminimize"); }
  Result<Unit, std::string> focus() override { return did("focus"); }
  Result<Unit, std::string> hide() override { return did("hide"); }
  void set_skip_taskbar(bool skip) override { skip_taskbar = skip; }
  WindowGeometry inner_geometry() const override { return {10, 20, 1040, 720}; }
  // The frame surrounds the inner area: with 8 + 1044 = 1052 against 10 + 1040 = 1050 it is 2 wide
  // at each side, and likewise 20 at the top and 10 at the bottom.
  WindowGeometry outer_geometry() const override { return {8, 0, 1044, 750}; }
  double scale_factor() const override { return 2.0; }
  bool is_maximized() const override { return maximized; }
  bool is_minimized() const override { return false; }
  bool is_fullscreen() const override { return false; }
  bool is_decorated() const override { return true; }
  bool is_resizable() const override { return true; }
  std::string title() const override { return "Quorel Vidor"; }
  std::string theme() const override { return "dark"; }
  void toggle_maximize() override { maximized = !maximized; }
  Result<Unit, std::string> start_dragging() override { return did("start_dragging"); }
  Result<Unit, std::string> send_event(const std::string& name, const nlohmann::json& payload) override {
    sent.emplace_back(name, payload);
    return Unit{};
  }
  void reload_page() override { calls.emplace_back("reload"); }
  // Runs the work at once on the calling thread, so it has finished before post returns and
  // nothing is queued.
  void post(std::function<void()> work) override { work(); }
  void quit(int code) override { exit_code = code; }

  bool visible = true;
  bool focused = true;
  bool maximized = false;
  bool skip_taskbar = false;
  // Stays -1 until quit is called, which records the code and lets the process go on.
  int exit_code = -1;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, nlohmann::json>> sent;

 private:
  // Logs the action and reports success, so the actions routed through here never fail.
  Result<Unit, std::string> did(const char* what) {
    calls.emplace_back(what);
    return Unit{};
  }
};

}  // namespace qv::platform::testing
