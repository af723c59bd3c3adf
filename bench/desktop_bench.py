#!/usr/bin/env python3
"""Desktop program benchmark: start-up, memory, idle wake-ups, main-thread stalls.

  bench/desktop_bench.py [--quick] [--lobbit PATH]

  --quick        small file and short idle windows (what CI can run): proves the
                 script and the program work; figures are printed, not judged.
  --lobbit PATH  the lobbit binary (default: build/release/lobbit under the
                 repository root, found from this script's location).

Everything runs on a private Xvfb display and a private session bus, with HOME,
XDG_CONFIG_HOME and the download folder in a throwaway folder (on /dev/shm when
it has room), LOBBIT_MDNS=embedded and a spare LOBBIT_PORT.

  shown      from just before exec to the X server's MapNotify for the top-level
             window whose WM_NAME is "Lobbit" (a small X client of our own
             listens on the root window, so no polling); the time the port is
             in LISTEN state (/proc/net/tcp, no connection made) is shown too.
             Best of 5 starts (quick: 2).
  memory     VmRSS 2 s after the window is shown, VmRSS 2 s after a reception
             of 2 GiB (1 GiB when the folder is short of room; quick: 64 MiB)
             sent by `lobbit send --to 127.0.0.1:PORT`, and VmHWM at the end.
             The file is received 3 times (quick: once) and compared each time.
  wake-ups   voluntary + nonvoluntary context switches summed over every
             thread in /proc/PID/task, over 30 s (quick: 5 s), per second;
             three windows: shown (from 3 s after the start), unmapped by an
             UnmapWindow from outside (no window manager here, so the program
             itself cannot hide it; Qt sees it as unexposed, which is what a
             hidden window costs in painting), then shown again, which tells
             visibility apart from start-up settling.
  stall      a D-Bus client of our own calls Introspectable.Introspect on
             /org/lobbit/Lobbit every 10 ms. Qt posts calls to an exported
             object to that object's thread, the main thread here, so the
             reply waits for the main loop. Peer.Ping is sent alongside as a
             control: libdbus answers it on Qt's bus thread. Stall = worst
             Introspect latency during the receptions minus the median at
             idle (window shown in both); a probe sent mid-stall sees only
             the rest of it, so this can fall short by up to the 10 ms period.

Tools: Xvfb, dbus-daemon; xwininfo for a cross-check when present
(bench/packages.txt).

Exit: 0 ran (figures printed, targets only reported), 1 something broke,
2 usage.
"""

import argparse
import filecmp
import os
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
GIB = 1024 * MIB
TARGET_SHOWN_S = 0.5
TARGET_RSS_MIB = 80
TARGET_WAKEUPS = 2.0
TARGET_STALL_MS = 20.0


class BenchError(Exception):
    pass


def log(msg):
    print(msg, flush=True)


# ---------------------------------------------------------------- X11

class X11:
    """Just enough of the X protocol to see top-level windows being mapped."""

    MAP_NOTIFY = 19
    WM_NAME = 39  # predefined atom

    def __init__(self, display):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(f"/tmp/.X11-unix/X{display}")
        self.buf = b""
        self.seq = 0
        self.events = []
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self._read(8)
        if head[0] != 1:
            raise BenchError("X server refused the connection")
        extra = self._read(struct.unpack_from("<H", head, 6)[0] * 4)
        vendor_len, = struct.unpack_from("<H", extra, 16)
        formats = extra[21]
        screen_at = 32 + (vendor_len + 3) // 4 * 4 + 8 * formats
        self.root, = struct.unpack_from("<I", extra, screen_at)
        # SubstructureNotify on the root: every top-level map and unmap.
        self._request(struct.pack("<BxHIII", 2, 4, self.root, 0x800, 0x80000))

    def close(self):
        self.sock.close()

    def _read(self, n, timeout=None):
        deadline = None if timeout is None else time.monotonic() + timeout
        while len(self.buf) < n:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                    return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise BenchError("X server closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _request(self, data):
        self.sock.sendall(data)
        self.seq = (self.seq + 1) & 0xFFFF
        return self.seq

    def _packet(self, timeout):
        """(kind, bytes, time it was read); kind 0 error, 1 reply, else event code."""
        p = self._read(32, timeout)
        if p is None:
            return None
        stamp = time.monotonic()
        if p[0] == 1:
            p += self._read(struct.unpack_from("<I", p, 4)[0] * 4)
        return p[0] & 0x7F, p, stamp

    def _reply(self, seq):
        while True:
            got = self._packet(5.0)
            if got is None:
                raise BenchError("X server did not answer")
            kind, p, stamp = got
            if kind in (0, 1) and struct.unpack_from("<H", p, 2)[0] == seq:
                if kind == 0:
                    raise BenchError(f"X error {p[1]}")
                return p
            if kind > 1:
                self.events.append(got)

    def title(self, window):
        seq = self._request(struct.pack("<BxHIIIII", 20, 6, window, self.WM_NAME, 0, 0, 64))
        try:
            p = self._reply(seq)
        except BenchError:
            return None  # the window went away meanwhile
        length, = struct.unpack_from("<I", p, 16)
        return p[32:32 + length].decode("utf-8", "replace")

    def wait_mapped(self, name, timeout, on_tick=None, tick=0.002):
        """(window, time of its MapNotify) for the first top-level mapped with this title."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.events.pop(0) if self.events else self._packet(tick)
            if on_tick:
                on_tick()
            if got is None:
                continue
            kind, p, stamp = got
            if kind == self.MAP_NOTIFY and not p[12]:
                window, = struct.unpack_from("<I", p, 8)
                if self.title(window) == name:
                    return window, stamp
        raise BenchError(f"no window titled {name!r} within {timeout} s")

    def unmap(self, window):
        self._request(struct.pack("<BxHI", 10, 2, window))
        self._sync()

    def map(self, window):
        self._request(struct.pack("<BxHI", 8, 2, window))
        self._sync()

    def _sync(self):
        # GetInputFocus: its reply means every earlier request was handled.
        self._reply(self._request(struct.pack("<BxH", 43, 1)))
        self.events.clear()


# ---------------------------------------------------------------- D-Bus

def _pad(buf, n):
    buf.extend(b"\0" * (-len(buf) % n))


class DBus:
    """A blocking session-bus client that pipelines method calls and stamps replies."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self._sockaddr(address))
        uid = str(os.getuid()).encode().hex().encode()
        self.sock.sendall(b"\0AUTH EXTERNAL " + uid + b"\r\n")
        line = b""
        while not line.endswith(b"\r\n"):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise BenchError("session bus closed during authentication")
            line += chunk
        if not line.startswith(b"OK"):
            raise BenchError(f"session bus refused us: {line!r}")
        self.sock.sendall(b"BEGIN\r\n")
        self.buf = b""
        self.serial = 0
        self.call_wait("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello")

    @staticmethod
    def _sockaddr(address):
        for part in address.split(";"):
            if not part.startswith("unix:"):
                continue
            keys = dict(kv.split("=", 1) for kv in part[5:].split(","))
            if "path" in keys:
                return keys["path"]
            if "abstract" in keys:
                return "\0" + keys["abstract"]
        raise BenchError(f"no unix address in {address!r}")

    def send(self, dest, path, iface, member):
        self.serial += 1
        fields = bytearray()
        for code, sig, value in ((1, "o", path), (2, "s", iface), (3, "s", member), (6, "s", dest)):
            _pad(fields, 8)
            fields += bytes((code, 1, ord(sig), 0))
            data = value.encode()
            fields += struct.pack("<I", len(data)) + data + b"\0"
        msg = bytearray(struct.pack("<cBBBIII", b"l", 1, 0, 1, 0, self.serial, len(fields)))
        msg += fields
        _pad(msg, 8)
        self.sock.sendall(msg)
        return self.serial

    def _read(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise BenchError("session bus closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def receive(self, deadline):
        """(reply serial, is error, time read) of the next reply; None on timeout."""
        while True:
            head = self._read(16, deadline)
            if head is None:
                return None
            kind = head[1]
            body_len, _, fields_len = struct.unpack_from("<III", head, 4)
            rest = self._read((fields_len + 7) // 8 * 8 + body_len, deadline + 5)
            stamp = time.monotonic()
            if rest is None:
                raise BenchError("session bus message cut short")
            if kind not in (2, 3):
                continue  # signals: NameAcquired and the like
            return self._reply_serial(rest[:fields_len]), kind == 3, stamp

    @staticmethod
    def _reply_serial(fields):
        at = 0
        while at < len(fields):
            at += -at % 8
            code, sig_len = fields[at], fields[at + 1]
            sig = fields[at + 2:at + 2 + sig_len].decode()
            at += 3 + sig_len
            if sig in ("u", "s", "o"):
                at += -at % 4
                value, = struct.unpack_from("<I", fields, at)
                at += 4
                if sig == "u":
                    if code == 5:
                        return value
                else:
                    at += value + 1
            elif sig == "g":
                at += fields[at] + 2
            else:
                break
        return None

    def call_wait(self, dest, path, iface, member, timeout=5.0):
        serial = self.send(dest, path, iface, member)
        deadline = time.monotonic() + timeout
        while True:
            got = self.receive(deadline)
            if got is None:
                raise BenchError(f"no answer to {iface}.{member}")
            if got[0] == serial:
                return not got[1]

    def close(self):
        self.sock.close()


APP_ID = "org.lobbit.Lobbit"
APP_PATH = "/org/lobbit/Lobbit"


class Prober(threading.Thread):
    """Every 10 ms: Introspect (main thread) and Ping (bus thread), latencies kept per phase."""

    def __init__(self, address, period=0.010):
        super().__init__(daemon=True)
        self.bus = DBus(address)
        self.period = period
        self.phase = None
        self.samples = {}  # phase -> {"main": [...], "bus": [...], "lost": n}
        self.lock = threading.Lock()
        self.stop_flag = threading.Event()
        self.failure = None

    def set_phase(self, phase):
        with self.lock:
            self.phase = phase
            if phase is not None:
                self.samples.setdefault(phase, {"main": [], "bus": [], "lost": 0})

    def run(self):
        try:
            self._loop()
        except Exception as e:  # reported by the main thread
            self.failure = e

    def _loop(self):
        tick = time.monotonic()
        while not self.stop_flag.is_set():
            with self.lock:
                phase = self.phase
            if phase is None:
                time.sleep(self.period)
                tick = time.monotonic()
                continue
            sent = time.monotonic()
            main = self.bus.send(APP_ID, APP_PATH, "org.freedesktop.DBus.Introspectable", "Introspect")
            ping = self.bus.send(APP_ID, APP_PATH, "org.freedesktop.DBus.Peer", "Ping")
            waiting = {main: "main", ping: "bus"}
            deadline = sent + 10.0
            while waiting:
                got = self.bus.receive(deadline)
                if got is None:
                    with self.lock:
                        self.samples[phase]["lost"] += len(waiting)
                    raise BenchError("the program stopped answering D-Bus for 10 s")
                serial, error, stamp = got
                kind = waiting.pop(serial, None)
                if kind is None:
                    continue
                if error:
                    raise BenchError(f"D-Bus error answering the {kind} probe")
                with self.lock:
                    self.samples[phase][kind].append(stamp - sent)
            # A late reply delays the next probe rather than queueing a burst.
            tick = max(tick + self.period, time.monotonic())
            time.sleep(max(0.0, tick - time.monotonic()))

    def stop(self):
        self.stop_flag.set()
        self.join(15)
        self.bus.close()


# ---------------------------------------------------------------- /proc

def proc_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            values[key] = rest.strip()
    return values


def kib(pid, key):
    return int(proc_status(pid)[key].split()[0])


def switches(pid):
    """{tid: (name, voluntary, nonvoluntary)} over the threads alive now."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            s = proc_status(f"{pid}/task/{tid}")
        except OSError:
            continue  # ended meanwhile
        out[tid] = (s["Name"], int(s["voluntary_ctxt_switches"]), int(s["nonvoluntary_ctxt_switches"]))
    return out


def listening(port):
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    if cols[3] == "0A" and int(cols[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the run

class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.procs = []
        self.work = None
        self.x = None
        self.prober = None
        self.rows = []

    # -- setup

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, grace=5.0):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)
        return p.returncode

    def cleanup(self):
        if self.prober:
            self.prober.stop_flag.set()
        for p in reversed(list(self.procs)):
            self.stop(p)
        if self.x:
            self.x.close()
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)

    def pick_folder(self):
        want = 64 * MIB if self.quick else 2 * GIB
        candidates = ["/dev/shm", tempfile.gettempdir()]
        for size in ([want] if self.quick else [2 * GIB, 1 * GIB]):
            for base in candidates:
                # The file and its received copy, with room to spare.
                if os.path.isdir(base) and shutil.disk_usage(base).free > 2 * size + GIB:
                    return base, size
        raise BenchError("no folder with room for two copies of even 1 GiB")

    def setup(self):
        base, self.size = self.pick_folder()
        self.work = tempfile.mkdtemp(prefix="lobbit-desktop-bench.", dir=base)
        log(f"work folder {self.work} (free {shutil.disk_usage(base).free / GIB:.1f} GiB), "
            f"file {self.size / MIB:.0f} MiB")
        home = os.path.join(self.work, "home")
        self.downloads = os.path.join(self.work, "downloads")
        for d in (home, self.downloads, os.path.join(home, ".config"), os.path.join(self.work, "run")):
            os.makedirs(d, exist_ok=True)
        os.chmod(os.path.join(self.work, "run"), 0o700)
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')

        for tool in ("Xvfb", "dbus-daemon"):
            if not shutil.which(tool):
                raise BenchError(f"{tool} is missing (see bench/packages.txt)")

        # Xvfb picks a free display itself and tells it on a pipe.
        r, w = os.pipe()
        self.start(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
                   pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            text = f.readline().strip()
        if not text.isdigit():
            raise BenchError("Xvfb did not start")
        self.display = int(text)
        self.x = X11(self.display)

        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = bus.stdout.readline().strip()
        if not self.bus_address:
            raise BenchError("dbus-daemon did not start")

        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS")
               and not k.startswith("XDG_")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.work, "run"),
                   LOBBIT_PORT=str(self.port), LOBBIT_MDNS="embedded")
        # The sender is another device: a home of its own.
        other = os.path.join(self.work, "sender-home")
        os.makedirs(other)
        self.send_env = dict(env, HOME=other, XDG_CONFIG_HOME=os.path.join(other, ".config"),
                             XDG_DATA_HOME=os.path.join(other, ".local", "share"),
                             XDG_CACHE_HOME=os.path.join(other, ".cache"))
        self.app_env = dict(env, DISPLAY=f":{self.display}", DBUS_SESSION_BUS_ADDRESS=self.bus_address)

        self.source = os.path.join(self.work, "payload.bin")
        block = os.urandom(16 * MIB)  # repeated: the cipher does not care, the disk does not either
        with open(self.source, "wb") as f:
            for _ in range(self.size // len(block)):
                f.write(block)

    # -- the program

    def launch(self):
        """Starts the program; (process, seconds to the window's map, seconds to LISTEN)."""
        self.x.events.clear()
        log_file = open(os.path.join(self.work, "lobbit.log"), "ab")
        t0 = time.monotonic()
        p = self.start([self.args.lobbit], env=self.app_env, stdin=subprocess.DEVNULL,
                       stdout=log_file, stderr=log_file)
        log_file.close()
        listen_at = [None]

        def check():
            if listen_at[0] is None and listening(self.port):
                listen_at[0] = time.monotonic()
            if p.poll() is not None:
                raise BenchError(f"lobbit exited with {p.returncode} while starting (see its log)")

        window, mapped = self.x.wait_mapped("Lobbit", 20.0, on_tick=check)
        deadline = time.monotonic() + 20
        while listen_at[0] is None:
            if time.monotonic() > deadline:
                raise BenchError("the port never went to LISTEN")
            check()
            time.sleep(0.002)
        self.window = window
        return p, mapped - t0, listen_at[0] - t0

    def owns_name(self):
        bus = DBus(self.bus_address)
        try:
            return bus.call_wait(APP_ID, APP_PATH, "org.freedesktop.DBus.Peer", "Ping")
        except BenchError:
            return False
        finally:
            bus.close()

    def measure_start(self):
        runs = 2 if self.quick else 5
        shown, listen = [], []
        for i in range(runs):
            p, s, l = self.launch()
            shown.append(s)
            listen.append(l)
            log(f"start {i + 1}/{runs}: window mapped {s * 1000:.1f} ms, port listening {l * 1000:.1f} ms")
            if i + 1 < runs:
                time.sleep(1.0)  # let it settle as a user's start would
                if self.stop(p) not in (0, -signal.SIGTERM):
                    log(f"note: lobbit exited with {p.returncode} on SIGTERM")
                time.sleep(0.3)
        self.app = p
        self.row("shown (best of %d)" % runs, f"{min(shown) * 1000:.0f} ms",
                 f"<= {TARGET_SHOWN_S * 1000:.0f} ms", min(shown) <= TARGET_SHOWN_S,
                 "all: " + " ".join(f"{v * 1000:.0f}" for v in shown))
        self.row("  port listening (best)", f"{min(listen) * 1000:.0f} ms", "", None,
                 "all: " + " ".join(f"{v * 1000:.0f}" for v in listen))
        if shutil.which("xwininfo"):
            info = subprocess.run(["xwininfo", "-id", str(self.window)], env=self.app_env,
                                  capture_output=True, text=True).stdout
            state = re.search(r"Map State: (\S+)", info)
            log(f"xwininfo: window {self.window:#x} map state {state.group(1) if state else '?'}")

    def wakeups(self, seconds):
        pid = self.app.pid
        first = switches(pid)
        last = dict(first)
        end = time.monotonic() + seconds
        # Sampled twice a second so threads that end inside the window still count
        # (reading /proc does not wake the program).
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(0.5, left))
            now = switches(pid)
            last.update(now)
        gone = len(set(last) - set(now))
        vol = invol = 0
        per = []
        for tid, (name, v, n) in last.items():
            v0, n0 = first.get(tid, (name, 0, 0))[1:]
            vol += v - v0
            invol += n - n0
            if v - v0 + n - n0:
                label = "main" if tid == str(pid) else f"{name}[{tid}]"
                per.append((v - v0 + n - n0, label))
        per.sort(reverse=True)
        detail = ", ".join(f"{label} {c / seconds:.2f}" for c, label in per[:4]) or "none"
        if gone:
            detail += f"; {gone} thread(s) ended meanwhile"
        return (vol + invol) / seconds, vol / seconds, invol / seconds, detail

    def measure_idle(self):
        seconds = 5 if self.quick else 30
        # The first window starts seconds after the start; the last one, shown again,
        # tells visibility apart from start-up settling.
        for label, action in (("shown, from start +3 s", None), ("unmapped", self.x.unmap),
                              ("shown again", self.x.map)):
            if action:
                action(self.window)
                time.sleep(1.0)
            rate, vol, invol, detail = self.wakeups(seconds)
            log(f"idle, window {label}: {rate:.2f}/s ({detail})")
            self.row(f"wake-ups idle, window {label} ({seconds} s)", f"{rate:.2f} /s",
                     f"< {TARGET_WAKEUPS:g} /s", rate < TARGET_WAKEUPS,
                     f"vol {vol:.2f} + invol {invol:.2f}; busiest: {detail}")

    def receive(self):
        """One reception while the prober runs; seconds it took."""
        log_path = os.path.join(self.work, "send.log")
        t0 = time.monotonic()
        with open(log_path, "wb") as log_file:
            sender = self.start([self.args.lobbit, "send", "--to", f"127.0.0.1:{self.port}", self.source],
                                env=self.send_env, stdin=subprocess.DEVNULL, stdout=log_file,
                                stderr=subprocess.STDOUT)
            try:
                rc = sender.wait(600)
            except subprocess.TimeoutExpired:
                raise BenchError("the send took over 10 minutes")
            finally:
                if sender in self.procs:
                    self.procs.remove(sender)
        took = time.monotonic() - t0
        if rc != 0:
            with open(log_path, errors="replace") as f:
                raise BenchError(f"lobbit send exited with {rc}: {f.read()[-2000:]}")
        return took

    def received_file(self):
        folder = os.path.join(self.downloads, "Lobbit")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and os.path.getsize(path) == self.size:
                    return path
            time.sleep(0.1)
        raise BenchError(f"no complete file in {folder} after the send")

    def measure_transfer(self):
        rounds = 1 if self.quick else 3
        self.prober = Prober(self.bus_address)
        self.prober.start()
        self.prober.set_phase("idle")
        time.sleep(2 if self.quick else 5)
        rss, rates = [], []
        for i in range(rounds):
            self.prober.set_phase(f"reception {i + 1}")
            took = self.receive()
            self.prober.set_phase(None)
            path = self.received_file()
            if not filecmp.cmp(path, self.source, shallow=False):
                raise BenchError("the received file differs from the one sent")
            os.unlink(path)
            time.sleep(2.0)
            rss.append(kib(self.app.pid, "VmRSS") / 1024)
            rates.append(self.size / took / 1e6)
            log(f"reception {i + 1}/{rounds}: {rates[-1]:.0f} MB/s, VmRSS then {rss[-1]:.1f} MiB")
        self.prober.stop()
        if self.prober.failure:
            raise BenchError(str(self.prober.failure))
        hwm = kib(self.app.pid, "VmHWM") / 1024
        size = f"{self.size / GIB:g} GiB" if self.size >= GIB else f"{self.size / MIB:.0f} MiB"
        self.row(f"VmRSS after {size} received", f"{rss[0]:.1f} MiB", f"< {TARGET_RSS_MIB} MiB",
                 rss[0] < TARGET_RSS_MIB,
                 "2 s after the send; after each of %d: %s MiB; %s MB/s" % (
                     rounds, " ".join(f"{v:.1f}" for v in rss), " ".join(f"{v:.0f}" for v in rates)))
        self.row("VmHWM (peak)", f"{hwm:.1f} MiB", f"< {TARGET_RSS_MIB} MiB", hwm < TARGET_RSS_MIB,
                 "after all receptions")

        samples = self.prober.samples
        idle = samples["idle"]
        busy = {"main": [], "bus": [], "lost": 0}
        worst_each = []
        for i in range(rounds):
            one = samples[f"reception {i + 1}"]
            busy["main"] += one["main"]
            busy["bus"] += one["bus"]
            worst_each.append(max(one["main"], default=0.0))
        if not idle["main"] or not busy["main"]:
            raise BenchError("the D-Bus probe got no answers")
        base = statistics.median(idle["main"])
        worst = max(busy["main"])
        stall = worst - base
        ms = lambda v: f"{v * 1000:.1f}"
        self.row("main-thread stall in reception", f"{ms(stall)} ms", f"< {TARGET_STALL_MS:g} ms",
                 stall * 1000 < TARGET_STALL_MS,
                 f"Introspect max {ms(worst)} - idle median {ms(base)} ms; "
                 f"max per reception: {' '.join(ms(v) for v in worst_each)} ms")
        gaps = [m - b for m, b in zip(busy["main"], busy["bus"])]
        self.row("  worst Introspect - Ping pair", f"{ms(max(gaps))} ms", "", None,
                 "same probe, bus-thread time taken off: what only the main thread added")
        for phase, s in (("idle", idle), ("reception", busy)):
            main, bus = sorted(s["main"]), sorted(s["bus"])
            p99 = main[min(len(main) - 1, int(len(main) * 0.99))]
            self.row(f"  D-Bus round trip, {phase}",
                     f"{ms(statistics.median(main))} ms", "", None,
                     f"Introspect n={len(main)} p99 {ms(p99)} max {ms(main[-1])}; "
                     f"Ping (bus thread) median {ms(statistics.median(bus))} max {ms(bus[-1])}")

    # -- output

    def row(self, what, value, target, met, note):
        self.rows.append((what, value, target, "" if met is None or self.quick else ("ok" if met else "MISSED"), note))

    def table(self):
        head = ("measure", "value", "target", "", "notes")
        widths = [max(len(r[i]) for r in self.rows + [head]) for i in range(4)]
        lines = []
        for r in [head] + self.rows:
            lines.append("  ".join(c.ljust(w) for c, w in zip(r[:4], widths)) + "  " + r[4])
        print("\n".join(lines).rstrip())

    def run(self):
        load = os.getloadavg()
        log(f"lobbit desktop benchmark ({'quick' if self.quick else 'full'}): {self.args.lobbit}")
        log(f"machine: {os.cpu_count()} CPUs, load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at start")
        self.setup()
        self.measure_start()
        time.sleep(2.0)
        self.row("VmRSS after start", f"{kib(self.app.pid, 'VmRSS') / 1024:.1f} MiB",
                 f"< {TARGET_RSS_MIB} MiB", kib(self.app.pid, "VmRSS") / 1024 < TARGET_RSS_MIB,
                 "2 s after the window was mapped")
        if not self.owns_name():
            raise BenchError(f"{APP_ID} does not answer on the private session bus")
        self.measure_idle()
        self.measure_transfer()
        if self.stop(self.app) not in (0, -signal.SIGTERM):
            log(f"note: lobbit exited with {self.app.returncode} on SIGTERM")
        load = os.getloadavg()
        log(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at the end")
        self.table()


def main():
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Lobbit desktop program benchmark")
    parser.add_argument("--quick", action="store_true", help="small file, short idle windows")
    parser.add_argument("--lobbit", default=os.path.join(repo, "build", "release", "lobbit"),
                        help="the lobbit binary")
    args = parser.parse_args()
    args.lobbit = os.path.abspath(args.lobbit)
    if not os.access(args.lobbit, os.X_OK):
        print(f"error: {args.lobbit} is not an executable", file=sys.stderr)
        return 1
    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        bench.run()
    except BenchError as e:
        print(f"ERROR: {e}", file=sys.stderr)
        if bench.work and os.path.exists(os.path.join(bench.work, "lobbit.log")):
            with open(os.path.join(bench.work, "lobbit.log"), errors="replace") as f:
                tail = f.read()[-2000:]
            if tail:
                print("lobbit log (end):\n" + tail, file=sys.stderr)
        return 1
    finally:
        bench.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
