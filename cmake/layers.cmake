# The folders of the service are layers, each one static library built on the
# layers below it:
#   plugin-api, threads < buffers < workers < events < scheduler < core < host
# dvr_layer() makes a folder's library and enforces the order: a layer names
# the layers it is built on, which must exist already, so no circle can form;
# and the configuration fails when a file of the folder includes a header of
# a folder that is neither its own nor one it is built on.
#
# Each layer from buffers up is made twice: <name> as the service runs it,
# and <name>_test_points for the tests, with the points where a test can hold
# or jostle a thread compiled in (threads/test_points.h), built on the test
# variants below it. The two are never linked together.

# dvr_layer(<name> FOLDER <folder> SOURCES <files...> [LAYERS <layers...>]
#           [LIBRARIES <libraries...>] [NO_TEST_POINTS])
function(dvr_layer name)
    cmake_parse_arguments(LAYER "NO_TEST_POINTS" "FOLDER" "SOURCES;LAYERS;LIBRARIES" ${ARGN})
    set(folders ${LAYER_FOLDER})
    foreach(layer IN LISTS LAYER_LAYERS)
        get_property(below GLOBAL PROPERTY DVR_LAYER_${layer}_FOLDERS)
        if(NOT below)
            message(FATAL_ERROR "layer ${name} is built on ${layer}, which is not a layer below it")
        endif()
        list(APPEND folders ${below})
    endforeach()
    list(REMOVE_DUPLICATES folders)
    set_property(GLOBAL PROPERTY DVR_LAYER_${name}_FOLDERS ${folders})
    dvr_check_includes(${name} ${LAYER_FOLDER} "${folders}")

    set(variants ${name})
    if(NOT LAYER_NO_TEST_POINTS)
        list(APPEND variants ${name}_test_points)
    endif()
    foreach(variant IN LISTS variants)
        add_library(${variant} STATIC ${LAYER_SOURCES})
        target_include_directories(${variant} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${variant} PUBLIC ${LAYER_LIBRARIES})
        foreach(layer IN LISTS LAYER_LAYERS)
            if(variant STREQUAL name OR NOT TARGET ${layer}_test_points)
                target_link_libraries(${variant} PUBLIC ${layer})
            else()
                target_link_libraries(${variant} PUBLIC ${layer}_test_points)
            endif()
        endforeach()
    endforeach()
    if(NOT LAYER_NO_TEST_POINTS)
        target_link_libraries(${name}_test_points PUBLIC test_points)
    endif()
endfunction()

# Fails the configuration when a file of `folder` includes "<other>/..." for
# an <other> folder of the project that is not in `allowed`.
function(dvr_check_includes name folder allowed)
    file(GLOB files ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach(file IN LISTS files)
        file(STRINGS ${file} includes REGEX "^#include \"[a-z-]+/")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([a-z-]+)/.*" "\\1" included ${line})
            if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${included} AND NOT included IN_LIST allowed)
                message(FATAL_ERROR "${file} includes from ${included}/, which layer ${name} is not built on")
            endif()
        endforeach()
    endforeach()
endfunction()
