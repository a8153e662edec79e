# Fuzzing build: -DDVR_FUZZ=ON, configured with CC=clang CXX=clang++.
# Instruments every target for libFuzzer and with the address and
# undefined-behaviour sanitizers, so the core and the probe plugins report
# coverage and faults alike. Included by the top level before any target
# is made, since compile options reach only the targets made after them;
# the fuzz targets themselves are in this folder's CMakeLists.txt.
option(DVR_FUZZ "Instrument everything for libFuzzer and build the fuzz targets (clang only)" OFF)
if(DVR_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "DVR_FUZZ needs clang: configure with CC=clang CXX=clang++")
    endif()
    if(NOT DVR_SANITIZE STREQUAL "")
        message(FATAL_ERROR "DVR_FUZZ brings its own sanitizers: leave DVR_SANITIZE empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # The sanitizers bring their own allocator.
    set(DVR_WITH_TCMALLOC OFF)
endif()
