# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS): puts
# right what CPack gets wrong in the -dbgsym packages. Its md5sums name the
# files by their paths in the staging area, it makes the symbol files
# executable, and it gives the package no copyright or changelog; like
# Debian's own debug packages, each gets its documentation directory as a
# link to its binary package's.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "/([^/_]+)-dbgsym_[^/]+\\.ddeb$")
        continue()
    endif()
    set(binary_package ${CMAKE_MATCH_1})
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND ${DPKG_DEB} --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)

    file(GLOB_RECURSE symbol_files RELATIVE ${tree} ${tree}/usr/*)
    set(md5sums "")
    foreach(file IN LISTS symbol_files)
        file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file(MD5 ${tree}/${file} sum)
        string(APPEND md5sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE ${tree}/DEBIAN/md5sums "${md5sums}")

    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${binary_package} ${tree}/usr/share/doc/${binary_package}-dbgsym SYMBOLIC)

    execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${tree} ${package}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${tree})
endforeach()
