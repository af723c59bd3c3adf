# Read by cpack once per generator. The Debian package also carries the "debian" install
# component: its changelog in Debian's form and the lintian overrides.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 lobbit_build_dir)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${lobbit_build_dir} lobbit debian /)
endif()
