#!/usr/bin/python3
"""A stand-in for the desktop's settings portal on a test's private session
bus: it owns org.freedesktop.portal.Desktop and answers
org.freedesktop.portal.Settings for org.freedesktop.appearance color-scheme
as GNOME's and KDE's portals do.

    settings_portal.py COLOR_SCHEME [--older] [--answer-when-told]

--older plays a portal from before ReadOne (only Read, which wraps the
value in one more variant). --answer-when-told keeps every read waiting
until the test calls Answer, so a test can see what waits for it.

The test changes the value with Set (which announces it in SettingChanged,
as the portal does when the user switches) and reads which methods were
called with Reads. Prints "ready" once the name is its own."""

import json
import sys

import dbus
import dbus.service

from bus_stand_in import serve

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"
COLOR_SCHEME = "color-scheme"
TEST_INTERFACE = "com.mirtelo.test.SettingsPortal"


class NotFound(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.portal.Error.NotFound"


class UnknownMethod(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.UnknownMethod"


class Portal(dbus.service.Object):
    def __init__(self, bus, color_scheme: int, older: bool, answer_when_told: bool):
        super().__init__(bus, PATH)
        self.color_scheme = color_scheme
        self.older = older
        self.answer_when_told = answer_when_told
        self.waiting = []
        self.reads = []

    def answer(self, method, namespace, key, wrap, reply, error):
        self.reads.append(method)
        if self.older and method == "ReadOne":
            error(UnknownMethod(f"No such method '{method}'"))
            return

        def send():
            if (str(namespace), str(key)) != (APPEARANCE, COLOR_SCHEME):
                error(NotFound("Requested setting not found"))
            else:
                # Into the reply's own variant, and Read's one more.
                reply(dbus.UInt32(self.color_scheme, variant_level=wrap))

        if self.answer_when_told:
            self.waiting.append(send)
        else:
            send()

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v", async_callbacks=("reply", "error"))
    def ReadOne(self, namespace, key, reply, error):
        self.answer("ReadOne", namespace, key, 1, reply, error)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v", async_callbacks=("reply", "error"))
    def Read(self, namespace, key, reply, error):
        self.answer("Read", namespace, key, 2, reply, error)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass

    @dbus.service.method(TEST_INTERFACE, in_signature="u", out_signature="")
    def Set(self, color_scheme):
        self.color_scheme = int(color_scheme)
        self.SettingChanged(APPEARANCE, COLOR_SCHEME, dbus.UInt32(self.color_scheme, variant_level=1))

    @dbus.service.method(TEST_INTERFACE, in_signature="", out_signature="")
    def Answer(self):
        self.answer_when_told = False
        waiting, self.waiting = self.waiting, []
        for send in waiting:
            send()

    @dbus.service.method(TEST_INTERFACE, in_signature="", out_signature="s")
    def Reads(self):
        return json.dumps(self.reads)


def main(arguments: list[str]) -> int:
    return serve(NAME, lambda bus: Portal(bus, int(arguments[0]), "--older" in arguments, "--answer-when-told" in arguments))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
