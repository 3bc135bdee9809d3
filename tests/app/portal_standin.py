#!/usr/bin/python3
"""A stand-in for xdg-desktop-portal's folder chooser, on the session bus.

portal_standin.py RECORD (--folder PATH | --cancel | --fail)

Written from the portal's documented D-Bus interface
(flatpak.github.io/xdg-desktop-portal, org.freedesktop.portal.FileChooser and
org.freedesktop.portal.Request), not from the launcher:
- it owns org.freedesktop.portal.Desktop and serves
  /org/freedesktop/portal/desktop;
- OpenFile(s parent_window, s title, a{sv} options) -> o handle returns the
  request object /org/freedesktop/portal/desktop/request/SENDER/TOKEN, where
  SENDER is the caller's unique name without its ':' and with '.' as '_', and
  TOKEN the option handle_token (a made-up one where it is missing);
- the answer is the request's signal Response(u response, a{sv} results),
  sent to the caller alone (a unicast signal, as the portal's request object
  sends it: whoever only subscribes to it on another connection never hears
  it): 0 with results uris (as: file URIs, the folder with directory=true)
  and choices; 1 when the user cancelled; 2 when it failed otherwise. The
  request object is unexported after it.
Like the real portal, it answers a little later, as a user's choice comes.
Each call's title and options go to RECORD as one JSON line.
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
REQUEST_XML = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>
"""

record_path = sys.argv[1]
mode = sys.argv[2]
folder = sys.argv[3] if mode == "--folder" else None
counter = [0]


def answer(connection, sender, path, registration):
    if mode == "--folder":
        code = 0
        results = {
            "uris": GLib.Variant("as", [GLib.filename_to_uri(folder, None)]),
            "choices": GLib.Variant("a(ss)", []),
        }
    else:
        code = 1 if mode == "--cancel" else 2
        results = {}
    connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                           GLib.Variant("(ua{sv})", (code, results)))
    connection.unregister_object(registration)
    return False


def request_call(connection, sender, path, interface, method, params, invocation):
    invocation.return_value(None)


def call(connection, sender, path, interface, method, params, invocation):
    parent, title, options = params.unpack()
    with open(record_path, "a", encoding="utf-8") as record:
        record.write(json.dumps({"method": method, "parent": parent, "title": title,
                                 "options": options}) + "\n")
    counter[0] += 1
    token = options.get("handle_token", "t%d" % counter[0])
    request = "/org/freedesktop/portal/desktop/request/%s/%s" % (
        sender[1:].replace(".", "_"), token)
    registration = connection.register_object(
        request, Gio.DBusNodeInfo.new_for_xml(REQUEST_XML).interfaces[0], request_call)
    invocation.return_value(GLib.Variant("(o)", (request,)))
    GLib.timeout_add(300, answer, connection, sender, request, registration)


def get_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 3)


def acquired(connection, name):
    print("ready", flush=True)


def main():
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    connection = Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    connection.register_object("/org/freedesktop/portal/desktop",
                               Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], call,
                               get_property, None)
    Gio.bus_own_name_on_connection(connection, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE, acquired, None)
    GLib.MainLoop().run()


main()
