# `cpack -G DEB` in the build directory: one package, varidaroza, holding
# everything the installation lays out, under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varidaroza)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "varidaroza developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plugin host of a digital video recording system")
set(CPACK_PACKAGE_DESCRIPTION
    "Loads the plugin libraries of a DVR system from its own directory, opens them and carries events between them. Also ships varidaroza-inspect and the plugin author's header with its pkg-config and CMake package files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The unit is configured while installing and must see /usr as the prefix,
# not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The runtime libraries' packages, taken from what the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
