# Installation: the service program, the example plugins (not live), the
# inspection tool, the plugin author's kit and the docs.
# `cmake --install <build> --prefix <dir>` lays it all out under <dir>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Everything but the examples belongs to the service's package.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME service)

# The service finds its plugins and writes its reports beside its executable
# as started. The program stays under the prefix, which is read-only; it is
# started through a link in the state directory, where the plugins, the
# reports and the configuration live (see packaging/).
set(DVR_SERVICE_DIR lib/varidaroza)
set(DVR_STATE_DIR /var/lib/varidaroza)
install(TARGETS varidaroza RUNTIME DESTINATION ${DVR_SERVICE_DIR})
install(TARGETS varidaroza-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every plugin library built under examples/ ships in examples/ beside the
# program, apart from any live plugin directory: an administrator copies the
# ones wanted into the state directory. Tests read DVR_EXAMPLE_PLUGINS to
# build them before they install.
function(dvr_collect_plugins directory)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type STREQUAL "MODULE_LIBRARY")
            set_property(GLOBAL APPEND PROPERTY DVR_EXAMPLE_PLUGINS ${target})
        endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        dvr_collect_plugins(${subdirectory})
    endforeach()
endfunction()
dvr_collect_plugins(${CMAKE_CURRENT_SOURCE_DIR}/examples)
get_property(DVR_EXAMPLE_PLUGINS GLOBAL PROPERTY DVR_EXAMPLE_PLUGINS)
if(DVR_EXAMPLE_PLUGINS)
    install(TARGETS ${DVR_EXAMPLE_PLUGINS} LIBRARY DESTINATION ${DVR_SERVICE_DIR}/examples COMPONENT examples)
endif()

# The plugin author's kit: the boundary header, found through pkg-config or
# through find_package(dvrplugin) as the target dvrplugin::dvrplugin. Both
# describe the header alone, so they live in the architecture-free share/.
set(DVR_KIT_CMAKE_DIR ${CMAKE_INSTALL_DATADIR}/cmake/dvrplugin)
install(FILES plugin-api/dvrplugin.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(packaging/dvrplugin.pc.in dvrplugin.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dvrplugin.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)
configure_package_config_file(packaging/dvrpluginConfig.cmake.in dvrpluginConfig.cmake
    INSTALL_DESTINATION ${DVR_KIT_CMAKE_DIR}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(dvrpluginConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dvrpluginConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/dvrpluginConfigVersion.cmake
        DESTINATION ${DVR_KIT_CMAKE_DIR})

install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")
include(cmake/plugin_kit.cmake)

include(packaging/systemd.cmake)
include(packaging/debian.cmake)
