#!/usr/bin/env bash
# A crowded network: how fast Lobbit's device list fills and empties when a
# thousand devices (then five thousand) advertise themselves.
#
#   bench/crowd_bench.sh [--quick] [--lobbit PATH]
#
#   --quick        100 and 300 devices instead of 1,000 and 5,000 (what CI
#                  can run): proves the script works; figures not judged.
#   --lobbit PATH  the lobbit binary (default: build/release/lobbit under the
#                  repository root, found from this script's location).
#
# Two network namespaces joined by a veth pair (tests/e2e/netns_lib.sh). On
# host B python-zeroconf (bench/crowd_zeroconf.py, Debian's python3-zeroconf)
# advertises half of the devices before anything runs on A. Then, on host A,
# `lobbit peers --mdns embedded` and a python-zeroconf browser start together
# while B adds the other half. The first crowd runs once more with avahi-daemon
# on A (its own configuration, on a private system bus, in a mount namespace
# of its own for its pid file) and `lobbit peers --mdns system`; where the
# daemon cannot start, that round is skipped. Each round measures:
#   fill    from that start to the first list of `lobbit peers` that holds
#           every device, against the time the python-zeroconf browser needs
#           to have seen them all (target: at most 2 times as long);
#   memory  VmHWM of `lobbit peers` once the list is full;
#   empty   from the start of B's goodbyes (every service unregistered) to
#           the first empty list (target: at most 3 s).
# The 5,000-device round is judged only on staying bounded: it prints how many
# devices were listed within the round's limit, the memory and the emptying.
# LOBBIT_MDNS_WATCH=0 in the environment measures the stacks alone, without
# the passive watch beside them (for comparison).
#
# Exit: 0 ran fine (full mode: and every target met), 1 something broke,
# 2 usage, 3 full mode only: a target missed, 77 skipped (no python3-zeroconf;
# not root or no namespaces, except with CI set).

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
HELPER="$SCRIPT_DIR/crowd_zeroconf.py"
PY=/usr/bin/python3
CROWDS=(1000 5000)
TARGET_FILL_RATIO=2
TARGET_EMPTY=3
TARGET_MEM_MIB=80
LIMIT=180                 # seconds before a round counts as broken
POLL=0.05
MISSED=0

parse_args() {
    bench_parse_args "$@"
    ((QUICK == 0)) || CROWDS=(100 300)
}

# first_stamp LOG WORD [VALUE]: the time of the first "WORD T" line, or of the
# first "WORD VALUE T" line; fails while there is none.
first_stamp() {
    awk -v w="$2" -v v="${3-}" '
        $1 == w && v == "" && NF == 2 { print $2; f = 1; exit }
        $1 == w && v != "" && $2 == v && NF == 3 { print $3; f = 1; exit }
        END { exit !f }' "$1"
}

# wait_stamp LIMIT LOG WORD [VALUE]: waits for first_stamp; prints it.
wait_stamp() {
    local deadline stamp
    deadline=$(calc "$(now) + $1")
    until stamp=$(first_stamp "$2" "$3" "${4-}"); do
        past "$deadline" && return 1
        sleep "$POLL"
    done
    echo "$stamp"
}

# wait_empty LOG SINCE: the stamp of the first "count 0" at or after SINCE.
wait_empty() {
    local deadline stamp
    deadline=$(calc "$(now) + $LIMIT")
    until stamp=$(awk -v since="$2" '$1 == "count" && $2 == 0 && $3 >= since { print $3; f = 1; exit }
                                     END { exit !f }' "$1"); do
        past "$deadline" && return 1
        sleep "$POLL"
    done
    echo "$stamp"
}

# since_or_never STAMP SINCE: seconds from SINCE to STAMP, or "> LIMIT" without a stamp.
since_or_never() {
    if [[ -n $1 ]]; then calc "$1 - $2" 2; else echo "> $LIMIT"; fi
}

# judge WHAT VALUE OP TARGET UNIT
judge() {
    local verdict=OK
    [[ $(calc "$2 $3 $4" 0) == 1 ]] || { verdict=MISSED; MISSED=$((MISSED + 1)); }
    printf '%-40s %10s %-4s (target %s %s)  %s\n' "$1:" "$2" "$5" "$3" "$4" "$verdict"
}

# all_seen N LOG WHO: the stamp of LOG's first count of N. The large crowd only
# has to stay bounded (the baseline too): there, without one, it prints how far
# WHO got and gives the stamp of that; fails for the first crowd.
all_seen() {
    local most
    wait_stamp "$LIMIT" "$2" count "$1" && return 0
    (($1 != CROWDS[0])) || return 1
    most=$(awk '$1 == "count" && $2 > most { most = $2; at = $3 } END { print most + 0, at }' "$2")
    printf '%-40s %10s\n' "$3, most seen in ${LIMIT} s:" "${most% *} of $1" >&2
    echo "${most#* }"
}

# round N [STACK]: N devices, half before A starts, half while it runs;
# `lobbit peers` on STACK (embedded by default, or system).
round() {
    local n=$1 stack=${2:-embedded} tag="$1-${2:-embedded}"
    local out="$WORK/peers-$tag.fifo" adv plog="$WORK/peers-$tag.log" zlog="$WORK/browse-$tag.log"
    local adv_pid peers_pid zc_pid
    local t0 tl tz tgone tl0 tz0 fill_l fill_z hwm
    local -a peers=("$LOBBIT" peers --mdns "$stack")
    [[ $stack == embedded ]] || peers=(env "DBUS_SYSTEM_BUS_ADDRESS=$BUS" "${peers[@]}")
    mkfifo "$out"
    start_advertiser "$n" "$tag"
    adv=$ADV_LOG adv_pid=$ADV_PID

    "$PY" "$HELPER" stamp <"$out" >"$plog" &
    PIDS+=("$!")
    t0=$(now)
    spawn A "$out" "$WORK/peers-$tag.err" "${peers[@]}"
    peers_pid=$SPAWNED
    spawn A "$zlog" "$WORK/browse-$tag.err" "$PY" "$HELPER" browse "$n"
    zc_pid=$SPAWNED
    echo more >&3

    tl=$(all_seen "$n" "$plog" "lobbit peers") || broke "$n devices: lobbit peers never listed them all"
    tz=$(all_seen "$n" "$zlog" "python-zeroconf browser") ||
        broke "$n devices: the python-zeroconf browser never saw them all"
    fill_l=$(calc "$tl - $t0" 2) fill_z=$(calc "$tz - $t0" 2)
    sleep 1
    hwm=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$peers_pid/status")

    echo bye >&3
    wait_stamp "$LIMIT" "$adv" gone >/dev/null || broke "$n devices: B did not unregister them"
    tgone=$(first_stamp "$adv" leaving)
    # The first empty list after the goodbyes began (lobbit prints one before it has seen anything).
    # The large crowd may outlast the limit, the baseline's too: then that is what is printed.
    tl0=$(wait_empty "$plog" "$tgone") || {
        ((n != CROWDS[0])) || broke "$n devices: lobbit peers still lists some ${LIMIT} s after the goodbyes"
        tl0=""
    }
    tz0=$(wait_empty "$zlog" "$tgone") || tz0=""
    exec 3>&-
    stop_pid "$peers_pid" 5
    stop_pid "$zc_pid" 5
    stop_pid "$adv_pid" 5

    echo "== $n devices ($((n / 2)) before the start, $((n / 2)) while running), $stack stack =="
    printf '%-40s %10s s\n' "python-zeroconf browser, all seen:" "$fill_z"
    printf '%-40s %10s s\n' "lobbit peers, all listed:" "$fill_l"
    printf '%-40s %10s s\n' "python-zeroconf browser, all gone:" "$(since_or_never "$tz0" "$tgone")"
    if ((n == CROWDS[0])); then
        judge "lobbit/python-zeroconf, fill time" "$(calc "($tl - $t0) / ($tz - $t0)" 2)" "<=" "$TARGET_FILL_RATIO" ""
        judge "lobbit peers, all gone after goodbyes" "$(calc "$tl0 - $tgone" 2)" "<=" "$TARGET_EMPTY" "s"
        judge "lobbit peers, peak memory" "$hwm" "<" "$TARGET_MEM_MIB" "MiB"
    else
        printf '%-40s %10s s\n' "lobbit peers, all gone after goodbyes:" "$(since_or_never "$tl0" "$tgone")"
        printf '%-40s %10s MiB\n' "lobbit peers, peak memory:" "$hwm"
    fi
}

main() {
    local n
    parse_args "$@"
    netns_init lobbit-crowd-bench
    netns_require_or_skip
    # A benchmark's own tool (bench/packages.txt): its absence is a skip, in CI too.
    if ! "$PY" -c 'import zeroconf' 2>/dev/null; then
        echo "SKIPPED: python3-zeroconf is missing (bench/packages.txt)"
        exit 77
    fi
    netns_add_host A "Хост-А"
    netns_add_host B "Хост-Б"
    netns_link
    for n in "${CROWDS[@]}"; do round "$n"; done
    if start_daemon; then
        round "${CROWDS[0]}" system
    else
        echo "== ${CROWDS[0]} devices, system stack: SKIPPED ($DAEMON_WHY) =="
    fi
    if ((QUICK == 0 && MISSED > 0)); then exit 3; fi
    return 0
}

main "$@"
