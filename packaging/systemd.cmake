# The systemd unit. ExecStart needs the service's final path, known only when
# installing (`--prefix`, or /usr in the package), so the unit is configured
# then.
install(CODE "
    set(DVR_SERVICE_PATH \"\${CMAKE_INSTALL_PREFIX}/${DVR_SERVICE_DIR}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/varidaroza.service.in\"
                   \"${CMAKE_BINARY_DIR}/varidaroza.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/varidaroza.service DESTINATION lib/systemd/system)
