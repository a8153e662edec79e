# The plugin author's kit beyond the boundary header: the helper header
# beside it, and with the documentation the example plugins and a plugin
# template, each with what builds it against the installed kit through
# find_package(dvrplugin) (CMakeLists.txt) or pkg-config (Makefile).
install(FILES plugin-api/dvrplugin_helpers.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.h" PATTERN "*.c" PATTERN "*.cpp" PATTERN "CMakeLists.txt" PATTERN "Makefile")
install(DIRECTORY plugin-template/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/plugin-template)
