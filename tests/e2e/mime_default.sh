#!/usr/bin/env bash
# Lobbit is never the application a file opens with by default.
#
#   tests/e2e/mime_default.sh BUILD_DIR
#
# Installs the build into a temporary prefix, builds the desktop entries'
# MIME cache there (update-desktop-database), and asks GLib (`gio mime`) and
# xdg-utils (`xdg-mime query default`) for the applications of a few types,
# with the XDG folders pointed at that prefix and at nothing but the system's
# MIME type database besides. Where no other application claims a type, an
# entry that lists it would be the default: Lobbit must not be the answer,
# nor be listed for the type at all.
#
# Exit: 0 passed, 1 failed, 2 usage, 77 skipped (a tool is missing).
set -euo pipefail

(($# == 1)) || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(realpath -- "$1")
APP_ID=org.lobbit.Lobbit
TYPES=(text/plain inode/directory application/octet-stream image/jpeg)

skip() { echo "SKIPPED: $*"; exit 77; }
command -v gio >/dev/null || skip "gio (package libglib2.0-bin) is missing"
command -v xdg-mime >/dev/null || skip "xdg-mime (package xdg-utils) is missing"
command -v update-desktop-database >/dev/null || skip "update-desktop-database (package desktop-file-utils) is missing"
command -v update-mime-database >/dev/null || skip "update-mime-database (package shared-mime-info) is missing"
[[ -f /usr/share/mime/packages/freedesktop.org.xml ]] || skip "the MIME type database (package shared-mime-info) is missing"

WORK=$(mktemp -d)
trap 'rm -rf -- "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log" 2>&1 || {
    cat "$WORK/install.log"
    echo "FAIL: cmake --install"
    exit 1
}
apps="$WORK/prefix/share/applications"
[[ -f $apps/$APP_ID.desktop ]] || { echo "FAIL: no $APP_ID.desktop installed"; exit 1; }
update-desktop-database "$apps"
# The type database alone, rebuilt in a place of our own: no other application's entries.
mkdir -p "$WORK/types/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$WORK/types/mime/packages/"
update-mime-database "$WORK/types/mime" >"$WORK/mime.log" 2>&1
mkdir -p "$WORK/home/.config" "$WORK/home/.local/share"

in_prefix() {
    env -i PATH="$PATH" HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" \
        XDG_DATA_HOME="$WORK/home/.local/share" XDG_CONFIG_DIRS="$WORK/xdg" \
        XDG_DATA_DIRS="$WORK/prefix/share:$WORK/types" "$@"
}

if grep -qF "$APP_ID.desktop" "$apps/mimeinfo.cache" 2>/dev/null; then
    fail "the MIME cache lists Lobbit: $(grep -F "$APP_ID" "$apps/mimeinfo.cache" | head -3)"
else
    echo "ok: the MIME cache lists Lobbit for no type"
fi
for type in "${TYPES[@]}"; do
    out=$(in_prefix gio mime "$type" 2>&1) || true
    if grep -qF "$APP_ID" <<<"$out"; then
        fail "gio mime $type names Lobbit: $(tr '\n' ' ' <<<"$out")"
    else
        echo "ok: gio mime $type: $(head -n 1 <<<"$out")"
    fi
    out=$(in_prefix xdg-mime query default "$type" 2>&1) || true
    if grep -qF "$APP_ID" <<<"$out"; then
        fail "xdg-mime query default $type is Lobbit"
    else
        echo "ok: xdg-mime query default $type: '${out}'"
    fi
done
((failures == 0)) || { echo "$failures failed"; exit 1; }
echo "PASSED"
