// The session's lock state from systemd-logind (LockedHint), else from the
// screensaver service. Synchronous calls with a short limit: the lock
// watcher asks from its own thread every two seconds.
#include <gio/gio.h>
#include <unistd.h>

#include "platform/session_lock.hpp"

namespace qv::platform {
namespace {

// Asks over D-Bus whether the session is locked and answers yes, no or unknown, the last as an
// empty optional. locked() tries logind on the system bus first and turns to the screensaver
// service on the session bus only when logind gives no value. Both routes go through call(), which
// turns a failure into a null reply. The connections and the session path are fetched on first
// need and kept for later polls; a fetch that failed is tried again at the next one.
constexpr int call_limit_ms = 500;

GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // A floating args is consumed by this call, so callers build it inline and never unref it; the
  // reply is theirs to unref. A reply whose type is not reply_type also comes back as null.
  GVariant* reply = g_dbus_connection_call_sync(bus, name, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, call_limit_ms, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

class DbusSessionLock final : public SessionLockSource {
 public:
  ~DbusSessionLock() override {
    if (system_) g_object_unref(system_);
    if (session_) g_object_unref(session_);
  }

  std::optional<bool> locked() override {
    // This tests for the presence of a value, not for true: a logind answer of "not locked" ends
    // the search too.
    if (auto v = from_logind()) return v;
    return from_screensaver();
  }

 private:
  std::optional<bool> from_logind() {
    if (!system_) {
      // Cheap when there is no system bus: the socket is simply missing.
      system_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
      if (!system_) return std::nullopt;
    }
    if (session_path_.empty()) {
      GVariant* reply = call(system_, "org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "GetSessionByPID",
                             g_variant_new("(u)", static_cast<guint32>(getpid())), "(o)");
      if (!reply) return std::nullopt;
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      // The &o format lends a pointer into reply, so the path is copied before the unref.
      session_path_ = path;
      g_variant_unref(reply);
    }
    GVariant* reply = call(system_, "org.freedesktop.login1", session_path_.c_str(), "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> out;
    // value is a reference of its own, apart from reply. A property of another type leaves the
    // result empty, which sends locked() on to the screensaver.
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  std::optional<bool> from_screensaver() {
    // Never autolaunch a session bus of our own.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return std::nullopt;
    if (!session_) {
      session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (!session_) return std::nullopt;
    }
    for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
      GVariant* reply =
          call(session_, "org.freedesktop.ScreenSaver", path, "org.freedesktop.ScreenSaver", "GetActive", nullptr, "(b)");
      if (!reply) continue;
      gboolean active = FALSE;
      g_variant_get(reply, "(b)", &active);
      g_variant_unref(reply);
      return active != FALSE;
    }
    return std::nullopt;
  }

  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  std::string session_path_;
};

}  // namespace

std::unique_ptr<SessionLockSource> make_session_lock_source() { return std::make_unique<DbusSessionLock>(); }

}  // namespace qv::platform
