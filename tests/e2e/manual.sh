#!/usr/bin/env bash
# The manual pages: man formats both without a warning, and each names every command, option,
# environment variable and exit status the program has, as its own help lists them.
# Exit 77 (skipped) when man is missing.
# Usage: manual.sh BUILD_DIR LOBBIT
set -euo pipefail

build=$(realpath "$1")
lobbit=$2

# shellcheck source-path=SCRIPTDIR source=packaging_lib.sh
. "$(dirname "$0")/packaging_lib.sh"
require man col

# As lintian runs it: any message from groff or man is a finding.
no_warnings() {
  local out
  out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null) || {
    echo "$out"; return 1; }
  empty "$out"
}

# The page as a reader sees it, without the formatting's hyphens and breaks.
text_of() { LC_ALL=C.UTF-8 MANWIDTH=1000 man -E UTF-8 -l "$1" 2>/dev/null | col -b; }
mentions() { grep -qF -- "$2" <<<"$1" || { echo "not mentioned: $2"; return 1; }; }

# What the program itself says it has.
flags() { grep -oE -- '(^|[ [|])--?[a-z][a-z-]*' | tr -d ' [|' | sort -u; }
options=$("$lobbit" --help | flags)
commands="receive send peers --selftest"
variables="LOBBIT_PORT LOBBIT_MDNS LOBBIT_MDNS_DEBUG DISPLAY WAYLAND_DISPLAY XDG_CONFIG_HOME"
[ -n "$options" ] || { echo "FAIL: lobbit --help names no option"; exit 1; }

declare -A heading=([en]="EXIT STATUS" [ru]="КОДЫ ЗАВЕРШЕНИЯ")
declare -A firewall=([en]="FIREWALLS" [ru]="МЕЖСЕТЕВЫЕ ЭКРАНЫ")
declare -A desktop=([en]="THE DESKTOP PROGRAM" [ru]="ПРОГРАММА ДЛЯ РАБОЧЕГО СТОЛА")
for lang in en ru; do
  if [ "$lang" = en ]; then page=$build/man/man1/lobbit.1; else page=$build/man/$lang/man1/lobbit.1; fi
  check "$lang page is formatted without warnings" no_warnings "$page"
  text=$(text_of "$page")
  check "$lang page carries the version" mentions "$text" "Lobbit $("$lobbit" --version | cut -d' ' -f2)"
  for word in $commands $options $variables; do
    check "$lang page names $word" mentions "$text" "$word"
  done
  for per_command in receive send peers; do
    for word in $("$lobbit" "$per_command" --help | flags); do
      check "$lang page names $per_command $word" mentions "$text" "$word"
    done
  done
  check "$lang page has the exit statuses" mentions "$text" "${heading[$lang]}"
  for status in 0 1 2; do
    check "$lang page explains status $status" grep -qxE "\s+$status" <<<"$text"
  done
  check "$lang page has the firewall note" mentions "$text" "${firewall[$lang]}"
  check "$lang page opens mDNS in the firewall" mentions "$text" "5353/udp"
  check "$lang page describes the desktop program" mentions "$text" "${desktop[$lang]}"
  check "$lang page names the files written" mentions "$text" "lobbit/lobbit.conf"
  check "$lang page names the save folder" mentions "$text" "Lobbit/"
done
check "Russian page is in Russian" mentions "$(text_of "$build/man/ru/man1/lobbit.1")" "НАЗВАНИЕ"

finish
