#!/usr/bin/python3
"""The desktop portal's appearance setting, as xdg-desktop-portal answers it.

    fake_portal.py SCHEME      0 no preference, 1 dark, 2 light

Owns org.freedesktop.portal.Desktop on the session bus and answers
Settings.Read("org.freedesktop.appearance", "color-scheme") with SCHEME.
Prints "ready" once the name is owned; ends on SIGTERM or SIGINT.
Exit 77: the dbus or gi modules of the system's Python are missing.
"""
import sys

from bus_service import dbus, serve

SETTINGS = "org.freedesktop.portal.Settings"


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting",
                                                name="org.freedesktop.portal.Error.NotFound")
        # Older portals wrap the value in a second variant; readers must take both.
        return dbus.UInt32(self.scheme, variant_level=1)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    scheme = int(sys.argv[1])
    return serve("org.freedesktop.portal.Desktop", lambda bus: Portal(bus, scheme))


if __name__ == "__main__":
    sys.exit(main())
