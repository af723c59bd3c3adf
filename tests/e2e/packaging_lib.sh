# What the packaging tests share: skipping where a tool is missing, a work folder removed at
# exit, checks that count failures and the verdict at the end.
# shellcheck shell=bash

require() {  # require TOOL... : exit 77 (skipped) unless every one is installed
  local tool
  for tool do
    if ! command -v "$tool" >/dev/null; then
      echo "skipped: $tool is not installed"
      exit 77
    fi
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; failures=$((failures + 1)); fi
}

# Succeeds on empty text; prints it otherwise (for checks of tools whose findings are output).
empty() { [ -z "$1" ] || { echo "$1"; return 1; }; }

# desktop-file-validate prints its errors but exits 0 on some; any output is a finding.
validate_desktop() {
  local out
  out=$(desktop-file-validate "$1" 2>&1) || { echo "$out"; return 1; }
  empty "$out"
}

finish() {
  echo "$failures failed"
  [ "$failures" -eq 0 ]
}
