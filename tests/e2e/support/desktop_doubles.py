#!/usr/bin/python3
"""Stand-ins for the desktop services the window app talks to, for the
end-to-end tests (run with Debian's python3, which has GObject bindings).

  desktop_doubles.py watcher            a StatusNotifierWatcher: prints one JSON
                                        line {"registered": service} per item
  desktop_doubles.py screensaver FILE   org.freedesktop.ScreenSaver whose
                                        GetActive is true while FILE holds "1"
  desktop_doubles.py menu SERVICE       prints the item's properties and its
                                        menu ({"props": ..., "menu": [[id, label]]})
  desktop_doubles.py click SERVICE LABEL   clicks the menu item with that label
  desktop_doubles.py activate SERVICE   a left click on the icon (Activate)
  desktop_doubles.py close TITLE        asks the X window with that title to close
                                        (WM_DELETE_WINDOW, as a window manager does)
  desktop_doubles.py xwindow TITLE      prints {"mapped", "width", "height", "x", "y",
                                        "skip_taskbar"} of that window
  desktop_doubles.py drop TITLE PATH... drags the files from a window of its own onto the
                                        middle of that window with the X pointer (XTest),
                                        as a file manager's drag does (XDND); prints
                                        {"dropped": true} once the drag has ended
"""
import json
import os
import sys

import gi
gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""

SCREENSAVER_XML = """<node><interface name="org.freedesktop.ScreenSaver">
  <method name="GetActive"><arg type="b" direction="out"/></method>
</interface></node>"""


def serve(name, path, xml, on_call, on_prop):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    bus.register_object(path, info, on_call, on_prop, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print(json.dumps({"ready": name}), flush=True)

    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


def watcher():
    items = []

    def call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            if not service.startswith(":") and not service.startswith("org."):
                service = sender
            items.append(service)
            print(json.dumps({"registered": service, "sender": sender}), flush=True)
        invocation.return_value(None)

    def prop(conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", WATCHER_XML, call, prop)


def screensaver(state_file):
    def call(conn, sender, path, iface, method, params, invocation):
        try:
            with open(state_file) as f:
                active = f.read().strip() == "1"
        except OSError:
            active = False
        invocation.return_value(GLib.Variant("(b)", (active,)))

    serve("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", SCREENSAVER_XML, call, None)


def session():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def dbus_call(service, path, iface, method, args, reply):
    return session().call_sync(service, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                               Gio.DBusCallFlags.NONE, 5000, None)


def item_props(service):
    props = dbus_call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                      GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})").unpack()[0]
    icon = props.get("IconPixmap") or []
    return {"Id": props.get("Id"), "Title": props.get("Title"), "Status": props.get("Status"),
            "ToolTip": props.get("ToolTip", ["", [], "", ""])[2], "ItemIsMenu": props.get("ItemIsMenu"),
            "Menu": props.get("Menu"), "IconSizes": [[w, h, len(b)] for (w, h, b) in icon]}


def menu_items(service, menu_path):
    layout = dbus_call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                       GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
    out = []
    for child in layout[2]:
        cid, cprops, _ = child
        out.append([cid, cprops.get("label", ""), cprops.get("enabled", True), cprops.get("visible", True)])
    return out


def click(service, label):
    props = item_props(service)
    for cid, text, _, _ in menu_items(service, props["Menu"]):
        if text == label:
            dbus_call(service, props["Menu"], "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)), None)
            return
    sys.exit(f"no menu item {label!r}")


def x_window(title):
    from Xlib import display  # python3-xlib
    d = display.Display()
    name_atom = d.intern_atom("_NET_WM_NAME")

    def walk(w):
        try:
            name = w.get_full_property(name_atom, 0)
            if (name and name.value.decode() == title) or w.get_wm_name() == title:
                return w
            for c in w.query_tree().children:
                found = walk(c)
                if found:
                    return found
        except Exception:
            return None
        return None

    return d, walk(d.screen().root)


def close(title):
    from Xlib import X, protocol
    d, w = x_window(title)
    if not w:
        sys.exit(f"no window {title!r}")
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    w.send_event(event, event_mask=X.NoEventMask)
    d.flush()


def xwindow(title):
    from Xlib import X
    d, w = x_window(title)
    if not w:
        print(json.dumps(None))
        return
    attrs = w.get_attributes()
    geo = w.get_geometry()
    root_pos = w.translate_coords(d.screen().root, 0, 0)
    state = w.get_full_property(d.intern_atom("_NET_WM_STATE"), X.AnyPropertyType)
    skip = d.intern_atom("_NET_WM_STATE_SKIP_TASKBAR")
    hints = w.get_wm_normal_hints()
    print(json.dumps({"mapped": attrs.map_state == X.IsViewable, "width": geo.width, "height": geo.height,
                      "x": -root_pos.x, "y": -root_pos.y,
                      "screen": [d.screen().width_in_pixels, d.screen().height_in_pixels],
                      "min": [hints.min_width, hints.min_height] if hints else None,
                      "skip_taskbar": bool(state and skip in state.value)}))


def drop(title, paths):
    """A real XDND drag: a small GTK window offers the files as text/uri-list,
    and the pointer (XTest) presses on it, moves onto the target and lets go."""
    from Xlib import X
    from Xlib.ext import xtest
    gi.require_version('Gtk', '3.0')
    gi.require_version('Gdk', '3.0')
    from gi.repository import Gdk, Gtk
    d, w = x_window(title)
    if not w:
        sys.exit(f"no window {title!r}")
    geo = w.get_geometry()
    pos = w.translate_coords(d.screen().root, 0, 0)
    tx, ty = -pos.x + geo.width // 2, -pos.y + geo.height // 2
    uris = [GLib.filename_to_uri(os.path.abspath(p), None) for p in paths]
    src = Gtk.Window(type=Gtk.WindowType.POPUP)
    src.move(0, 0)
    src.set_default_size(48, 48)
    box = Gtk.EventBox()
    src.add(box)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_add_uri_targets()
    box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
    outcome = {"dropped": False}

    def ended(*_):
        outcome["dropped"] = True
        GLib.timeout_add(200, Gtk.main_quit)
    box.connect("drag-end", ended)
    steps = [("move", 24, 24), ("press",)]
    for i in range(1, 41):
        steps.append(("move", 24 + (tx - 24) * i // 40, 24 + (ty - 24) * i // 40))
    steps += [("move", tx + 1, ty + 1), ("move", tx, ty), ("release",)]

    def step():
        if not steps:
            return False
        s = steps.pop(0)
        if s[0] == "move":
            xtest.fake_input(d, X.MotionNotify, x=s[1], y=s[2])
        else:
            xtest.fake_input(d, X.ButtonPress if s[0] == "press" else X.ButtonRelease, 1)
        d.sync()
        return True
    src.connect("map-event", lambda *_: GLib.timeout_add(25, step) and False)
    GLib.timeout_add(15000, Gtk.main_quit)
    src.show_all()
    Gtk.main()
    print(json.dumps(outcome))


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "watcher":
        watcher()
    elif cmd == "screensaver":
        screensaver(args[0])
    elif cmd == "menu":
        props = item_props(args[0])
        print(json.dumps({"props": props, "menu": menu_items(args[0], props["Menu"])}))
    elif cmd == "click":
        click(args[0], args[1])
    elif cmd == "activate":
        dbus_call(args[0], "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                  GLib.Variant("(ii)", (0, 0)), None)
    elif cmd == "close":
        close(args[0])
    elif cmd == "drop":
        drop(args[0], args[1:])
    elif cmd == "xwindow":
        xwindow(args[0])
    else:
        sys.exit(f"unknown command {cmd}")


if __name__ == "__main__":
    os.environ.setdefault("NO_AT_BRIDGE", "1")
    main()
