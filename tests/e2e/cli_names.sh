#!/usr/bin/env bash
# Whole-program tests of the command line where DNS-SD names matter: two nearby devices of one
# display name, a device whose name is taken when it starts or later on, and names that try to
# act on the terminal. Everything runs in a private network namespace with only the loopback interface and
# the embedded mDNS stack, so nothing reaches a real network.
# Usage: cli_names.sh PATH_TO_LOBBIT PATH_TO_TEST_PEER. Exit 77: skipped (needs root).
set -euo pipefail

lobbit=$(realpath "$1")
peer=$(realpath "$2")
if [ "${LOBBIT_IN_NETNS:-}" != 1 ]; then
  unshare -n true 2>/dev/null || { echo "skip: needs root for a network namespace"; exit 77; }
  LOBBIT_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up

export LOBBIT_MDNS=embedded WAIT_STEPS=400  # probing and a collision rename take seconds
# shellcheck source=cli_lib.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/cli_lib.sh"

start() {  # start LOG COMMAND...: in the background, remembered for the cleanup
  local log=$1; shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}

# Every advertisement first, so that their probing overlaps: two devices of one name, one that
# takes our own receiver's name before it starts, and one whose name tries to act on a terminal.
"$lobbit" receive --no-advertise --dir "$work/probe" >"$work/probe.log" 2>&1 &
probe=$!
wait_for_line "$work/probe.log" "^Устройство: "
kill "$probe"; wait "$probe" || true
own=$(sed -n 's/^Устройство: \(.*\) (\([0-9a-f]*\)), папка: .*$/\2|\1|mac/p' "$work/probe.log")
start_receiver "$work/twin-b" "$work/twin-b.log"; port_b=$port
start_receiver "$work/twin-c" "$work/twin-c.log"; port_c=$port
start "$work/adv-b.log" "$peer" advertise "bbbbbb|Двойник|mac" "$port_b"
start "$work/adv-c.log" "$peer" advertise "cccccc|Двойник|mac" "$port_c"
start "$work/adv-own.log" "$peer" advertise "$own" 9
start "$work/adv-evil.log" "$peer" advertise $'dddddd|Evil\x1b[2J\x1b]0;t\x07|mac' 9
# A device and an impostor that claims its id under another name.
start_receiver "$work/real-e" "$work/real-e.log"; port_real=$port
start_receiver "$work/fake-e" "$work/fake-e.log"; port_fake=$port
start "$work/adv-real.log" "$peer" advertise "eeeeee|Настоящий|mac" "$port_real"
start "$work/adv-fake.log" "$peer" advertise "eeeeee|Агент|mac" "$port_fake"
for adv in b c own evil real fake; do wait_for_line "$work/adv-$adv.log" "^settled "; done
start "$work/own.log" "$lobbit" receive --dir "$work/own"

# --- two devices of one name: the name is refused, each id is taken ---------------------------
set +e
out=$("$lobbit" send --to Двойник --text привет); status=$?
set -e
check "a name two devices share is refused with status 1" test "$status" = 1
check "the refusal lists both ids" test "$out" = \
  "Отправка не удалась: рядом несколько устройств с именем «Двойник» (bbbbbb, cccccc): укажите id в --to"
check "nothing was sent to either" sh -c "! grep -q '^Текст' '$work/twin-b.log' '$work/twin-c.log'"
out=$("$lobbit" send --to cccccc --text привет)
check "the id names one of them" test "$out" = "Отправлено: Двойник"
check "and it alone receives" wait_for_line "$work/twin-c.log" "^Текст от .*: привет$"
check "the other one does not" sh -c "! grep -q '^Текст' '$work/twin-b.log'"

# --- two devices that claim one id: the id is refused with both addresses, nothing is sent ------
set +e
out=$("$lobbit" send --to eeeeee --text привет); status=$?
set -e
check "an id two devices claim is refused with status 1" test "$status" = 1
check "the refusal lists both addresses ($out)" grep -Eq \
  "^Отправка не удалась: рядом несколько устройств с id «eeeeee» \(.*:$port_fake, .*:$port_real\): укажите адрес в --to$" <<<"$out"
check "neither of them received anything" sh -c "! grep -q '^Текст' '$work/real-e.log' '$work/fake-e.log'"

# --- device names cannot act on the terminal ----------------------------------------------------
start "$work/peers.log" "$lobbit" peers
check "a hostile device name is listed escaped" wait_for_line "$work/peers.log" \
  $'^dddddd\tEvil\\\\x1b\\[2J\\\\x1b\\]0;t\\\\x07\tmac$'
check "and nothing raw reached the output" sh -c "! grep -q $'\x1b' '$work/peers.log'"
check "both devices of one id are listed" wait_for_line "$work/peers.log" $'^eeeeee\tАгент\tmac$'
check "the real one too" grep -q $'^eeeeee\tНастоящий\tmac$' "$work/peers.log"

# --- a device's advertised name, taken before it started, is shown as the network settled it ----
check "the advertised name is announced" wait_for_line "$work/own.log" "^В сети как: "
check "and it is the one after the rename" test "$(grep '^В сети как: ' "$work/own.log" | head -n1)" = \
  "В сети как: $own #2"

# --- and a later rename is reported too ---------------------------------------------------------
start "$work/impostor.log" "$peer" impostor "$own #2" 9
check "a later rename is reported" wait_for_line "$work/own.log" "^В сети как: $own #3$"

[ "$failures" -eq 0 ] && echo "all name checks passed" || {
  echo "$failures check(s) failed"
  tail -n 5 "$work"/*.log
  exit 1
}
