#!/usr/bin/env bash
# Whole-program tests of the command line: real `lobbit receive` and `lobbit send` processes over
# loopback, and the self-test. Usage: cli.sh PATH_TO_LOBBIT
set -euo pipefail

lobbit=$(realpath "$1")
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

wait_for_line() {  # wait_for_line LOG PATTERN
  for _ in $(seq 200); do
    grep -q -- "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}

# --- a folder tree moves intact ---------------------------------------------------------------
src="$work/src/Проект"
mkdir -p "$src/docs/deep/er" "$src/.git/objects" "$src/empty-dir"
printf 'hello\n' >"$src/readme.txt"
head -c 3000000 /dev/urandom >"$src/docs/big.bin"
: >"$src/docs/zero"
printf 'x' >"$src/docs/deep/er/файл с пробелом.txt"
printf 'secret' >"$src/.git/objects/hidden"
start_receiver "$work/rx" "$work/rx.log"
out=$("$lobbit" send --to "127.0.0.1:$port" "$src")
check "send exits 0 and says so" test "$out" = "Отправлено: 127.0.0.1:$port"
check "receiver reports the reception" wait_for_line "$work/rx.log" "^Принято от .*: 4 файл(ов) → "
check "tree arrives intact, hidden and empty folders stay home" \
  diff -r --exclude=.git --exclude=empty-dir "$src" "$work/rx/Проект"
check "nothing hidden was sent" test ! -e "$work/rx/Проект/.git"

# Sending the same again never overwrites: the new copies get suffixes.
"$lobbit" send --to "127.0.0.1:$port" "$src/readme.txt" >/dev/null
check "second copy is suffixed" wait_for_line "$work/rx.log" "Сохранено: $work/rx/readme.txt"
"$lobbit" send --to "127.0.0.1:$port" "$src/readme.txt" >/dev/null
check "third copy is suffixed" wait_for_line "$work/rx.log" "Сохранено: $work/rx/readme-1.txt"

# --- links and texts --------------------------------------------------------------------------
"$lobbit" send --to "127.0.0.1:$port" --text "Привет из теста" >/dev/null
check "text shown" wait_for_line "$work/rx.log" "^Текст от .*: Привет из теста$"
"$lobbit" send --to "127.0.0.1:$port" --link "https://example.org/x" >/dev/null
check "link handed over" wait_for_line "$work/rx.log" "^Ссылка: https://example.org/x$"

# --- failures are reported, with status 1 ----------------------------------------------------
set +e
out=$("$lobbit" send --to "127.0.0.1:1" --text hi); status=$?  # nothing listens on port 1
check "refused connection fails with status 1" test "$status" = 1
check "refused connection is described" test "$out" = "Отправка не удалась: соединение отклонено"
out=$("$lobbit" send --to "127.0.0.1:$port" "$work/does-not-exist"); status=$?
check "missing files fail" test "$status" = 1
"$lobbit" --bogus >/dev/null 2>&1; check "unknown option gives status 2" test $? = 2
"$lobbit" send >/dev/null 2>&1; check "send without --to gives status 2" test $? = 2
"$lobbit" --help | grep -q "lobbit receive"; check "--help prints usage" test $? = 0
"$lobbit" --version | grep -q "^lobbit [0-9]"; check "--version prints the version" test $? = 0
set -e

# --- the receiver ends cleanly on SIGTERM -----------------------------------------------------
kill -TERM "${pids[0]}"
set +e; wait "${pids[0]}"; status=$?; set -e
check "receiver exits 0 on SIGTERM" test "$status" = 0

# --- the self-test ----------------------------------------------------------------------------
set +e
out=$("$lobbit" --selftest 2>"$work/selftest.err"); status=$?
set -e
check "self-test passes" test "$out" = "PASS: приём и сохранение корректны (300000 байт)"
check "self-test exits 0" test "$status" = 0
check "self-test reports progress on stderr" grep -q "^selftest: слушатель на порту [0-9]*$" "$work/selftest.err"
check "self-test leaves no copy" test -z "$(ls -A "$HOME/Downloads/Lobbit" 2>/dev/null)"
check "self-test leaves no temporary file" test ! -e "${TMPDIR:-/tmp}/lobbit-selftest.bin"
set +e
out=$("$lobbit" foo --selftest bar 2>/dev/null); status=$?
set -e
check "--selftest anywhere runs the self-test" test "$status" = 0

[ "$failures" -eq 0 ] && echo "all whole-program checks passed" || { echo "$failures check(s) failed"; cat "$work/rx.log" | tail -20; exit 1; }
