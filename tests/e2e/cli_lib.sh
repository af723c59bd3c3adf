# What the command-line tests share: a work folder and a home of their own, the processes they
# started (killed at exit), checks that count failures, and bounded waits for a line in a log.
# shellcheck shell=bash

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; failures=$((failures + 1)); fi
}

# Each process gets a home of its own, so nothing touches the user's folders.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME"

start_receiver() {  # start_receiver DIR LOG -> sets port
  "$lobbit" receive --no-advertise --dir "$1" >"$2" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    port=$(sed -n 's/^Порт: \([0-9]*\)$/\1/p' "$2" | head -n1)
    [ -n "$port" ] && return 0
    sleep 0.05
  done
  echo "receiver did not start:"; cat "$2"; return 1
}

wait_for_line() {  # wait_for_line LOG PATTERN: up to WAIT_STEPS (default 200) times 50 ms
  for _ in $(seq "${WAIT_STEPS:-200}"); do
    grep -q -- "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}
