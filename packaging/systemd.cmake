# The systemd unit. It starts the service through the link in the state
# directory, which the package's maintainer scripts make; its documentation
# is known only when installing (`--prefix`, or /usr in the package), so the
# unit is configured then.
install(CODE "
    set(DVR_STATE_DIR \"${DVR_STATE_DIR}\")
    set(DVR_DOC_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/varidaroza.service.in\"
                   \"${CMAKE_BINARY_DIR}/varidaroza.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/varidaroza.service DESTINATION lib/systemd/system)
