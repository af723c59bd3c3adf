#!/usr/bin/python3
"""python-zeroconf sides of bench/crowd_bench.sh (Debian's python3-zeroconf).

  crowd_zeroconf.py advertise N NOW ADDRESS
      registers NOW of N devices of the program's service type at once and
      prints "ready T"; then on each line of standard input: "more" registers
      the other N - NOW ("all T" once they are), "bye" unregisters every one
      with goodbye packets ("leaving T" before, "gone T" once sent). Ends at
      the end of its input.
  crowd_zeroconf.py browse N
      browses the service type and prints "count K T" at every change: the
      baseline a DNS-SD browser of the field reaches.
  crowd_zeroconf.py stamp
      reads `lobbit peers` output and prints "count K T" for each list header.

T is time.time(), the same clock as `date +%s.%N` in the shell script.
"""

import asyncio
import socket
import sys
import threading
import time

from zeroconf import ServiceBrowser, ServiceStateChange, Zeroconf
from zeroconf.asyncio import AsyncServiceInfo, AsyncZeroconf

TYPE = "_lobbit._tcp.local."
HEADER = "Устройств рядом: "
OSES = ("android", "ios", "mac", "windows", "linux")


def say(*words):
    print(*words, flush=True)


def device(k, address):
    """Device k: a 6-digit id, a name and a platform word in its instance name."""
    name = f"{k:06x}|Устройство {k:05d}|{OSES[k % len(OSES)]}"
    return AsyncServiceInfo(TYPE, f"{name}.{TYPE}", port=40000 + k % 20000,
                            addresses=[socket.inet_aton(address)], server=f"crowd{k}.local.")


async def advertise(n, now, address):
    azc = AsyncZeroconf(interfaces=[address])
    infos = [device(k, address) for k in range(1, n + 1)]

    async def register(batch):
        # Names no one else uses: no probing, all registrations announced together.
        tasks = await asyncio.gather(*(azc.async_register_service(i, cooperating_responders=True)
                                       for i in batch))
        await asyncio.gather(*tasks)

    await register(infos[:now])
    say("ready", time.time())
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        if line.strip() == "more":
            await register(infos[now:])
            say("all", time.time())
        elif line.strip() == "bye":
            say("leaving", time.time())
            await azc.async_unregister_all_services()
            say("gone", time.time())
    await azc.async_close()


def browse():
    zc = Zeroconf()
    names = set()
    lock = threading.Lock()

    def changed(zeroconf, service_type, name, state_change):
        with lock:
            if state_change is ServiceStateChange.Added:
                names.add(name)
            elif state_change is ServiceStateChange.Removed:
                names.discard(name)
            else:
                return
            say("count", len(names), time.time())

    ServiceBrowser(zc, TYPE, handlers=[changed])
    while True:             # until the script stops us
        time.sleep(3600)


def stamp():
    for line in sys.stdin:
        if line.startswith(HEADER):
            say("count", int(line[len(HEADER):]), time.time())


def main(args):
    if args[:1] == ["advertise"] and len(args) == 4:
        asyncio.run(advertise(int(args[1]), int(args[2]), args[3]))
    elif args[:1] == ["browse"]:
        browse()
    elif args == ["stamp"]:
        stamp()
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
