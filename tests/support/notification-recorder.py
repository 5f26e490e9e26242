#!/usr/bin/python3
# A stand-in desktop for the tests' private session bus: it takes the notification service and the
# tray icon watcher, so that Qt believes a tray is there and sends QSystemTrayIcon::showMessage()
# over D-Bus, and it writes every notification it is asked to show to a log, one JSON object a line.
#
#   notification-recorder.py --log FILE [--ready-file F] [--no-tray] [--click] [-- command args...]
#
# --no-tray leaves the tray icon watcher out: a desktop with a notification service and no tray.
# --click clicks every notification that offers a default action, as a user would (ActionInvoked).
#
# Without a command it serves until SIGTERM or SIGINT. With one, it starts the command once its
# names are taken and exits with the command's exit status. "ready" is written to the ready file
# once its names are taken. If either name is already taken it exits 1.
#
# Qt 6.4 decides once per process whether a tray exists: it asks the watcher for its
# IsStatusNotifierHostRegistered property (through introspection, so the interface must be
# described), so this must be running before the client first looks at the tray.

import argparse
import json
import os
import signal
import subprocess
import sys

from gi.repository import Gio, GLib

NOTIFICATIONS_NAME = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"

INTERFACES = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg direction="in" name="app_name" type="s"/>
      <arg direction="in" name="replaces_id" type="u"/>
      <arg direction="in" name="app_icon" type="s"/>
      <arg direction="in" name="summary" type="s"/>
      <arg direction="in" name="body" type="s"/>
      <arg direction="in" name="actions" type="as"/>
      <arg direction="in" name="hints" type="a{sv}"/>
      <arg direction="in" name="timeout" type="i"/>
      <arg direction="out" name="id" type="u"/>
    </method>
    <method name="CloseNotification">
      <arg direction="in" name="id" type="u"/>
    </method>
    <method name="GetCapabilities">
      <arg direction="out" name="capabilities" type="as"/>
    </method>
    <method name="GetServerInformation">
      <arg direction="out" name="name" type="s"/>
      <arg direction="out" name="vendor" type="s"/>
      <arg direction="out" name="version" type="s"/>
      <arg direction="out" name="spec_version" type="s"/>
    </method>
    <signal name="NotificationClosed">
      <arg name="id" type="u"/>
      <arg name="reason" type="u"/>
    </signal>
    <signal name="ActionInvoked">
      <arg name="id" type="u"/>
      <arg name="action_key" type="s"/>
    </signal>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg direction="in" name="service" type="s"/>
    </method>
    <method name="RegisterStatusNotifierHost">
      <arg direction="in" name="service" type="s"/>
    </method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierItemUnregistered">
      <arg name="service" type="s"/>
    </signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class Recorder:
    def __init__(self, connection, log, click):
        self.connection = connection
        self.log = log
        self.click = click
        self.last_id = 0
        self.items = []  # registered tray items, as "bus name" or "bus name/object path"

    # --- notifications ---

    def notifications_call(self, connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, hints, timeout = params.unpack()
            self.last_id += 1
            self.record({
                "app_name": app_name,
                "replaces_id": replaces_id,
                "app_icon": app_icon,
                "summary": summary,
                "body": body,
                "actions": actions,
                # Images and other structured hints are recorded by key only.
                "hints": {key: value if isinstance(value, (str, int, bool)) else None
                          for key, value in hints.items()},
                "timeout": timeout,
            })
            invocation.return_value(GLib.Variant("(u)", (self.last_id,)))
            if self.click and "default" in actions[0::2]:
                GLib.idle_add(self.emit, NOTIFICATIONS_PATH, "org.freedesktop.Notifications", "ActionInvoked",
                              GLib.Variant("(us)", (self.last_id, "default")))
        elif method == "CloseNotification":
            (notification_id,) = params.unpack()
            # Reason 3: closed by a call to CloseNotification.
            self.emit(NOTIFICATIONS_PATH, "org.freedesktop.Notifications", "NotificationClosed",
                      GLib.Variant("(uu)", (notification_id, 3)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions", "icon-static"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("notification-recorder", "Stowvane tests",
                                                            "1.0", "1.2")))

    def record(self, entry):
        self.log.write(json.dumps(entry, ensure_ascii=False) + "\n")
        self.log.flush()

    # --- tray icon watcher ---

    def watcher_call(self, connection, sender, path, interface, method, params, invocation):
        (service,) = params.unpack()
        if method == "RegisterStatusNotifierItem":
            # Qt 6.4 passes its connection's unique name; others pass a well-known name or only
            # the object path, which belongs to the caller.
            item = sender + service if service.startswith("/") else service
            if item not in self.items:
                self.items.append(item)
                self.emit(WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                          GLib.Variant("(s)", (item,)))
        elif method == "RegisterStatusNotifierHost":
            self.emit(WATCHER_PATH, WATCHER_NAME, "StatusNotifierHostRegistered", None)
        invocation.return_value(None)

    def watcher_property(self, connection, sender, path, interface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)  # we pretend to be the tray that shows the items
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def name_owner_changed(self, connection, sender, path, interface, signal_name, params):
        # A tray item goes away with the connection that registered it.
        name, old_owner, new_owner = params.unpack()
        if new_owner:
            return
        for item in [i for i in self.items if i.split("/", 1)[0] == name]:
            self.items.remove(item)
            self.emit(WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemUnregistered",
                      GLib.Variant("(s)", (item,)))

    def emit(self, path, interface, signal_name, params):
        self.connection.emit_signal(None, path, interface, signal_name, params)


def own_name(connection, name):
    # Asked for directly rather than queued, so that a name held elsewhere is an error at once.
    do_not_queue = 4
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (name, do_not_queue)),
                                 GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, -1, None)
    primary_owner, already_owner = 1, 4
    if reply.unpack()[0] not in (primary_owner, already_owner):
        sys.exit(f"notification-recorder: {name} is already owned by another process on this bus")


def main():
    argv = sys.argv[1:]
    command = []
    if "--" in argv:
        split = argv.index("--")
        argv, command = argv[:split], argv[split + 1:]
    parser = argparse.ArgumentParser(description="Records desktop notifications on the session bus.")
    parser.add_argument("--log", required=True, help="file to append one JSON line per notification to")
    parser.add_argument("--ready-file", help='file to write "ready" to once its names are owned')
    parser.add_argument("--no-tray", action="store_true", help="serve notifications only, with no tray")
    parser.add_argument("--click", action="store_true", help="click each notification's default action")
    args = parser.parse_args(argv)

    try:
        connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    except GLib.Error as error:
        sys.exit(f"notification-recorder: no session bus: {error.message}")

    log = open(args.log, "a", encoding="utf-8")
    recorder = Recorder(connection, log, args.click)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
    # Objects first, names second: calls may arrive as soon as a name is ours.
    connection.register_object(NOTIFICATIONS_PATH, node.lookup_interface("org.freedesktop.Notifications"),
                               recorder.notifications_call, None, None)
    if not args.no_tray:
        connection.register_object(WATCHER_PATH, node.lookup_interface(WATCHER_NAME),
                                   recorder.watcher_call, recorder.watcher_property, None)
    connection.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                                recorder.name_owner_changed)
    own_name(connection, NOTIFICATIONS_NAME)
    if not args.no_tray:
        own_name(connection, WATCHER_NAME)

    if args.ready_file:
        with open(args.ready_file, "w") as ready:
            ready.write("ready\n")

    loop = GLib.MainLoop()
    exit_status = 0
    child = None

    if command:
        try:
            child = subprocess.Popen(command)
        except OSError as error:
            sys.exit(f"notification-recorder: cannot start {command[0]}: {error}")

        def child_ended(pid, wait_status):
            nonlocal exit_status
            code = os.waitstatus_to_exitcode(wait_status)
            exit_status = code if code >= 0 else 128 - code  # killed by a signal: 128 + signal
            loop.quit()

        # GLib reaps the child; Popen is only used to start it.
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, child_ended)

    def on_signal(signum):
        if child:
            os.kill(child.pid, signum)  # we end when the child does
        else:
            loop.quit()
        return GLib.SOURCE_CONTINUE

    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signum, on_signal, signum)
    # Without a bus there is nothing left to record.
    connection.connect("closed", lambda *_: loop.quit() if not child else None)

    loop.run()
    log.close()
    return exit_status


if __name__ == "__main__":
    sys.exit(main())
