#!/usr/bin/env python3
"""Loopback benchmark: Lobbit's real command line against plain baselines.

  bench/transfer_bench.py [--quick] [--lobbit PATH]

  --quick        tiny sizes (what CI runs): proves the script and the program
                 still work end to end; figures are printed but never judged.
  --lobbit PATH  the lobbit binary (default: build/release/lobbit under the
                 repository root, found from this script's location).
  --only LIST    run only these cases, comma-separated, of: big, pinned,
                 loaded, memory, small, parallel (memory needs big).

Cases:
  1. one big file: lobbit MB/s vs plaintext socat and scp (aes256-gcm);
     then again with sender and receiver pinned to two cores each, with
     both on the same two cores (taskset), against socat pinned alike, and
     unpinned while busy loops of our own keep all but four cores busy. In
     each, the CPU time of each side per GiB (ru_utime + ru_stime) against
     1.25 x (socat's on the same side + the bare cipher's, sealing for the
     sender and opening for the receiver, from bench/cipher_cost), and how
     often each side slept per record (ru_nvcsw), next to socat's
  2. many 4 KiB files in folders: lobbit files/s vs the floor program
     (bench/smallfile_floor: one round trip and one file creation per file),
     scp -r and rsync -a
  3. peak resident memory (ru_maxrss) of lobbit sender and receiver, for the
     big file and for a smaller one (it should not grow with the file size)
  4. several lobbit senders into one receiver at once vs one plaintext
     socat stream

The helper programs cipher_cost and smallfile_floor are looked for in the
bench/ folder beside the lobbit binary; without them their rows are skipped.
scp/rsync go through a throwaway sshd that this script starts on a spare
loopback port with keys made in the work folder; without sshd/scp those rows
are skipped. Only 127.0.0.1 is ever used. Tools needed: bench/packages.txt.

Every lobbit process is a direct child of this script, so its CPU time and
peak memory come from wait4() when it ends. It is started through
`setsid --fork`, which forks it and exits at once; the script is a child
subreaper, so the orphan becomes its child. A process forked from Python
itself would not do: the kernel carries the peak of the process that execs
into its ru_maxrss, and this script's own is some 19 MiB, above the 16 MiB
target. taskset, for the pinned rows, execs lobbit.

Full mode repeats every timed run 3 times and keeps the best (loopback
figures are noisy); MB/s means 10^6 bytes per second.
Exit: 0 ran fine (full mode: and every target met), 1 something broke
(a transfer failed, data differs, a tool is missing), 2 usage,
3 full mode only: ran fine but at least one figure missed its target.
"""

import collections
import ctypes
import hashlib
import os
import pwd
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

SCRIPT_DIR = Path(__file__).resolve().parent
REPO_ROOT = SCRIPT_DIR.parent

MIB = 1024 * 1024
GIB = 1024 * MIB
CIPHER = "aes256-gcm@openssh.com"
SOCAT_BLOCK = "524288"
IO_CHUNK = 256 * 1024
PR_SET_CHILD_SUBREAPER = 36     # <linux/prctl.h>
STOP_GRACE_S = 5.0

# Targets, written as they are printed. Ratios are lobbit over the baseline.
TARGET_VS_SOCAT = "1.1"
TARGET_VS_SCP = "3.5"
TARGET_LOADED = "0.9"       # vs socat, both with the benchmark's own busy loops running
TARGET_PINNED = "0.9"       # 2+2 cores, vs socat pinned alike
TARGET_SHARED = "0.6"       # both on the same 2 cores, vs socat pinned alike
TARGET_PEAK_MIB = "16"      # ceiling, each side, any file size
TARGET_VS_RSYNC = "2"
TARGET_VS_FLOOR = "0.9"     # small files vs the floor program (bench/smallfile_floor.cpp)
# Each side's core-seconds per GiB at most this many times socat's on the same side plus the
# bare cipher's (bench/cipher_cost.cpp), both measured in the same run.
CPU_OVER_FLOOR = 1.25
FREE_CORES = 4              # the under-load case keeps every other core busy
TARGET_VS_SCP_TREE = "5"
TARGET_PARALLEL = "2"       # all parallel senders together vs one socat stream


@dataclass(frozen=True)
class Sizes:
    big: int          # bytes of the big file
    mid: int          # bytes of the smaller file for the memory case
    nfiles: int       # small files of 4 KiB ...
    nfolders: int     # ... spread over this many folders
    npar: int         # parallel senders ...
    par_size: int     # ... of this many bytes each
    tlimit: int       # seconds any one transfer may take
    rounds: int       # timed runs per figure, the best kept


QUICK_SIZES = Sizes(big=16 * MIB, mid=4 * MIB, nfiles=200, nfolders=10,
                    npar=2, par_size=8 * MIB, tlimit=30, rounds=1)
FULL_SIZES = Sizes(big=2048 * MIB, mid=256 * MIB, nfiles=10000, nfolders=100,
                   npar=4, par_size=512 * MIB, tlimit=300, rounds=3)


class BenchError(Exception):
    """Something broke: the run ends with exit status 1."""


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def out(msg):
    print(msg, flush=True)


def rounded(value, places):
    """The value as it is printed with this many decimals (judged as printed)."""
    return float(f"{value:.{places}f}")


def figure(value, places):
    return "skipped" if value is None else f"{value:.{places}f}"


def mbps(nbytes, secs):
    return rounded(nbytes / 1e6 / secs, 1)


def ratio(a, b):
    """a/b as printed, or None (skipped) when either is missing."""
    if a is None or b is None or b == 0:
        return None
    return rounded(a / b, 2)


def best(current, new, pick=min):
    return new if current is None else pick(current, new)


# ---------------------------------------------------------------- processes

@dataclass
class Usage:
    peak_kib: int     # ru_maxrss
    cpu_s: float      # ru_utime + ru_stime
    sleeps: int = 0   # ru_nvcsw: every time one of its threads went to sleep

    @property
    def peak_mib(self):
        return rounded(self.peak_kib / 1024, 1)


def become_subreaper():
    """From now on the orphans of our children are handed to us, not to init."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def my_children():
    """Pids of our children, the orphans handed to us included."""
    me = os.getpid()
    return {int(pid) for pid in Path(f"/proc/{me}/task/{me}/children").read_text().split()}


def start_lean(argv, **popen_args):
    """Starts argv as our child without forking it from Python (see the top of
    the file): `setsid --fork` forks it and exits, and the orphan is ours."""
    before = my_children()
    launcher = subprocess.Popen(["setsid", "--fork", *argv], **popen_args)
    if launcher.wait() != 0:
        raise BenchError(f"setsid --fork could not start {argv[0]}")
    new = my_children() - before
    if len(new) != 1:
        raise BenchError(f"cannot tell which new process is {argv[0]}: {sorted(new)}")
    return new.pop()


class Child:
    """A process we started, in a process group of its own, reaped exactly once.

    lean: started through start_lean, for a true ru_maxrss. Every live one is
    in Child.live, so that cleanup can stop them all.
    """

    live = set()

    def __init__(self, argv, *, lean=False, env=None, stdin=subprocess.DEVNULL,
                 stdout=None, stderr=None):
        argv = [str(a) for a in argv]
        popen_args = dict(env=env, stdin=stdin, stdout=stdout, stderr=stderr)
        self.started = time.monotonic()
        if lean:
            self.popen = None
            self.pid = start_lean(argv, **popen_args)    # setsid: a group of its own
        else:
            self.popen = subprocess.Popen(argv, process_group=0, **popen_args)
            self.pid = self.popen.pid
        # Not reaped yet, so the pid cannot be anyone else's: the descriptor is ours.
        self.pidfd = os.pidfd_open(self.pid)
        self.returncode = None
        self.usage = None
        Child.live.add(self)

    def _ends_within(self, timeout):
        """True once it has ended (None: wait as long as it takes); never reaps."""
        if self.returncode is not None:
            return True
        ready, _, _ = select.select([self.pidfd], [], [], timeout)
        return bool(ready)

    def has_exited(self):
        return self._ends_within(0)

    def exited_within(self, seconds):
        """Waits until it ends or `seconds` after its start have passed (None: no limit)."""
        if seconds is None:
            return self._ends_within(None)
        return self._ends_within(max(0.0, self.started + seconds - time.monotonic()))

    def reap(self):
        """Waits for it to end; its exit code (negative: killed by that signal)."""
        if self.returncode is None:
            _, status, ru = os.wait4(self.pid, 0)
            self.returncode = os.waitstatus_to_exitcode(status)
            if self.popen:
                self.popen.returncode = self.returncode   # Popen must not wait for it again
            self.usage = Usage(ru.ru_maxrss, ru.ru_utime + ru.ru_stime, ru.ru_nvcsw)
            os.close(self.pidfd)
            Child.live.discard(self)
        return self.returncode

    def signal_group(self, sig):
        """sig to its process group (scp's ssh with it), which stays ours while
        its leader is unreaped; to the process alone while it has no group of
        its own yet (a lean child before its setsid())."""
        if self.returncode is not None:
            return
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            try:
                signal.pidfd_send_signal(self.pidfd, sig)
            except ProcessLookupError:
                pass    # it has ended already

    def stop(self):
        """TERM to its group, a short grace, then KILL; always reaped."""
        self.signal_group(signal.SIGTERM)
        if not self._ends_within(STOP_GRACE_S):
            self.signal_group(signal.SIGKILL)
        return self.reap()

    def finish(self, limit=None):
        """Its exit code once it ends, or None if it ran past `limit` seconds (then stopped)."""
        if not self.exited_within(limit):
            self.stop()
            return None
        return self.reap()


def run_tool(argv, limit, *, stdout=None, stderr=None):
    """Runs a command to its end; True when it exited 0 within `limit` seconds."""
    return Child(argv, stdout=stdout, stderr=stderr).finish(limit) == 0


def descendants(root):
    """Pids below `root` in the process tree (sshd's per-connection processes)."""
    parent_of = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        parent_of[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    found, todo = [], [root]
    while todo:
        parent = todo.pop()
        kids = [pid for pid, ppid in parent_of.items() if ppid == parent]
        found += kids
        todo += kids
    return found


def stop_pid(pid):
    """Stops a process known only by its pid: TERM, a short grace, then KILL."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        signal.pidfd_send_signal(fd, signal.SIGTERM)
        if not select.select([fd], [], [], STOP_GRACE_S)[0]:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
    except ProcessLookupError:
        pass
    finally:
        os.close(fd)


# ---------------------------------------------------------------- ports

def free_port():
    """A loopback port nobody uses right now: the kernel picks it for us."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_listening(port):
    """True when a socket listens on `port`, seen in the kernel's tables.

    A test connection would not do: socat's TCP-LISTEN accepts exactly one.
    """
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue     # tcp6 is absent where IPv6 is off
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                return True
    return False


def wait_listen(port, limit, child=None):
    """Until something listens on `port` (False after `limit` s or when `child` ends)."""
    deadline = time.monotonic() + limit
    while not port_listening(port):
        if child is not None and child.has_exited():
            return False
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# ---------------------------------------------------------------- files

def make_file(path, size, seed, work):
    """Random-ish data fast: the AES-CTR keystream of zeros (openssl does GB/s),
    seeded so that different files differ. Fallback: a repeated random block."""
    if shutil.which("openssl"):
        make_file_openssl(path, size, seed)
    else:
        make_file_from_block(path, size, seed, work)
    if path.stat().st_size != size:
        raise BenchError(f"could not make {path}")


def make_file_openssl(path, size, seed):
    key = hashlib.sha256(f"lobbit-bench-key-{seed}".encode()).hexdigest()[:32]
    iv = hashlib.sha256(f"lobbit-bench-iv-{seed}".encode()).hexdigest()[:32]
    with open(path, "wb") as dst:
        enc = Child(["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", iv],
                    stdin=subprocess.PIPE, stdout=dst)
    zeros = memoryview(bytes(IO_CHUNK))
    try:
        left = size
        while left > 0:
            n = min(left, IO_CHUNK)
            enc.popen.stdin.write(zeros[:n])
            left -= n
        enc.popen.stdin.close()
    except BrokenPipeError:
        pass  # openssl stopped reading: its exit status says why
    if enc.finish() != 0:
        raise BenchError(f"could not make {path}")


def make_file_from_block(path, size, seed, work):
    block = work / f"block.{seed}"
    if not block.exists():
        with open(block, "wb") as f:
            for _ in range(64):
                f.write(os.urandom(MIB))
    with open(path, "wb") as dst:
        left = size
        while left > 0:
            with open(block, "rb") as src:
                while left > 0:
                    chunk = src.read(min(left, IO_CHUNK))
                    if not chunk:
                        break  # the block is used up: start it again
                    dst.write(chunk)
                    left -= len(chunk)


def make_tree(root, count, folders):
    """`count` files of 4 KiB spread over `folders` folders under `root`, all different."""
    per = count // folders
    for d in range(folders):
        folder = root / f"d{d}"
        folder.mkdir(parents=True)
        for i in range(per):
            (folder / f"f{i:04d}").write_bytes(os.urandom(4096))
    made = sum(len(files) for _, _, files in os.walk(root))
    if made != per * folders:
        raise BenchError(f"could not make tree {root}")


def same_file(a, b):
    if a.stat().st_size != b.stat().st_size:
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            chunk = fa.read(IO_CHUNK)
            if chunk != fb.read(IO_CHUNK):
                return False
            if not chunk:
                return True


def tree_listing(root):
    """Relative paths of everything under `root`, folders with a trailing slash."""
    entries = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = Path(dirpath).relative_to(root)
        entries.update(f"{rel / d}/" for d in dirnames)
        entries.update(str(rel / f) for f in filenames)
    return entries


def same_tree(a, b):
    listing = tree_listing(a)
    if listing != tree_listing(b):
        return False
    return all(same_file(a / p, b / p) for p in listing if not p.endswith("/"))


def received_path(folder, name):
    """Where the receiver put `name`: normally folder/name, else up to 3 levels down."""
    if (folder / name).exists():
        return folder / name
    for dirpath, dirnames, filenames in os.walk(folder):
        if name in dirnames or name in filenames:
            return Path(dirpath) / name
        if len(Path(dirpath).relative_to(folder).parts) >= 2:
            dirnames.clear()
    raise BenchError(f"nothing named {name} arrived in {folder}")


def show_tail(*paths):
    """The last lines of some logs (a receiver prints a progress line per chunk)."""
    for path in paths:
        if not path.exists() or path.stat().st_size == 0:
            continue
        log(f"--- last lines of {path.name}:")
        with open(path, errors="replace") as f:
            for line in collections.deque(f, 15):
                log("  " + line.rstrip("\n"))


def log_indented(*paths):
    for path in paths:
        try:
            text = path.read_text(errors="replace")
        except OSError:
            continue
        for line in text.splitlines():
            log("  " + line)


def mem_available():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


def pick_workdir(need):
    """A fresh folder with `need` bytes free; tmpfs keeps the disk out of the figures."""
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        st = os.statvfs(shm)
        # tmpfs lives in memory: leave a margin for the processes themselves.
        if st.f_bavail * st.f_frsize > need and mem_available() > need + 2 * GIB:
            return Path(tempfile.mkdtemp(prefix="lobbit-bench.", dir=shm))
    return Path(tempfile.mkdtemp(prefix="lobbit-bench.", dir=os.environ.get("TMPDIR") or "/tmp"))


def fs_type(path):
    """The type of the file system holding `path` (the longest mount point above it)."""
    real = os.path.realpath(path)
    found, kind = "", "?"
    for line in Path("/proc/self/mounts").read_text().splitlines():
        _, mount, mount_kind = line.split()[:3]
        mount = mount.replace("\\040", " ")
        inside = real == mount or real.startswith(mount.rstrip("/") + "/")
        if inside and len(mount) >= len(found):
            found, kind = mount, mount_kind
    return kind


def find_sbin(name):
    """Full path of a program (sshd refuses to run from a relative path)."""
    found = shutil.which(name)
    if found:
        return found
    for folder in ("/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/bin"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    return None


# ---------------------------------------------------------------- report rows

class Report:
    """Rows printed as they come and kept for the summary at the end."""

    def __init__(self):
        self.lines = []
        self.missed = 0

    def _add(self, line):
        out(line)
        self.lines.append(line)

    def row(self, name, value, places, unit):
        """A figure; None prints as skipped, without its unit."""
        unit = unit if value is not None else ""
        self._add(f"{name + ':':<52} {figure(value, places):>12} {unit}")

    def judge(self, name, value, places, op, target):
        """A figure against its target: op is ">=" (ratios), "<=" (CPU) or "<" (memory)."""
        if value is None:
            self._add(f"{name + ':':<52} {'skipped':>12}")
            return
        if op == ">=":
            ok = value >= float(target)
            verdict = "OK" if ok else "BELOW"
        elif op == "<=":
            ok = value <= float(target)
            verdict = "OK" if ok else "OVER"
        else:
            ok = value < float(target)
            verdict = "OK" if ok else "OVER"
        if not ok:
            self.missed += 1
        self._add(f"{name + ':':<52} {figure(value, places):>12}   (target {op} {target})  {verdict}")


# ---------------------------------------------------------------- the benchmark

SSHD_CONFIG = """\
Port {port}
ListenAddress 127.0.0.1
HostKey {dir}/host_key
PidFile {dir}/sshd.pid
AuthorizedKeysFile {dir}/authorized_keys
StrictModes no
UsePAM no
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers {user}
UseDNS no
PrintMotd no
Subsystem sftp internal-sftp
LogLevel ERROR
"""

PORT_LINE = re.compile(r"Порт: (\d+)\n")
ACCEPTED = "Принято от ".encode()


@dataclass
class Ssh:
    port: int
    user: str
    opts: list


@dataclass
class Receiver:
    child: Child
    port: int
    log: Path
    err: Path


@dataclass
class LobbitRun:
    secs: float
    send: Usage
    recv: Usage


@dataclass
class FileRounds:
    """The best of each tool over the rounds of one big-file case: the shortest time, and
    each side's least CPU per GiB and highest peak."""
    secs: float = None
    send_cpu: float = None
    recv_cpu: float = None
    send_peak: float = None
    recv_peak: float = None
    socat_secs: float = None
    socat_send_cpu: float = None
    socat_recv_cpu: float = None
    send_sleeps: float = None       # per 512 KiB record (socat: per 512 KiB block)
    recv_sleeps: float = None
    socat_send_sleeps: float = None
    socat_recv_sleeps: float = None
    scp: float = None

    def lobbit(self, run, nbytes):
        self.secs = best(self.secs, run.secs)
        self.send_cpu = best(self.send_cpu, per_gib(run.send.cpu_s, nbytes))
        self.recv_cpu = best(self.recv_cpu, per_gib(run.recv.cpu_s, nbytes))
        self.send_peak = best(self.send_peak, run.send.peak_mib, max)
        self.recv_peak = best(self.recv_peak, run.recv.peak_mib, max)
        self.send_sleeps = best(self.send_sleeps, per_block(run.send.sleeps, nbytes))
        self.recv_sleeps = best(self.recv_sleeps, per_block(run.recv.sleeps, nbytes))

    def socat(self, secs, send, recv, nbytes):
        self.socat_secs = best(self.socat_secs, secs)
        self.socat_send_cpu = best(self.socat_send_cpu, per_gib(send.cpu_s, nbytes))
        self.socat_recv_cpu = best(self.socat_recv_cpu, per_gib(recv.cpu_s, nbytes))
        self.socat_send_sleeps = best(self.socat_send_sleeps, per_block(send.sleeps, nbytes))
        self.socat_recv_sleeps = best(self.socat_recv_sleeps, per_block(recv.sleeps, nbytes))


def first_line_port(path):
    """N from a complete first line "Порт: N", else None."""
    with open(path, "rb") as f:
        first = f.readline().decode("utf-8", "replace")
    found = PORT_LINE.match(first)
    return int(found.group(1)) if found else None


def accepted_count(recv):
    with open(recv.log, "rb") as f:
        return sum(1 for line in f if line.startswith(ACCEPTED))


def per_gib(cpu_s, nbytes):
    return cpu_s * GIB / nbytes


def per_block(count, nbytes):
    """A count per 512 KiB of the file: per record of lobbit, per read or write of socat."""
    return count * int(SOCAT_BLOCK) / nbytes


@dataclass
class Bench:
    lobbit: Path
    quick: bool
    only: tuple = ()                # case names to run; empty: all
    sizes: Sizes = field(init=False)
    work: Path = None
    report: Report = field(default_factory=Report)
    pin_send: list = field(default_factory=list)   # taskset -c LIST, for the pinned rows
    pin_recv: list = field(default_factory=list)
    sshd: Child = None
    ssh: Ssh = None                 # set once the throwaway sshd lets us in
    made_privsep: Path = None
    socat_mbps: float = None        # case 1's single plaintext stream, for case 4
    big_peaks: tuple = (None, None)  # case 1's peak MiB of sender and receiver
    cipher: tuple = None            # the bare cipher's (seal, open) core-s per GiB

    def __post_init__(self):
        self.sizes = QUICK_SIZES if self.quick else FULL_SIZES
        # The helper programs are built beside lobbit (build/release/bench/).
        self.cipher_tool = self.lobbit.parent / "bench" / "cipher_cost"
        self.floor_tool = self.lobbit.parent / "bench" / "smallfile_floor"

    # ------------------------------------------------------------ lobbit

    def lobbit_env(self, role):
        """Each role gets its own home so a run never touches the user's own
        Lobbit settings, and sender and receiver look like two devices."""
        home = self.work / f"home-{role}"
        dirs = {"XDG_CONFIG_HOME": home / ".config", "XDG_DATA_HOME": home / ".local/share",
                "XDG_STATE_HOME": home / ".local/state", "XDG_CACHE_HOME": home / ".cache"}
        for d in dirs.values():
            d.mkdir(parents=True, exist_ok=True)
        return dict(os.environ, HOME=str(home), **{k: str(v) for k, v in dirs.items()})

    def start_receiver(self, folder, name):
        """A fresh receiver per case, so its peak memory belongs to that case alone."""
        folder.mkdir(parents=True, exist_ok=True)
        log_path = self.work / f"recv-{name}.log"
        err_path = self.work / f"recv-{name}.log.err"
        argv = [*self.pin_recv, self.lobbit, "receive", "--port", "0", "--dir", folder,
                "--no-advertise"]
        with open(log_path, "wb") as o, open(err_path, "wb") as e:
            child = Child(argv, lean=True, env=self.lobbit_env("receiver"), stdout=o, stderr=e)
        deadline = time.monotonic() + 15
        while (port := first_line_port(log_path)) is None:
            if child.has_exited():
                log("receiver output:")
                show_tail(log_path, err_path)
                raise BenchError("lobbit receive exited before printing 'Порт: N'")
            if time.monotonic() > deadline:
                log("receiver output:")
                show_tail(log_path, err_path)
                raise BenchError("lobbit receive did not print 'Порт: N' as its first line within 15 s")
            time.sleep(0.05)
        if port == 0:
            raise BenchError("lobbit receive reported port 0")
        return Receiver(child, port, log_path, err_path)

    def stop_receiver(self, recv):
        recv.child.stop()
        return recv.child.usage

    def wait_accepted(self, recv, want):
        """The receiver logs "Принято от ..." once per finished reception; the
        sender has already returned, so this should be immediate."""
        deadline = time.monotonic() + 10
        while accepted_count(recv) < want:
            if time.monotonic() > deadline:
                show_tail(recv.log, recv.err)
                raise BenchError(f"receiver logged {accepted_count(recv)} of {want} 'Принято от' lines")
            time.sleep(0.05)

    def spawn_send(self, recv, tag, src):
        """`lobbit send --to 127.0.0.1:PORT SRC`, running."""
        argv = [*self.pin_send, self.lobbit, "send", "--to", f"127.0.0.1:{recv.port}", src]
        with open(self.work / f"send-{tag}.out", "wb") as o:
            return Child(argv, lean=True, env=self.lobbit_env("sender"), stdout=o,
                         stderr=subprocess.STDOUT)

    def reap_send(self, recv, tag, child):
        """Waits for a sender (at most the time limit from its start); its usage."""
        output = self.work / f"send-{tag}.out"
        rc = child.finish(self.sizes.tlimit)
        if rc is None:
            show_tail(output)
            raise BenchError(f"lobbit send ({tag}) took too long and was stopped")
        if rc != 0 or "Отправлено" not in output.read_text(errors="replace"):
            log(f"lobbit send ({tag}) exit {rc}, output:")
            show_tail(output)
            log("receiver output:")
            show_tail(recv.log, recv.err)
            raise BenchError(f"lobbit send ({tag}) failed")
        return child.usage

    def lobbit_file(self, src, tag):
        """One file through a fresh receiver, timed from the sender's start to its end."""
        rx = self.work / f"rx-{tag}"
        recv = self.start_receiver(rx, tag)
        before = accepted_count(recv)
        t0 = time.monotonic()
        send = self.reap_send(recv, tag, self.spawn_send(recv, tag, src))
        secs = time.monotonic() - t0
        self.wait_accepted(recv, before + 1)
        received = self.stop_receiver(recv)
        if not same_file(src, received_path(rx, src.name)):
            raise BenchError(f"lobbit ({tag}): received file differs from the sent one")
        shutil.rmtree(rx)
        return LobbitRun(secs, send, received)

    def lobbit_tree(self, src, tag):
        """One `lobbit send` of the whole folder; seconds."""
        rx = self.work / f"rx-{tag}"
        recv = self.start_receiver(rx, tag)
        before = accepted_count(recv)
        t0 = time.monotonic()
        self.reap_send(recv, tag, self.spawn_send(recv, tag, src))
        secs = time.monotonic() - t0
        self.wait_accepted(recv, before + 1)
        self.stop_receiver(recv)
        if not same_tree(src, received_path(rx, src.name)):
            raise BenchError("lobbit: received tree differs from the sent one")
        shutil.rmtree(rx)
        return secs

    def lobbit_parallel(self, tag):
        """All parallel senders at once into one receiver, from the first start
        to the last one done; seconds."""
        npar = self.sizes.npar
        rx = self.work / f"rx-{tag}"
        recv = self.start_receiver(rx, tag)
        before = accepted_count(recv)
        t0 = time.monotonic()
        senders = [self.spawn_send(recv, f"{tag}-{i}", self.work / f"par{i}.bin")
                   for i in range(npar)]
        for i, child in enumerate(senders):
            self.reap_send(recv, f"{tag}-{i}", child)
        secs = time.monotonic() - t0
        self.wait_accepted(recv, before + npar)
        self.stop_receiver(recv)
        for i in range(npar):
            src = self.work / f"par{i}.bin"
            if not same_file(src, received_path(rx, src.name)):
                raise BenchError(f"lobbit parallel: par{i}.bin differs")
        shutil.rmtree(rx)
        return secs

    # ------------------------------------------------------------ baselines

    def socat_file(self, src):
        """Plaintext, file to file, until the receiving socat has written
        everything and exited; (seconds, sender's Usage, receiver's Usage)."""
        dst = self.work / "big.socat"
        port = free_port()
        listen = [*self.pin_recv, "socat", "-u", "-b", SOCAT_BLOCK,
                  f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", f"CREATE:{dst}"]
        connect = [*self.pin_send, "socat", "-u", "-b", SOCAT_BLOCK,
                   f"OPEN:{src},rdonly", f"TCP:127.0.0.1:{port}"]
        listener = Child(listen, lean=True)
        if not wait_listen(port, 10, listener):
            raise BenchError("socat receiver did not start")
        t0 = time.monotonic()
        sender = Child(connect, lean=True)
        if sender.finish(self.sizes.tlimit) != 0:
            raise BenchError("socat sender failed")
        if listener.finish(self.sizes.tlimit) != 0:
            raise BenchError("socat receiver failed")
        secs = time.monotonic() - t0
        if not same_file(src, dst):
            raise BenchError("socat: received file differs")
        dst.unlink()
        return secs, sender.usage, listener.usage

    def floor_tree(self, src):
        """The small-file floor program over the same tree; seconds, timed like lobbit
        from its start to its end."""
        dest = self.work / "floor-tree"
        t0 = time.monotonic()
        if not run_tool([self.floor_tool, src, dest], self.sizes.tlimit, stdout=subprocess.DEVNULL):
            raise BenchError("smallfile_floor failed")
        secs = time.monotonic() - t0
        if not same_tree(src, dest):
            raise BenchError("smallfile_floor: received tree differs")
        shutil.rmtree(dest)
        return secs

    def measure_cipher(self):
        """The bare cipher's core-seconds per GiB, sealing and opening (None: tool missing)."""
        if not self.cipher_tool.is_file():
            log(f"note: {self.cipher_tool} not built; CPU floor rows skipped")
            return
        argv = [self.cipher_tool] + (["--quick"] if self.quick else [])
        found = dict(line.split() for line in
                     subprocess.run(argv, check=True, capture_output=True, text=True).stdout.splitlines())
        self.cipher = (float(found["seal"]), float(found["open"]))
        log(f"bare cipher: seal {self.cipher[0]:.3f}, open {self.cipher[1]:.3f} core-s per GiB")

    def start_sshd(self):
        """The throwaway sshd on a spare loopback port, keys in the work folder;
        self.ssh stays None when it cannot be used."""
        sshd = find_sbin("sshd")
        if sshd is None:
            log("note: sshd not found; scp/rsync rows skipped")
            return
        for tool in ("scp", "ssh-keygen"):
            if not shutil.which(tool):
                log(f"note: {tool} not found; scp/rsync rows skipped")
                return
        d = self.work / "ssh"
        d.mkdir()
        for key in ("host_key", "client_key"):
            if not run_tool(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d / key], 60):
                raise BenchError("ssh-keygen failed")
        shutil.copyfile(d / "client_key.pub", d / "authorized_keys")
        user = pwd.getpwuid(os.geteuid()).pw_name
        port = free_port()
        (d / "sshd_config").write_text(SSHD_CONFIG.format(port=port, dir=d, user=user))
        self.make_privsep_dir()
        with open(d / "sshd.log", "wb") as o:
            self.sshd = Child([sshd, "-D", "-e", "-f", d / "sshd_config"],
                              stdout=o, stderr=subprocess.STDOUT)
        if not wait_listen(port, 10, self.sshd):
            log("note: sshd failed to start; scp/rsync rows skipped. Its log:")
            log_indented(d / "sshd.log")
            self.stop_sshd()
            return
        opts = ["-F", "/dev/null", "-i", str(d / "client_key"), "-c", CIPHER,
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "LogLevel=ERROR",
                "-o", "Compression=no", "-o", "ConnectTimeout=10"]
        with open(d / "probe.log", "wb") as o:
            ok = run_tool(["ssh", *opts, "-p", port, f"{user}@127.0.0.1", "true"], 20,
                          stdout=o, stderr=subprocess.STDOUT)
        if not ok:
            log("note: cannot log in to the throwaway sshd; scp/rsync rows skipped:")
            log_indented(d / "probe.log", d / "sshd.log")
            self.stop_sshd()
            return
        self.ssh = Ssh(port, user, opts)

    def make_privsep_dir(self):
        """A root sshd needs its privilege-separation folder; a Debian container
        without the service running may not have it yet."""
        privsep = Path("/run/sshd")
        if os.geteuid() != 0 or privsep.is_dir():
            return
        try:
            privsep.mkdir()
            privsep.chmod(0o755)
            self.made_privsep = privsep
        except OSError:
            pass

    def stop_sshd(self):
        """The sshd and its per-connection processes (they start sessions of their own)."""
        if self.sshd is None:
            return
        for pid in descendants(self.sshd.pid):
            stop_pid(pid)
        self.sshd.stop()
        self.sshd = None

    def scp_to(self, *args):
        return run_tool(["scp", "-q", *self.ssh.opts, "-P", self.ssh.port, *args],
                        self.sizes.tlimit)

    def rsync_to(self, src, dest):
        shell = " ".join(["ssh", *self.ssh.opts, "-p", str(self.ssh.port)])
        return run_tool(["rsync", "-a", "-e", shell, src, f"{self.ssh.user}@127.0.0.1:{dest}"],
                        self.sizes.tlimit)

    def scp_file(self, src):
        dst = self.work / "big.scp"
        t0 = time.monotonic()
        if not self.scp_to(src, f"{self.ssh.user}@127.0.0.1:{dst}"):
            raise BenchError("scp of the big file failed")
        secs = time.monotonic() - t0
        if not same_file(src, dst):
            raise BenchError("scp: received file differs")
        dst.unlink()
        return secs

    def scp_tree(self, src):
        dest = self.work / "scp-tree"
        dest.mkdir()
        t0 = time.monotonic()
        if not self.scp_to("-r", src, f"{self.ssh.user}@127.0.0.1:{dest}/"):
            raise BenchError("scp -r failed")
        secs = time.monotonic() - t0
        if not same_tree(src, dest / src.name):
            raise BenchError("scp -r: received tree differs")
        shutil.rmtree(dest)
        return secs

    def rsync_tree(self, src):
        dest = self.work / "rsync-tree"
        t0 = time.monotonic()
        if not self.rsync_to(f"{src}/", f"{dest}/"):
            raise BenchError("rsync -a failed")
        secs = time.monotonic() - t0
        if not same_tree(src, dest):
            raise BenchError("rsync: received tree differs")
        shutil.rmtree(dest)
        return secs

    # ------------------------------------------------------------ cases
    #
    # Loopback figures on a shared machine are noisy, so every timed run is
    # repeated `rounds` times, the tools taking turns within a round so that
    # drift hits them alike, and the best time of each is kept.

    def file_rounds(self, src, label, with_scp=False):
        """Rounds of the big file, lobbit and the baselines taking turns; the best of each."""
        s = self.sizes
        best_run = FileRounds()
        for r in range(1, s.rounds + 1):
            run = self.lobbit_file(src, f"{label}{r}")
            best_run.lobbit(run, s.big)
            notes = [f"lobbit {mbps(s.big, run.secs):.1f} MB/s"]
            if shutil.which("socat"):
                secs, send, recv = self.socat_file(src)
                best_run.socat(secs, send, recv, s.big)
                notes.append(f"socat {mbps(s.big, secs):.1f} MB/s")
            if with_scp and self.ssh:
                secs = self.scp_file(src)
                best_run.scp = best(best_run.scp, secs)
                notes.append(f"scp {mbps(s.big, secs):.1f} MB/s")
            log(f"  round {r}: " + " ".join(notes))
        return best_run

    def cpu_rows(self, rounds, suffix=""):
        """Each side's core-seconds per GiB against socat's on that side plus the bare cipher's."""
        rep = self.report
        seal, open_ = self.cipher if self.cipher else (None, None)
        for side, lob, soc, cipher in (("sender", rounds.send_cpu, rounds.socat_send_cpu, seal),
                                       ("receiver", rounds.recv_cpu, rounds.socat_recv_cpu, open_)):
            rep.row(f"socat {side} CPU per GiB{suffix}", soc, 2, "core-s")
            if soc is None or cipher is None:
                rep.row(f"lobbit {side} CPU per GiB{suffix}", lob, 2, "core-s")
                continue
            ceiling = rounded(CPU_OVER_FLOOR * (soc + cipher), 2)
            rep.judge(f"lobbit {side} CPU per GiB{suffix}", rounded(lob, 2), 2, "<=", f"{ceiling:.2f}")
        # Sleeps of any thread (ru_nvcsw), waiting on the socket included: not judged, they
        # show what the hand-overs between threads cost next to socat's single loop.
        for side, lob, soc in (("sender", rounds.send_sleeps, rounds.socat_send_sleeps),
                               ("receiver", rounds.recv_sleeps, rounds.socat_recv_sleeps)):
            rep.row(f"lobbit {side} sleeps per record{suffix}", lob, 2, "")
            rep.row(f"socat {side} sleeps per 512 KiB{suffix}", soc, 2, "")

    def case_big_file(self):
        """Case 1 (+ case 3's big-file memory): one big file."""
        s, rep = self.sizes, self.report
        big_mib = s.big // MIB
        src = self.work / "big.bin"
        log(f"== one file of {big_mib} MiB, best of {s.rounds} ==")
        if not shutil.which("socat"):
            log("note: socat not found; socat rows skipped")
        make_file(src, s.big, "big", self.work)
        rounds = self.file_rounds(src, "big", with_scp=True)
        src.unlink()

        lob_mbps = mbps(s.big, rounds.secs)
        self.socat_mbps = None if rounds.socat_secs is None else mbps(s.big, rounds.socat_secs)
        scp_mbps = None if rounds.scp is None else mbps(s.big, rounds.scp)
        self.big_peaks = (rounds.send_peak, rounds.recv_peak)
        rep.row(f"lobbit {big_mib} MiB file", lob_mbps, 1, "MB/s")
        rep.row(f"socat {big_mib} MiB file (plaintext)", self.socat_mbps, 1, "MB/s")
        rep.row(f"scp {big_mib} MiB file ({CIPHER})", scp_mbps, 1, "MB/s")
        if self.cipher:
            rep.row("bare cipher, seal per GiB", self.cipher[0], 2, "core-s")
            rep.row("bare cipher, open per GiB", self.cipher[1], 2, "core-s")
        self.cpu_rows(rounds)
        rep.judge("lobbit/socat (MB/s)", ratio(lob_mbps, self.socat_mbps), 2, ">=", TARGET_VS_SOCAT)
        rep.judge("lobbit/scp (MB/s)", ratio(lob_mbps, scp_mbps), 2, ">=", TARGET_VS_SCP)

    def pinned_file(self, label, target, send_cpus, recv_cpus):
        """The big file with each side held to the given cores, lobbit and socat taking turns."""
        s, rep = self.sizes, self.report
        src = self.work / "big.bin"
        log(f"== one file of {s.big // MIB} MiB, {label} (sender on {send_cpus}, "
            f"receiver on {recv_cpus}), best of {s.rounds} ==")
        self.pin_send = ["taskset", "-c", send_cpus]
        self.pin_recv = ["taskset", "-c", recv_cpus]
        try:
            rounds = self.file_rounds(src, "pin")
        finally:
            self.pin_send, self.pin_recv = [], []
        lob_mbps, soc_mbps = mbps(s.big, rounds.secs), mbps(s.big, rounds.socat_secs)
        rep.row(f"lobbit, {label}", lob_mbps, 1, "MB/s")
        rep.row(f"socat, {label}", soc_mbps, 1, "MB/s")
        self.cpu_rows(rounds, f", {label}")
        rep.judge(f"lobbit/socat, {label}", ratio(lob_mbps, soc_mbps), 2, ">=", target)

    def case_pinned(self):
        """Case 1b: the same file on few cores; needs taskset, socat and 4 cores."""
        cpus = sorted(os.sched_getaffinity(0))
        if not shutil.which("taskset") or not shutil.which("socat") or len(cpus) < 4:
            log("note: taskset, socat or 4 cores missing; pinned rows skipped")
            return
        last_two = f"{cpus[-2]},{cpus[-1]}"
        two_before = f"{cpus[-4]},{cpus[-3]}"
        make_file(self.work / "big.bin", self.sizes.big, "big", self.work)
        self.pinned_file("pinned 2+2 cores", TARGET_PINNED, last_two, two_before)
        self.pinned_file("both on 2 cores", TARGET_SHARED, last_two, last_two)
        (self.work / "big.bin").unlink()

    def case_loaded(self):
        """Case 1c: the big file while busy loops of our own keep all but FREE_CORES cores
        busy; lobbit against socat under the same load."""
        s, rep = self.sizes, self.report
        if not shutil.which("socat"):
            log("note: socat not found; under-load rows skipped")
            return
        busy = max(0, len(os.sched_getaffinity(0)) - FREE_CORES)
        src = self.work / "big.bin"
        log(f"== one file of {s.big // MIB} MiB with {busy} busy loops running, "
            f"best of {s.rounds} ==")
        make_file(src, s.big, "big", self.work)
        loops = [Child(["sh", "-c", "while :; do :; done"]) for _ in range(busy)]
        try:
            rounds = self.file_rounds(src, "load")
        finally:
            for loop in loops:
                loop.stop()
        src.unlink()
        label = f"{busy} cores busy"
        lob_mbps, soc_mbps = mbps(s.big, rounds.secs), mbps(s.big, rounds.socat_secs)
        rep.row(f"lobbit, {label}", lob_mbps, 1, "MB/s")
        rep.row(f"socat, {label}", soc_mbps, 1, "MB/s")
        self.cpu_rows(rounds, f", {label}")
        rep.judge(f"lobbit/socat, {label}", ratio(lob_mbps, soc_mbps), 2, ">=", TARGET_LOADED)

    def case_memory(self):
        """Case 3: memory must stay flat in the file size."""
        s, rep = self.sizes, self.report
        big_mib, mid_mib = s.big // MIB, s.mid // MIB
        src = self.work / "mid.bin"
        log(f"== peak memory, {big_mib} MiB vs {mid_mib} MiB file ==")
        make_file(src, s.mid, "mid", self.work)
        run = self.lobbit_file(src, "mid")
        src.unlink()
        send_big, recv_big = self.big_peaks
        ceiling = TARGET_PEAK_MIB
        rep.judge(f"lobbit sender peak, {big_mib} MiB (MiB)", send_big, 1, "<", ceiling)
        rep.judge(f"lobbit receiver peak, {big_mib} MiB (MiB)", recv_big, 1, "<", ceiling)
        rep.judge(f"lobbit sender peak, {mid_mib} MiB (MiB)", run.send.peak_mib, 1, "<", ceiling)
        rep.judge(f"lobbit receiver peak, {mid_mib} MiB (MiB)", run.recv.peak_mib, 1, "<", ceiling)

    def case_small_files(self):
        """Case 2: many small files."""
        s, rep = self.sizes, self.report
        src = self.work / "tree"
        log(f"== {s.nfiles} files of 4 KiB in {s.nfolders} folders, best of {s.rounds} ==")
        have_rsync = shutil.which("rsync") is not None
        if self.ssh and not have_rsync:
            log("note: rsync not found; rsync row skipped")
        make_tree(src, s.nfiles, s.nfolders)

        def files_per_s(secs):
            return None if secs is None else rounded(s.nfiles / secs, 1)

        have_floor = self.floor_tool.is_file()
        if not have_floor:
            log(f"note: {self.floor_tool} not built; floor row skipped")
        lob = scp = rsy = flo = None
        for r in range(1, s.rounds + 1):
            secs = self.lobbit_tree(src, f"tree{r}")
            lob = best(lob, secs)
            notes = [f"lobbit {files_per_s(secs):.1f} files/s"]
            if have_floor:
                secs = self.floor_tree(src)
                flo = best(flo, secs)
                notes.append(f"floor {files_per_s(secs):.1f} files/s")
            if self.ssh:
                secs = self.scp_tree(src)
                scp = best(scp, secs)
                notes.append(f"scp -r {files_per_s(secs):.1f} files/s")
                if have_rsync:
                    secs = self.rsync_tree(src)
                    rsy = best(rsy, secs)
                    notes.append(f"rsync {files_per_s(secs):.1f} files/s")
            log(f"  round {r}: " + " ".join(notes))
        shutil.rmtree(src)

        lob_fps, scp_fps, rsy_fps = files_per_s(lob), files_per_s(scp), files_per_s(rsy)
        flo_fps = files_per_s(flo)
        rep.row(f"lobbit {s.nfiles} small files", lob_fps, 1, "files/s")
        rep.row(f"floor program {s.nfiles} small files", flo_fps, 1, "files/s")
        rep.row(f"scp -r {s.nfiles} small files", scp_fps, 1, "files/s")
        rep.row(f"rsync -a {s.nfiles} small files", rsy_fps, 1, "files/s")
        rep.judge("lobbit/floor program (files/s)", ratio(lob_fps, flo_fps), 2, ">=", TARGET_VS_FLOOR)
        rep.judge("lobbit/rsync (files/s)", ratio(lob_fps, rsy_fps), 2, ">=", TARGET_VS_RSYNC)
        rep.judge("lobbit/scp -r (files/s)", ratio(lob_fps, scp_fps), 2, ">=", TARGET_VS_SCP_TREE)

    def case_parallel(self):
        """Case 4: parallel senders into one receiver."""
        s, rep = self.sizes, self.report
        total_bytes = s.npar * s.par_size
        log(f"== {s.npar} senders of {s.par_size // MIB} MiB into one receiver, "
            f"best of {s.rounds} ==")
        for i in range(s.npar):
            make_file(self.work / f"par{i}.bin", s.par_size, f"par{i}", self.work)
        fastest = None
        for r in range(1, s.rounds + 1):
            secs = self.lobbit_parallel(f"par{r}")
            fastest = best(fastest, secs)
            log(f"  round {r}: lobbit x{s.npar} {mbps(total_bytes, secs):.1f} MB/s")
        for i in range(s.npar):
            (self.work / f"par{i}.bin").unlink()
        total = mbps(total_bytes, fastest)
        rep.row(f"lobbit {s.npar} parallel senders, total", total, 1, "MB/s")
        rep.judge("parallel total/one socat stream (MB/s)", ratio(total, self.socat_mbps), 2,
                  ">=", TARGET_PARALLEL)

    # ------------------------------------------------------------ main

    def run(self):
        s = self.sizes
        # Peak use: the big source plus one received copy, or the parallel set
        # twice over, plus some slack.
        need = max(2 * s.big, 2 * s.npar * s.par_size) + 256 * MIB
        self.work = pick_workdir(need)
        log(f"work folder: {self.work} ({fs_type(self.work)})")
        log(f"lobbit: {self.lobbit}")
        mode = "quick (figures not judged)" if self.quick else "full"
        log(f"mode: {mode}, {len(os.sched_getaffinity(0))} cores")

        self.start_sshd()
        self.measure_cipher()
        cases = (("big", self.case_big_file), ("pinned", self.case_pinned),
                 ("loaded", self.case_loaded), ("memory", self.case_memory),
                 ("small", self.case_small_files), ("parallel", self.case_parallel))
        for name, case in cases:
            if self.only and name not in self.only:
                continue
            if name == "memory" and self.big_peaks == (None, None):
                continue    # its big-file figures come from the big case
            case()

        heading = "quick: sizes too small to judge" if self.quick else f"full, best of {s.rounds}"
        out(f"\n== summary ({heading}) ==")
        for line in self.report.lines:
            out(line)
        if not self.quick and self.report.missed:
            out(f"{self.report.missed} figure(s) missed their target")
            return 3
        return 0

    def cleanup(self):
        """Every process we started (the sshd's own ones too), then the work folder."""
        self.stop_sshd()
        for child in list(Child.live):
            child.stop()
        for pid in my_children():       # orphans handed to us that we never knew of
            stop_pid(pid)
            os.waitpid(pid, 0)
        if self.made_privsep:
            try:
                self.made_privsep.rmdir()
            except OSError:
                pass
        if self.work and self.work.is_dir():
            shutil.rmtree(self.work, ignore_errors=True)


def usage():
    out(__doc__.strip("\n"))
    sys.exit(2)


def parse_args(args):
    """(quick, lobbit path, cases); usage errors exit with status 2."""
    quick = False
    only = ()
    lobbit = str(REPO_ROOT / "build" / "release" / "lobbit")
    args = list(args)
    while args:
        arg = args.pop(0)
        if arg == "--quick":
            quick = True
        elif arg == "--lobbit":
            if not args:
                usage()
            lobbit = args.pop(0)
        elif arg.startswith("--lobbit="):
            lobbit = arg[len("--lobbit="):]
        elif arg == "--only" or arg.startswith("--only="):
            if arg == "--only" and not args:
                usage()
            only = tuple((args.pop(0) if arg == "--only" else arg[len("--only="):]).split(","))
        elif arg in ("-h", "--help"):
            usage()
        else:
            log(f"unknown argument: {arg}")
            usage()
    return quick, Path(os.path.abspath(lobbit)), only


def exit_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def main(args):
    quick, lobbit, only = parse_args(args)
    if not (lobbit.is_file() and os.access(lobbit, os.X_OK)):
        log(f"ERROR: lobbit binary not found or not executable: {lobbit} "
            "(build it first, or pass --lobbit PATH)")
        return 1
    for sig in STOP_SIGNALS:
        signal.signal(sig, exit_on_signal)
    become_subreaper()
    bench = Bench(lobbit, quick, only)
    try:
        return bench.run()
    except BenchError as e:
        log(f"ERROR: {e}")
        return 1
    finally:
        for sig in STOP_SIGNALS:    # a second Ctrl-C must not cut the cleanup short
            signal.signal(sig, signal.SIG_IGN)
        bench.cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
