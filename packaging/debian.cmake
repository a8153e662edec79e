# `cpack -G DEB` in the build directory: the service, varidaroza, and the
# example plugins, varidaroza-examples, each with its debug symbols in a
# -dbgsym package; the binaries in the packages are stripped.
set(DVR_PACKAGE_MAINTAINER "varidaroza developers <varidaroza@example.org>"
    CACHE STRING "The Maintainer of the Debian packages, as \"name <address>\"")
set(DVR_PROGRAM /usr/${DVR_SERVICE_DIR}/varidaroza)

# The maintainer scripts: the state directory and the unit's life cycle.
set(DVR_MAINTAINER_SCRIPTS ${CMAKE_BINARY_DIR}/debian)
foreach(script postinst postrm)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/${script}.in ${DVR_MAINTAINER_SCRIPTS}/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
file(COPY ${CMAKE_CURRENT_LIST_DIR}/debian/prerm DESTINATION ${DVR_MAINTAINER_SCRIPTS})

# Every package carries the copyright file and the changelog, compressed as
# Debian wants it: at the highest level, with no time stamp.
find_program(GZIP gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${DVR_MAINTAINER_SCRIPTS}/changelog @ONLY)
add_custom_command(OUTPUT ${DVR_MAINTAINER_SCRIPTS}/changelog.gz
    COMMAND ${GZIP} -9nc ${DVR_MAINTAINER_SCRIPTS}/changelog > ${DVR_MAINTAINER_SCRIPTS}/changelog.gz
    DEPENDS ${DVR_MAINTAINER_SCRIPTS}/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${DVR_MAINTAINER_SCRIPTS}/changelog.gz)
set(DVR_PACKAGE_DOCS ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${DVR_MAINTAINER_SCRIPTS}/changelog.gz)
install(FILES ${DVR_PACKAGE_DOCS} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/varidaroza COMPONENT service)
install(FILES ${DVR_PACKAGE_DOCS} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/varidaroza-examples COMPONENT examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varidaroza)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DVR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# The unit is configured while installing and must see /usr as the prefix,
# not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# The runtime libraries' packages, taken from what the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/debug_packages.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME varidaroza)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Plugin host of a digital video recording system
Loads the plugin libraries of a DVR system from its state directory,
/var/lib/varidaroza, opens them and carries events between them, as a
supervised systemd service. Also ships varidaroza-inspect and the plugin
author's header with its pkg-config and CMake package files.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
    ${DVR_MAINTAINER_SCRIPTS}/postinst ${DVR_MAINTAINER_SCRIPTS}/prerm ${DVR_MAINTAINER_SCRIPTS}/postrm)

set(CPACK_DEBIAN_EXAMPLES_PACKAGE_NAME varidaroza-examples)
set(CPACK_COMPONENT_EXAMPLES_DESCRIPTION "Example plugins of the varidaroza DVR plugin host
A console log, a synthetic camera, a recorder that keeps the latest minute
in a ring, a player and a frame counter. None is live: copy the ones
wanted into /var/lib/varidaroza/plugins and restart the service.")
set(CPACK_DEBIAN_EXAMPLES_PACKAGE_DEPENDS "varidaroza (= ${PROJECT_VERSION})")
include(CPack)
