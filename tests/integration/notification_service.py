#!/usr/bin/python3
"""A stand-in for the desktop's notification service on a test's private
session bus: it owns org.freedesktop.Notifications, records every call it
gets, and lets the test read them (Calls) and click a notification as a
user would (Click, which sends ActionInvoked with the default action).
Prints "ready" once the name is its own."""

import json
import sys

import dbus
import dbus.service

from bus_stand_in import serve

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST_INTERFACE = "com.mirtelo.test.NotificationRecorder"


class Service(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.calls = []
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup", "icon-static", "persistence"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "mirtelo tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        notification_id = int(replaces_id) or self.next_id
        self.next_id = max(self.next_id, notification_id + 1)
        self.calls.append({
            "method": "Notify",
            "id": notification_id,
            "app_name": str(app_name),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "desktop_entry": str(hints.get("desktop-entry", "")),
        })
        return dbus.UInt32(notification_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.calls.append({"method": "CloseNotification", "id": int(notification_id)})
        self.NotificationClosed(notification_id, dbus.UInt32(3))

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.method(TEST_INTERFACE, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.calls)

    @dbus.service.method(TEST_INTERFACE, in_signature="u", out_signature="")
    def Click(self, notification_id):
        # As a notification server does: the action, then the notification
        # goes away.
        self.ActionInvoked(notification_id, "default")
        self.NotificationClosed(notification_id, dbus.UInt32(2))


def main():
    return serve(NAME, Service)


if __name__ == "__main__":
    sys.exit(main())
