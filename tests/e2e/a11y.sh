#!/usr/bin/env bash
# The window read by a screen reader while transfer rows churn.
#
#   tests/e2e/a11y.sh PATH_TO_A11Y_CHURN [SECONDS]
#
# On a private X display (Xvfb) and a private session bus with its own
# accessibility bus (at-spi-bus-launcher), the churn program shows the real
# window with Qt's AT-SPI bridge on, while hundreds of transfer rows appear,
# advance, end and are removed. A client (tests/support/atspi_reader.py)
# reads the whole accessible tree in a loop all that time. Checked: the
# program survives (under AddressSanitizer in that build), the client read
# the tree many times, and once the rows have settled a last reading finds
# every parent link right and every control named.
#
# Exit: 0 passed, 1 failed, 2 usage, 77 skipped (Xvfb, dbus-run-session,
# at-spi-bus-launcher or the system Python's Atspi missing).
set -euo pipefail

SCRIPT_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
READER="$SCRIPT_DIR/../support/atspi_reader.py"

(($# >= 1)) || { echo "usage: $0 PATH_TO_A11Y_CHURN [SECONDS]" >&2; exit 2; }
CHURN=$(realpath -- "$1")
SECONDS_CHURN=${2:-12}

skip() { echo "SKIPPED: $*"; exit 77; }
command -v Xvfb >/dev/null || skip "Xvfb (package xvfb) is missing"
command -v dbus-run-session >/dev/null || skip "dbus-run-session (package dbus-daemon) is missing"
LAUNCHER=""
for f in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [[ -x $f ]] && LAUNCHER=$f && break
done
[[ -n $LAUNCHER ]] || skip "at-spi-bus-launcher (package at-spi2-core) is missing"
/usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    skip "the system Python has no Atspi (packages python3-gi, gir1.2-atspi-2.0)"

if [[ ${A11Y_INNER:-} != 1 ]]; then
    WORK=$(mktemp -d)
    trap 'rm -rf -- "$WORK"' EXIT
    export WORK
    mkdir -m 700 "$WORK/runtime"
    # Everything inside one private session bus, on its own display.
    A11Y_INNER=1 XDG_RUNTIME_DIR="$WORK/runtime" HOME="$WORK" \
        dbus-run-session -- bash "$0" "$@"
    exit $?
fi

fail() {
    echo "FAIL $*"
    for f in "$WORK"/*.log; do [[ -s $f ]] && { echo "--- $(basename "$f")"; tail -n 30 "$f"; }; done
    exit 1
}

PIDS=()
cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

# A free display number: Xvfb tells us which through -displayfd.
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 1024x768x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
PIDS+=($!)
read -r -t 10 -u "$dfd" DISPLAY_NUM || fail "Xvfb did not start"
export DISPLAY=":$DISPLAY_NUM"

"$LAUNCHER" --launch-immediately >"$WORK/atspi.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
done

export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
${A11Y_WRAP:-} "$CHURN" "$SECONDS_CHURN" >"$WORK/churn.log" 2>&1 &
CHURN_PID=$!
PIDS+=("$CHURN_PID")
for _ in $(seq 100); do grep -q '^ready' "$WORK/churn.log" && break; sleep 0.1; done
grep -q '^ready' "$WORK/churn.log" || fail "the churn program did not start"

/usr/bin/python3 "$READER" a11y_churn loop "$SECONDS_CHURN" >"$WORK/reader.log" 2>&1 ||
    fail "the reader failed"
for _ in $(seq 100); do grep -q '^rows' "$WORK/churn.log" && break; sleep 0.1; done
kill -0 "$CHURN_PID" 2>/dev/null || fail "the program died while the tree was read"
grep -q '^rows' "$WORK/churn.log" || fail "the churn did not finish"
echo "ok   $(grep '^rows' "$WORK/churn.log") came and went; reader: $(cat "$WORK/reader.log")"
walks=$(awk '/^walks/ { print $2 }' "$WORK/reader.log")
((walks >= 3)) || fail "the reader read the tree only ${walks:-0} times"

/usr/bin/python3 "$READER" a11y_churn check >"$WORK/check.log" 2>&1 || fail "the settled tree: $(cat "$WORK/check.log")"
echo "ok   settled tree: $(tail -n 1 "$WORK/check.log")"
kill -0 "$CHURN_PID" 2>/dev/null || fail "the program died at the last reading"
kill "$CHURN_PID"
wait "$CHURN_PID" 2>/dev/null || true
if grep -q 'ERROR: AddressSanitizer' "$WORK/churn.log"; then fail "AddressSanitizer reported an error"; fi
echo "PASSED"
