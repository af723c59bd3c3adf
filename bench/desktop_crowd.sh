#!/usr/bin/env bash
# The desktop program in a crowded network: how soon a panel's tray sees the
# count of devices reach a thousand, the memory it costs, and the longest
# stall of the main thread while the list fills.
#
#   bench/desktop_crowd.sh [--quick] [--lobbit PATH]
#
#   --quick        100 devices instead of 1,000 (what CI can run): proves the
#                  script works; figures printed, not judged.
#   --lobbit PATH  the lobbit binary (default: build/release/lobbit under the
#                  repository root, found from this script's location).
#
# CROWD_DEVICES=N in the environment takes N devices instead (say 5000: how
# the program holds up past the targets' thousand).
#
# The namespaces of bench/crowd_bench.sh: host B advertises half of the
# devices with python-zeroconf (bench/crowd_zeroconf.py) before anything runs
# on A; bench/desktop_crowd.py then runs on host A (Xvfb, a private session
# bus, the tests' own StatusNotifierWatcher, a tray host that follows only the
# menu's change signals, the program, a python-zeroconf browser) and tells B
# when to add the other half and when to say goodbye. A second round does the
# same with avahi-daemon on A (bench/crowd_lib.sh) and the program on
# the system stack; where the daemon cannot start, that round is skipped.
#
# Exit: 0 ran fine (full mode: and every target met), 1 something broke,
# 2 usage, 3 full mode only: a target missed, 77 skipped (not root or no
# namespaces, no python3-zeroconf, python3-dbus, python3-gi or Xvfb).

# shellcheck source-path=SCRIPTDIR
set -euo pipefail

SCRIPT_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd -- "$SCRIPT_DIR/.." && pwd)
# shellcheck source=../tests/e2e/netns_lib.sh
source "$REPO_ROOT/tests/e2e/netns_lib.sh"
# shellcheck source=bench_args.sh
source "$SCRIPT_DIR/bench_args.sh"
# shellcheck source=crowd_lib.sh
source "$SCRIPT_DIR/crowd_lib.sh"

QUICK=0
LOBBIT="$REPO_ROOT/build/release/lobbit"
PY=/usr/bin/python3
LIMIT=180
QUICK_ARGS=()

skip() {
    echo "SKIPPED: $*"
    exit 77
}

# round N STACK: B advertises N devices, half of them before the program on A
# starts on STACK (embedded or system); returns desktop_crowd.py's exit code.
round() {
    local n=$1 stack=$2 rc=0
    start_advertiser "$n" "$stack"

    # Fd 3 (B's orders) goes along to the run on A.
    host_cmd A
    "${HOST_CMD[@]}" env ${BUS:+"DBUS_SYSTEM_BUS_ADDRESS=$BUS"} "$PY" "$SCRIPT_DIR/desktop_crowd.py" \
        --lobbit "$LOBBIT" --devices "$n" --mdns "$stack" --orders-fd 3 --advertiser-log "$ADV_LOG" \
        --limit "$LIMIT" "${QUICK_ARGS[@]}" || rc=$?
    exec 3>&-
    stop_pid "$ADV_PID" 5
    return "$rc"
}

main() {
    local n rc=0 daemon_rc=0
    bench_parse_args "$@"
    n=${CROWD_DEVICES:-$((QUICK ? 100 : 1000))}
    if ! [[ $n =~ ^[0-9]+$ ]] || ((n < 2)); then
        log "CROWD_DEVICES must be a number of at least 2"
        exit 2
    fi
    ((QUICK == 0)) || QUICK_ARGS=(--quick)
    # The benchmark's own tools (bench/packages.txt): their absence is a skip, in CI too.
    "$PY" -c 'import zeroconf' 2>/dev/null || skip "python3-zeroconf is missing (bench/packages.txt)"
    "$PY" -c 'import dbus, gi' 2>/dev/null || skip "python3-dbus or python3-gi is missing"
    command -v Xvfb >/dev/null 2>&1 || skip "Xvfb is missing (bench/packages.txt)"
    command -v dbus-daemon >/dev/null 2>&1 || skip "dbus-daemon is missing (bench/packages.txt)"
    netns_init lobbit-desktop-crowd
    netns_require_or_skip
    netns_add_host A "Хост-А"
    netns_add_host B "Хост-Б"
    netns_link

    round "$n" embedded || rc=$?
    ((rc != 1)) || return 1
    if start_daemon; then
        round "$n" system || daemon_rc=$?
        ((daemon_rc != 1)) || return 1
        ((daemon_rc == 0)) || rc=$daemon_rc
    else
        echo "== the desktop program on avahi-daemon: SKIPPED ($DAEMON_WHY) =="
    fi
    return "$rc"
}

main "$@"
