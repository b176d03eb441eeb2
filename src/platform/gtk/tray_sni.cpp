// The tray as our own StatusNotifierItem on the session bus.
//
// ItemIsMenu is false, so a host sends Activate for the left click and opens
// the exported menu on the right click itself. The menu is served by
// libdbusmenu. A missing bus or host is reported through host_changed and is
// not an error: the window then keeps a taskbar entry.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "platform/tray.hpp"

namespace qv::platform {
namespace {

// Shows a tray icon with a menu by exporting an object on the session bus and announcing it to the
// desktop's watcher service. create_tray checks the settings and decodes the icon before it builds
// an SniTray, whose start() exports the item, then the menu, then takes a bus name and watches for
// the watcher. From there the GLib main loop drives it: the watcher's arrival leads to
// registration, the host reads properties and calls methods, and clicks and menu choices go out
// through the handlers. Those callbacks get the tray as a raw pointer.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

// GDBus answers introspection from this text and uses it to decide which properties and methods
// reach get_property and method_call. A new entry here needs its branch there.
constexpr const char* item_xml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// The icon as the protocol carries it: ARGB32 in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

// Decodes the whole image in memory and copies its pixels out, so the result does not depend on
// the loader. Failure comes back as text, either the decoder's own or a fixed sentence when it
// gave none.
Result<Pixmap, std::string> decode_icon(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return err(std::string("no PNG decoder"));
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  // The pixbuf belongs to the loader and is only borrowed, so the loader is released after the
  // pixels are copied.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string why = error ? error->message : "the tray image cannot be decoded";
    g_clear_error(&error);
    g_object_unref(loader);
    return err(why);
  }
  Pixmap p;
  p.width = gdk_pixbuf_get_width(pixbuf);
  p.height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  p.argb.reserve(static_cast<std::size_t>(p.width * p.height * 4));
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Rows may be padded, so a row starts at y * stride and not at y * width * channels: an
      // image 5 wide with 3 channels uses 15 bytes a row, but its stride may be 16.
      const guchar* px = pixels + y * stride + x * channels;
      // The decoder gives red, green, blue, alpha, and the protocol wants alpha first: 10, 20, 30,
      // 40 goes out as 40, 10, 20, 30. A pixel without alpha gets 255, fully opaque. Writing
      // single bytes keeps the order the same on any processor.
      p.argb.push_back(static_cast<char>(alpha ? px[3] : 0xff));
      p.argb.push_back(static_cast<char>(px[0]));
      p.argb.push_back(static_cast<char>(px[1]));
      p.argb.push_back(static_cast<char>(px[2]));
    }
  }
  g_object_unref(loader);
  return p;
}

GVariant* pixmap_variant(const Pixmap& p) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The bytes are copied into the variant, and the @ay format below takes over its floating
  // reference, so nothing is left to unref here. A 16 by 16 icon gives 1024 bytes.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
  g_variant_builder_add(&list, "(ii@ay)", p.width, p.height, bytes);
  return g_variant_builder_end(&list);
}

class SniTray final : public Tray {
 public:
  SniTray(TraySettings settings, TrayHandlers handlers, Pixmap icon)
      : settings_(std::move(settings)), handlers_(std::move(handlers)), icon_(std::move(icon)) {}

  ~SniTray() override {
    // Each field is tested because start() may have returned early. The name watch and the
    // exported object both carry a raw this, so they are taken off before the members go. The
    // connection is released last, since unregistering the object still needs it.
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (root_) g_object_unref(root_);
    if (server_) g_object_unref(server_);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) g_object_unref(bus_);
  }

  void start() {
    // Without a session bus there is no tray host to show us; connecting
    // would start a bus of its own through autolaunch.
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
      // This reaches host_changed from inside create_tray, before the caller has the tray in hand.
      // The other early returns below do the same.
      report_host(false);
      return;
    }
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
      std::fprintf(stderr, "quorel: no session bus for the tray: %s\n", error ? error->message : "?");
      g_clear_error(&error);
      report_host(false);
      return;
    }
    info_ = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&SniTray::method_call, &SniTray::get_property, nullptr, {}};
    // The object is exported, and the menu built, before the name is taken and the watcher told,
    // so a host that reads the item at once finds both in place.
    object_id_ = g_dbus_connection_register_object(bus_, item_path, info_->interfaces[0], &vtable, this, nullptr, &error);
    if (!object_id_) {
      std::fprintf(stderr, "quorel: the tray item cannot be exported: %s\n", error ? error->message : "?");
      g_clear_error(&error);
      report_host(false);
      return;
    }
    make_menu();
    // The process id keeps the names of several running programs apart: process 4321 takes
    // org.kde.StatusNotifierItem-4321-1.
    name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    own_id_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                           nullptr);
    // The watch reports the present state once and each change after it. A watcher that is already
    // there leads to registration straight away, and one that restarts gets the item registered
    // again; while there is none, the host is reported as absent.
    watch_id_ = g_bus_watch_name_on_connection(
        bus_, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<SniTray*>(self)->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<SniTray*>(self)->report_host(false); }, this,
        nullptr);
  }

 private:
  void make_menu() {
    server_ = dbusmenu_server_new(menu_path);
    root_ = dbusmenu_menuitem_new();
    for (const auto& item : settings_.menu) {
      DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      // The library numbers its items with integers while the settings name theirs with strings;
      // this map leads from one to the other when an item is activated.
      ids_[dbusmenu_menuitem_get_id(entry)] = item.id;
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer self) {
                         static_cast<SniTray*>(self)->menu_activated(dbusmenu_menuitem_get_id(mi));
                       }),
                       this);
      dbusmenu_menuitem_child_append(root_, entry);
      // The root holds its own reference after the append, so the one from creation is dropped.
      g_object_unref(entry);
    }
    dbusmenu_server_set_root(server_, root_);
  }

  void menu_activated(int id) {
    auto it = ids_.find(id);
    // A number that is not in the map is ignored.
    if (it != ids_.end() && handlers_.menu_event) handlers_.menu_event(it->second);
  }

  void register_with_watcher() {
    // The call does not block: the main loop goes on, and the outcome arrives in the callback,
    // after at most 5 seconds. The host counts as present only once the watcher has accepted the
    // item, not when its name appears.
    g_dbus_connection_call(
        bus_, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer self) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          auto* tray = static_cast<SniTray*>(self);
          if (reply) {
            g_variant_unref(reply);
            tray->report_host(true);
          } else {
            std::fprintf(stderr, "quorel: the tray host refused the icon: %s\n", error ? error->message : "?");
            g_clear_error(&error);
            tray->report_host(false);
          }
        },
        this);
  }

  void report_host(bool shown) {
    // The message is printed only if the very first report is negative. A host that was there and
    // leaves prints nothing, and neither does a second negative report, but host_changed is called
    // each time, repeats included.
    if (!shown && !host_reported_) std::fprintf(stderr, "quorel: no tray host; the window keeps a taskbar entry\n");
    host_reported_ = true;
    if (handlers_.host_changed) handlers_.host_changed(shown);
  }

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    std::string m = method;
    TrayIconEvent event;
    bool report = true;
    if (m == "Activate") {
      event.button = TrayButton::Left;
    } else if (m == "SecondaryActivate") {
      event.button = TrayButton::Middle;
    } else if (m == "ContextMenu") {
      event.button = TrayButton::Right;
    } else {
      report = false;  // Scroll
    }
    // The methods return no values, so an empty reply fits them all, Scroll included. It is sent
    // before the handlers run, so the host does not wait for them, and invocation must not be used
    // after it.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!report || !tray->handlers_.icon_event) return;
    // A host reports a click once the button is released.
    event.kind = TrayIconEvent::Kind::Click;
    // The host sends one call per click, so the handler gets a pair made from it: Down, then Up,
    // with the same button and kind.
    event.state = TrayButtonState::Down;
    tray->handlers_.icon_event(event);
    event.state = TrayButtonState::Up;
    tray->handlers_.icon_event(event);
  }

  // Builds a fresh value for every read, so there is no cached copy to keep in step with the
  // settings. The floating result is taken over by GDBus.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer self) {
    auto* tray = static_cast<SniTray*>(self);
    std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(tray->settings_.id.c_str());
    // The settings' tooltip text serves twice, as the item's title here and as the heading of the
    // ToolTip below.
    if (p == "Title") return g_variant_new_string(tray->settings_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmap_variant(tray->icon_);
    if (p == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      // The four parts are an icon name, a list of pixmaps, a title and a longer text. The list is
      // left without entries, and passing the builder's address ends it, so it needs no clearing.
      return g_variant_new("(sa(iiay)ss)", "", &none, tray->settings_.tooltip.c_str(), "");
    }
    // The value follows the settings: true tells the host that a left click should open the menu,
    // false that it should call Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(tray->settings_.menu_on_left_click);
    // This must be the path that make_menu gives to the menu server, or the host would look for
    // the menu where there is none.
    if (p == "Menu") return g_variant_new_object_path(menu_path);
    return nullptr;
  }

  TraySettings settings_;
  TrayHandlers handlers_;
  Pixmap icon_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  std::string name_;
  DbusmenuServer* server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::map<int, std::string> ids_;
  bool host_reported_ = false;
};

}  // namespace

// Bad settings or an image that cannot be decoded fail here, before the bus is touched. Trouble
// with the bus or the host does not: the tray is still returned, and host_changed carries the
// news.
Result<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings, TrayHandlers handlers) {
  for (const auto& item : settings.menu)
    if (item.id.empty() || item.text.empty()) return err(std::string("a tray menu item has no id or text"));
  auto icon = decode_icon(settings.icon_png);
  if (!icon) return err(icon.error());
  // The settings are moved only now because the checks and the decoding above still read them.
  auto tray = std::make_unique<SniTray>(std::move(settings), std::move(handlers), std::move(*icon));
  tray->start();
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace qv::platform
