#!/usr/bin/python3
"""A dock's ear on a test's private session bus: it records every
com.canonical.Unity.LauncherEntry Update signal, with the connection that
sent it, and hands the record to the test (Updates, as JSON) under the name
com.mirtelo.test.LauncherListener. Prints "ready" once it listens."""

import json
import sys

import dbus
import dbus.service

from bus_stand_in import serve

NAME = "com.mirtelo.test.LauncherListener"
PATH = "/com/mirtelo/test/LauncherListener"


class Listener(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.updates = []
        bus.add_signal_receiver(self.heard, signal_name="Update", dbus_interface="com.canonical.Unity.LauncherEntry",
                                sender_keyword="sender", path_keyword="path")

    def heard(self, app_uri, properties, sender=None, path=None):
        self.updates.append({
            "sender": str(sender),
            "path": str(path),
            "app_uri": str(app_uri),
            # Only the types the protocol gives them count: an int64 count
            # and a boolean visibility.
            "count": int(properties["count"]) if isinstance(properties.get("count"), dbus.Int64) else None,
            "count_visible": bool(properties["count-visible"])
            if isinstance(properties.get("count-visible"), dbus.Boolean) else None,
        })

    @dbus.service.method(NAME, in_signature="", out_signature="s")
    def Updates(self):
        return json.dumps(self.updates)


def main() -> int:
    return serve(NAME, Listener)


if __name__ == "__main__":
    sys.exit(main())
