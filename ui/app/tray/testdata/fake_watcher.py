#!/usr/bin/python3
"""A stand-in for the desktop's tray host: owns org.kde.StatusNotifierWatcher on the session bus,
takes one item's registration, and answers commands on standard input:
  dump          -> "ICON <name>", then "ITEM <label>|<enabled>" per menu entry, then "END"
  click <label> -> sends the dbusmenu "clicked" event to the entry, then "CLICKED"
It reads the item and its menu as a real host does: the item's properties and
com.canonical.dbusmenu's GetLayout."""
import sys
from gi.repository import Gio, GLib

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
item = {}


def say(line):
    print(line, flush=True)


def call(name, path, iface, method, args, reply):
    return bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def on_call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        item["name"], item["path"] = (sender, service) if service.startswith("/") else (
            service, "/StatusNotifierItem")
        inv.return_value(None)
        say("REGISTERED")
    else:
        inv.return_value(None)


def on_get(conn, sender, path, iface, prop):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", []),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[prop]


def entries():
    menu = call(item["name"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
    _, layout = call(item["name"], menu, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    out = []
    for child in layout[2]:
        cid, props, _ = child
        if props.get("type") == "separator":
            continue
        out.append((cid, props.get("label", "").replace("_", ""), props.get("enabled", True)))
    return menu, out


def on_line(source, cond):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.strip().split(" ", 1)
    if words[0] == "dump":
        icon = call(item["name"], item["path"], "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconName")), "(v)")[0]
        say("ICON " + icon)
        for _, label, enabled in entries()[1]:
            say("ITEM %s|%s" % (label, "enabled" if enabled else "disabled"))
        say("END")
    elif words[0] == "click":
        menu, found = entries()
        for cid, label, _ in found:
            if label == words[1]:
                call(item["name"], menu, "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), "()")
        say("CLICKED")
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", 0,
                               lambda *a: say("READY"), lambda *a: say("LOST"))
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_line)
loop = GLib.MainLoop()
loop.run()
