#!/usr/bin/env bash
# The packages as a distribution would take them: lintian finds nothing in the .deb but the
# overrides it carries; the .deb installs into an empty root, where the program, its manual pages
# and its desktop files work, and is purged from it without a trace; both binaries pass
# hardening-check; the .rpm carries the same files, requirements from the binaries and the cache
# scriptlets, and comes and goes in a root of its own. Exit 77 (skipped) when a tool is missing.
# Usage: package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=$(realpath "$1")
build=$(realpath "$2")
app_id=org.lobbit.Lobbit

# shellcheck source-path=SCRIPTDIR source=packaging_lib.sh
. "$(dirname "$0")/packaging_lib.sh"
require cpack dpkg dpkg-deb lintian rpm rpmbuild hardening-check readelf gcc man col desktop-file-validate
has() { grep -qxF -- "$2" <<<"$1" || { echo "missing: $2"; return 1; }; }
contains() { grep -qF -- "$2" <<<"$1" || { echo "missing: $2"; return 1; }; }

# Installing into roots of our own: without root, under fakeroot, which is enough for them.
asroot=()
if [ "$(id -u)" -ne 0 ]; then
  command -v fakeroot >/dev/null || { echo "skipped: fakeroot is not installed"; exit 77; }
  asroot=(fakeroot)
fi
quietly() {
  "$@" >"$work/quiet.log" 2>&1 || { cat "$work/quiet.log"; return 1; }
}

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
version=$("$build/lobbit" --version | cut -d' ' -f2)
deb=$(echo "$work"/out/lobbit_"$version"-*_*.deb)
rpm=$(echo "$work"/out/lobbit-"$version"-*.rpm)
check "cpack made the .deb" test -f "$deb"
check "cpack made the .rpm" test -f "$rpm"
[ -f "$deb" ] && [ -f "$rpm" ] || exit 1

# lintian: every finding of warning level and above must be overridden, with a reason.
lintian --show-overrides --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian.log" || true
check "lintian finds no error or warning" empty "$(grep -E '^[EW]: ' "$work/lintian.log")"
check "lintian finds nothing of info level" empty "$(grep -E '^I: ' "$work/lintian.log")"
check "each override has its reason" \
  awk '/^[^#]/ && prev !~ /^#/ { bad = 1; print "no reason: " $0 } { prev = $0 } END { exit bad }' \
  "$src/packaging/debian/lintian-overrides"

# hardening-check on the binaries as packaged. Control-flow protection is marked in a binary only
# when every object linked in carries it, the C library's start files included; where those lack
# it (Debian 12's), our own code is still compiled with it and the check is left out.
dpkg-deb -x "$deb" "$work/deb"
hardening=()
if [ "$(uname -m)" = x86_64 ] &&
   ! readelf -n "$(gcc -print-file-name=Scrt1.o)" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'; then
  hardening+=(--nocfprotection)
  echo "note: the C library's start files lack control-flow protection; hardening-check without it"
fi
check "binaries pass hardening-check" \
  hardening-check "${hardening[@]}" "$work/deb/usr/bin/lobbit" "$work/deb/usr/libexec/lobbit/lobbit-desktop"
# What hardening-check can only guess from the code (stack-clash probes exist only in functions
# with large frames), the compilers' record in the debug information of the build states.
wanted=(-fstack-protector-strong -fstack-clash-protection)
[ "$(uname -m)" != x86_64 ] || wanted+=(-fcf-protection)
producers=$(readelf -p .debug_str "$build/lobbit" "$build/lobbit-desktop" 2>/dev/null |
            grep -oE 'GNU C\+\+[0-9]+ .*' | sort -u)
check "the build's binaries record their C++ units" test -n "$producers"
for flag in "${wanted[@]}"; do
  check "every C++ unit was compiled with $flag" empty "$(grep -vF -- "$flag" <<<"$producers" || true)"
done

# The .rpm: the Debian package's files but the two that are Debian's own.
files_of_deb=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^[^.]*\./, ""); print }' | sort)
files_of_rpm=$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" | awk '$1 !~ /^d/ { sub(/^[^ ]* /, ""); print }' | sort)
check "rpm carries the deb's files" test "$files_of_rpm" = "$(grep -vE \
  '^/usr/share/(doc/lobbit/changelog\.Debian\.gz|lintian/overrides/lobbit)$' <<<"$files_of_deb")"
listing=$(rpm -qlp "$rpm")
for f in /usr/bin/lobbit /usr/libexec/lobbit/lobbit-desktop \
         /usr/share/applications/$app_id.desktop \
         /usr/share/icons/hicolor/scalable/apps/$app_id.svg \
         /usr/share/icons/hicolor/symbolic/apps/$app_id-symbolic.svg \
         /usr/share/metainfo/$app_id.metainfo.xml \
         /usr/share/man/man1/lobbit.1.gz /usr/share/man/ru/man1/lobbit.1.gz \
         /usr/share/doc/lobbit/copyright; do
  check "rpm lists $f" has "$listing" "$f"
done
check "rpm owns no folder of the system" empty "$(grep -xE '/usr(/bin|/libexec|/share(/applications|/icons(/hicolor)?|/man(/man1)?|/metainfo|/doc)?)?' <<<"$listing")"
requires=$(rpm -qpR "$rpm")
for lib in 'libQt6Widgets.so.6()(64bit)' 'libcrypto.so.3()(64bit)' 'libavahi-client.so.3()(64bit)'; do
  check "rpm requires $lib" has "$requires" "$lib"
done
scripts=$(rpm -qp --scripts "$rpm")
for when in postinstall postuninstall; do
  part=$(awk -v w="$when" '/scriptlet/ { on = ($1 == w) } on' <<<"$scripts")
  check "rpm $when refreshes the icon cache" contains "$part" "gtk-update-icon-cache"
  check "rpm $when refreshes the desktop database" contains "$part" "update-desktop-database"
  check "rpm $when is valid sh" sh -n <(sed 1d <<<"$part")
done
check "rpm has the changelog" contains "$(rpm -qp --changelog "$rpm")" "- $version-"
check "rpm names the licence" has "$(rpm -qp --qf '%{LICENSE}\n' "$rpm")" "MIT"

# The .rpm installed into an empty root and erased; its scriptlets would need the root's shell.
# rpm enters the root with chroot, which takes real root.
if [ "$(id -u)" -eq 0 ]; then
  rroot=$work/rpmroot
  rpm_in() { rpm --root="$rroot" --dbpath=/var/lib/rpm "$@"; }
  mkdir -p "$rroot"
  check "rpm makes its database in the root" quietly rpm_in --initdb
  check "rpm installs the package" quietly rpm_in --install --nodeps --noscripts "$rpm"
  check "rpm installed the desktop entry" test -f "$rroot/usr/share/applications/$app_id.desktop"
  check "rpm installed lobbit" test -x "$rroot/usr/bin/lobbit"
  check "rpm erases the package" quietly rpm_in --erase --noscripts lobbit
  # What the system's packages own stays, as folders, when the last user goes.
  check "rpm leaves no file behind" empty "$(cd "$rroot" && find . -not -type d -not -path './var/lib/rpm/*')"
else
  echo "note: not root, so the .rpm is not installed into a root (rpm needs chroot for that)"
fi

# The .deb installed into an empty root and removed from it. Without root, dpkg runs under
# fakeroot, which is enough for a root of our own.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
# The root has none of the libraries' packages: their files are the machine's, found outside it.
in_root() { "${asroot[@]}" dpkg --root="$root" --log=/dev/null --force-depends --force-bad-path "$@"; }

check "dpkg installs the package" quietly in_root --install "$deb"
usr=$root/usr
check "installed lobbit runs" test "$("$usr/bin/lobbit" --version)" = "lobbit $version"
check "desktop program has every library" empty "$(ldd "$usr/libexec/lobbit/lobbit-desktop" | grep 'not found' || true)"
# Through MANPATH, as man looks for the language's folders there (not under -M).
man_text() { MANPATH=$usr/share/man LC_ALL=C.UTF-8 MANWIDTH=80 man "$@" lobbit 2>&1 | col -b; }
check "man lobbit shows the English page" contains "$(LANGUAGE='' LANG=C.UTF-8 man_text)" "NAME"
check "man -L ru lobbit shows the Russian page" contains "$(man_text -L ru)" "НАЗВАНИЕ"
check "installed desktop entry is valid" validate_desktop "$usr/share/applications/$app_id.desktop"
check "installed icon" test -s "$usr/share/icons/hicolor/scalable/apps/$app_id.svg"
check "installed symbolic icon" test -s "$usr/share/icons/hicolor/symbolic/apps/$app_id-symbolic.svg"
servicemenu=$usr/share/kio/servicemenus/lobbit-send.desktop
check "installed service menu is executable" test -x "$servicemenu"
check "installed service menu is valid" validate_desktop "$servicemenu"
check "installed service menu sends with lobbit" has "$(cat "$servicemenu")" "Exec=lobbit %F"
check "installed Nemo action sends with lobbit" \
  has "$(cat "$usr/share/nemo/actions/lobbit-send.nemo_action")" "Exec=lobbit %F"
check "installed Nautilus script is executable" test -x "$usr/share/lobbit/nautilus/Отправить через Lobbit"
check "installed copyright is machine-readable" \
  has "$(head -1 "$usr/share/doc/lobbit/copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
check "installed Debian changelog names this version" \
  contains "$(zcat "$usr/share/doc/lobbit/changelog.Debian.gz" | head -1)" "lobbit ($version-"
check "dpkg knows every installed file" \
  test "$(in_root --listfiles lobbit | sort)" = "$( (cd "$root" && find usr) | sed 's|^|/|' | sort)"
check "dpkg purges the package" quietly in_root --purge lobbit
check "nothing is left" empty "$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -path ./var -not -path ./var/lib)"

finish
