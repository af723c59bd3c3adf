#!/usr/bin/env bash
# Whole-program test of the Lobbit desktop program between two "hosts".
#
#   tests/e2e/desktop.sh PATH_TO_LOBBIT
#
# Host A ("Стол-А") runs the desktop program on the offscreen Qt platform
# under a private session bus (dbus-run-session), with its own HOME and XDG
# folders, a file manager of the tests' own (tests/support/file_manager.py)
# on that bus and a link launcher (xdg-open) of the tests' own on its PATH;
# host B ("Хост-Б") runs `lobbit receive`. Both use the DNS-SD stack inside
# the process (no avahi-daemon in the namespaces).
# Checked, with bounded waits:
#   0. the desktop program started cold with a file (`lobbit FILE`, no
#      instance yet) sends it to B, its only device, once it appears: the
#      bytes arrive identical, and exactly once by the end of the session;
#   1. the desktop program owns org.lobbit.Lobbit on its session bus, B sees
#      it on the network (`lobbit peers` on B lists "Стол-А") and A sees B;
#   2. a second `lobbit FILE` on A (same bus, same namespace) exits 0 and the
#      running program sends FILE (3 MB of random data) to B, its only
#      device: B prints "Принято от Стол-А..." and the bytes are identical;
#   3. `lobbit https://...` on A prints "Lobbit: не удалось получить файлы"
#      and exits 1, and nothing more reaches B;
#   4. a second `lobbit` without arguments exits 0 (shows the window);
#   5. B sends four files to A within a second or two (four receptions): the
#      file manager is asked to show the first at once, and the other three
#      together in exactly one more call some 10 s after the first, their
#      folder once (file managers open a window for every item of a call);
#   6. B sends A the link "magnet:?xt=urn:btih:abc", then a web link: only
#      the web link reaches the launcher;
#   7. the desktop program is still the one running after all that.
# Then, on a private X display (Xvfb), a second session on host A with a
# StatusNotifierWatcher of the tests' own (tests/support/sni_watcher.py)
# playing the panel, the program started as at login (`lobbit --background`),
# read from outside over the bus and the display:
#   8. the tray item registers, its IconName is the symbolic icon's name, its
#      Title "Lobbit", its tooltip "Lobbit — устройств рядом: 1" (B);
#   9. no window is mapped, nor after a second `lobbit --background` (which
#      exits 0); a plain second `lobbit` maps it;
#  10. closing the window (WM_DELETE_WINDOW) unmaps it and the program runs
#      on; a second `lobbit` maps it anew;
#  11. once the watcher is gone, closing the window ends the program (0).
# In that session an accessibility bus runs too (at-spi-bus-launcher), and a
# screen reader's client (tests/support/atspi_reader.py) reads the whole
# accessible tree again and again while five files go to B and their row
# comes, advances and goes: the program survives, and the settled tree has
# every parent link right and every control named.
#
# Exit: 0 passed, 1 failed (with the last lines of the logs), 2 usage,
# 77 skipped: not root, no namespaces, no dbus-run-session, Xvfb, xdotool,
# xwininfo or the system Python's dbus module here.
# With CI set it never skips.

# shellcheck source-path=SCRIPTDIR
set -euo pipefail

SCRIPT_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=netns_lib.sh
source "$SCRIPT_DIR/netns_lib.sh"

# Bounds of the waits, in seconds; a pass normally takes a fraction.
LIMIT_START=10
LIMIT_DISCOVER=8
LIMIT_SECOND=10
LIMIT_SEND=15
LIMIT_TRAY=10
HANDOVERS=3              # a handover that met an empty device list is lost
LIMIT_REVEAL=14          # the collected reveal comes 10 s after the first
REVEAL_SPACING=10
RECEPTIONS=4
DESK_PORT=47613          # the desktop program's, so that B sends by address

APP_ID=org.lobbit.Lobbit
LOBBIT=""
CHECKS=0
T_START=$(now)
DESK_PID=""              # the desktop program itself (a grandchild of ours)
BUS_PID=""               # dbus-run-session around it
BUS_ADDR=""
RX_LOG="" RX_PID="" INBOX=""
declare -A PEERS_LOG=() PEERS_PID=()
TMP_RUNTIME=""
SUPPORT="$SCRIPT_DIR/../support"
ATSPI_LAUNCHER="" X_DISPLAY="" XVFB_PID="" WATCHER_PID="" ITEM_SVC="" ITEM_PATH=""
FM_LOG="" FM_PID="" LAUNCHES="" STUB_BIN="" COLD_FILE=""

# ---------------------------------------------------------------- reporting

ok() {
    CHECKS=$((CHECKS + 1))
    printf 'ok   %s\n' "$*"
}

fail() {
    local f
    printf 'FAIL %s\n' "$*"
    for f in "$WORK"/*.log "$WORK"/*.err; do [[ -e $f ]] && show_tail "$f"; done
    exit 1
}

skip() {
    if in_ci; then
        log "ERROR: cannot run the desktop test here, and CI must not skip: $*"
        exit 1
    fi
    echo "SKIPPED: cannot run the desktop test here: $*"
    exit 77
}

# The desktop program is not our child (dbus-run-session is): stop it by
# pid first so that the bus session ends by itself, then the rest.
desktop_cleanup() {
    local rc=$? deadline
    set +e # a failing step here must not cut the cleanup short
    if [[ -n $DESK_PID ]] && alive "$DESK_PID"; then
        kill -TERM "$DESK_PID" 2>/dev/null || true
        deadline=$(calc "$(now) + 3")
        while alive "$DESK_PID" && ! past "$deadline"; do sleep 0.02; done
        kill -KILL "$DESK_PID" 2>/dev/null || true
    fi
    [[ -n $WATCHER_PID ]] && kill -TERM "$WATCHER_PID" 2>/dev/null
    [[ -n $FM_PID ]] && kill -TERM "$FM_PID" 2>/dev/null
    [[ -n $XVFB_PID ]] && kill -TERM "$XVFB_PID" 2>/dev/null
    [[ -n $TMP_RUNTIME ]] && rm -rf -- "$TMP_RUNTIME"
    (exit "$rc")
    netns_cleanup
}

# ---------------------------------------------------------------- steps

parse_args() {
    (($# == 1)) || usage
    [[ $1 != -h && $1 != --help ]] || usage
    LOBBIT=$(realpath -- "$1" 2>/dev/null) || { log "no such file: $1"; exit 2; }
    [[ -x $LOBBIT ]] || { log "not an executable: $1"; exit 2; }
}

setup() {
    netns_require_or_skip
    command -v dbus-run-session >/dev/null 2>&1 || skip "dbus-run-session (package dbus-daemon) is missing"
    command -v dbus-send >/dev/null 2>&1 || skip "dbus-send (package dbus-bin) is missing"
    command -v Xvfb >/dev/null 2>&1 || skip "Xvfb (package xvfb) is missing"
    command -v xdotool >/dev/null 2>&1 || skip "xdotool (package xdotool) is missing"
    command -v xwininfo >/dev/null 2>&1 || skip "xwininfo (package x11-utils) is missing"
    for ATSPI_LAUNCHER in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher ""; do
        [[ -x $ATSPI_LAUNCHER ]] && break
    done
    [[ -n $ATSPI_LAUNCHER ]] || skip "at-spi-bus-launcher (package at-spi2-core) is missing"
    /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
        skip "the system Python has no Atspi (packages python3-gi, gir1.2-atspi-2.0)"
    /usr/bin/python3 -c 'import dbus, gi' 2>/dev/null ||
        skip "the system Python has no dbus or gi module (packages python3-dbus, python3-gi)"
    netns_add_host A "Стол-А"
    netns_add_host B "Хост-Б"
    netns_link
    echo "hosts: A=${HOST_NS[A]} ${HOST_ADDR[A]} (desktop), B=${HOST_NS[B]} ${HOST_ADDR[B]} (receive)"
    # Qt wants a private runtime folder; the namespaces share the file system.
    TMP_RUNTIME="$WORK/runtime-A"
    mkdir -m 700 "$TMP_RUNTIME"
    # Every link the program opens goes through xdg-open (or $BROWSER): here
    # both only write down what they were given.
    STUB_BIN="$WORK/bin"
    LAUNCHES="$WORK/launches.txt"
    mkdir -p "$STUB_BIN"
    : >"$LAUNCHES"
    printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$LAUNCHES" >"$STUB_BIN/xdg-open"
    chmod +x "$STUB_BIN/xdg-open"
}

# on_a CMD...: the environment of the desktop session on host A.
on_a() {
    host_cmd A
    "${HOST_CMD[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SESSION_MANAGER \
        QT_QPA_PLATFORM=offscreen LOBBIT_MDNS=embedded XDG_RUNTIME_DIR="$TMP_RUNTIME" \
        ${BUS_ADDR:+DBUS_SESSION_BUS_ADDRESS="$BUS_ADDR"} "$@"
}

receiver_up() { receiver_header "$RX_LOG"; }

start_receiver() {
    INBOX="$WORK/inbox-B"
    RX_LOG="$WORK/receive-B.log"
    mkdir -p "$INBOX"
    spawn B "$RX_LOG" "$WORK/receive-B.err" "$LOBBIT" receive --mdns embedded --dir "$INBOX"
    RX_PID=$SPAWNED
    wait_for "$LIMIT_START" "$RX_PID" receiver_up ||
        fail "receiver B did not print its header within ${LIMIT_START} s"
    ok "receiver B up in ${WAITED} s: port $RX_PORT, '$RX_NAME' id $RX_ID"
}

bus_known() {
    [[ -s $WORK/bus.addr && -s $WORK/desktop.pid ]] || return 1
    BUS_ADDR=$(<"$WORK/bus.addr")
    DESK_PID=$(<"$WORK/desktop.pid")
}

name_owned() {
    on_a dbus-send --session --print-reply --reply-timeout=1000 --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "string:$APP_ID" 2>/dev/null |
        grep -q 'boolean true'
}

# start_desktop ARGS...: the desktop program, started cold with ARGS.
start_desktop() {
    # The inner sh leaves the bus address and its own pid (exec keeps it:
    # it becomes the desktop program's) where we can read them.
    host_cmd A
    # shellcheck disable=SC2016  # $1, $2 belong to the inner sh
    "${HOST_CMD[@]}" env -u DISPLAY -u WAYLAND_DISPLAY -u SESSION_MANAGER -u DBUS_SESSION_BUS_ADDRESS \
        QT_QPA_PLATFORM=offscreen LOBBIT_MDNS=embedded XDG_RUNTIME_DIR="$TMP_RUNTIME" \
        LOBBIT_PORT="$DESK_PORT" PATH="$STUB_BIN:$PATH" BROWSER="$STUB_BIN/xdg-open" \
        dbus-run-session -- sh -c \
        'printf "%s\n" "$DBUS_SESSION_BUS_ADDRESS" >"$1.tmp" && mv "$1.tmp" "$1" && echo $$ >"$2" && shift 2 && exec "$@"' \
        sh "$WORK/bus.addr" "$WORK/desktop.pid" "$LOBBIT" "$@" \
        >"$WORK/desktop.log" 2>"$WORK/desktop.err" </dev/null &
    BUS_PID=$!
    PIDS+=("$BUS_PID")
    wait_for "$LIMIT_START" "$BUS_PID" bus_known ||
        fail "dbus-run-session did not start the desktop program within ${LIMIT_START} s"
    wait_for "$LIMIT_START" "$DESK_PID" name_owned ||
        fail "the desktop program did not own $APP_ID on its session bus within ${LIMIT_START} s"
    ok "desktop program (pid $DESK_PID) owns $APP_ID on a private session bus after ${WAITED} s"
}

# lists_name LOG NAME: the latest `lobbit peers` list has a row named NAME.
lists_name() {
    local rows
    rows=$(latest_list "$1") || return 1
    LC_ALL=C awk -F'\t' -v n="$2" '$2 == n { f = 1 } END { exit !f }' <<<"$rows"
}

# Both ways: B lists the desktop program, and a `lobbit peers` on A, started
# after it, lists B: by then the desktop program's own list has B as well.
check_seen() {
    local h o
    for h in B A; do
        PEERS_LOG[$h]="$WORK/peers-$h.log"
        spawn "$h" "${PEERS_LOG[$h]}" "$WORK/peers-$h.err" "$LOBBIT" peers --mdns embedded
        PEERS_PID[$h]=$SPAWNED
    done
    for h in B A; do
        if [[ $h == A ]]; then o=B; else o=A; fi
        wait_for "$LIMIT_DISCOVER" "${PEERS_PID[$h]}" lists_name "${PEERS_LOG[$h]}" "${HOST_NAME[$o]}" ||
            fail "peers on $h did not list '${HOST_NAME[$o]}' within ${LIMIT_DISCOVER} s"
        ok "peers on $h lists '${HOST_NAME[$o]}' after ${WAITED} s"
    done
    for h in B A; do stop_pid "${PEERS_PID[$h]}" 5; done
}

# second NAME LIMIT ARGS...: another start of lobbit in A's session; sets
# SECOND_RC and SECOND_ERR (its stderr file).
second() {
    local name=$1 limit=$2 pid
    shift 2
    SECOND_ERR="$WORK/second-$name.err"
    on_a "$LOBBIT" "$@" >"$WORK/second-$name.log" 2>"$SECOND_ERR" </dev/null &
    pid=$!
    PIDS+=("$pid")
    reap "$pid" "$limit" || fail "'lobbit $*' on A did not end within $limit s (a second instance?)"
    SECOND_RC=$STOP_RC
}

accepted_count() { grep -c '^Принято от ' "$RX_LOG" || true; }
last_accepted() { grep '^Принято от ' "$RX_LOG" | tail -n 1; }
accepted() { (($(accepted_count) >= $1)); }
# Any line past the header: B began to take something.
rx_busy() { (($(whole_lines "$RX_LOG" | wc -l) > $1)); }

check_file() {
    local src="$WORK/outbox/Снимок экрана 1.bin" before i lines
    mkdir -p "$WORK/outbox"
    head -c $((3 * 1024 * 1024)) /dev/urandom >"$src"
    lines=$(whole_lines "$RX_LOG" | wc -l)
    before=$(accepted_count)
    # Should the desktop program still list no device, the handover is
    # dropped: try again while B saw nothing.
    for ((i = 1; i <= HANDOVERS; i++)); do
        second file "$LIMIT_SECOND" "$src"
        ((SECOND_RC == 0)) || fail "'lobbit FILE' on A exited $SECOND_RC (expected 0: handed over)"
        wait_for 3 "$DESK_PID" rx_busy "$lines" && break
        alive "$DESK_PID" || fail "the desktop program ended after a handover"
    done
    ((i <= HANDOVERS)) || fail "B got nothing after $HANDOVERS handovers of a file to the desktop program"
    ok "'lobbit FILE' on A exited 0 and B began to receive (handover $i)"
    wait_for "$LIMIT_SEND" "$RX_PID" accepted $((before + 1)) ||
        fail "receiver B printed no 'Принято от ...' within ${LIMIT_SEND} s"
    arrived_from_a "$src"
    ok "cmp: 3 MB of random data arrived identical"
}

# arrived_from_a FILE: B's latest reception is from A, and FILE is in B's
# inbox, identical.
arrived_from_a() {
    local got
    last_accepted | grep -Fq "Принято от ${HOST_NAME[A]}:" ||
        fail "receiver B took the file from someone else: $(last_accepted)"
    ok "receiver B: $(last_accepted)"
    got="$INBOX/$(basename -- "$1")"
    [[ -f $got ]] || fail "no '$(basename -- "$1")' in B's inbox: $(ls -A "$INBOX")"
    cmp -- "$1" "$got" >"$WORK/cmp.log" 2>&1 || fail "'$(basename -- "$1")' arrived different from the sent one"
}

fm_up() { grep -q '^ready' "$FM_LOG" 2>/dev/null; }

# Nothing but a reception asks the file manager to show something; the
# first one comes later than this.
start_file_manager() {
    FM_LOG="$WORK/file-manager.log"
    on_a /usr/bin/python3 "$SUPPORT/file_manager.py" >"$FM_LOG" 2>"$WORK/file-manager.err" </dev/null &
    FM_PID=$!
    PIDS+=("$FM_PID")
    wait_for "$LIMIT_START" "$FM_PID" fm_up || fail "the tests' file manager did not own its name"
}

# The cold start's file goes out once B is listed: the program waits for a
# device (or a few seconds) before it hands the file to its window.
check_cold() {
    wait_for "$LIMIT_SEND" "$RX_PID" accepted 1 ||
        fail "B got nothing within ${LIMIT_SEND} s of a cold start with a file"
    arrived_from_a "$COLD_FILE"
    ok "cold start 'lobbit FILE': the file arrived at B identical"
}

# Still once, by the end of the first session: no second copy under another
# name, no second reception of it.
check_cold_once() {
    local stem n
    stem=$(basename -- "$COLD_FILE" .bin)
    n=$(find "$INBOX" -maxdepth 1 -name "$stem*" | wc -l)
    ((n == 1)) || fail "B has $n copies of the cold start's file: $(ls -A "$INBOX")"
    ok "the cold start's file reached B exactly once"
}

shows() { grep -c '^show ' "$FM_LOG" || true; }
have_shows() { (($(shows) >= $1)); }

# show_items N: the items of the file manager's Nth ShowItems call, by name.
show_items() {
    grep '^show ' "$FM_LOG" | sed -n "$1p" | cut -d' ' -f3- | tr ' ' '\n' | sed 's|.*/||' | sort
}
show_time() { grep '^show ' "$FM_LOG" | sed -n "$1p" | cut -d' ' -f2; }

# Four receptions in quick succession: one file-manager window, then one
# more with the rest, never one per reception.
check_receptions() {
    local i pids=() out t0 gap want
    mkdir -p "$WORK/outbox-B"
    [[ $(shows) == 0 ]] || fail "the file manager was asked to show something before any reception"
    for ((i = 1; i <= RECEPTIONS; i++)); do
        head -c $((64 * 1024)) /dev/urandom >"$WORK/outbox-B/reception-$i.bin"
    done
    t0=$(now)
    for ((i = 1; i <= RECEPTIONS; i++)); do
        spawn B "$WORK/send-B-$i.log" "$WORK/send-B-$i.err" \
            "$LOBBIT" send --to "${HOST_ADDR[A]}:$DESK_PORT" "$WORK/outbox-B/reception-$i.bin"
        pids+=("$SPAWNED")
        sleep 0.3
    done
    for ((i = 1; i <= RECEPTIONS; i++)); do
        reap "${pids[i - 1]}" "$LIMIT_SEND" || fail "B's send $i to A did not end within ${LIMIT_SEND} s"
        out="$WORK/send-B-$i.log"
        { ((STOP_RC == 0)) && grep -q '^Отправлено: ' "$out"; } ||
            fail "B's send $i to A exited $STOP_RC: $(head -c 300 "$WORK/send-B-$i.err")"
    done
    ok "B sent $RECEPTIONS files to A in $(calc "$(now) - $t0" 1) s, one session each"
    wait_for 3 "$DESK_PID" have_shows 1 || fail "the first reception was not shown in the file manager"
    [[ $(show_items 1) == reception-1.bin ]] || fail "the first ShowItems held: $(show_items 1 | tr '\n' ' ')"
    ok "the first reception shown at once: ShowItems(reception-1.bin)"
    wait_for "$LIMIT_REVEAL" "$DESK_PID" have_shows 2 ||
        fail "the later receptions were never shown (one ShowItems call in ${LIMIT_REVEAL} s)"
    sleep 1 # a third call would come now, if at all
    [[ $(shows) == 2 ]] || fail "$(shows) ShowItems calls for $RECEPTIONS receptions (expected 2): $(cat "$FM_LOG")"
    # One folder, one item: file managers open a window for every item of a call.
    want="reception-$RECEPTIONS.bin"
    [[ $(show_items 2) == "$want" ]] || fail "the second ShowItems held: $(show_items 2 | tr '\n' ' ')"
    gap=$(calc "$(show_time 2) - $(show_time 1)" 1)
    [[ $(calc "$gap >= $REVEAL_SPACING - 1.5 && $gap <= $REVEAL_SPACING + 2" 0) == 1 ]] ||
        fail "the second ShowItems came $gap s after the first (expected about $REVEAL_SPACING)"
    ok "the other $((RECEPTIONS - 1)) shown together in one more ShowItems (their folder once), $gap s after the first"
}

launched() { [[ -s $LAUNCHES ]]; }

# link_from_b URL: B sends URL to the desktop program.
link_from_b() {
    spawn B "$WORK/link-B.log" "$WORK/link-B.err" "$LOBBIT" send --to "${HOST_ADDR[A]}:$DESK_PORT" --link "$1"
    reap "$SPAWNED" "$LIMIT_SEND" || fail "B's send of '$1' did not end within ${LIMIT_SEND} s"
    ((STOP_RC == 0)) || fail "B's send of '$1' exited $STOP_RC: $(head -c 300 "$WORK/link-B.err")"
}

# A link of another scheme is not the browser's. The web link after it is,
# and by the time it is launched the magnet link would have been too (a
# browser opened for it would also hold the web link back: links that come
# close together stay on the clipboard).
check_received_links() {
    local web="https://example.org/lobbit-e2e"
    link_from_b "magnet:?xt=urn:btih:abc"
    link_from_b "$web"
    wait_for "$LIMIT_SEND" "$DESK_PID" launched || fail "the received web link was not opened"
    sleep 0.5 # a launcher started just before would have written by now
    [[ $(cat "$LAUNCHES") == "$web" ]] || fail "the launcher was started with: $(tr '\n' '|' <"$LAUNCHES")"
    ok "received 'magnet:?xt=urn:btih:abc' not opened; the web link after it opened: $(cat "$LAUNCHES")"
}

check_link() {
    local before
    before=$(accepted_count)
    second link "$LIMIT_SECOND" "https://example.org/file.zip"
    ((SECOND_RC == 1)) || fail "'lobbit https://...' exited $SECOND_RC (expected 1)"
    grep -Fxq 'Lobbit: не удалось получить файлы' "$SECOND_ERR" ||
        fail "'lobbit https://...' did not print 'Lobbit: не удалось получить файлы': $(head -c 300 "$SECOND_ERR")"
    ok "'lobbit https://...' on A: 'Lobbit: не удалось получить файлы', status 1"
    [[ $(accepted_count) == "$before" ]] || fail "B received something after the web link"
}

check_plain() {
    second plain "$LIMIT_SECOND"
    ((SECOND_RC == 0)) || fail "a second 'lobbit' without arguments exited $SECOND_RC (expected 0)"
    ok "a second 'lobbit' without arguments exited 0 (the running window shown)"
}

check_still_running() {
    alive "$DESK_PID" || fail "the desktop program ended during the test"
    name_owned || fail "$APP_ID lost its owner"
    ok "the desktop program still runs and owns $APP_ID"
    alive "$RX_PID" || fail "receiver B ended during the test"
}

finish_desktop() {
    local deadline
    kill -TERM "$DESK_PID" 2>/dev/null || true
    deadline=$(calc "$(now) + 5")
    while alive "$DESK_PID" && ! past "$deadline"; do sleep 0.02; done
    alive "$DESK_PID" && fail "the desktop program did not end within 5 s of SIGTERM"
    ok "the desktop program ended on SIGTERM"
    reap "$BUS_PID" 5 || fail "dbus-run-session did not end after the desktop program"
}

# ---------------------------------------------------------------- tray and closing

start_display() {
    local fd n
    exec {fd}<> <(:)
    Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    read -r -t 10 -u "$fd" n || fail "Xvfb did not start"
    exec {fd}<&-
    X_DISPLAY=":$n"
}

item_known() {
    local line
    line=$(grep -m1 '^item ' "$WORK/watcher.log" 2>/dev/null) || return 1
    read -r _ ITEM_SVC ITEM_PATH <<<"$line"
}

# item_prop NAME: the item's property as dbus-send prints it.
item_prop() {
    on_a dbus-send --session --print-reply --reply-timeout=2000 --dest="$ITEM_SVC" "$ITEM_PATH" \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem "string:$1" 2>/dev/null
}
item_has() { item_prop "$1" | grep -qF "string \"$2\""; }

# The window titled Lobbit that is on screen (Qt keeps a hidden one of that
# title too).
shown_window() {
    local w
    for w in $(DISPLAY=$X_DISPLAY xdotool search --name '^Lobbit$' 2>/dev/null); do
        DISPLAY=$X_DISPLAY xwininfo -id "$w" 2>/dev/null | grep -q 'Map State: IsViewable' && echo "$w" && return 0
    done
    return 1
}
window_shown() { shown_window >/dev/null; }
window_hidden() { ! shown_window >/dev/null; }
close_window() {
    local w
    w=$(shown_window) || fail "no window on screen to close"
    DISPLAY=$X_DISPLAY /usr/bin/python3 "$SUPPORT/x11_close.py" "$w" || fail "could not ask the window to close"
}

# The desktop program in a session of its own, on the display, beside the
# tests' watcher, which starts first as a panel does.
start_tray_desktop() {
    rm -f "$WORK/bus.addr" "$WORK/desktop.pid"
    BUS_ADDR=""
    host_cmd A
    # shellcheck disable=SC2016  # $1..$7 belong to the inner sh
    "${HOST_CMD[@]}" env -u WAYLAND_DISPLAY -u SESSION_MANAGER -u DBUS_SESSION_BUS_ADDRESS \
        DISPLAY="$X_DISPLAY" QT_QPA_PLATFORM=xcb LOBBIT_MDNS=embedded XDG_RUNTIME_DIR="$TMP_RUNTIME" \
        QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
        dbus-run-session -- sh -c '
            "$7" --launch-immediately >/dev/null 2>&1 &
            /usr/bin/python3 "$4" >"$5" 2>&1 &
            echo $! >"$6"
            i=0
            until grep -q "^ready" "$5"; do
                i=$((i + 1)); [ $i -gt 200 ] && exit 1; sleep 0.05
            done
            printf "%s\n" "$DBUS_SESSION_BUS_ADDRESS" >"$1.tmp" && mv "$1.tmp" "$1" && echo $$ >"$2" && exec "$3" --background' \
        sh "$WORK/bus.addr" "$WORK/desktop.pid" "$LOBBIT" "$SUPPORT/sni_watcher.py" "$WORK/watcher.log" \
        "$WORK/watcher.pid" "$ATSPI_LAUNCHER" >"$WORK/desktop-x.log" 2>"$WORK/desktop-x.err" </dev/null &
    BUS_PID=$!
    PIDS+=("$BUS_PID")
    wait_for "$LIMIT_START" "$BUS_PID" bus_known ||
        fail "the desktop program did not start beside the watcher within ${LIMIT_START} s"
    WATCHER_PID=$(<"$WORK/watcher.pid")
    ok "desktop program (pid $DESK_PID) on display $X_DISPLAY beside a StatusNotifierWatcher"
}

check_item() {
    wait_for "$LIMIT_TRAY" "$DESK_PID" item_known ||
        fail "no tray item registered with the watcher within ${LIMIT_TRAY} s"
    ok "tray item registered: $ITEM_SVC $ITEM_PATH"
    item_has IconName org.lobbit.Lobbit-symbolic ||
        fail "IconName is not org.lobbit.Lobbit-symbolic: $(item_prop IconName | tail -n +2)"
    item_has Title Lobbit || fail "Title is not Lobbit: $(item_prop Title | tail -n +2)"
    ok "IconName org.lobbit.Lobbit-symbolic, Title Lobbit"
    wait_for "$LIMIT_DISCOVER" "$DESK_PID" item_has ToolTip "Lobbit — устройств рядом: 1" ||
        fail "the tooltip did not read 'Lobbit — устройств рядом: 1': $(item_prop ToolTip | tr -s ' \n' ' ')"
    ok "tooltip 'Lobbit — устройств рядом: 1' after ${WAITED} s"
}

# Started as at login beside a panel: the item alone. Another such start
# finds the program running and does nothing; a plain one shows the window.
check_background() {
    local deadline
    deadline=$(calc "$(now) + 1")
    while ! past "$deadline"; do
        window_hidden || fail "'lobbit --background' beside a panel mapped its window"
        sleep 0.1
    done
    ok "'lobbit --background' beside a panel: the item registered, no window mapped"
    second background "$LIMIT_SECOND" --background
    ((SECOND_RC == 0)) || fail "a second 'lobbit --background' exited $SECOND_RC (expected 0)"
    sleep 0.5
    window_hidden || fail "a second 'lobbit --background' mapped the window"
    alive "$DESK_PID" || fail "the desktop program ended after a second 'lobbit --background'"
    ok "a second 'lobbit --background' exits 0 and leaves the window unmapped"
    map_again "the window of a background start"
    ok "a plain 'lobbit' maps the window of a background start"
}

# map_again WHAT: a second plain `lobbit` exits 0 and maps WHAT.
map_again() {
    second shown "$LIMIT_SECOND"
    ((SECOND_RC == 0)) || fail "a second 'lobbit' exited $SECOND_RC (expected 0)"
    wait_for "$LIMIT_TRAY" "$DESK_PID" window_shown || fail "a second 'lobbit' did not map $1"
}

# While B takes five files and their row comes and goes (6 s after the end),
# a reader goes through the whole tree again and again.
check_reading() {
    local reader before i
    mkdir -p "$WORK/outbox2"
    for i in 1 2 3 4 5; do head -c $((256 * 1024)) /dev/urandom >"$WORK/outbox2/part $i.bin"; done
    before=$(accepted_count)
    on_a /usr/bin/python3 "$SUPPORT/atspi_reader.py" Lobbit loop 10 >"$WORK/reader.log" 2>&1 &
    reader=$!
    PIDS+=("$reader")
    second five "$LIMIT_SECOND" "$WORK/outbox2/"*.bin
    ((SECOND_RC == 0)) || fail "'lobbit FILE...' exited $SECOND_RC in the session with a reader"
    wait_for "$LIMIT_SEND" "$RX_PID" accepted $((before + 1)) ||
        fail "B did not take the five files within ${LIMIT_SEND} s"
    reap "$reader" 30 || fail "the accessibility reader did not end"
    ((STOP_RC == 0)) || fail "the accessibility reader failed: $(cat "$WORK/reader.log")"
    alive "$DESK_PID" || fail "the desktop program died while a screen reader read it"
    ok "read while five files went and their row came and went: $(cat "$WORK/reader.log")"
    on_a /usr/bin/python3 "$SUPPORT/atspi_reader.py" Lobbit check >"$WORK/check.log" 2>&1 ||
        fail "the settled accessible tree: $(cat "$WORK/check.log")"
    ok "settled accessible tree: $(tail -n 1 "$WORK/check.log")"
}

check_close_hides() {
    wait_for "$LIMIT_TRAY" "$DESK_PID" window_shown || fail "the window was not shown"
    close_window
    wait_for "$LIMIT_TRAY" "$DESK_PID" window_hidden || fail "closing did not hide the window"
    sleep 0.3
    alive "$DESK_PID" || fail "closing the window ended the program although a panel hosts its item"
    ok "with a panel, closing the window hides it and the program runs on"
    map_again "the window again"
    ok "a second 'lobbit' maps the hidden window anew"
}

check_close_quits() {
    kill -TERM "$WATCHER_PID"
    WATCHER_PID=""
    sleep 0.5  # the program hears the watcher's name go
    close_window
    reap "$DESK_PID" 5 || fail "without a panel, closing the window did not end the program within 5 s"
    reap "$BUS_PID" 5 || fail "dbus-run-session did not end after the desktop program"
    ((STOP_RC == 0)) || fail "the desktop program ended with status $STOP_RC after its window closed"
    ok "without a panel, closing the window ends the program, status 0"
}

finish_receiver() {
    stop_pid "$RX_PID" 5
    ((STOP_RC == 0)) || fail "receiver B ended with status $STOP_RC after SIGTERM"
}

main() {
    parse_args "$@"
    netns_init lobbit-desktop
    trap desktop_cleanup EXIT
    setup
    start_receiver
    COLD_FILE="$WORK/outbox/Холодный старт.bin"
    mkdir -p "$WORK/outbox"
    head -c $((512 * 1024)) /dev/urandom >"$COLD_FILE"
    start_desktop "$COLD_FILE"
    start_file_manager
    check_cold
    check_seen
    check_file
    check_link
    check_plain
    check_receptions
    check_received_links
    check_cold_once
    check_still_running
    finish_desktop
    start_display
    start_tray_desktop
    check_item
    check_background
    check_reading
    check_close_hides
    check_close_quits
    finish_receiver
    echo "PASSED: $CHECKS checks in $(calc "$(now) - $T_START" 1) s"
}

main "$@"
