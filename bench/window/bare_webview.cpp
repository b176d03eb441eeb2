// The baseline of the window benchmark: a bare GTK window with a WebKitGTK
// view that serves the same built front end from a custom scheme (no
// brotli, no IPC, no tray, no policy) and reports when the page has loaded,
// drawn its first screen and painted it. A stand-in global API answers every
// command with nothing, so the front end draws the same welcome screen as in
// the app: without one it stops at once and the baseline would time the
// painting of an empty page.
//   bare_webview <dist folder>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

static std::string dist;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::ifstream f(dist + path, std::ios::binary);
  if (!f) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string body = ss.str();
  const char* type = path.ends_with(".html") ? "text/html"
                     : path.ends_with(".js") ? "text/javascript"
                     : path.ends_with(".css") ? "text/css"
                                              : "font/woff2";
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()), type);
  g_object_unref(stream);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  dist = argv[1];
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(ctx, "bare", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bare");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* shell = webkit_user_script_new(
      "window.quorelShell = { invoke: (c) => Promise.resolve(c === 'platform_target' ? {} : null), listen: () => {} };",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, shell);
  webkit_user_script_unref(shell);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1040, 720);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     // The front end marks the first screen drawn and the frame
                     // that paints it, as in the app.
                     webkit_web_view_call_async_javascript_function(
                         v,
                         "const at = (n) => performance.getEntriesByName(n)[0];"
                         "while (!at('qv-first-paint')) await new Promise(r => setTimeout(r, 10));"
                         "return [performance.timing.loadEventEnd, performance.timeOrigin + at('qv-first-screen').startTime,"
                         "        performance.timeOrigin + at('qv-first-paint').startTime].join(' ');",
                         -1, nullptr, nullptr, nullptr, nullptr,
                         +[](GObject* o, GAsyncResult* r, gpointer) {
                           JSCValue* value =
                               webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, nullptr);
                           if (value) {
                             char* text = jsc_value_to_string(value);
                             std::printf("painted %s\n", text);
                             g_free(text);
                             std::fflush(stdout);
                             g_object_unref(value);
                           }
                         },
                         nullptr);
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
