# shellcheck shell=sh
# After the package's files come or go: the icon theme's cache and the desktop's
# list of which application opens which types. Neither failing is the package's failure.
touch --no-create /usr/share/icons/hicolor >/dev/null 2>&1 || :
if command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache --quiet /usr/share/icons/hicolor >/dev/null 2>&1 || :
fi
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database --quiet /usr/share/applications >/dev/null 2>&1 || :
fi
