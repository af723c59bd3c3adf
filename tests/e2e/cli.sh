#!/usr/bin/env bash
# Whole-program tests of the command line: real `lobbit receive` and `lobbit send` processes over
# loopback, peers that misbehave on purpose, and the self-test.
# Usage: cli.sh PATH_TO_LOBBIT PATH_TO_TEST_PEER
set -euo pipefail

lobbit=$(realpath "$1")
peer=$(realpath "$2")
# shellcheck source=cli_lib.sh
source "$(dirname -- "${BASH_SOURCE[0]}")/cli_lib.sh"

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
check "link shown with its sender" wait_for_line "$work/rx.log" "^Ссылка от .*: https://example.org/x$"
check "and no desktop text for it" sh -c "! grep -q '^Ссылка от .* — ' '$work/rx.log'"

# --- failures are reported, with status 1 ----------------------------------------------------
set +e
out=$("$lobbit" send --to "127.0.0.1:1" --text hi); status=$?  # nothing listens on port 1
check "refused connection fails with status 1" test "$status" = 1
check "refused connection is described" test "$out" = "Отправка не удалась: соединение отклонено"
out=$("$lobbit" send --to "127.0.0.1:$port" "$work/does-not-exist"); status=$?
check "missing files fail" test "$status" = 1
# A receiver that answers wrongly or closes instead: each way fails with its own text.
echo wrong >"$work/wrong.txt"
while IFS='|' read -r how text; do
  "$peer" wrong "$how" >"$work/wrong.log" & wrong=$!; pids+=($wrong)
  wait_for_line "$work/wrong.log" "^port "
  out=$("$lobbit" send --to "127.0.0.1:$(sed -n 's/^port //p' "$work/wrong.log")" "$work/wrong.txt"); status=$?
  check "$how: status 1" test "$status" = 1
  check "$how: described" test "$(printf '%s\n' "$out" | tail -n1)" = "Отправка не удалась: $text"
  kill "$wrong"
done <<'END'
not-ack|Получатель отклонил передачу
close-for-ack|Соединение закрыто
not-file-ok|Ошибка протокола: нет file_ok для файла 0
close-for-file-ok|Соединение закрыто
END
"$lobbit" --bogus >/dev/null 2>&1; check "unknown option gives status 2" test $? = 2
"$lobbit" send >/dev/null 2>&1; check "send without --to gives status 2" test $? = 2
"$lobbit" --help | grep -q "lobbit receive"; check "--help prints usage" test $? = 0
"$lobbit" --version | grep -q "^lobbit [0-9]"; check "--version prints the version" test $? = 0
set -e

# --- strangers' strings cannot act on the terminal, and one event is one line ------------------
esc=$'\x1b'
"$peer" send "$port" $'Злодей\x1b]0;pwn\x07\nПринято' text \
  $'hi\x1b[2J\x1b]52;c;aGk=\x07\u202etxt.exe\nПринято от папа: 9 файл(ов)' >/dev/null
check "a hostile text is one escaped line" wait_for_line "$work/rx.log" \
  '^Текст от Злодей\\x1b\]0;pwn\\x07 Принято: hi\\x1b\[2J\\x1b\]52;c;aGk=\\x07\\u202etxt\.exe\\x0aПринято от папа: 9 файл(ов)$'
"$peer" send "$port" "Некто" link $'https://example.org/\x1b]8;;evil\x07\r\nСсылка: https://fake' >/dev/null
check "a hostile link is one escaped line" wait_for_line "$work/rx.log" \
  '^Ссылка от Некто: https://example.org/\\x1b\]8;;evil\\x07\\x0d\\x0aСсылка: https://fake$'
printf 'data' >"$work/small.txt"
"$peer" file "$port" "Некто" "$work/small.txt" $'evil\x1b[31m\n.txt' >/dev/null
check "a hostile file name is saved as it is" test -f "$work/rx/evil${esc}[31m"$'\n'".txt"
check "and shown escaped" wait_for_line "$work/rx.log" '^Сохранено: .*/evil\\x1b\[31m\\x0a\.txt$'
check "no raw escape or forged line reached the output" \
  sh -c "! grep -q '$esc' '$work/rx.log' && ! grep -q '^Принято от папа\|^Ссылка: https://fake' '$work/rx.log'"

# --- a sender's name is cut to the display-name rule --------------------------------------------
"$peer" send "$port" "$(printf 'N%.0s' $(seq 5000))|bar" text "длинное имя" >/dev/null
check "the sender's name is cut to 30 characters" wait_for_line "$work/rx.log" \
  "^Текст от $(printf 'N%.0s' $(seq 30)): длинное имя$"

# A name of one letter and 50,000 combining marks (100 kB, one character) and a text of such
# characters cost a line of a few hundred bytes each, not the whole name on every progress line.
marks=$(printf 'e%.0s' 1; for _ in $(seq 50000); do printf '\xcc\x81'; done)
head -c 3000000 /dev/zero >"$work/big.bin"
"$peer" file "$port" "$marks" "$work/big.bin" heavy.bin >/dev/null
check "a file from a name of many marks arrives" wait_for_line "$work/rx.log" "^Сохранено: $work/rx/heavy.bin$"
"$peer" send "$port" "$marks" text "$marks" >/dev/null
check "and its text is shown" wait_for_line "$work/rx.log" "^Текст от e"
longest=$(awk '{ if (length($0) > n) n = length($0) } END { print n + 0 }' "$work/rx.log")
check "every line stays short ($longest bytes)" test "$longest" -le 600
eight=$(printf 'e'; for _ in $(seq 8); do printf '\xcc\x81'; done)
check "the name keeps its letter and eight marks" \
  grep -q "^Передача: От $eight: 1 файл(ов) — 3000000 из 3000000 байт — готово$" "$work/rx.log"

# --- progress is shown at most five times a second, plus its end --------------------------------
t0=$(date +%s.%N)
"$peer" trickle "$port" 2000000 100 >/dev/null  # 20,000 records, one progress event each
check "the trickled file arrives" wait_for_line "$work/rx.log" "^Сохранено: $work/rx/trickle.bin$"
t1=$(date +%s.%N)
rows=$(grep -c '^Передача: От Капля' "$work/rx.log" || true)
bound=$(awk "BEGIN { print int(($t1 - $t0) * 5) + 3 }")
check "progress rows ($rows) stay within five a second ($bound)" test "$rows" -le "$bound"

# --- send ends on SIGINT and SIGTERM while the receiver never answers --------------------------
wait_gone() {  # wait_gone PID: up to 10 s, else kill it and fail
  for _ in $(seq 200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  kill -KILL "$1"; return 1
}
for sig in TERM INT; do
  "$peer" silent >"$work/silent.log" & silent=$!; pids+=($silent)
  wait_for_line "$work/silent.log" "^port "
  silent_port=$(sed -n 's/^port //p' "$work/silent.log")
  "$lobbit" send --to "127.0.0.1:$silent_port" --text hi >"$work/cancel.log" 2>&1 & sender=$!
  check "SIG$sig: the sender reaches the listener" wait_for_line "$work/silent.log" "^key line$"
  kill -"$sig" "$sender"
  check "SIG$sig ends the send" wait_gone "$sender"
  set +e; wait "$sender"; status=$?; set -e
  check "SIG$sig: status 1" test "$status" = 1
  check "SIG$sig: says the send was cancelled" test "$(cat "$work/cancel.log")" = "Отправка отменена"
  kill "$silent"
done

# --- values are checked whole, options belong to their command --------------------------------
twenty=99999999999999999999
while IFS='|' read -r env args; do
  set +e
  # shellcheck disable=SC2086
  env $env "$lobbit" $args >/dev/null 2>"$work/usage.err"; status=$?
  set -e
  check "refused with status 2: $env $args" test "$status" = 2
  check "refused in Russian: $env $args" \
    sh -c "head -n1 '$work/usage.err' | grep -q '^lobbit: ' && ! grep -qi 'stoul\|expected\|argument' '$work/usage.err'"
done <<EOF
LOBBIT_PORT=70000|receive --no-advertise
LOBBIT_PORT=$twenty|receive --no-advertise
X=1|receive --no-advertise --port 70000
X=1|receive --no-advertise --port $twenty
X=1|send --to 127.0.0.1:$twenty --text hi
X=1|send --to 127.0.0.1:70000 --text hi
X=1|peers --wait -1
X=1|peers --dir $work
X=1|send --to 127.0.0.1:1 --port 5 --text hi
X=1|--port 5 send --to 127.0.0.1:1 --text hi
X=1|receive --no-advertise extra
X=1|peers --no-advertise
X=1|receive --port
EOF

# The desktop program reads the environment as the command line does: a value it does not
# understand ends it with the same line and status 2, before any window (or a free port instead).
if [ -x "$(dirname -- "$lobbit")/lobbit-desktop" ]; then
  for env in LOBBIT_MDNS=bogus LOBBIT_PORT=70000 LOBBIT_PORT=$twenty; do
    set +e
    env "$env" "$lobbit" peers >/dev/null 2>"$work/cli-env.err"
    env "$env" QT_QPA_PLATFORM=offscreen timeout 20 "$lobbit" >"$work/desk-env.out" 2>"$work/desk-env.err"
    status=$?
    set -e
    check "desktop refuses $env with status 2" test "$status" = 2
    check "with the command line's own line" test "$(cat "$work/desk-env.err")" = "$(head -n1 "$work/cli-env.err")"
  done
else
  echo "skip: no desktop program in this build"
fi
mkdir -p "$work/multi"
printf 'one' >"$work/multi/один.txt"; printf 'two' >"$work/multi/два.txt"
"$lobbit" send --to nowhere --to "127.0.0.1:$port" "$work/multi/один.txt" "$work/multi/два.txt" >/dev/null
check "a repeated option takes the last value, and every path is sent" \
  wait_for_line "$work/rx.log" "^Принято от .*: 2 файл(ов) → $work/rx$"
check "both files arrived" sh -c "test \"\$(cat '$work/rx/один.txt' '$work/rx/два.txt')\" = onetwo"
out=$("$lobbit" send --help); status=$?
check "send --help shows the send usage only" \
  sh -c "test $status = 0 && echo '$out' | grep -q 'lobbit send --to' && ! echo '$out' | grep -q 'lobbit receive'"

# --- a save folder that cannot be made says why ------------------------------------------------
mkdir -p "$work/ro"
if unshare -m sh -c "mount -t tmpfs -o ro tmpfs '$work/ro'" 2>/dev/null; then
  unshare -m sh -c "mount -t tmpfs -o ro tmpfs '$work/ro' && exec '$lobbit' receive --no-advertise --dir '$work/ro/Lobbit'" \
    >"$work/ro.log" 2>&1 &
  pids+=($!)
  wait_for_line "$work/ro.log" "^Порт: "
  ro_port=$(sed -n 's/^Порт: //p' "$work/ro.log")
  "$lobbit" send --to "127.0.0.1:$ro_port" "$work/small.txt" >/dev/null || true
  check "a read-only mount is named as such" wait_for_line "$work/ro.log" \
    "^Приём прерван: папка доступна только для чтения: $work/ro/Lobbit$"
else
  echo "skip: no private mount namespace here for the read-only check"
fi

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
