#!/usr/bin/env bash
# Discovery latency of Lobbit between two "hosts" on one machine.
#
#   bench/discovery_bench.sh [--quick] [--lobbit PATH]
#
#   --quick        one round instead of 5 (what CI runs): proves the script
#                  and the program still work; figures are printed and
#                  judged, but a missed target does not change the exit code.
#   --lobbit PATH  the lobbit binary (default: build/release/lobbit under the
#                  repository root, found from this script's location).
#
# Two network namespaces joined by a veth pair, link-local addresses only
# (the setup of tests/e2e/netns_lib.sh), so traffic never leaves the machine.
# Host A runs `lobbit peers --mdns embedded` the whole time; its output goes
# through a FIFO to a reader that stamps every line (date +%s.%N) as it
# arrives. Each round then measures, on host B:
#   appear     from starting `lobbit receive --mdns embedded` to the first
#              complete list on A that has B;
#   disappear  from SIGTERM to B (a clean stop) to the first complete list on
#              A without B.
# The stamped log is polled every 20 ms only to know when to go on: the
# figures come from the stamps, not from the polling.
# Targets, on the median: appear <= 2 s, disappear <= 2 s.
#
# Exit: 0 ran fine (full mode: and both targets met), 1 something broke,
# 2 usage, 3 full mode only: ran fine but a median missed its target,
# 77 skipped: not root or no namespaces here (with CI set it never skips).

# shellcheck source-path=SCRIPTDIR
set -euo pipefail

SCRIPT_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd -- "$SCRIPT_DIR/.." && pwd)
# shellcheck source=../tests/e2e/netns_lib.sh
source "$REPO_ROOT/tests/e2e/netns_lib.sh"
# shellcheck source=bench_args.sh
source "$SCRIPT_DIR/bench_args.sh"

QUICK=0
ROUNDS=5
LOBBIT="$REPO_ROOT/build/release/lobbit"
TARGET_APPEAR=2
TARGET_DISAPPEAR=2
LIMIT_ROUND=15           # seconds before a round counts as broken
POLL=0.02

PEERS_PID=""
PEERS_LOG=""
B_ID=""
APPEAR=()
DISAPPEAR=()
BELOW=0

usage() {
    sed -n '2,/^$/{s/^# \{0,1\}//p}' "${BASH_SOURCE[0]}" >&2
    exit 2
}

parse_args() {
    bench_parse_args "$@"
    ((QUICK == 0)) || ROUNDS=1
}

# ---------------------------------------------------------------- peers on A

# Prefix each line with the time it arrived; a line is read as soon as
# lobbit peers flushes it.
stamp_lines() {
    local line
    while IFS= read -r line || [[ -n $line ]]; do
        printf '%s %s\n' "$(date +%s.%N)" "$line"
    done
}

start_peers_on_a() {
    local fifo="$WORK/peers-A.fifo" deadline
    mkfifo "$fifo"
    PEERS_LOG="$WORK/peers-A.log"
    stamp_lines <"$fifo" >"$PEERS_LOG" &
    PIDS+=("$!")
    spawn A "$fifo" "$WORK/peers-A.err" "$LOBBIT" peers --mdns embedded
    PEERS_PID=$SPAWNED
    # Let it start browsing before B starts, so that round 1 does not also
    # time the start of peers itself: it has opened its mDNS socket.
    deadline=$(calc "$(now) + 5")
    until mdns_socket_open "$PEERS_PID"; do
        alive "$PEERS_PID" || broke "lobbit peers on A ended at once"
        past "$deadline" && broke "lobbit peers on A opened no socket on UDP port 5353 within 5 s"
        sleep "$POLL"
    done
}

# Has PID's network namespace a UDP socket bound to port 5353 (hex 14E9)?
# Only lobbit peers runs on A, so it is that one.
mdns_socket_open() {
    local -a tables=()
    local t
    for t in "/proc/$1/net/udp" "/proc/$1/net/udp6"; do [[ -r $t ]] && tables+=("$t"); done
    ((${#tables[@]})) || return 1
    awk 'FNR > 1 { n = split($2, a, ":"); if (a[n] == "14E9") f = 1 } END { exit !f }' "${tables[@]}"
}

# list_since SINCE WANT: stamp of the first complete list on A stamped at or
# after SINCE in which B is present (WANT=1) or absent (WANT=0).
list_since() {
    whole_lines "$PEERS_LOG" | LC_ALL=C awk -v since="$1" -v want="$2" -v id="$B_ID" '
        function done_list() { open = 0; if (ts + 0 >= since + 0 && has == want) { print ts; found = 1; exit } }
        {
            ts = $1; line = substr($0, index($0, " ") + 1)
            if (line ~ /^Устройств рядом: [0-9]+$/) {
                n = split(line, w, " "); need = w[n] + 0; got = 0; has = 0; open = 1
                if (need == 0) done_list()
                next
            }
            if (!open) next
            split(line, f, "\t")
            if (f[1] == id) has = 1
            if (++got == need) done_list()
        }
        END { exit !found }'
}

# wait_list SINCE WANT: poll until list_since answers; prints the stamp.
wait_list() {
    local deadline stamp
    deadline=$(calc "$1 + $LIMIT_ROUND")
    until stamp=$(list_since "$1" "$2"); do
        alive "$PEERS_PID" || broke "lobbit peers on A ended"
        past "$deadline" && return 1
        sleep "$POLL"
    done
    echo "$stamp"
}

# ---------------------------------------------------------------- host B

# b_id RECV_PID LOG: B's device id from its "Устройство:" line.
b_id() {
    local deadline
    deadline=$(calc "$(now) + $LIMIT_ROUND")
    until receiver_header "$2"; do
        alive "$1" || broke "lobbit receive on B ended at once"
        past "$deadline" && broke "lobbit receive on B printed no 'Устройство: ...' line"
        sleep "$POLL"
    done
    [[ -z $B_ID || $B_ID == "$RX_ID" ]] || broke "B's id changed between rounds ($B_ID, now $RX_ID)"
    B_ID=$RX_ID
}

# round N: one start and one clean stop of B, timed from A's peers list.
round() {
    local n=$1 log="$WORK/receive-B-$1.log" t0 t1 t2 t3 pid up down
    mkdir -p "$WORK/inbox-B"
    t0=$(now)
    spawn B "$log" "$WORK/receive-B-$n.err" "$LOBBIT" receive --mdns embedded --dir "$WORK/inbox-B"
    pid=$SPAWNED
    b_id "$pid" "$log"
    t1=$(wait_list "$t0" 1) || broke "round $n: B did not appear on A within ${LIMIT_ROUND} s"
    t2=$(now)
    stop_pid "$pid" 5
    ((STOP_RC == 0)) || log "note: round $n: receiver B ended with status $STOP_RC after SIGTERM"
    t3=$(wait_list "$t2" 0) || broke "round $n: B still listed on A ${LIMIT_ROUND} s after it stopped"
    up=$(calc "$t1 - $t0") down=$(calc "$t3 - $t2")
    APPEAR+=("$up") DISAPPEAR+=("$down")
    printf 'round %d: appear %s s, disappear %s s\n' "$n" "$up" "$down"
}

# ---------------------------------------------------------------- report

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# judge WHAT MEDIAN TARGET
judge() {
    local verdict=OK
    [[ $(calc "$2 <= $3" 0) == 1 ]] || { verdict=BELOW; BELOW=$((BELOW + 1)); }
    printf '%-11s median of %d: %s s   (target <= %s s)  %s\n' "$1" "$ROUNDS" "$(calc "$2")" "$3" "$verdict"
}

main() {
    local r
    parse_args "$@"
    netns_init lobbit-discovery-bench
    netns_require_or_skip
    netns_add_host A "Хост-А"
    netns_add_host B "Хост-Б"
    netns_link
    echo "discovery between ${HOST_NS[A]} and ${HOST_NS[B]} (veth, link-local), $ROUNDS round(s)"
    start_peers_on_a
    for ((r = 1; r <= ROUNDS; r++)); do round "$r"; done
    stop_pid "$PEERS_PID" 5
    ((STOP_RC == 0)) || log "note: lobbit peers on A ended with status $STOP_RC after SIGTERM"
    judge appear "$(median "${APPEAR[@]}")" "$TARGET_APPEAR"
    judge disappear "$(median "${DISAPPEAR[@]}")" "$TARGET_DISAPPEAR"
    if ((QUICK == 0 && BELOW > 0)); then exit 3; fi
    return 0
}

main "$@"
