// The web-view application shell: one window holding a web view that shows
// the embedded front end, the page's command invoke and events, and the
// event loop on the main thread.
//
// Linux: a GTK 3 window with a WebKitGTK view (platform/gtk). The page is
// served from our own URI scheme; every other navigation and every new
// window is refused.
//
// File bytes take a path of their own, so that tens of megabytes never pass
// through the script engine's value conversions on the main thread: the
// page posts the call's message with null where the bytes go, the shell
// answers it with a one-time token, and the page posts the bytes themselves
// to `scheme://host/.ipc/<token>`; the answer comes back as that request's
// response, its file bytes raw after a JSON head (or, above a few
// megabytes, as slices the page fetches at once). The page writes and reads
// them as base64, so callers of invoke see no difference, unless a caller
// hands over or asks for the bytes themselves. Nothing here includes GTK or
// WebKit, so the shell logic above it (app/) is tested against a fake.
//
// Threads: the hooks run on the main thread. `post` and `send_event` may be
// called from any thread; every other method of Shell only on the main
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qv::platform {

// One embedded front-end file, brotli-compressed.
struct ShellAsset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html"
  std::string_view brotli;        // the compressed bytes
  std::size_t size = 0;           // the decompressed size
};

struct ShellWindowSettings {
  std::string label = "main";
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centered = true;
  bool visible = false;
  bool skip_taskbar = false;
  bool decorations = true;
  bool resizable = true;
  bool focus = true;
};

// A certificate that the test build's web view accepts for one host (the
// identity-server double's leaf). The production build never sets any.
struct TlsPin {
  std::string host;
  std::filesystem::path pem;
};

struct ShellSettings {
  std::string app_id;
  std::string product_name;
  std::string version;
  ShellWindowSettings window;
  // The page's origin is scheme://host; the start page is its start_path.
  std::string scheme = "quorel";
  std::string host = "localhost";
  std::string start_path = "/index.html";
  // Sent with every HTML answer.
  std::string content_security_policy;
  std::vector<ShellAsset> assets;
  // Installed before any page script runs: the shell's global API object.
  std::string global_api_script;
  // The most file bytes one call may send apart from its message.
  std::size_t max_call_bytes = 64u << 20;
  // The PNG of the window icon (also the tray's).
  std::string_view icon_png;
  // Where the web view keeps local storage and its caches.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // Test build only: WebDriver may automate the window, a crashed page
  // process ends the app, the page's console reaches standard output, and
  // the network may be routed to the identity-server double.
  bool automation = false;
  bool exit_on_web_process_crash = false;
  bool console_to_stdout = false;
  // Test build only: every time the main loop is held longer than this many
  // milliseconds, a line on standard error says how long (0: never).
  int report_stalls_over_ms = 0;
  std::string proxy_url;
  std::vector<TlsPin> tls_pins;
};

// What the page may learn of the window through the granted core queries.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The window `main`; false once it is gone.
  virtual bool has_window() const = 0;
  virtual Result<bool, std::string> is_visible() const = 0;
  virtual Result<bool, std::string> is_focused() const = 0;
  virtual Result<Unit, std::string> show() = 0;
  virtual Result<Unit, std::string> unminimize() = 0;
  virtual Result<Unit, std::string> focus() = 0;
  virtual Result<Unit, std::string> hide() = 0;
  // Whether the window has a taskbar entry (off while a tray holds it).
  virtual void set_skip_taskbar(bool skip) = 0;

  // Read-only queries and the two window actions that the page is granted.
  virtual WindowGeometry inner_geometry() const = 0;
  virtual WindowGeometry outer_geometry() const = 0;
  virtual double scale_factor() const = 0;
  virtual bool is_maximized() const = 0;
  virtual bool is_minimized() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_decorated() const = 0;
  virtual bool is_resizable() const = 0;
  virtual std::string title() const = 0;
  // "light" or "dark", from the desktop's setting.
  virtual std::string theme() const = 0;
  virtual void toggle_maximize() = 0;
  virtual Result<Unit, std::string> start_dragging() = 0;

  // Delivers an event to the page. Any thread; from another thread it is
  // carried to the main loop. Fails when there is no page to tell.
  virtual Result<Unit, std::string> send_event(const std::string& name,
                                               const nlohmann::json& payload) = 0;
  virtual void reload_page() = 0;

  // Runs `work` on the main thread. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // Ends the event loop; run() then returns `code`. Any thread.
  virtual void quit(int code) = 0;
};

// One call of the page: the command's name, its JSON arguments and the
// channel for the one answer. `reply` may be called from any thread.
// The answer's keys reach the page in the order they have here; file bytes
// in it (json::bytes_value) reach the page as base64 text.
//
// A call whose file bytes follow apart from its message also has
// `byte_keys`, the arguments they fill (null in `args` until then), and
// `await_bytes`. Calling it (from any thread) asks for the bytes; its
// callback then runs once, on the main thread, with the whole arguments
// (each byte argument a json::bytes_value) or with why they never came.
struct PageCall {
  using BytesArrived = std::function<void(Result<nlohmann::json, std::string>)>;
  std::string name;
  nlohmann::json args;
  std::function<void(bool ok, nlohmann::ordered_json value)> reply;
  std::vector<std::string> byte_keys;
  std::function<void(BytesArrived)> await_bytes;
};

struct ShellHooks {
  // When the loop is ready and the window exists (hidden). An error stops
  // the app with its text.
  std::function<Result<Unit, std::string>(Shell&)> setup;
  std::function<void(Shell&)> close_requested;
  // Paths of files dropped on the window, in drop order; the page never
  // sees them.
  std::function<void(Shell&, std::vector<std::string>)> files_dropped;
  std::function<void(Shell&, PageCall)> invoke;
  std::function<void(Shell&)> page_process_ended;
  // The loop is about to end.
  std::function<void(Shell&)> exiting;
};

class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual Shell& shell() = 0;
  // Runs the event loop on this (the main) thread; answers the exit code.
  virtual int run() = 0;
};

// Opens the display and creates the hidden window. Fails with the reason
// (no display, for one).
Result<std::unique_ptr<ShellApp>, std::string> build_shell(ShellSettings settings, ShellHooks hooks);

// The page's global API object `quorelShell` (invoke, listen, unlisten and
// the plug-ins' namespaces). With `record_events` (test builds) it also
// keeps every event it received, for the end-to-end tests. The commands of
// `byte_commands` (each with its base64 arguments) send and receive file
// bytes apart from their messages, up to `max_call_bytes` a call.
using ByteCommands = std::vector<std::pair<std::string, std::vector<std::string>>>;
std::string shell_global_api_script(bool record_events, const ByteCommands& byte_commands = {},
                                    std::size_t max_call_bytes = 64u << 20);

}  // namespace qv::platform
