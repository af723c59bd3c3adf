# Installation into the XDG places under the prefix, and the Debian package made from it by CPack.
# The application id names the desktop entry, the icon, the metainfo and the bus name alike.
include(GNUInstallDirs)

set(LOBBIT_APP_ID org.lobbit.Lobbit)
set(LOBBIT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(LOBBIT_EXECUTABLE_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS lobbit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS lobbit-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/lobbit)

install(FILES ${LOBBIT_PACKAGING_DIR}/${LOBBIT_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LOBBIT_PACKAGING_DIR}/${LOBBIT_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${LOBBIT_PACKAGING_DIR}/icons/${LOBBIT_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The tray item's two states by name, which panels recolour to their own text colour.
install(FILES ${LOBBIT_PACKAGING_DIR}/icons/${LOBBIT_APP_ID}-symbolic.svg
              ${LOBBIT_PACKAGING_DIR}/icons/${LOBBIT_APP_ID}-off-symbolic.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/symbolic/apps)

# File-manager actions. Dolphin (KIO 5.85 and later) wants its service menus executable; Nautilus
# takes scripts only from the user's own folder, so ours waits under share/lobbit to be linked there.
install(FILES ${LOBBIT_PACKAGING_DIR}/file-managers/lobbit-send.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kio/servicemenus
        PERMISSIONS ${LOBBIT_EXECUTABLE_PERMISSIONS})
install(FILES ${LOBBIT_PACKAGING_DIR}/file-managers/lobbit-send.nemo_action
        DESTINATION ${CMAKE_INSTALL_DATADIR}/nemo/actions)
install(PROGRAMS "${LOBBIT_PACKAGING_DIR}/file-managers/nautilus/Отправить через Lobbit"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lobbit/nautilus)

# The Debian package. Its library dependencies come from the binary (dpkg-shlibdeps); what is
# loaded at run time as a plugin or spoken to over a socket can only be recommended by name.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lobbit)
set(CPACK_PACKAGE_VENDOR "Lobbit developers")
set(CPACK_PACKAGE_CONTACT "Lobbit developers <dev@lobbit.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://lobbit.org/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send files, folders and links to nearby devices")
set(CPACK_PACKAGE_DESCRIPTION
    "Lobbit sends files, folders and links to computers and phones on the same\n\
local network, and receives what they send, without accounts or a server in\n\
between. It lives in the panel; files dropped on its window, opened with it\n\
or sent from the file manager go to the chosen device. Devices are found\n\
with DNS-SD, and every transfer is encrypted.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Lobbit developers <dev@lobbit.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://lobbit.org/")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Native Wayland windows, SVG icons of the icon theme, and the system's mDNS responder (without it
# the program runs an embedded one).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, libqt6svg6, avahi-daemon")
# GNOME Shell shows tray items only through this extension.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/")
include(CPack)

# The entries checked by the validators of their formats, and the installed layout.
if(BUILD_TESTING)
  add_test(NAME e2e.packaging
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/packaging.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(e2e.packaging PROPERTIES LABELS "e2e;packaging" SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
