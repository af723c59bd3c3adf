"""What the tests' own D-Bus services share: the session bus, one well-known
name, "ready" once it is owned, and an end on SIGTERM or SIGINT. Without the
system Python's dbus and gi modules, exit 77."""
import signal
import sys

try:
    import dbus
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib
except ImportError as e:
    print(f"no D-Bus for Python here: {e}")
    sys.exit(77)


def serve(name, make):
    """Owns `name` with the object `make(bus)` returns until a signal comes."""
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    served = make(bus)
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    for s in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, loop.quit)
    print("ready", flush=True)
    loop.run()
    del owned, served
    return 0
