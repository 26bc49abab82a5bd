#!/usr/bin/python3
"""A desktop's tray for the tray tests: a StatusNotifierWatcher on the session
bus that records the items that register, and reads and clicks their
exported menus (com.canonical.dbusmenu) the way a tray host does.

Run it inside its own session bus, e.g.
    dbus-run-session -- /usr/bin/python3 sni_watcher.py [--no-watcher]
It prints "bus ADDRESS" once it serves (with --no-watcher it only holds the
bus open and owns no watcher name until told to), then one JSON line per
event or answer.
Commands, one per line on standard input:
    own                 -> takes the watcher's name, as a panel that starts
                           late: {"owned": true}
    disown              -> lets the name go and forgets the items, as a panel
                           that ends: {"owned": false}
    items               -> {"items": ["SENDER/PATH", ...]}
    item                -> the last item's properties and menu:
                           {"item": {...}, "menu": [{"id", "label", "type", "enabled", "visible"}, ...]}
    click LABEL         -> sends "clicked" to the last item's menu entry with that label
Events: {"registered": "SENDER/PATH"}.
"""
import json
import os
import sys
import threading
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

items = []  # (sender, path)


def say(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (service,) = params.unpack()
        # An item names its object path (then the caller is its bus name)
        # or a bus name (then the path is the usual one).
        item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(item)
        connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", ("%s%s" % item,)))
        say({"registered": "%s%s" % item})
    invocation.return_value(None)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", ["%s%s" % item for item in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def call(bus, name, path, interface, method, params, reply_type):
    return bus.call_sync(name, path, interface, method, params, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def item_property(bus, item, prop):
    (value,) = call(bus, item[0], item[1], "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")
    return value


def menu_entries(bus, item):
    menu_path = item_property(bus, item, "Menu")
    _, layout = call(bus, item[0], menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in layout[2]:
        entry_id, props, _ = child
        entries.append({
            "id": entry_id,
            "label": props.get("label", ""),
            "type": props.get("type", "standard"),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "children": props.get("children-display", ""),
        })
    return menu_path, entries


def own(bus, owned):
    def bus_call(method, params):
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, params, "(u)")

    if owned:
        bus_call("RequestName", GLib.Variant("(su)", (WATCHER, 0)))
    else:
        bus_call("ReleaseName", GLib.Variant("(s)", (WATCHER,)))
        items.clear()
    return {"owned": owned}


def command(bus, line):
    words = line.strip().split(" ", 1)
    try:
        if words[0] in ("own", "disown"):
            return own(bus, words[0] == "own")
        if words[0] == "items":
            return {"items": ["%s%s" % item for item in items]}
        if not items:
            return {"error": "no item registered"}
        item = items[-1]
        if words[0] == "item":
            props = {name: item_property(bus, item, name)
                     for name in ("Id", "Status", "IconName", "IconThemePath", "Category")}
            _, entries = menu_entries(bus, item)
            return {"item": props, "menu": entries}
        if words[0] == "click":
            menu_path, entries = menu_entries(bus, item)
            matches = [entry for entry in entries if entry["label"] == words[1]]
            if not matches:
                return {"error": "no menu entry " + words[1]}
            call(bus, item[0], menu_path, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (matches[0]["id"], "clicked", GLib.Variant("i", 0), int(time.time()))), "()")
            return {"clicked": words[1]}
        return {"error": "unknown command " + words[0]}
    except GLib.Error as error:
        return {"error": error.message}


def main():
    with_watcher = "--no-watcher" not in sys.argv[1:]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()

    def ready(*_):
        say({"bus": os.environ["DBUS_SESSION_BUS_ADDRESS"]})

    # The object serves from the start; it is the watcher while the name is
    # owned.
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    if with_watcher:
        own(bus, True)
    GLib.idle_add(ready)

    def read_commands():
        for line in sys.stdin:
            if line.strip():
                done = threading.Event()
                answer = {}

                def run(line=line):
                    answer["value"] = command(bus, line)
                    done.set()
                    return False

                GLib.idle_add(run)
                done.wait()
                say(answer["value"])
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
