#!/usr/bin/python3
"""The desktop program's side of bench/desktop_crowd.sh, run on host A.

  desktop_crowd.py --lobbit PATH --devices N --orders-fd FD --advertiser-log LOG
                   [--mdns embedded|system] [--limit S] [--quick]
  desktop_crowd.py host        (started by the above on the private bus)

Xvfb, a private session bus and the tests' own StatusNotifierWatcher
(tests/support/sni_watcher.py) stand in for a desktop. A tray host of our own
(the "host" mode) follows the item's menu as panels do: it reads the menu once
the item registers and again only when com.canonical.dbusmenu sends
LayoutUpdated or ItemsPropertiesUpdated, and prints the "Устройств рядом: N"
count it then sees. Beside it, and apart from what it judges, the same host
re-reads the menu every 0.2 s: how late the signals come.

At t0 the program and a python-zeroconf browser start together, half of the
devices already advertised on B; B adds the other half at once. Rows:
  fill     t0 to the signal-following host seeing N, against t0 to the
           browser having seen all N (target: at most 2 times as long);
  memory   VmHWM of lobbit-desktop once full (target < 80 MiB);
  stall    Introspect on the program's org.lobbit.Lobbit every 10 ms (answered
           on the main thread) from its name's appearance until full: the
           longest reply minus Ping's in the same probe (target 50 ms);
  empty    B's goodbyes to the host seeing 0 (target 3 s).
Exit: 0 ran (full mode: every target met), 1 broke, 3 a target missed.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
HEADER = "Устройств рядом: "
TARGET_RATIO = 2.0
TARGET_STALL_MS = 50.0
TARGET_MIB = 80.0
TARGET_EMPTY_S = 3.0

# ---------------------------------------------------------------- the tray host

WATCHER = "org.kde.StatusNotifierWatcher"
DBUSMENU = "com.canonical.dbusmenu"


def host():
    import dbus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    for s in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, s, loop.quit)
    say = lambda *w: print(*w, time.time(), flush=True)
    menu = {}

    def count_in(layout):
        props, children = layout[1], layout[2]
        label = str(props.get("label", ""))
        if label.startswith(HEADER):
            return int(label[len(HEADER):])
        for child in children:
            found = count_in(child)
            if found is not None:
                return found
        return None

    class Reader:
        """One GetLayout in flight at a time; a change meanwhile reads again after it."""

        def __init__(self, word):
            self.word, self.busy, self.again, self.last = word, False, False, None

        def read(self):
            if self.busy:
                self.again = True
                return
            self.busy, self.again = True, False
            sent = time.monotonic()
            menu["obj"].GetLayout(0, -1, ["label"], dbus_interface=DBUSMENU,
                                  reply_handler=lambda rev, layout: self.got(layout, sent),
                                  error_handler=lambda e: self.got(None, sent))

        def got(self, layout, sent):
            self.busy = False
            n = count_in(layout) if layout is not None else None
            if n is not None and n != self.last:
                self.last = n
                print(self.word, n, time.time(), f"{(time.monotonic() - sent) * 1000:.1f}", flush=True)
            if self.again:
                self.read()

    follow, poll = Reader("count"), Reader("poll")

    def changed(kind):
        def on(*_):
            say("signal", kind)
            follow.read()
        return on

    def attach():
        try:
            items = bus.get_object(WATCHER, "/StatusNotifierWatcher").Get(
                WATCHER, "RegisteredStatusNotifierItems", dbus_interface="org.freedesktop.DBus.Properties")
        except dbus.DBusException:
            return True
        if not items:
            return True
        service, _, path = str(items[0]).partition("/")
        item = bus.get_object(service, "/" + path)
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu",
                             dbus_interface="org.freedesktop.DBus.Properties")
        menu["obj"] = bus.get_object(service, menu_path)
        for kind in ("LayoutUpdated", "ItemsPropertiesUpdated"):
            bus.add_signal_receiver(changed(kind), kind, DBUSMENU, service, menu_path)
        say("attached", service + menu_path)
        follow.read()
        poll.read()
        GLib.timeout_add(200, lambda: poll.read() or True)
        return False

    GLib.timeout_add(20, attach)
    loop.run()
    return 0


# ---------------------------------------------------------------- the run

class Broke(Exception):
    pass


class Log:
    """A child's stdout of stamped lines "WORD [VALUE] T [extra]", read as it grows."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        return [ln.split() for ln in text.split("\n")[:-1] if ln.strip()]

    def first(self, word, value=None, since=0.0):
        for w in self.lines():
            if w[0] != word:
                continue
            if value is None:
                t = float(w[1]) if len(w) >= 2 else since  # "ready" has no stamp
                if t >= since:
                    return t
            elif len(w) >= 3 and w[1] == str(value) and float(w[2]) >= since:
                return float(w[2])
        return None

    def wait(self, limit, word, value=None, since=0.0, alive=None):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            t = self.first(word, value, since)
            if t is not None:
                return t
            if alive is not None and alive.poll() is not None:
                raise Broke(f"{alive.args[0]} ended with {alive.returncode} (waiting for {word} {value})")
            time.sleep(0.02)
        return None


class Run:
    def __init__(self, args):
        self.args = args
        self.procs = []
        self.work = tempfile.mkdtemp(prefix="lobbit-desktop-crowd.")
        self.rows = []
        self.missed = 0

    def start(self, name, argv, env=None, **kw):
        out = open(os.path.join(self.work, name + ".log"), "wb")
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=open(os.path.join(self.work, name + ".err"), "wb"), **kw)
        self.procs.append(p)
        return p, Log(out.name)

    def cleanup(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def tails(self):
        for name in sorted(os.listdir(self.work)):
            path = os.path.join(self.work, name)
            if os.path.isfile(path) and os.path.getsize(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name}:\n" + "".join(f.readlines()[-12:]), file=sys.stderr)

    def order(self, word):
        os.write(self.args.orders_fd, (word + "\n").encode())

    def row(self, what, value, target, met, note=""):
        verdict = "" if met is None or self.args.quick else ("ok" if met else "MISSED")
        if verdict == "MISSED":
            self.missed += 1
        self.rows.append((what, value, target, verdict, note))

    def setup(self):
        sys.path.insert(0, HERE)
        global desktop_bench
        import desktop_bench
        home = os.path.join(self.work, "home")
        run = os.path.join(self.work, "run")
        for d in (home, os.path.join(home, ".config"), run):
            os.makedirs(d, exist_ok=True)
        os.chmod(run, 0o700)
        r, w = os.pipe()
        p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                             pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display.isdigit():
            raise Broke("Xvfb did not start")
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                f"--address=unix:path={self.work}/bus"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.bus = bus.stdout.readline().strip()
        if not self.bus:
            raise Broke("dbus-daemon did not start")
        env = {k: v for k, v in os.environ.items()
               if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
               and not k.startswith("XDG_")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=run,
                   LOBBIT_PORT=str(desktop_bench.free_port()), LOBBIT_MDNS=self.args.mdns,
                   DISPLAY=f":{display}", DBUS_SESSION_BUS_ADDRESS=self.bus)
        self.env = env
        watcher, wlog = self.start("watcher", ["/usr/bin/python3", os.path.join(REPO, "tests", "support",
                                                                                  "sni_watcher.py")], env)
        if wlog.wait(10, "ready", alive=watcher) is None:
            raise Broke("the StatusNotifierWatcher did not start")
        self.host, self.hlog = self.start("host", ["/usr/bin/python3", os.path.abspath(__file__), "host"], env)

    def measure(self):
        n, limit = self.args.devices, self.args.limit
        adv = Log(self.args.advertiser_log)
        t0 = time.time()
        app, _ = self.start("lobbit", [self.args.lobbit], self.env)
        browser, blog = self.start("browser", ["/usr/bin/python3", os.path.join(HERE, "crowd_zeroconf.py"),
                                               "browse", str(n)], self.env)
        self.order("more")
        # The stall probe starts once the program's name is on the bus.
        deadline = time.monotonic() + 20
        prober = None
        while prober is None:
            if time.monotonic() > deadline or app.poll() is not None:
                raise Broke("the program never took its name on the session bus")
            probe = desktop_bench.DBus(self.bus)
            try:
                if probe.call_wait(desktop_bench.APP_ID, desktop_bench.APP_PATH,
                                   "org.freedesktop.DBus.Peer", "Ping", timeout=1):
                    prober = desktop_bench.Prober(self.bus)
            except desktop_bench.BenchError:
                time.sleep(0.02)
            finally:
                probe.close()
        prober.start()
        prober.set_phase("fill")
        t_host = self.hlog.wait(limit, "count", n, alive=app)
        prober.set_phase(None)
        t_browser = blog.wait(limit, "count", n, alive=browser)
        prober.stop()
        if prober.failure:
            raise Broke(str(prober.failure))
        if t_browser is None:
            raise Broke(f"the python-zeroconf browser never saw all {n}")
        t_poll = self.hlog.first("poll", n)
        time.sleep(1.0)
        hwm = desktop_bench.kib(app.pid, "VmHWM") / 1024

        signals = [w for w in self.hlog.lines() if w[0] == "signal"]
        counts = [w for w in self.hlog.lines() if w[0] == "count"]
        self.order("bye")
        if adv.wait(limit, "gone") is None:
            raise Broke("B did not unregister its devices")
        t_bye = adv.first("leaving")
        t_empty = self.hlog.wait(limit, "count", 0, since=t_bye, alive=app)
        t_bempty = blog.wait(10, "count", 0, since=t_bye)

        fill_b = t_browser - t0
        print(f"== the desktop program, {n} devices ({n // 2} before the start, {n // 2} while running), "
              f"{self.args.mdns} stack ==")
        self.row("python-zeroconf browser, all seen", f"{fill_b:.2f} s", "", None, "from the start")
        if t_host is None:
            best = max((int(w[1]) for w in counts), default=0)
            self.row("tray host (signals), all counted", f"> {limit} s", f"<= {TARGET_RATIO:g} x", False,
                     f"most it saw: {best}")
        else:
            fill_h = t_host - t0
            self.row("tray host (signals), all counted", f"{fill_h:.2f} s", "", None,
                     "from the start, the program's own start-up included")
            self.row("  tray host / python-zeroconf", f"{fill_h / fill_b:.2f}", f"<= {TARGET_RATIO:g}",
                     fill_h / fill_b <= TARGET_RATIO)
        self.row("tray host (re-read every 0.2 s)", "never" if t_poll is None else f"{t_poll - t0:.2f} s",
                 "", None, "not judged: when the menu itself held the count")
        self.row("  change signals while filling", f"{len(signals)}", "", None, self.gaps(signals, t0))
        if counts:
            self.row("  counts the host saw", f"{len(counts)}", "", None,
                     " ".join(f"{w[1]}@{float(w[2]) - t0:.2f}" for w in counts[:12])
                     + (" ..." if len(counts) > 12 else ""))
        self.row("lobbit-desktop VmHWM (peak)", f"{hwm:.1f} MiB", f"< {TARGET_MIB:g} MiB", hwm < TARGET_MIB,
                 "1 s after the count was full")
        self.stall_rows(prober.samples.get("fill"))
        self.row("tray host, 0 after the goodbyes",
                 f"> {limit} s" if t_empty is None else f"{t_empty - t_bye:.2f} s",
                 f"<= {TARGET_EMPTY_S:g} s", t_empty is not None and t_empty - t_bye <= TARGET_EMPTY_S,
                 "python-zeroconf browser: " + (self.fewest(blog, t_bye) if t_bempty is None
                                                else f"{t_bempty - t_bye:.2f} s"))

    @staticmethod
    def fewest(log, since):
        left = [int(w[1]) for w in log.lines() if w[0] == "count" and float(w[2]) >= since]
        return f"still {min(left)} listed after 10 s" if left else "no change within 10 s"

    @staticmethod
    def gaps(signals, t0):
        if not signals:
            return "none"
        times = [float(w[2]) - t0 for w in signals]
        widest = max((b - a for a, b in zip(times, times[1:])), default=0.0)
        kinds = {}
        for w in signals:
            kinds[w[1]] = kinds.get(w[1], 0) + 1
        return (f"first {times[0]:.2f} s, last {times[-1]:.2f} s, widest gap {widest:.2f} s; "
                + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))

    def stall_rows(self, s):
        if not s or not s["main"]:
            raise Broke("the D-Bus probe got no answers while the list filled")
        main, bus = s["main"], s["bus"]
        gaps = [m - b for m, b in zip(main, bus)]
        worst = max(gaps) * 1000
        over = sum(1 for g in gaps if g * 1000 > TARGET_STALL_MS)
        self.row("longest main-thread stall while filling", f"{worst:.1f} ms", f"<= {TARGET_STALL_MS:g} ms",
                 worst <= TARGET_STALL_MS,
                 f"Introspect - Ping, n={len(main)}, {over} over the target, "
                 f"main-thread busy in replies {sum(gaps):.2f} s in all; Introspect max {max(main) * 1000:.1f} ms")

    def table(self):
        head = ("measure", "value", "target", "", "notes")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(4)]
        for r in [head] + self.rows:
            print(("  ".join(c.ljust(w) for c, w in zip(r[:4], widths)) + "  " + r[4]).rstrip(), flush=True)


def main(argv):
    if argv == ["host"]:
        return host()
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lobbit", required=True)
    parser.add_argument("--devices", type=int, required=True)
    parser.add_argument("--orders-fd", type=int, required=True)
    parser.add_argument("--advertiser-log", required=True)
    parser.add_argument("--mdns", choices=("embedded", "system"), default="embedded")
    parser.add_argument("--limit", type=float, default=180)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args(argv)
    run = Run(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    load = os.getloadavg()
    print(f"lobbit desktop program in a crowd ({'quick' if args.quick else 'full'}), "
          f"load average {load[0]:.2f} at start", flush=True)
    try:
        run.setup()
        run.measure()
        run.table()
    except Broke as e:
        print(f"ERROR: {e}", file=sys.stderr)
        run.tails()
        return 1
    finally:
        run.cleanup()
    return 3 if run.missed and not args.quick else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
