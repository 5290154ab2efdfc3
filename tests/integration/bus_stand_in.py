"""What every stand-in service of the window tests does on a test's
private session bus: take its name, say "ready" on standard output once
it answers, and serve until it is ended."""

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib


def serve(name, make_object):
    """Serves the object that make_object(bus) returns under name."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    served = make_object(bus)
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    print("ready", flush=True)
    try:
        GLib.MainLoop().run()
    finally:
        del owned, served
    return 0
