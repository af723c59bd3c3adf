# The Debian and RPM packages made by CPack from one install; `cpack` alone makes both.
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PACKAGE_NAME lobbit)
set(CPACK_PACKAGE_VENDOR "The Lobbit developers")
set(CPACK_PACKAGE_CONTACT "${LOBBIT_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files, folders and links to nearby devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Lobbit sends files, folders and links to computers and phones on the same\n\
local network, and receives what they send, without accounts or a server in\n\
between. It lives in the panel; files dropped on its window, opened with it\n\
or sent from the file manager go to the chosen device. Devices are found\n\
with DNS-SD, and every transfer is encrypted.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Folders as a distribution makes them, whatever the umask of the one who builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Per generator: the Debian package adds the install component of its own.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackGenerator.cmake)

# Debian. Library dependencies come from the binary (dpkg-shlibdeps); what is loaded at run time
# as a plugin or spoken to over a socket can only be recommended by name. The icon and desktop
# caches are refreshed by the triggers of the packages that own them.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LOBBIT_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${LOBBIT_PACKAGE_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Native Wayland windows, SVG icons of the icon theme, and the system's mDNS responder (without it
# the program runs an embedded one).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, libqt6svg6, avahi-daemon")
# GNOME Shell shows tray items only through this extension.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")

# RPM. Requirements come from the binaries' sonames (rpmbuild's dependency generator); the
# scriptlets refresh the caches where no file trigger of the distribution does.
set(CPACK_RPM_PACKAGE_RELEASE ${LOBBIT_PACKAGE_RELEASE})
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n")
set(CPACK_RPM_PACKAGE_AUTOREQPROV ON)
# The scriptlets and the program's way to its desktop executable know the prefix.
set(CPACK_PACKAGE_RELOCATABLE OFF)
# The same files as the Debian package: no build-id links beside them.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
set(CPACK_RPM_CHANGELOG_FILE ${LOBBIT_DOC_BUILD_DIR}/rpm-changelog)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${LOBBIT_PACKAGING_DIR}/rpm/refresh-caches.sh)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${LOBBIT_PACKAGING_DIR}/rpm/refresh-caches.sh)
set(CPACK_RPM_USER_FILELIST
    "%license ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/copyright"
    "%doc ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/changelog.gz")
# Folders the distribution's filesystem and desktop packages own; the package owns only its own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION)
foreach(dir ${CMAKE_INSTALL_LIBEXECDIR} ${CMAKE_INSTALL_DATADIR}/applications
            ${CMAKE_INSTALL_DATADIR}/metainfo ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_MANDIR}/man1
            ${CMAKE_INSTALL_MANDIR}/ru ${CMAKE_INSTALL_MANDIR}/ru/man1 ${CMAKE_INSTALL_DATADIR}/icons
            ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${CPACK_PACKAGING_INSTALL_PREFIX}/${dir})
endforeach()
foreach(size scalable symbolic)
  foreach(dir ${size} ${size}/apps ${size}/status)
    list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
         ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor/${dir})
  endforeach()
endforeach()

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)
