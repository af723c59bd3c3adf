#!/usr/bin/python3
"""A file manager's reveal service, as Nemo, Nautilus or Dolphin offer it.

    file_manager.py

Owns org.freedesktop.FileManager1 on the session bus and records every
ShowItems call as one line, "show SECONDS URI...", SECONDS since the epoch
(monotonic enough for the spacing of a few calls). Prints "ready" once the
name is owned. ShowFolders and ShowItemProperties are taken and recorded the
same way. Ends on SIGTERM or SIGINT.
Exit 77: the dbus or gi modules of the system's Python are missing.
"""
import sys
import time

from bus_service import dbus, serve

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)

    @staticmethod
    def record(what, uris):
        print(what, f"{time.time():.3f}", *uris, flush=True)

    @dbus.service.method(NAME, in_signature="ass")
    def ShowItems(self, uris, startup_id):
        self.record("show", uris)

    @dbus.service.method(NAME, in_signature="ass")
    def ShowFolders(self, uris, startup_id):
        self.record("folders", uris)

    @dbus.service.method(NAME, in_signature="ass")
    def ShowItemProperties(self, uris, startup_id):
        self.record("properties", uris)


def main():
    return serve(NAME, FileManager)


if __name__ == "__main__":
    sys.exit(main())
