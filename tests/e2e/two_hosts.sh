#!/usr/bin/env bash
# Whole-program test of Lobbit between two "hosts" on one machine.
#
#   tests/e2e/two_hosts.sh PATH_TO_LOBBIT
#
# Two network namespaces joined by a veth pair, link-local addresses only
# (169.254.x.y/16 and the IPv6 link-local one the kernel adds), so traffic
# never leaves the machine. Host A is "Хост-А", host B "Хост-Б", each with
# its own machine id, home and inbox; each runs
# `lobbit receive --mdns embedded`. Checked, with bounded waits:
#   1. both receivers start and print port, device (name, id, folder) and
#      the advertised instance "ID|NAME|mac"; the two ids differ;
#   2. `lobbit peers` on each host lists the other (id, name, os "mac")
#      within a few seconds and never lists itself;
#   3. `lobbit send --to Хост-Б` on A moves a folder tree (nested files, an
#      empty file, 3 MB of random data, non-ASCII names) to B: identical by
#      diff -r;
#   4. after SIGTERM, receiver B exits cleanly and leaves A's running peers
#      list within a few seconds; a fresh `peers --wait 1` on A does not list
#      it and ends by itself;
#   5. every lobbit process ends cleanly (status 0) on SIGTERM;
#   6. where avahi-daemon and dbus-daemon are installed, B runs a private
#      system bus, avahi-daemon and `lobbit receive --mdns system`; A sees it;
#      when the daemon stops, the receiver says once that the device is not
#      visible and still receives by address; when the daemon is back it says
#      it is visible again and A sees it again (skipped without the daemons);
#   7. a second `lobbit receive --mdns embedded` beside A's own shares UDP 5353 with it:
#      it is advertised under a name of its own and B lists both;
#   8. where another program holds UDP 5353 for itself, a receiver says once that the
#      device is not visible and why, and still receives by address;
#   9. with a second 169.254/16 interface on A that A's routes prefer and no
#      IPv6 on A, `lobbit send --to Хост-Б` still reaches B through the
#      interface B was found on.
#
# Exit: 0 passed, 1 failed (with the last lines of the logs), 2 usage,
# 77 skipped: not root or no namespaces here. With CI set it never skips.

# shellcheck source-path=SCRIPTDIR
set -euo pipefail

SCRIPT_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=netns_lib.sh
source "$SCRIPT_DIR/netns_lib.sh"

# Bounds of the waits, in seconds; a pass normally takes a fraction.
LIMIT_START=10
LIMIT_DISCOVER=8
LIMIT_SEND=30
LIMIT_GONE=5

LOBBIT=""
CHECKS=0
T_START=$(now)
declare -A RECV_PID=() RECV_LOG=() PEERS_PID=() PEERS_LOG=() ID=() PORT=() INBOX=()

# ---------------------------------------------------------------- reporting

ok() {
    CHECKS=$((CHECKS + 1))
    printf 'ok   %s\n' "$*"
}

# What went wrong, then the last lines of every log of this run.
fail() {
    local f
    printf 'FAIL %s\n' "$*"
    for f in "$WORK"/*.log "$WORK"/*.err; do [[ -e $f ]] && show_tail "$f"; done
    exit 1
}

# ---------------------------------------------------------------- steps

parse_args() {
    (($# == 1)) || usage
    [[ $1 != -h && $1 != --help ]] || usage
    LOBBIT=$(realpath -- "$1" 2>/dev/null) || { log "no such file: $1"; exit 2; }
    [[ -x $LOBBIT ]] || { log "not an executable: $1"; exit 2; }
}

setup_hosts() {
    netns_require_or_skip
    netns_add_host A "Хост-А"
    netns_add_host B "Хост-Б"
    netns_link
    echo "hosts: A=${HOST_NS[A]} ${HOST_ADDR[A]}, B=${HOST_NS[B]} ${HOST_ADDR[B]} (veth, link-local)"
}

# start_receiver H: `lobbit receive` on H; checks its first lines.
start_receiver() {
    local h=$1 want_instance
    INBOX[$h]="$WORK/inbox-$h"
    mkdir -p "${INBOX[$h]}"
    RECV_LOG[$h]="$WORK/receive-$h.log"
    spawn "$h" "${RECV_LOG[$h]}" "$WORK/receive-$h.err" \
        "$LOBBIT" receive --mdns embedded --dir "${INBOX[$h]}"
    RECV_PID[$h]=$SPAWNED
    wait_for "$LIMIT_START" "${RECV_PID[$h]}" receiver_header "${RECV_LOG[$h]}" ||
        fail "receiver $h did not print 'Порт: N', 'Устройство: ...', 'В сети как: ...' within ${LIMIT_START} s"
    [[ $RX_NAME == "${HOST_NAME[$h]}" ]] ||
        fail "receiver $h calls itself '$RX_NAME', expected '${HOST_NAME[$h]}' (PRETTY_HOSTNAME)"
    [[ $RX_DIR == "${INBOX[$h]}" ]] || fail "receiver $h saves to '$RX_DIR', expected '${INBOX[$h]}'"
    want_instance="$RX_ID|${HOST_NAME[$h]}|mac"
    [[ $RX_INSTANCE == "$want_instance" ]] ||
        fail "receiver $h advertises '$RX_INSTANCE', expected '$want_instance'"
    ID[$h]=$RX_ID PORT[$h]=$RX_PORT
    ok "receiver $h up in ${WAITED} s: port $RX_PORT, '$RX_NAME' id $RX_ID, advertised as '$RX_INSTANCE'"
}

start_peers() {
    local h=$1
    PEERS_LOG[$h]="$WORK/peers-$h.log"
    spawn "$h" "${PEERS_LOG[$h]}" "$WORK/peers-$h.err" "$LOBBIT" peers --mdns embedded
    PEERS_PID[$h]=$SPAWNED
}

# sees H OTHER: H's peers list shows OTHER's row, and H never listed itself.
check_sees() {
    local h=$1 o=$2
    wait_for "$LIMIT_DISCOVER" "${PEERS_PID[$h]}" \
        lists_row "${PEERS_LOG[$h]}" "${ID[$o]}" "${HOST_NAME[$o]}" ||
        fail "peers on $h did not list '${ID[$o]}<TAB>${HOST_NAME[$o]}<TAB>mac' within ${LIMIT_DISCOVER} s"
    ok "peers on $h lists $o ('${ID[$o]}' '${HOST_NAME[$o]}' mac) after ${WAITED} s"
    if whole_lines "${PEERS_LOG[$h]}" | has_id "${ID[$h]}"; then
        fail "peers on $h lists its own device ${ID[$h]}"
    fi
    ok "peers on $h never lists itself"
}

# stop_clean PID WHAT: SIGTERM must end the process with status 0.
stop_clean() {
    stop_pid "$1" 5
    ((STOP_RC == 0)) || fail "$2 ended with status $STOP_RC after SIGTERM (137: had to be killed)"
    ok "$2 ended cleanly on SIGTERM"
}

# A folder tree with the awkward cases: nesting, an empty file, random data,
# non-ASCII and space-containing names.
make_tree() {
    local root=$1
    mkdir -p "$root/docs/deep/deeper" "$root/папка с пробелом" "$root/empty-dir-sibling"
    printf 'hello from A\n' >"$root/readme.txt"
    printf 'nested\n' >"$root/docs/deep/deeper/note.md"
    : >"$root/docs/empty.dat"
    head -c $((3 * 1024 * 1024)) /dev/urandom >"$root/docs/deep/random.bin"
    printf 'Привет, Б!\n' >"$root/папка с пробелом/Отчёт за май (итог).txt"
    printf 'x\n' >"$root/empty-dir-sibling/x"
}

accepted() { grep -q '^Принято от ' "$1"; }

check_send() {
    local src="$WORK/outbox/Посылка" out="$WORK/send.log" pid
    make_tree "$src"
    spawn A "$out" "$WORK/send.err" \
        "$LOBBIT" send --mdns embedded --to "${HOST_NAME[B]}" --wait 10 "$src"
    pid=$SPAWNED
    reap "$pid" "$LIMIT_SEND" || fail "send to '${HOST_NAME[B]}' did not end within ${LIMIT_SEND} s"
    if ((STOP_RC != 0)) || ! grep -q '^Отправлено: ' "$out"; then
        fail "send --to '${HOST_NAME[B]}' (B listens on ${HOST_ADDR[B]}:${PORT[B]}) exited $STOP_RC without 'Отправлено: ...'"
    fi
    ok "send --to '${HOST_NAME[B]}' on A: $(grep -m1 '^Отправлено: ' "$out")"
    wait_for 10 "${RECV_PID[B]}" accepted "${RECV_LOG[B]}" ||
        fail "receiver B printed no 'Принято от ...' line"
    ok "receiver B: $(grep -m1 '^Принято от ' "${RECV_LOG[B]}")"
    [[ -d ${INBOX[B]}/Посылка ]] || fail "no folder 'Посылка' in B's inbox"
    diff -r "$src" "${INBOX[B]}/Посылка" >"$WORK/diff.log" 2>&1 ||
        fail "received tree differs from the sent one (see diff.log)"
    ok "diff -r: the tree arrived identical ($(find "$src" -type f | wc -l) files, 3 MB random among them)"
}

gone() { ! lists_id "$1" "$2" && latest_list "$1" >/dev/null; }

check_disappears() {
    local log="$WORK/peers-A-wait.log" pid
    stop_clean "${RECV_PID[B]}" "receiver B"
    wait_for "$LIMIT_GONE" "${PEERS_PID[A]}" gone "${PEERS_LOG[A]}" "${ID[B]}" ||
        fail "peers on A still lists B ${LIMIT_GONE} s after B stopped"
    ok "peers on A dropped B ${WAITED} s after it stopped"
    spawn A "$log" "$WORK/peers-A-wait.err" "$LOBBIT" peers --mdns embedded --wait 1
    pid=$SPAWNED
    reap "$pid" 6 || fail "peers --wait 1 on A did not end by itself"
    ((STOP_RC == 0)) || fail "peers --wait 1 on A exited $STOP_RC"
    if lists_id "$log" "${ID[B]}"; then fail "a fresh peers --wait 1 on A still lists B"; fi
    ok "a fresh peers --wait 1 on A ends by itself and does not list B"
}

# rows_of LOG ID: how many rows the latest list of LOG has for ID.
rows_of() { latest_list "$1" | LC_ALL=C awk -F'\t' -v id="$2" '$1 == id { n++ } END { print n + 0 }'; }
lists_rows() { [[ $(rows_of "$1" "$2") == "$3" ]]; }

# A second receiver beside A's, each with its own embedded mDNS stack: both share UDP 5353,
# the second settles on a name of its own, and B sees both.
check_second_responder() {
    local log="$WORK/receive-A2.log" recv
    mkdir -p "$WORK/inbox-A2"
    spawn A "$log" "$WORK/receive-A2.err" "$LOBBIT" receive --mdns embedded --dir "$WORK/inbox-A2"
    recv=$SPAWNED
    if ! wait_for "$LIMIT_START" "$recv" receiver_header "$log" || [[ -z $RX_INSTANCE ]]; then
        fail "a second receiver on A did not say 'В сети как' beside the first"
    fi
    ok "a second receiver on A beside the first is advertised as '$RX_INSTANCE'"
    wait_for "$LIMIT_DISCOVER" "${PEERS_PID[B]}" lists_rows "${PEERS_LOG[B]}" "${ID[A]}" 2 ||
        fail "peers on B does not list both receivers of A"
    ok "peers on B lists both receivers of A after ${WAITED} s"
    stop_clean "$recv" "the second receiver on A"
    wait_for "$LIMIT_GONE" "${PEERS_PID[B]}" lists_rows "${PEERS_LOG[B]}" "${ID[A]}" 1 ||
        fail "peers on B still lists the second receiver of A"
    ok "and the first one goes on being seen alone"
}

# Where another program holds UDP 5353 and shares it with nobody, a receiver says once that the
# device is not visible and why, and receives by address all the same.
check_port_held() {
    local log="$WORK/receive-held.log" holder recv out="$WORK/send-held.log" pid
    [[ -x /usr/bin/python3 ]] || { echo "skip the held-port check: no /usr/bin/python3"; return 0; }
    spawn B "$WORK/holder.log" "$WORK/holder.err" /usr/bin/python3 -c '
import socket, time
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); v4.bind(("0.0.0.0", 5353))
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1); v6.bind(("::", 5353))
print("held", flush=True); time.sleep(600)'
    holder=$SPAWNED
    wait_for 5 "$holder" has_line "$WORK/holder.log" "^held$" || fail "could not hold UDP 5353 on B"
    spawn B "$log" "$WORK/receive-held.err" "$LOBBIT" receive --mdns embedded --dir "${INBOX[B]}"
    recv=$SPAWNED
    wait_for "$LIMIT_START" "$recv" has_line "$log" "^Устройство не видно" ||
        fail "the receiver beside a held port did not say that the device is not visible"
    [[ $(head -n1 "$log") == "Порт: "* ]] || fail "the receiver beside a held port did not begin with its port"
    (($(count_lines "$log" "^Устройство не видно в сети: .*UDP-порт 5353 .*занят другой программой mDNS, которая не делит его; приём продолжается$") == 1)) ||
        fail "the receiver beside a held port did not say once why it is not visible: $(head -n3 "$log")"
    ok "beside a held UDP 5353: $(grep -m1 '^Устройство не видно' "$log")"
    RX_PORT=$(sed -n 's/^Порт: \([0-9]*\)$/\1/p' "$log")
    printf 'по адресу\n' >"$WORK/held.txt"
    spawn A "$out" "$WORK/send-held.err" "$LOBBIT" send --to "${HOST_ADDR[B]}:$RX_PORT" "$WORK/held.txt"
    pid=$SPAWNED
    reap "$pid" "$LIMIT_SEND" || fail "send by address to the receiver beside a held port did not end"
    ((STOP_RC == 0)) || fail "send by address to the receiver beside a held port failed: $(cat "$out")"
    ok "and it still receives by address"
    stop_clean "$recv" "the receiver beside a held port"
    stop_pid "$holder" 2
}

has_line() { grep -q -- "$2" "$1" 2>/dev/null; }
count_lines() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# The system bus and avahi-daemon of host B, private to this run.
write_daemon_configs() {
    {
        echo '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"'
        echo ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
        echo "<busconfig><type>system</type><listen>$BUS_B</listen><auth>EXTERNAL</auth>"
        echo '<policy context="default"><allow user="*"/><allow own="*"/>'
        echo '<allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>'
    } >"$WORK/bus.conf"
    printf '[server]\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=yes\n[publish]\npublish-workstation=no\npublish-hinfo=no\n' \
        >"$WORK/avahi.conf"
}

start_avahi() {
    spawn B "$WORK/avahi-$1.log" "$WORK/avahi-$1.err" env "DBUS_SYSTEM_BUS_ADDRESS=$BUS_B" \
        avahi-daemon -f "$WORK/avahi.conf" --no-drop-root --no-chroot --no-rlimits
    AVAHI_PID=$SPAWNED
    wait_for 10 "$AVAHI_PID" has_line "$WORK/avahi-$1.err" "Server startup complete" ||
        wait_for 1 - has_line "$WORK/avahi-$1.log" "Server startup complete" ||
        fail "avahi-daemon on B did not start"
}

check_daemon_restart() {
    local log="$WORK/receive-B-system.log" out="$WORK/send-addr.log" bus recv port pid
    if ! command -v avahi-daemon >/dev/null 2>&1 || ! command -v dbus-daemon >/dev/null 2>&1; then
        echo "skip the daemon restart: avahi-daemon or dbus-daemon is not installed"
        return 0
    fi
    if [[ -e /run/avahi-daemon/pid ]]; then
        echo "skip the daemon restart: an avahi-daemon runs on this machine already"
        return 0
    fi
    BUS_B="unix:path=$WORK/bus-B"
    write_daemon_configs
    spawn B "$WORK/dbus-B.log" "$WORK/dbus-B.err" dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile
    bus=$SPAWNED
    wait_for 5 "$bus" test -S "$WORK/bus-B" || fail "the system bus of B did not start"
    start_avahi 1
    spawn B "$log" "$WORK/receive-B-system.err" env "DBUS_SYSTEM_BUS_ADDRESS=$BUS_B" \
        "$LOBBIT" receive --mdns system --dir "${INBOX[B]}"
    recv=$SPAWNED
    wait_for "$LIMIT_START" "$recv" receiver_header "$log" || fail "receiver B (--mdns system) did not start"
    [[ -n $RX_INSTANCE ]] || fail "receiver B (--mdns system) is not advertised"
    port=$RX_PORT
    wait_for "$LIMIT_DISCOVER" "${PEERS_PID[A]}" lists_row "${PEERS_LOG[A]}" "${ID[B]}" "${HOST_NAME[B]}" ||
        fail "peers on A does not see B advertised by avahi-daemon"
    ok "B advertised through its own avahi-daemon; A sees it after ${WAITED} s"

    stop_pid "$AVAHI_PID" 5
    wait_for 10 "$recv" has_line "$log" "^Устройство не видно в сети: " ||
        fail "receiver B did not say that the device is not visible after avahi-daemon stopped"
    ok "avahi-daemon stopped: $(grep -m1 '^Устройство не видно' "$log")"
    printf 'по адресу\n' >"$WORK/by-address.txt"
    spawn A "$out" "$WORK/send-addr.err" "$LOBBIT" send --to "${HOST_ADDR[B]}:$port" "$WORK/by-address.txt"
    pid=$SPAWNED
    reap "$pid" "$LIMIT_SEND" || fail "send by address to B did not end"
    ((STOP_RC == 0)) || fail "send by address to B failed while its daemon was away"
    ok "while the daemon is away B still receives by address"

    start_avahi 2
    wait_for 15 "$recv" has_line "$log" "^Устройство снова видно в сети как: " ||
        fail "receiver B did not advertise again after avahi-daemon came back"
    has_line "$log" "^Устройство снова видно в сети как: ${HOST_NAME[B]}$" ||
        fail "receiver B named itself otherwise than by its display name: $(grep -m1 '^Устройство снова' "$log")"
    ok "avahi-daemon back: $(grep -m1 '^Устройство снова видно' "$log")"
    (($(count_lines "$log" "^Устройство не видно") == 1)) || fail "receiver B said 'not visible' more than once"
    if has_line "$log" "^Ошибка приёма"; then fail "receiver B reported a listener failure"; fi
    wait_for "$LIMIT_DISCOVER" "${PEERS_PID[A]}" lists_row "${PEERS_LOG[A]}" "${ID[B]}" "${HOST_NAME[B]}" ||
        fail "peers on A does not see B again"
    ok "A sees B again after the daemon's restart"
    stop_clean "$recv" "receiver B (--mdns system)"
    stop_pid "$AVAHI_PID" 5
    stop_pid "$bus" 5
}

# A decoy interface on A in the same 169.254/16 that A's routing table prefers,
# and no IPv6 on A: a send by name must still go out through the interface B
# was found on.
check_link_local_interface() {
    local ns=${HOST_NS[A]} decoy="${LBT_TAG}d" out="$WORK/send-decoy.log" src="$WORK/decoy.txt" pid log
    ip -n "$ns" link add "${decoy}0" type veth peer name "${decoy}1" ||
        { echo "skip the interface check: cannot add a second interface"; return 0; }
    ip -n "$ns" link set "${decoy}1" up
    ip -n "$ns" addr add 169.254.200.1/16 dev "${decoy}0" noprefixroute
    ip -n "$ns" link set "${decoy}0" up
    ip -n "$ns" route del 169.254.0.0/16 dev "${HOST_IF[A]}"
    ip -n "$ns" route add 169.254.0.0/16 dev "${HOST_IF[A]}" metric 100
    ip -n "$ns" route add 169.254.0.0/16 dev "${decoy}0" metric 10
    ip netns exec "$ns" sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6'
    ip -n "$ns" route get "${HOST_ADDR[B]}" | grep -q "dev ${decoy}0" ||
        fail "the decoy interface does not win A's route to B"
    log="$WORK/receive-B-again.log"
    spawn B "$log" "$WORK/receive-B-again.err" "$LOBBIT" receive --mdns embedded --dir "${INBOX[B]}"
    local recv=$SPAWNED
    wait_for "$LIMIT_START" "$recv" receiver_header "$log" || fail "receiver B did not start again"
    printf 'через своё\n' >"$src"
    spawn A "$out" "$WORK/send-decoy.err" "$LOBBIT" send --mdns embedded --to "${HOST_NAME[B]}" --wait 10 "$src"
    pid=$SPAWNED
    reap "$pid" "$LIMIT_SEND" || fail "send by name past the decoy interface did not end"
    ((STOP_RC == 0)) || fail "send by name went out through the decoy interface: $(cat "$out")"
    ok "with a preferred decoy 169.254/16 interface and no IPv6, A reaches B through the interface it was found on"
    stop_clean "$recv" "receiver B (again)"
}

main() {
    parse_args "$@"
    netns_init lobbit-two-hosts
    setup_hosts
    start_receiver A
    start_receiver B
    [[ ${ID[A]} != "${ID[B]}" ]] || fail "both hosts have the device id ${ID[A]}"
    ok "the two hosts have different ids (${ID[A]}, ${ID[B]})"
    start_peers A
    start_peers B
    check_sees A B
    check_sees B A
    check_second_responder
    stop_clean "${PEERS_PID[B]}" "peers on B"
    check_send
    check_disappears
    check_port_held
    check_daemon_restart
    check_link_local_interface
    stop_clean "${PEERS_PID[A]}" "peers on A"
    stop_clean "${RECV_PID[A]}" "receiver A"
    echo "PASSED: $CHECKS checks in $(calc "$(now) - $T_START" 1) s"
}

main "$@"
