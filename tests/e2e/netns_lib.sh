# shellcheck shell=bash
# shellcheck disable=SC2034  # the variables set here are read by the sourcing script
# Two "hosts" on one machine for whole-program runs of Lobbit: two network
# namespaces joined by a veth pair, link-local addresses only, so nothing
# ever leaves the machine. Sourced by tests/e2e/two_hosts.sh and
# bench/discovery_bench.sh; the sourcing script sets `set -euo pipefail`.
#
# Each host has its own identity, the way a real device has:
#   - /etc/machine-id and /etc/machine-info (PRETTY_HOSTNAME) through
#     /etc/netns/<ns>/, which `ip netns exec` bind-mounts over /etc/;
#   - its own kernel host name (a UTS namespace per process), so the two
#     mDNS responders never claim the same host name;
#   - its own HOME and XDG folders.
#
# Names are "lbt<PID of the script>a|b", so parallel runs never clash.
#
# Interface for the sourcing script:
#   netns_init TAG          work folder, exit trap (call first)
#   netns_require_or_skip   root + namespaces, else SKIPPED/77 (CI: fail)
#   netns_add_host H NAME   H is A or B; NAME its display name
#   netns_link              veth between A and B, addresses, links up
#   host_cmd H              fills HOST_CMD: the prefix running a command on H
#   spawn H OUT ERR CMD...  start CMD on H in the background; sets SPAWNED
#   stop_pid PID            TERM, bounded grace, KILL; sets STOP_RC
#   wait_for LIMIT PID F…   poll F until it succeeds, at most LIMIT seconds
#   usage                   the sourcing script's opening comment; exit 2
# Every process started with spawn is stopped at exit, then namespaces,
# /etc/netns entries and the work folder are removed.

LBT_TAG="lbt$$"
WORK=""
PIDS=()                  # background processes we started, stopped at exit
declare -A HOST_NS=() HOST_IF=() HOST_ADDR=() HOST_NAME=() HOST_HOME=() HOST_UTS=()
NETNS_ETC=/etc/netns
# /etc/machine-info must exist for `ip netns exec` to bind over it; where a
# machine has none we put this comment there and take it away at exit.
PLACEHOLDER_LINE="# placeholder for Lobbit's two-host runs; removed when they end"
STOP_RC=0
SPAWNED=""
HOST_CMD=()

# ---------------------------------------------------------------- helpers

# shellcheck source=../../scripts/proc_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/proc_lib.sh"

past() { [[ $(calc "$(now) > $1" 0) == 1 ]]; }

# wait_for LIMIT PID FUNC ARGS...: poll FUNC until it succeeds; fails after
# LIMIT seconds or as soon as PID (unless "-") has ended. WAITED: seconds.
wait_for() {
    local limit=$1 pid=$2 t0 deadline
    shift 2
    t0=$(now)
    deadline=$(calc "$t0 + $limit")
    until "$@"; do
        if [[ $pid != - ]] && ! alive "$pid"; then
            "$@" && break # it may have printed what we wait for, then ended
            WAITED=$(calc "$(now) - $t0" 2)
            return 1
        fi
        if past "$deadline"; then
            WAITED=$(calc "$(now) - $t0" 2)
            return 1
        fi
        sleep 0.05
    done
    WAITED=$(calc "$(now) - $t0" 2)
}

# The sourcing script's opening comment, as its usage; exit 2.
usage() {
    sed -n '2,/^$/{s/^# \{0,1\}//p}' "${BASH_SOURCE[-1]}" >&2
    exit 2
}

# stop_pid PID [GRACE_SECONDS]: TERM, wait up to GRACE, then KILL; reaped.
# STOP_RC gets the exit status (143 etc. for a signal, 137 when killed).
stop_pid() {
    local pid=$1 grace=${2:-5} deadline
    STOP_RC=0
    [[ -n $pid ]] || return 0
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$(calc "$(now) + $grace")
    while alive "$pid" && ! past "$deadline"; do sleep 0.02; done
    if alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || STOP_RC=$?
    forget_pid "$pid"
}

# reap PID LIMIT: wait for a process that ends by itself, at most LIMIT s
# (then it is stopped); sets STOP_RC and returns 1 on the timeout.
reap() {
    local pid=$1 deadline
    deadline=$(calc "$(now) + $2")
    while alive "$pid"; do
        if past "$deadline"; then stop_pid "$pid" 2; return 1; fi
        sleep 0.02
    done
    STOP_RC=0
    wait "$pid" 2>/dev/null || STOP_RC=$?
    forget_pid "$pid"
}

# The last lines of some logs.
show_tail() {
    local f
    for f in "$@"; do
        [[ -s $f ]] || continue
        log "--- last lines of ${f#"$WORK"/}:"
        tail -n 12 "$f" | sed 's/^/  /' >&2
    done
}

# ---------------------------------------------------------------- lifecycle

netns_init() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap netns_cleanup EXIT
    trap 'exit 1' INT TERM HUP
}

# Is this a CI run? There a test must fail rather than skip.
in_ci() { [[ -n ${CI:-} && ${CI} != false && ${CI} != 0 ]]; }

# Without namespaces the two hosts cannot exist: skip (77), but not in CI.
netns_unavailable() {
    if in_ci; then
        log "ERROR: cannot build two hosts here, and CI must not skip: $*"
        exit 1
    fi
    echo "SKIPPED: cannot build two hosts here: $*"
    exit 77
}

netns_require_or_skip() {
    local probe="${LBT_TAG}probe"
    ((EUID == 0)) || netns_unavailable "needs root (network namespaces)"
    command -v ip >/dev/null 2>&1 || netns_unavailable "the ip tool (iproute2) is missing"
    command -v unshare >/dev/null 2>&1 || netns_unavailable "the unshare tool (util-linux) is missing"
    ip netns add "$probe" 2>/dev/null || netns_unavailable "ip netns add failed"
    ip netns del "$probe" 2>/dev/null || true
}

netns_cleanup() {
    local rc=$? pid h
    trap - EXIT INT TERM HUP
    for pid in "${PIDS[@]}"; do stop_pid "$pid" 2; done
    ip netns del "${LBT_TAG}probe" 2>/dev/null || true
    for h in "${!HOST_NS[@]}"; do
        # Deleting a namespace also deletes the veth end inside it.
        ip netns del "${HOST_NS[$h]}" 2>/dev/null || true
        rm -rf -- "${NETNS_ETC:?}/${HOST_NS[$h]}"
    done
    drop_placeholder
    rmdir "$NETNS_ETC" 2>/dev/null || true # only when no one else uses it
    [[ -n $WORK && -d $WORK ]] && rm -rf -- "$WORK"
    exit "$rc"
}

# ---------------------------------------------------------------- identities

# Make sure /etc/machine-info exists (bind target); atomic so that parallel
# runs never overwrite each other or a real file.
ensure_placeholder() {
    [[ -e /etc/machine-info ]] && return 0
    (set -C; printf '%s\n' "$PLACEHOLDER_LINE" >/etc/machine-info) 2>/dev/null || true
}

# Remove our placeholder once no other two-host run still needs it.
drop_placeholder() {
    local d
    [[ -f /etc/machine-info && $(cat /etc/machine-info 2>/dev/null) == "$PLACEHOLDER_LINE" ]] || return 0
    for d in "$NETNS_ETC"/lbt*; do [[ -e $d/machine-info ]] && return 0; done
    rm -f /etc/machine-info
}

random_machine_id() { od -An -tx1 -N16 /dev/urandom | tr -d ' \n'; }

# netns_add_host H DISPLAY_NAME: namespace, identity files, home folders.
netns_add_host() {
    local h=$1 name=$2 ns="${LBT_TAG}${1,,}" id other
    ip netns add "$ns" || netns_unavailable "ip netns add $ns failed"
    HOST_NS[$h]=$ns
    ip -n "$ns" link set lo up
    # Two hosts never share a machine id: draw again on the (unlikely) tie.
    id=$(random_machine_id)
    for other in "${!HOST_NS[@]}"; do
        [[ $other == "$h" ]] && continue
        while [[ $id == "$(cat "$NETNS_ETC/${HOST_NS[$other]}/machine-id")" ]]; do id=$(random_machine_id); done
    done
    mkdir -p "$NETNS_ETC/$ns" || netns_unavailable "cannot write $NETNS_ETC"
    printf '%s\n' "$id" >"$NETNS_ETC/$ns/machine-id"
    printf 'PRETTY_HOSTNAME="%s"\n' "$name" >"$NETNS_ETC/$ns/machine-info"
    ensure_placeholder
    HOST_NAME[$h]=$name
    HOST_UTS[$h]="$ns"
    HOST_HOME[$h]="$WORK/home-$h"
    mkdir -p "${HOST_HOME[$h]}"/{.config,.local/share,.local/state,.cache}
}

# netns_link: one veth pair straight between the namespaces of A and B; it
# never exists outside them and goes away with them.
netns_link() {
    local h ifc i=1
    ip link add "${LBT_TAG}a" netns "${HOST_NS[A]}" type veth \
        peer name "${LBT_TAG}b" netns "${HOST_NS[B]}" ||
        netns_unavailable "cannot create a veth pair"
    for h in A B; do
        ifc="${LBT_TAG}${h,,}"
        HOST_IF[$h]=$ifc
        HOST_ADDR[$h]="169.254.77.$i"
        i=$((i + 1))
        # No duplicate detection on a private wire: the IPv6 link-local
        # address is usable at once instead of after a second or two.
        ip netns exec "${HOST_NS[$h]}" sh -c \
            "echo 0 >/proc/sys/net/ipv6/conf/$ifc/accept_dad" 2>/dev/null || true
        ip -n "${HOST_NS[$h]}" addr add "${HOST_ADDR[$h]}/16" dev "$ifc" scope link
        ip -n "${HOST_NS[$h]}" link set "$ifc" multicast on up
    done
}

# host_cmd H: HOST_CMD becomes the prefix that runs a command as host H.
# ip netns exec and unshare both exec, so a spawned command keeps its pid.
host_cmd() {
    local h=$1 home=${HOST_HOME[$1]}
    ensure_placeholder # a parallel run may just have removed it
    # shellcheck disable=SC2016  # $0 and $@ belong to the inner sh
    HOST_CMD=(ip netns exec "${HOST_NS[$h]}" unshare --uts sh -c
        'echo "$0" >/proc/sys/kernel/hostname && exec "$@"' "${HOST_UTS[$h]}"
        env "HOME=$home" "XDG_CONFIG_HOME=$home/.config" "XDG_DATA_HOME=$home/.local/share"
        "XDG_STATE_HOME=$home/.local/state" "XDG_CACHE_HOME=$home/.cache")
}

# spawn H OUT ERR CMD...: run CMD as host H in the background, stdout to
# OUT and stderr to ERR; SPAWNED gets its pid.
spawn() {
    local h=$1 out=$2 err=$3
    shift 3
    host_cmd "$h"
    "${HOST_CMD[@]}" "$@" >"$out" 2>"$err" </dev/null &
    SPAWNED=$!
    PIDS+=("$SPAWNED")
}

# ---------------------------------------------------------------- lobbit output

# A file's lines, without a last line still being written.
whole_lines() {
    if [[ -s $1 && $(tail -c 1 "$1") != "" ]]; then sed '$d' "$1"; else cat "$1" 2>/dev/null || true; fi
}

# latest_list LOG: rows of the last complete "Устройств рядом: N" list that
# `lobbit peers` wrote to LOG; fails while no list is complete.
latest_list() {
    whole_lines "$1" | LC_ALL=C awk '
        /^Устройств рядом: [0-9]+$/ {
            want = $NF + 0; got = 0; buf = ""; open = want > 0
            if (!open) { last = ""; seen = 1 }
            next
        }
        open { buf = buf $0 "\n"; if (++got == want) { last = buf; open = 0; seen = 1 } }
        END { printf "%s", last; exit !seen }'
}

# The row `lobbit peers` prints for a device.
peer_row() { printf '%s\t%s\t%s' "$1" "$2" "${3:-mac}"; }

# lists_row LOG ID NAME: the latest list has exactly this device's row.
lists_row() {
    local rows
    rows=$(latest_list "$1") || return 1
    grep -Fxq -- "$(peer_row "$2" "$3")" <<<"$rows"
}

# has_id ID: stdin has a row for this id (reads it all: no SIGPIPE upstream).
has_id() { LC_ALL=C awk -F'\t' -v id="$1" '$1 == id { f = 1 } END { exit !f }'; }

# lists_id LOG ID: the latest list has a row for this id (any name).
lists_id() {
    local rows
    rows=$(latest_list "$1") || return 1
    has_id "$2" <<<"$rows"
}

# receiver_header LOG: once `lobbit receive` printed its first lines, sets
# RX_PORT, RX_NAME, RX_ID, RX_DIR and RX_INSTANCE (empty if not advertised);
# fails while they are not all there yet.
receiver_header() {
    local -a lines
    mapfile -t lines < <(whole_lines "$1" | head -n 3)
    ((${#lines[@]} >= 3)) || return 1
    [[ ${lines[0]} =~ ^Порт:\ ([0-9]+)$ ]] || return 1
    RX_PORT=${BASH_REMATCH[1]}
    [[ ${lines[1]} =~ ^Устройство:\ (.*)\ \(([0-9a-f]{6})\),\ папка:\ (.*)$ ]] || return 1
    RX_NAME=${BASH_REMATCH[1]} RX_ID=${BASH_REMATCH[2]} RX_DIR=${BASH_REMATCH[3]}
    RX_INSTANCE=""
    [[ ${lines[2]} =~ ^В\ сети\ как:\ (.*)$ ]] && RX_INSTANCE=${BASH_REMATCH[1]}
    return 0
}
