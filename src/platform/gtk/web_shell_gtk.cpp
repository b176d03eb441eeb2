// The shell on GTK 3 and WebKitGTK 4.1.
//
// GTK and WebKit are touched only on the main thread: other threads reach
// the window through post(), which queues work on the default main context.
#include <brotli/decode.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "common/random.hpp"
#include "platform/gtk/gobject_ptr.hpp"
#include "platform/web_shell.hpp"

namespace qv::platform {
namespace {

using Json = nlohmann::json;

// The name under which the page reaches the native side; the global API
// script posts every call to it.
constexpr const char* message_handler = "quorelShell";
// Page events that arrive before the page has installed its global API wait
// here; a page that never becomes ready cannot grow it without bound.
constexpr std::size_t max_queued_events = 256;
// Where the page posts a call's file bytes: the path, then the call's token.
constexpr std::string_view bytes_path = "/.ipc/";
// A call whose bytes do not come in this time gives up its place in line.
constexpr guint bytes_wait_ms = 60'000;
// WebKit reads a scheme response a few kilobytes per turn of the main loop,
// so one large answer crawls: an answer's file bytes above one slice are
// fetched by the page as slices of this size, all at once, each its own
// request to `/.ipc/<token>/<n>`.
constexpr std::size_t answer_slice = 2u << 20;

std::string decompress(const ShellAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = asset.size;
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()),
                                    &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return {};
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The answer of a call that sent its bytes apart, as that request's
// response: a JSON head, a line feed, then the file bytes of the answer raw,
// in the order the head's "bytes" lists them ([key, length], the key "" for
// an answer that is bytes itself). Built on the replying thread; the main
// thread only hands it to WebKit.
struct BytesResponse {
  std::string head;
  std::vector<Bytes> parts;
  // Set when the bytes go as slices: the response holds the head alone.
  bool sliced = false;
};

BytesResponse bytes_response(bool ok, nlohmann::ordered_json value) {
  BytesResponse out;
  nlohmann::ordered_json listed = nlohmann::ordered_json::array();
  auto take = [&](std::string key, nlohmann::ordered_json& slot) {
    listed.push_back({key, slot.get_binary().size()});
    out.parts.push_back(std::move(static_cast<Bytes&>(slot.get_binary())));
    slot = nullptr;
  };
  if (json::is_bytes(value)) {
    take("", value);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items())
      if (json::is_bytes(member)) take(key, member);
  }
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["ok"] = ok;
  head[ok ? "value" : "error"] = json::with_base64_bytes(std::move(value));
  head["bytes"] = std::move(listed);
  std::size_t total = 0;
  for (const auto& part : out.parts) total += part.size();
  if (total > answer_slice) {
    out.sliced = true;
    head["slice"] = answer_slice;
  }
  out.head = json::dump_compact(head) + "\n";
  return out;
}

// An answer's file bytes while the page fetches them a slice at a time.
// Each part is handed to GLib once; a slice refers into it, so nothing is
// copied and the bytes live until the last slice's stream lets go of them.
struct SlicedAnswer {
  std::vector<GBytes*> parts;
  std::size_t total = 0;
  std::vector<bool> served;
  guint timer = 0;

  explicit SlicedAnswer(std::vector<Bytes> taken) {
    for (auto& part : taken) {
      if (part.empty()) continue;
      total += part.size();
      auto* owned = new Bytes(std::move(part));
      parts.push_back(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                 +[](gpointer p) { delete static_cast<Bytes*>(p); }, owned));
    }
    served.assign((total + answer_slice - 1) / answer_slice, false);
  }
  SlicedAnswer(const SlicedAnswer&) = delete;
  SlicedAnswer& operator=(const SlicedAnswer&) = delete;
  ~SlicedAnswer() {
    if (timer) g_source_remove(timer);
    for (auto* part : parts) g_bytes_unref(part);
  }

  // Slice `n` as a stream of views into the parts, and its length.
  std::pair<GInputStream*, std::size_t> slice(std::size_t n) const {
    const std::size_t from = n * answer_slice;
    const std::size_t to = std::min(total, from + answer_slice);
    GInputStream* stream = g_memory_input_stream_new();
    std::size_t at = 0;
    for (auto* part : parts) {
      const std::size_t size = g_bytes_get_size(part);
      const std::size_t begin = std::max(from, at), end = std::min(to, at + size);
      if (begin < end) {
        GBytes* view = g_bytes_new_from_bytes(part, begin - at, end - begin);
        g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), view);
        g_bytes_unref(view);
      }
      at += size;
    }
    return {stream, to - from};
  }
  bool all_served() const { return std::all_of(served.begin(), served.end(), [](bool b) { return b; }); }
};

void run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
}

class GtkShell final : public Shell, public ShellApp {
 public:
  GtkShell(ShellSettings settings, ShellHooks hooks)
      : settings_(std::move(settings)), hooks_(std::move(hooks)), main_thread_(std::this_thread::get_id()) {}

  ~GtkShell() override {
    if (window_) gtk_widget_destroy(window_);
  }

  Result<Unit, std::string> build() {
    origin_ = settings_.scheme + "://" + settings_.host;
    make_context();
    make_view();
    make_window();
    return Unit{};
  }

  // ShellApp
  Shell& shell() override { return *this; }

  int run() override {
    // The loop's ready point: the window exists (hidden) and the page loads.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->ready();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    if (settings_.report_stalls_over_ms > 0) watch_stalls();
    gtk_main();
    if (hooks_.exiting) hooks_.exiting(*this);
    return exit_code_.load();
  }

  // Shell: the window
  bool has_window() const override { return window_ != nullptr; }

  Result<bool, std::string> is_visible() const override {
    if (!window_) return err(std::string("the window is gone"));
    return static_cast<bool>(gtk_widget_get_visible(window_));
  }
  Result<bool, std::string> is_focused() const override {
    if (!window_) return err(std::string("the window is gone"));
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  }
  Result<Unit, std::string> show() override {
    if (!window_) return err(std::string("the window is gone"));
    gtk_widget_show(window_);
    return Unit{};
  }
  Result<Unit, std::string> unminimize() override {
    if (!window_) return err(std::string("the window is gone"));
    gtk_window_deiconify(GTK_WINDOW(window_));
    return Unit{};
  }
  Result<Unit, std::string> focus() override {
    if (!window_) return err(std::string("the window is gone"));
    gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
    return Unit{};
  }
  Result<Unit, std::string> hide() override {
    if (!window_) return err(std::string("the window is gone"));
    gtk_widget_hide(window_);
    return Unit{};
  }
  void set_skip_taskbar(bool skip) override {
    if (!window_) return;
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
  }

  WindowGeometry inner_geometry() const override {
    WindowGeometry g;
    if (!window_) return g;
    gtk_window_get_position(GTK_WINDOW(window_), &g.x, &g.y);
    gtk_window_get_size(GTK_WINDOW(window_), &g.width, &g.height);
    return g;
  }
  WindowGeometry outer_geometry() const override {
    WindowGeometry g = inner_geometry();
    if (!window_) return g;
    if (GdkWindow* w = gtk_widget_get_window(window_)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(w, &r);
      g = {r.x, r.y, r.width, r.height};
    }
    return g;
  }
  double scale_factor() const override { return window_ ? gtk_widget_get_scale_factor(window_) : 1.0; }
  bool is_maximized() const override { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }
  bool is_minimized() const override { return window_state() & GDK_WINDOW_STATE_ICONIFIED; }
  bool is_fullscreen() const override { return window_state() & GDK_WINDOW_STATE_FULLSCREEN; }
  bool is_decorated() const override { return window_ && gtk_window_get_decorated(GTK_WINDOW(window_)); }
  bool is_resizable() const override { return window_ && gtk_window_get_resizable(GTK_WINDOW(window_)); }
  std::string title() const override {
    const char* t = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : nullptr;
    return t ? t : "";
  }
  std::string theme() const override {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return "light";
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme_name = name ? name : "";
    g_free(name);
    for (auto& c : theme_name) c = static_cast<char>(g_ascii_tolower(c));
    return (prefer_dark || theme_name.find("dark") != std::string::npos) ? "dark" : "light";
  }
  void toggle_maximize() override {
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
  }
  Result<Unit, std::string> start_dragging() override {
    if (!window_) return err(std::string("the window is gone"));
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err(std::string("no pointer to drag with"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
    return Unit{};
  }

  // Shell: the page
  Result<Unit, std::string> send_event(const std::string& name, const Json& payload) override {
    if (!on_main_thread()) {
      if (quitting_.load()) return err(std::string("the app is ending"));
      post([this, name, payload] { (void)send_event(name, payload); });
      return Unit{};
    }
    if (!view_) return err(std::string("the web view is gone"));
    if (!page_ready_) {
      if (queued_events_.size() >= max_queued_events) queued_events_.pop_front();
      queued_events_.emplace_back(name, payload);
      return Unit{};
    }
    deliver_event(name, payload);
    return Unit{};
  }

  void reload_page() override {
    if (!view_) return;
    page_ready_ = false;
    webkit_web_view_load_uri(view_, (origin_ + settings_.start_path).c_str());
  }

  void post(std::function<void()> work) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          run_posted(data);
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void quit(int code) override {
    exit_code_.store(code);
    quitting_.store(true);
    post([this] { end_loop_when_delivered(); });
  }

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // A tick every few milliseconds; a late one tells how long the loop was held.
  void watch_stalls() {
    g_timeout_add(
        5,
        +[](gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          const gint64 now = g_get_monotonic_time();
          const gint64 held_ms = shell->last_tick_ ? (now - shell->last_tick_) / 1000 : 0;
          if (held_ms > shell->settings_.report_stalls_over_ms)
            std::fprintf(stderr, "quorel: the main loop was held %lld ms\n", static_cast<long long>(held_ms));
          shell->last_tick_ = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  GdkWindowState window_state() const {
    GdkWindow* w = window_ ? gtk_widget_get_window(window_) : nullptr;
    return w ? gdk_window_get_state(w) : static_cast<GdkWindowState>(0);
  }

  void make_context() {
    auto data_dir = settings_.web_data_dir.string();
    auto cache_dir = settings_.web_cache_dir.string();
    // A persistent data manager: local storage keeps the front end's
    // settings, and the page console reaches standard output (an ephemeral
    // context drops it).
    GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
                     cache_dir.c_str(), nullptr)));
    context_.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_website_data_manager_set_tls_errors_policy(manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);

    webkit_web_context_register_uri_scheme(
        context_.get(), settings_.scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, settings_.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings_.scheme.c_str());

    if (!settings_.proxy_url.empty()) {
      WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(settings_.proxy_url.c_str(), nullptr);
      webkit_website_data_manager_set_network_proxy_settings(manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      webkit_network_proxy_settings_free(proxy);
    }
    for (const auto& pin : settings_.tls_pins) {
      GError* error = nullptr;
      GTlsCertificate* cert = g_tls_certificate_new_from_file(pin.pem.c_str(), &error);
      if (!cert) {
        std::fprintf(stderr, "quorel: test certificate %s: %s\n", pin.pem.c_str(), error ? error->message : "?");
        g_clear_error(&error);
        continue;
      }
      webkit_web_context_allow_tls_certificate_for_host(context_.get(), cert, pin.host.c_str());
      g_object_unref(cert);
    }

    if (settings_.automation) {
      webkit_web_context_set_automation_allowed(context_.get(), TRUE);
      g_signal_connect(context_.get(), "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<GtkShell*>(self)->automation_started(session);
                       }),
                       this);
    }
  }

  void automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, settings_.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(settings_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the one window; it never gets a second one.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkShell*>(self)->view_;
                     }),
                     this);
  }

  void make_view() {
    content_.reset(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), message_handler, nullptr);
    g_signal_connect(content_.get(), (std::string("script-message-with-reply-received::") + message_handler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkShell*>(self)->page_message(value, reply);
                       return TRUE;
                     }),
                     this);
    std::string allow = origin_ + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(settings_.global_api_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);

    bool automated = settings_.automation && g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content_.get(), "is-controlled-by-automation", automated, nullptr));
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, settings_.console_to_stdout);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                                             WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<GtkShell*>(self)->decide(d, type);
                     }),
                     this);
    // No second window, whatever the page asks.
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    // Nothing of a browser's menu (back, reload, inspect).
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return TRUE; }),
                     nullptr);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                       static_cast<GtkShell*>(self)->page_process_ended(reason);
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event != WEBKIT_LOAD_STARTED) return;
                       static_cast<GtkShell*>(self)->page_ready_ = false;
                       static_cast<GtkShell*>(self)->drop_bytes_calls();
                     }),
                     this);
    connect_drop_interception();
    gtk_widget_show(GTK_WIDGET(view_));
  }

  void make_window() {
    const auto& w = settings_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), w.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry geometry{};
    geometry.min_width = w.min_width;
    geometry.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (w.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_accept_focus(GTK_WINDOW(window_), w.focus);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), w.focus);
    set_skip_taskbar(w.skip_taskbar);
    set_icon();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (shell->hooks_.close_requested) shell->hooks_.close_requested(*shell);
                       return TRUE;  // the window stays; it only hides
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       shell->window_ = nullptr;
                       shell->view_ = nullptr;
                     }),
                     this);
    webkit_web_view_load_uri(view_, (origin_ + settings_.start_path).c_str());
    if (w.visible) gtk_widget_show(window_);
  }

  void set_icon() {
    if (settings_.icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(settings_.icon_png.data()),
                                      settings_.icon_png.size(), nullptr) &&
              gdk_pixbuf_loader_close(loader, nullptr);
    if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
      gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      gtk_window_set_default_icon(pixbuf);
    }
    g_object_unref(loader);
  }

  void ready() {
    if (hooks_.setup) {
      auto done = hooks_.setup(*this);
      if (!done) {
        std::fprintf(stderr, "quorel: setup failed: %s\n", done.error().c_str());
        exit_code_.store(1);
        gtk_main_quit();
      }
    }
  }

  // Only our own scheme is ever shown; links and redirects elsewhere, and
  // every new window, are refused.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && own_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  bool own_page(std::string_view uri) const { return starts_with(uri, origin_ + "/"); }

  void serve(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (starts_with(path, bytes_path)) return bytes_request(request, std::string_view(path).substr(bytes_path.size()));
    const ShellAsset* asset = nullptr;
    if (own_page(uri)) {
      if (path.empty() || path == "/") path = settings_.start_path;
      for (const auto& a : settings_.assets)
        if (a.path == path) asset = &a;
    }
    std::string body = asset ? decompress(*asset) : std::string();
    if (!asset || (body.empty() && asset->size != 0)) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto size = static_cast<gssize>(body.size());
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), size, g_free);
    const std::string type(asset->content_type);
    finish_ok(request, stream, size, type.c_str(),
              starts_with(type, "text/html") ? settings_.content_security_policy.c_str() : nullptr);
    g_object_unref(stream);
  }

  // Answers a request of our scheme with the stream's `size` bytes.
  static void finish_ok(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, const char* type,
                        const char* policy) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace what the response said of its type.
    soup_message_headers_append(headers, "Content-Type", type);
    if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // One message of the page: {"ready": true} once its global API is in
  // place, or {"cmd": name, "args": object} for a command call.
  void page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    JSCContext* js = jsc_value_get_context(value);
    if (!uri || !own_page(uri)) {
      answer(js, reply, false, "this page may not call Quorel Vidor");
      return;
    }
    char* text = jsc_value_to_json(value, 0);
    auto message = json::parse_strict(text ? text : "");
    g_free(text);
    if (!message || !message->is_object()) {
      answer(js, reply, false, "malformed call");
      return;
    }
    if (message->contains("ready")) {
      answer(js, reply, true, nullptr);
      page_is_ready();
      return;
    }
    if (auto cancel = message->find("cancel"); cancel != message->end()) {
      if (cancel->is_string()) {
        bytes_gone(cancel->get<std::string>(), "the page gave up the call");
        sliced_answers_.erase(cancel->get<std::string>());
      }
      answer(js, reply, true, nullptr);
      return;
    }
    auto name = message->find("cmd");
    if (name == message->end() || !name->is_string()) {
      answer(js, reply, false, "malformed call");
      return;
    }
    Json args = Json::object();
    if (auto a = message->find("args"); a != message->end()) args = std::move(*a);
    if (auto parts = message->find("bytes"); parts != message->end()) {
      bytes_call(js, reply, name->get<std::string>(), std::move(args), *parts);
      return;
    }

    // The reply object and its context belong to the main thread: an answer
    // from another thread is carried there.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    PageCall call{name->get<std::string>(), std::move(args),
                  [this, reply, js, answered](bool ok, nlohmann::ordered_json result) {
                    if (answered->exchange(true)) return;
                    auto finish = [reply, js, ok, result = std::move(result)] {
                      answer(js, reply, ok, result);
                      webkit_script_message_reply_unref(reply);
                      g_object_unref(js);
                    };
                    run_on_main(std::move(finish));
                  },
                  {},
                  {}};
    dispatch(std::move(call));
  }

  void run_on_main(std::function<void()> work) {
    if (on_main_thread())
      work();
    else
      post(std::move(work));
  }

  void dispatch(PageCall call) {
    if (hooks_.invoke) {
      hooks_.invoke(*this, std::move(call));
    } else {
      call.reply(false, "Command " + call.name + " not found");
    }
  }

  // The page receives the answer as JSON text, which its global API reads:
  // a value handed over as an object would not keep the order of its keys.
  static void answer(JSCContext* js, WebKitScriptMessageReply* reply, bool ok, nlohmann::ordered_json value) {
    std::string text = (ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") +
                       json::dump_compact(json::with_base64_bytes(std::move(value))) + "}";
    JSCValue* v = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // ---- File bytes apart from the message

  struct BytesCall {
    std::vector<std::pair<std::string, std::size_t>> parts;
    std::size_t total = 0;
    Json args;
    // The page was told to send the bytes; the answer goes to their request.
    bool told_to_send = false;
    // Set when the app asks for the bytes; called once.
    PageCall::BytesArrived waiting;
    std::optional<Result<Json, std::string>> arrived;
    WebKitURISchemeRequest* request = nullptr;
    bool body_seen = false;
    std::optional<BytesResponse> answer;
    guint timer = 0;
  };

  // The head of a call whose file bytes follow: `parts` is [[key, length],
  // ...], each key an argument that `args` holds as null.
  void bytes_call(JSCContext* js, WebKitScriptMessageReply* reply, std::string name, Json args, const Json& parts) {
    auto state = std::make_shared<BytesCall>();
    std::vector<std::string> keys;
    bool well_formed = parts.is_array() && args.is_object();
    for (const auto& part : well_formed ? parts : Json::array()) {
      const auto* key = part.is_array() && part.size() == 2 ? json::as_string(part[0]) : nullptr;
      const auto length = key ? json::as_u64(part[1]) : std::nullopt;
      auto slot = key ? args.find(*key) : args.end();
      if (!length || slot == args.end() || !slot->is_null() || *length > settings_.max_call_bytes - state->total ||
          std::find(keys.begin(), keys.end(), *key) != keys.end()) {
        well_formed = false;
        break;
      }
      keys.push_back(*key);
      state->parts.emplace_back(*key, static_cast<std::size_t>(*length));
      state->total += static_cast<std::size_t>(*length);
    }
    std::optional<std::string> token;
    if (well_formed)
      if (auto drawn = random_hex(random_)) token = std::move(*drawn);
    if (!token) {
      answer(js, reply, false, "malformed call");
      return;
    }
    state->args = args;
    bytes_calls_[*token] = state;

    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto head_reply = std::make_shared<std::pair<JSCContext*, WebKitScriptMessageReply*>>(js, reply);
    std::weak_ptr<BytesCall> weak = state;
    // The call holds its state until it has its bytes (or knows they will not
    // come); the state lets go of the app's callback once it has called it.
    PageCall call{std::move(name), std::move(args),
                  [this, weak, head_reply, answered, token = *token](bool ok, nlohmann::ordered_json value) {
                    if (answered->exchange(true)) return;
                    // Refused before the page sent anything: the head's own reply.
                    if (on_main_thread())
                      if (auto s = weak.lock(); s && !s->told_to_send) {
                        answer(head_reply->first, head_reply->second, ok, std::move(value));
                        bytes_calls_.erase(token);
                        return;
                      }
                    auto response = std::make_shared<BytesResponse>(bytes_response(ok, std::move(value)));
                    auto finish = [this, token, response] { bytes_answered(token, std::move(*response)); };
                    run_on_main(std::move(finish));
                  },
                  keys,
                  [this, state](PageCall::BytesArrived arrived) {
                    auto ask = [this, state, arrived = std::move(arrived)]() mutable {
                      state->waiting = std::move(arrived);
                      if (state->arrived) deliver_bytes(*state);
                    };
                    run_on_main(std::move(ask));
                  }};
    dispatch(std::move(call));
    if (!answered->load()) {
      state->told_to_send = true;
      nlohmann::ordered_json told = nlohmann::ordered_json::object();
      told["send"] = *token;
      JSCValue* v = jsc_value_new_string(js, json::dump_compact(told).c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      state->timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, bytes_wait_ms,
          +[](gpointer data) -> gboolean {
            auto* pending = static_cast<std::pair<GtkShell*, std::string>*>(data);
            pending->first->bytes_timer_fired(pending->second);
            return G_SOURCE_REMOVE;
          },
          new std::pair<GtkShell*, std::string>(this, *token),
          +[](gpointer data) { delete static_cast<std::pair<GtkShell*, std::string>*>(data); });
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }

  void bytes_timer_fired(const std::string& token) {
    if (auto it = bytes_calls_.find(token); it != bytes_calls_.end()) {
      it->second->timer = 0;
      if (!it->second->body_seen) bytes_gone(token, "the file's bytes did not arrive");
    }
  }

  // The call will get no bytes: its place in line ends with that failure.
  void bytes_gone(const std::string& token, const char* why) {
    auto it = bytes_calls_.find(token);
    if (it == bytes_calls_.end() || it->second->body_seen) return;
    auto state = it->second;
    if (state->timer) g_source_remove(state->timer);
    state->timer = 0;
    // No request will carry the answer now.
    bytes_calls_.erase(it);
    state->arrived = err(std::string(why));
    if (state->waiting) deliver_bytes(*state);
  }

  void deliver_bytes(BytesCall& state) {
    auto arrived = std::move(*state.arrived);
    state.arrived.reset();
    auto waiting = std::move(state.waiting);
    state.waiting = nullptr;
    if (waiting) waiting(std::move(arrived));
  }

  void bytes_answered(const std::string& token, BytesResponse response) {
    auto it = bytes_calls_.find(token);
    if (it == bytes_calls_.end()) return;
    auto state = it->second;
    if (!state->request) {
      state->answer = std::move(response);
      return;
    }
    bytes_calls_.erase(it);
    respond(token, state->request, std::move(response));
    state->request = nullptr;
  }

  void respond(const std::string& token, WebKitURISchemeRequest* request, BytesResponse response) {
    if (response.sliced) {
      auto sliced = std::make_unique<SlicedAnswer>(std::move(response.parts));
      response.parts.clear();
      // Slices not fetched in this time are dropped with the rest.
      sliced->timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, bytes_wait_ms,
          +[](gpointer data) -> gboolean {
            auto* pending = static_cast<std::pair<GtkShell*, std::string>*>(data);
            if (auto it = pending->first->sliced_answers_.find(pending->second); it != pending->first->sliced_answers_.end()) {
              it->second->timer = 0;
              pending->first->sliced_answers_.erase(it);
            }
            return G_SOURCE_REMOVE;
          },
          new std::pair<GtkShell*, std::string>(this, token),
          +[](gpointer data) { delete static_cast<std::pair<GtkShell*, std::string>*>(data); });
      sliced_answers_[token] = std::move(sliced);
    }
    GInputStream* stream = g_memory_input_stream_new();
    std::size_t size = response.head.size();
    auto* head = new std::string(std::move(response.head));
    GBytes* head_bytes =
        g_bytes_new_with_free_func(head->data(), head->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, head);
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), head_bytes);
    g_bytes_unref(head_bytes);
    for (auto& part : response.parts) {
      if (part.empty()) continue;
      size += part.size();
      auto* owned = new Bytes(std::move(part));
      GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(), +[](gpointer p) { delete static_cast<Bytes*>(p); },
                                             owned);
      g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream), b);
      g_bytes_unref(b);
    }
    finish_ok(request, stream, static_cast<gint64>(size), "application/octet-stream", nullptr);
    g_object_unref(stream);
    g_object_unref(request);
  }

  static void refuse(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // The bytes of a call whose head came first. Only the page's own
  // document, posting to a token it was given, gets anything read.
  // Whether the request comes from our own page, in our view, by `want`.
  bool from_own_page(WebKitURISchemeRequest* request, std::string_view want) const {
    const char* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    return webkit_uri_scheme_request_get_web_view(request) == view_ && page && own_page(page) && method &&
           std::string_view(method) == want && (!origin || origin_ == origin);
  }

  // One slice of an answer's bytes, `path` being "<token>/<n>": each is
  // served once, and the answer lets go of its bytes after the last.
  void slice_request(WebKitURISchemeRequest* request, std::string_view path) {
    const auto slash = path.find('/');
    auto it = sliced_answers_.find(std::string(path.substr(0, slash)));
    const auto digits = path.substr(slash + 1);
    std::size_t n = 0;
    const bool number = !digits.empty() && digits.size() < 6 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (number) n = std::stoul(std::string(digits));
    if (it == sliced_answers_.end() || !number || n >= it->second->served.size() || it->second->served[n]) {
      refuse(request);
      return;
    }
    // A wrong request for a slice given ends the answer.
    if (!from_own_page(request, "GET")) {
      refuse(request);
      sliced_answers_.erase(it);
      return;
    }
    it->second->served[n] = true;
    auto [stream, size] = it->second->slice(n);
    finish_ok(request, stream, static_cast<gint64>(size), "application/octet-stream", nullptr);
    g_object_unref(stream);
    if (it->second->all_served()) sliced_answers_.erase(it);
  }

  void bytes_request(WebKitURISchemeRequest* request, std::string_view token) {
    if (token.find('/') != std::string_view::npos) return slice_request(request, token);
    auto it = bytes_calls_.find(std::string(token));
    if (it == bytes_calls_.end() || !it->second->told_to_send || it->second->body_seen) {
      refuse(request);
      return;
    }
    // A wrong request for a token given ends that call: the page would
    // otherwise hold its place in line until the wait runs out.
    if (!from_own_page(request, "POST")) {
      refuse(request);
      bytes_gone(std::string(token), "malformed call");
      return;
    }
    auto state = it->second;
    state->body_seen = true;
    if (state->timer) g_source_remove(state->timer);
    state->timer = 0;
    state->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    if (state->answer) {
      bytes_calls_.erase(it);
      respond(std::string(token), state->request, std::move(*state->answer));
      state->request = nullptr;
      return;
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return bytes_read(std::string(token), {}, 0, true);
    // WebKit's body stream reads on the calling thread even when asked to
    // read asynchronously, and a 50 MB body read at once holds the main loop
    // for a noticeable time: it is read a slice per turn of the loop, into a
    // buffer that is filled (and so touched) only as far as it is read.
    auto* reading = new BodyReading{this, std::string(token), body, {}, state->total + 1};
    reading->buffer.reserve(reading->want);
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::read_slice, reading, nullptr);
  }

  struct BodyReading {
    GtkShell* shell;
    std::string token;
    GInputStream* body;
    Bytes buffer;
    std::size_t want;
  };
  static constexpr std::size_t body_slice = 2u << 20;

  static gboolean read_slice(gpointer data) {
    auto* r = static_cast<BodyReading*>(data);
    const std::size_t at = r->buffer.size();
    const std::size_t slice = std::min(body_slice, r->want - at);
    r->buffer.resize(at + slice);
    gsize read = 0;
    GError* error = nullptr;
    const bool ok = g_input_stream_read_all(r->body, r->buffer.data() + at, slice, &read, nullptr, &error);
    g_clear_error(&error);
    r->buffer.resize(at + read);
    // Go on while the slice came whole and the buffer has room.
    if (ok && read == slice && r->buffer.size() < r->want) return G_SOURCE_CONTINUE;
    std::unique_ptr<BodyReading> done(r);
    g_object_unref(done->body);
    const std::size_t total = done->buffer.size();
    done->shell->bytes_read(done->token, std::move(done->buffer), total, ok);
    return G_SOURCE_REMOVE;
  }

  void bytes_read(const std::string& token, Bytes buffer, std::size_t read, bool ok) {
    auto it = bytes_calls_.find(token);
    if (it == bytes_calls_.end()) return;
    auto& state = *it->second;
    if (!ok || read != state.total) {
      state.arrived = err(std::string("malformed call"));
    } else {
      buffer.resize(read);
      Json args = std::move(state.args);
      std::size_t at = 0;
      for (const auto& [key, length] : state.parts) {
        // One part, the usual case, keeps the buffer itself.
        Bytes part = state.parts.size() == 1 ? std::move(buffer)
                                             : Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(at),
                                                     buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
        args[key] = json::bytes_value<Json>(std::move(part));
      }
      state.arrived = std::move(args);
    }
    if (state.waiting) deliver_bytes(state);
  }

  // The page is gone (reloaded or its process ended): its calls get no bytes.
  void drop_bytes_calls() {
    sliced_answers_.clear();
    std::vector<std::string> tokens;
    for (const auto& [token, state] : bytes_calls_) tokens.push_back(token);
    for (const auto& token : tokens) {
      auto it = bytes_calls_.find(token);
      if (it == bytes_calls_.end()) continue;
      auto state = it->second;
      if (!state->body_seen) {
        bytes_gone(token, "the page went away");
        continue;
      }
      bytes_calls_.erase(it);
      if (state->request) {
        refuse(state->request);
        g_object_unref(state->request);
        state->request = nullptr;
      }
      // Bytes still being read are dropped with it.
      state->arrived = err(std::string("the page went away"));
      if (state->waiting) deliver_bytes(*state);
    }
  }

  void page_is_ready() {
    page_ready_ = true;
    while (!queued_events_.empty()) {
      auto [name, payload] = std::move(queued_events_.front());
      queued_events_.pop_front();
      deliver_event(name, payload);
    }
  }

  void deliver_event(const std::string& name, const Json& payload) {
    // ASCII-only JSON is a valid script literal (U+2028 and U+2029 escaped).
    std::string script = "window.__quorelShellEmit&&window.__quorelShellEmit(" +
                         Json(name).dump(-1, ' ', true, Json::error_handler_t::replace) + "," +
                         payload.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
    ++pending_events_;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(v);
          g_clear_error(&error);
          --static_cast<GtkShell*>(self)->pending_events_;
        },
        this);
  }

  // The loop ends once the page has run every event sent to it (the "quit"
  // lock among them), or after a short grace when it does not answer.
  void end_loop_when_delivered(int waited_ms = 0) {
    constexpr int step_ms = 20, grace_ms = 1500;
    if (pending_events_ <= 0 || waited_ms >= grace_ms || !view_) {
      gtk_main_quit();
      return;
    }
    struct Wait {
      GtkShell* shell;
      int waited;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, step_ms,
        +[](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          w->shell->end_loop_when_delivered(w->waited + step_ms);
          return G_SOURCE_REMOVE;
        },
        new Wait{this, waited_ms}, +[](gpointer data) { delete static_cast<Wait*>(data); });
  }

  void page_process_ended(WebKitWebProcessTerminationReason reason) {
    std::fprintf(stderr, "quorel: the page process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                 : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                    : "ended");
    // Whatever the hook sends now goes to the dead page, not to the next.
    if (hooks_.page_process_ended) hooks_.page_process_ended(*this);
    page_ready_ = false;
    drop_bytes_calls();
    if (settings_.exit_on_web_process_crash) {
      quit(70);
      return;
    }
    reload_page();
  }

  // Files dragged in from outside are taken before WebKit sees them, so the
  // page never receives a dropped file or its path; drags inside the page
  // stay the page's.
  void connect_drop_interception() {
    g_signal_connect(view_, "drag-motion",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, guint time, gpointer) -> gboolean {
                       if (!is_outside_file_drag(w, c)) return FALSE;
                       gdk_drag_status(c, GDK_ACTION_COPY, time);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, guint, gpointer) {
                       if (is_outside_file_drag(w, c)) g_signal_stop_emission_by_name(w, "drag-leave");
                     }),
                     nullptr);
    g_signal_connect(view_, "drag-drop",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, guint time, gpointer self) -> gboolean {
                       if (!is_outside_file_drag(w, c)) return FALSE;
                       static_cast<GtkShell*>(self)->dropping_ = true;
                       gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint,
                                    guint time, gpointer self) {
                       auto* shell = static_cast<GtkShell*>(self);
                       if (!shell->dropping_) return;
                       shell->dropping_ = false;
                       g_signal_stop_emission_by_name(w, "drag-data-received");
                       std::vector<std::string> paths;
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** u = uris; *u; ++u) {
                           if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                             paths.emplace_back(path);
                             g_free(path);
                           }
                         }
                         g_strfreev(uris);
                       }
                       gtk_drag_finish(c, !paths.empty(), FALSE, time);
                       if (!paths.empty() && shell->hooks_.files_dropped)
                         shell->hooks_.files_dropped(*shell, std::move(paths));
                     }),
                     this);
  }

  static bool is_outside_file_drag(GtkWidget*, GdkDragContext* context) {
    if (gtk_drag_get_source_widget(context) != nullptr) return false;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
  }

  ShellSettings settings_;
  ShellHooks hooks_;
  std::thread::id main_thread_;
  std::string origin_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;
  bool dropping_ = false;
  int pending_events_ = 0;
  std::deque<std::pair<std::string, Json>> queued_events_;
  // Calls whose file bytes are on their way, by token; main thread only.
  std::map<std::string, std::shared_ptr<BytesCall>> bytes_calls_;
  // Answers whose bytes the page fetches as slices, by their call's token.
  std::map<std::string, std::unique_ptr<SlicedAnswer>> sliced_answers_;
  SystemRandom random_;
  gint64 last_tick_ = 0;
  std::atomic<int> exit_code_{0};
  std::atomic<bool> quitting_{false};
};

}  // namespace

Result<std::unique_ptr<ShellApp>, std::string> build_shell(ShellSettings settings, ShellHooks hooks) {
  if (!gtk_init_check(nullptr, nullptr)) return err(std::string("cannot open the display"));
  auto shell = std::make_unique<GtkShell>(std::move(settings), std::move(hooks));
  auto built = shell->build();
  if (!built) return err(built.error());
  return std::unique_ptr<ShellApp>(std::move(shell));
}

}  // namespace qv::platform
