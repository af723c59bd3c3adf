#!/usr/bin/env bash
# Desktop integration: the entries pass the validators of their formats, and `cmake --install`
# lays everything out where desktops look for it. Exit 77 (skipped) when a validator is missing.
# Usage: packaging.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(realpath "$1")
build=$(realpath "$2")
app_id=org.lobbit.Lobbit
pkg=$src/packaging

# shellcheck source-path=SCRIPTDIR source=packaging_lib.sh
. "$(dirname "$0")/packaging_lib.sh"
require desktop-file-validate appstreamcli xmllint cmake

# The value of KEY in the main group of a desktop file.
entry() { sed -n "/^\[Desktop Entry\]/,/^\[/{s/^$2=//p}" "$1"; }
has() { grep -qxF -- "$2" "$1"; }

desktop=$pkg/$app_id.desktop
metainfo=$build/doc/$app_id.metainfo.xml
servicemenu=$pkg/file-managers/lobbit-send.desktop
nemo=$pkg/file-managers/lobbit-send.nemo_action
script="$pkg/file-managers/nautilus/Отправить через Lobbit"

check "desktop entry is valid" validate_desktop "$desktop"
check "Dolphin service menu is valid" validate_desktop "$servicemenu"
# Pedantic validation. The one hint let through is the capital in the id, which is also the
# D-Bus name and the desktop entry's name, where the capital is the convention.
validate_metainfo() {
  local out
  out=$(appstreamcli validate --pedantic --no-net --no-color "$1" 2>&1) || { echo "$out"; return 1; }
  if grep -E '^[EWIP]: ' <<<"$out" | grep -v ' cid-contains-uppercase-letter '; then return 1; fi
}
check "metainfo is valid, pedantically" validate_metainfo "$metainfo"
check "metainfo names the licence by its SPDX id" grep -qF "<project_license>MIT</project_license>" "$metainfo"
check "metainfo provides the command" grep -qF "<binary>lobbit</binary>" "$metainfo"
check "metainfo provides the desktop id" grep -qF "<id>$app_id.desktop</id>" "$metainfo"
check "metainfo has the content rating" grep -qF '<content_rating type="oars-1.1">' "$metainfo"
# Every version of the changelog is a release, with its date.
while read -r version date; do
  check "metainfo has release $version" grep -qF "<release version=\"$version\" date=\"$date\">" "$metainfo"
done < <(sed -nE 's/^## ([^ ]+) (—|-) ([0-9-]+)$/\1 \3/p' "$src/CHANGELOG.md")
check "application icon is well-formed" xmllint --noout "$pkg/icons/$app_id.svg"
check "symbolic icon is well-formed" xmllint --noout "$pkg/icons/$app_id-symbolic.svg"
check "symbolic icon is 16 by 16" grep -q 'viewBox="0 0 16 16"' "$pkg/icons/$app_id-symbolic.svg"
check "crossed-out symbolic icon is well-formed" xmllint --noout "$pkg/icons/$app_id-off-symbolic.svg"

check "desktop entry starts lobbit with the files" test "$(entry "$desktop" Exec)" = "lobbit %F"
check "desktop entry names its icon by the id" test "$(entry "$desktop" Icon)" = "$app_id"
check "desktop entry categories" test "$(entry "$desktop" Categories)" = "Network;FileTransfer;"
check "desktop entry claims no file type" test -z "$(entry "$desktop" MimeType)"
check "desktop entry has a Russian comment" grep -q '^Comment\[ru\]=.' "$desktop"
check "metainfo launches the desktop entry" \
  grep -qF "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo"

check "service menu sends with lobbit" has "$servicemenu" "Exec=lobbit %F"
check "service menu has the Russian title" has "$servicemenu" "Name[ru]=Отправить через Lobbit"
check "Nemo action is one" has "$nemo" "[Nemo Action]"
check "Nemo action sends with lobbit" has "$nemo" "Exec=lobbit %F"
check "Nemo action quotes each file" has "$nemo" "Quote=double"
check "Nemo action has the Russian title" has "$nemo" "Name[ru]=Отправить через Lobbit"
check "Nautilus script is valid sh" sh -n "$script"

# The script hands lobbit absolute paths whatever Nautilus gives it.
mkdir -p "$work/bin" "$work/folder"
printf '#!/bin/sh\nfor a do printf "%%s\\n" "$a"; done\n' >"$work/bin/lobbit"
chmod +x "$work/bin/lobbit"
got=$(cd "$work/folder" && PATH="$work/bin:$PATH" sh "$script" "a b" /abs/c -n)
check "Nautilus script passes absolute paths" \
  test "$got" = "$(printf '%s\n' "$work/folder/a b" /abs/c "$work/folder/-n")"

# Installation into a staging root, as a package build does it.
stage=$work/stage
if DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  echo "ok: cmake --install"
else
  cat "$work/install.log"
  echo "FAIL: cmake --install"
  failures=$((failures + 1))
fi
root=$stage/usr
for f in bin/lobbit libexec/lobbit/lobbit-desktop \
         share/applications/$app_id.desktop \
         share/metainfo/$app_id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$app_id.svg \
         share/icons/hicolor/symbolic/apps/$app_id-symbolic.svg \
         share/icons/hicolor/symbolic/apps/$app_id-off-symbolic.svg \
         share/kio/servicemenus/lobbit-send.desktop \
         share/nemo/actions/lobbit-send.nemo_action \
         "share/lobbit/nautilus/Отправить через Lobbit" \
         share/man/man1/lobbit.1.gz share/man/ru/man1/lobbit.1.gz \
         share/doc/lobbit/copyright share/doc/lobbit/changelog.gz; do
  check "installed $f" test -f "$root/$f"
done
check "installed lobbit is executable" test -x "$root/bin/lobbit"
check "installed desktop program is executable" test -x "$root/libexec/lobbit/lobbit-desktop"
check "installed service menu is executable" test -x "$root/share/kio/servicemenus/lobbit-send.desktop"
check "installed Nautilus script is executable" test -x "$root/share/lobbit/nautilus/Отправить через Lobbit"
check "installed desktop entry is valid" validate_desktop "$root/share/applications/$app_id.desktop"
check "plain install leaves out what only the Debian package carries" \
  test ! -e "$root/share/doc/lobbit/changelog.Debian.gz" -a ! -e "$root/share/lintian"
check "installed metainfo matches its desktop entry" \
  appstreamcli validate-tree --no-net --no-color "$stage/usr"

finish
