# Installation into the XDG places under the prefix; the packages are made from it (Package.cmake).
# The application id names the desktop entry, the icon, the metainfo and the bus name alike.
include(GNUInstallDirs)

set(LOBBIT_APP_ID org.lobbit.Lobbit)
set(LOBBIT_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(LOBBIT_EXECUTABLE_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(LOBBIT_CONTACT "Lobbit developers <dev@lobbit.org>")
set(LOBBIT_PACKAGE_RELEASE 1)
include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)

install(TARGETS lobbit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS lobbit-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/lobbit)
# A stripped install (as the packages make) also drops the compilers' version strings, as
# Debian's own packaging does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(file ${CMAKE_INSTALL_BINDIR}/lobbit ${CMAKE_INSTALL_LIBEXECDIR}/lobbit/lobbit-desktop)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${file}\" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")

install(FILES ${LOBBIT_PACKAGING_DIR}/${LOBBIT_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${LOBBIT_DOC_BUILD_DIR}/${LOBBIT_APP_ID}.metainfo.xml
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

# The manual pages, the licence and what each version brought.
install(FILES ${PROJECT_BINARY_DIR}/man/man1/lobbit.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/man/ru/man1/lobbit.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/ru/man1)
install(FILES ${LOBBIT_DOC_BUILD_DIR}/copyright ${LOBBIT_DOC_BUILD_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What only the Debian package carries: a plain install and the RPM leave this component out.
install(FILES ${LOBBIT_DOC_BUILD_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${LOBBIT_PACKAGING_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lobbit
        COMPONENT debian EXCLUDE_FROM_ALL)

include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)

# The entries checked by the validators of their formats and the installed layout; the manual
# pages against the program's help; the packages against the distributions' checkers.
if(BUILD_TESTING)
  add_test(NAME e2e.packaging
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/packaging.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  set_tests_properties(e2e.packaging PROPERTIES LABELS "e2e;packaging" SKIP_RETURN_CODE 77 TIMEOUT 120)
  add_test(NAME e2e.manual
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/manual.sh ${PROJECT_BINARY_DIR} $<TARGET_FILE:lobbit>)
  set_tests_properties(e2e.manual PROPERTIES LABELS "e2e;packaging" SKIP_RETURN_CODE 77 TIMEOUT 120)
  # The packages are made of a hardened build only: the release preset's.
  if(LOBBIT_HARDENED)
    add_test(NAME e2e.package
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/package.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    set_tests_properties(e2e.package PROPERTIES LABELS "e2e;packaging" SKIP_RETURN_CODE 77 TIMEOUT 300)
  endif()
endif()
