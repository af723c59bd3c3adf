#!/usr/bin/python3
"""A screen reader's view of one application over AT-SPI.

    atspi_reader.py APP_NAME loop SECONDS   read the whole tree again and again
    atspi_reader.py APP_NAME check          read it once and judge it

`loop` prints "walks N nodes M" at the end. `check` prints one line per fault
(a node whose parent is not the node it was reached from, a control without an
accessible name) and exits 1 when there was any; a node that went away while
it was read is no fault in `loop`, but is in `check`, where nothing moves.
Exit 77: no AT-SPI here (the gi module or its Atspi typelib is missing).
"""
import os
import sys
import time

try:
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi, GLib
except (ImportError, ValueError) as e:
    print(f"no AT-SPI client library: {e}")
    sys.exit(77)

CONTROLS_SEEN = []
DEBUG = bool(os.environ.get("ATSPI_READER_DEBUG"))

# What a user operates: each must say what it is.
CONTROLS = {
    Atspi.Role.PUSH_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON,
    Atspi.Role.TEXT, Atspi.Role.ENTRY, Atspi.Role.PASSWORD_TEXT,
}


def find_app(name, wait):
    deadline = time.monotonic() + wait
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_name() == name:
                    return app
            except GLib.Error:
                pass
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


def walk(node, faults, strict, seen, at=()):
    """Reads every node under `node`; returns how many were read. `seen` keeps the child
    counts of the last walk by the nodes' places in the tree."""
    depth = len(at)
    count = 1
    try:
        role = node.get_role()
        name = node.get_name()
        node.get_state_set()
        n = node.get_child_count()
    except GLib.Error as e:
        if strict:
            faults.append(f"node gone while read: {e.message}")
        return count
    if role in CONTROLS:
        CONTROLS_SEEN.append(role)
        if not name:
            faults.append(f"{role.value_nick} without an accessible name")
    # A reader works from the counts it saw a moment ago: where a node had more children on
    # the last walk, it asks for those too.
    for i in range(n, seen.get(at, n)):
        if DEBUG:
            print(f"stale {at} {role.value_nick} '{name}' {i} of {n}", file=sys.stderr, flush=True)
        try:
            node.get_child_at_index(i)
        except GLib.Error:
            pass
    seen[at] = n
    if depth > 40:
        faults.append("tree deeper than 40: a cycle?")
        return count
    for i in range(n):
        if DEBUG:
            print(f"child {at} {role.value_nick} '{name}' {i} of {n}", file=sys.stderr, flush=True)
        try:
            child = node.get_child_at_index(i)
            if child is None:
                continue
            parent = child.get_parent()
        except GLib.Error as e:
            if strict:
                faults.append(f"child {i} of {role.value_nick} unreadable: {e.message}")
            continue
        if parent is not None and parent != node and strict:
            faults.append(f"{child.get_role().value_nick} '{child.get_name()}' names another parent")
        count += walk(child, faults, strict, seen, at + (i,))
    return count


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    name, mode = sys.argv[1], sys.argv[2]
    Atspi.init()
    app = find_app(name, 15)
    if app is None:
        print(f"no application '{name}' on the accessibility bus")
        return 1
    if mode == "loop":
        seconds = float(sys.argv[3])
        deadline = time.monotonic() + seconds
        walks = nodes = 0
        seen = {}
        while time.monotonic() < deadline:
            # Nothing from a cache: every reading asks the program.
            app.clear_cache()
            nodes += walk(app, [], False, seen)
            walks += 1
        print(f"walks {walks} nodes {nodes}")
        return 0
    faults = []
    app.clear_cache()
    nodes = walk(app, faults, True, {})
    for f in faults:
        print(f)
    print(f"nodes {nodes} controls {len(CONTROLS_SEEN)} faults {len(faults)}")
    if not CONTROLS_SEEN:
        print("no controls at all: not the window's tree")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
