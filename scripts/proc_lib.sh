# Shell helpers shared by the whole-program tests and the benchmarks: messages, arithmetic and
# the bookkeeping of the processes a script starts (their pids are kept in the array PIDS).
# shellcheck shell=bash

log() { printf '%s\n' "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }
now() { date +%s.%N; }

# awk with a fixed numeric locale, so decimals always use a dot.
calc() { LC_ALL=C awk "BEGIN { printf \"%.${2:-3}f\", ($1) }"; }

# A process we started is "alive" until it exits; a zombie counts as gone.
alive() {
    local line
    read -r line 2>/dev/null <"/proc/$1/stat" || return 1
    line=${line##*) }          # the state follows the command name in ()
    [[ -n $line && ${line:0:1} != Z ]]
}

# Once reaped, a pid may be reused by anyone: drop it from the kill list.
forget_pid() {
    local -a keep=()
    local p
    for p in "${PIDS[@]}"; do [[ $p == "$1" ]] || keep+=("$p"); done
    PIDS=("${keep[@]}")
}
