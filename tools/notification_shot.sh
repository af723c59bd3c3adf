#!/usr/bin/env bash
# Renders one of Lobbit's notifications as dunst draws it, on a display and a session bus of
# its own (Xvfb, dbus-run-session), into a PNG for the README.
#
#   tools/notification_shot.sh [BUILD_DIR] [OUT.png]
#
# Needs: xvfb, dunst, dbus, xdotool, imagemagick.
set -euo pipefail

ROOT=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
OUT=${2:-$ROOT/docs/notification.png}
cmake --build "$BUILD" --target notification_shot >/dev/null

WORK=$(mktemp -d)
XVFB_PID=""
cleanup() {
    [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 800x300x24 -nolisten tcp 3>"$WORK/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 50); do [[ -s $WORK/display ]] && break; sleep 0.1; done
export DISPLAY=":$(cat "$WORK/display")"

# A light theme, as a desktop's default would be; the icon from the project's own files.
mkdir -p "$WORK/icons/hicolor/scalable/apps"
cp "$ROOT/packaging/icons/org.lobbit.Lobbit.svg" "$WORK/icons/hicolor/scalable/apps/"
cat >"$WORK/dunstrc" <<CONF
[global]
    width = 380
    origin = top-right
    offset = 12x12
    font = DejaVu Sans 10
    markup = full
    format = "<b>%s</b>\n%b"
    frame_width = 1
    frame_color = "#c8c8cc"
    corner_radius = 8
    padding = 12
    horizontal_padding = 12
    icon_position = left
    max_icon_size = 48
    icon_path = $WORK/icons/hicolor/scalable/apps
    enable_recursive_icon_lookup = false
[urgency_normal]
    background = "#fafafa"
    foreground = "#1e1e20"
    timeout = 0
CONF

export ROOT BUILD OUT WORK
dbus-run-session -- bash -c '
    dunst -config "$WORK/dunstrc" 2>"$WORK/dunst.log" &
    "$BUILD/notification_shot"
    sleep 1
    win=$(xdotool search --onlyvisible --class Dunst | head -n 1)
    import -window "$win" "$OUT"
    kill %1
'
echo "wrote $OUT"
