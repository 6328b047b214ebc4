# SPDX-License-Identifier: LGPL-2.1-or-later
# Which NVMM buffer library the plugin opens first at run time. Nothing links
# it: JetPack 4 has libnvbuf_utils, JetPack 5.1.2 and later only
# libnvbufsurface, and the plugin must load on both. The choice follows what
# the board has, as its Multimedia API headers or its libraries show.
set(KAVO_NVMM "" CACHE STRING
    "NVMM buffer library the plugin tries first: nvbufsurface, nvbuf_utils or none (no NVMM); empty: what this board has")
set_property(CACHE KAVO_NVMM PROPERTY STRINGS "" nvbufsurface nvbuf_utils none)
# A cross build looks at the board's root (CMAKE_SYSROOT) instead of this machine.
set(KAVO_MMAPI_INCLUDE_DIR ${CMAKE_SYSROOT}/usr/src/jetson_multimedia_api/include CACHE PATH
    "The Multimedia API's headers (package nvidia-l4t-jetson-multimedia-api)")

# L4T up to R36.2 keeps the libraries in tegra/, later releases in nvidia/.
set(KAVO_BOARD_LIBRARY_DIRS /usr/lib/aarch64-linux-gnu/tegra /usr/lib/aarch64-linux-gnu/nvidia
    CACHE STRING "Where the board keeps its NVMM buffer libraries")
set(KAVO_L4T_RELEASE_FILE ${CMAKE_SYSROOT}/etc/nv_tegra_release CACHE FILEPATH
    "The board's release, for the configure line")
find_library(KAVO_BOARD_NVBUFSURFACE NAMES nvbufsurface libnvbufsurface.so.1.0.0
             PATHS ${KAVO_BOARD_LIBRARY_DIRS} NO_DEFAULT_PATH)
find_library(KAVO_BOARD_NVBUF_UTILS NAMES nvbuf_utils libnvbuf_utils.so.1.0.0
             PATHS ${KAVO_BOARD_LIBRARY_DIRS} NO_DEFAULT_PATH)

# JetPack 4 has a libnvbufsurface too (for DeepStream), without the
# NvBufSurfaceAllocate a camera source needs: a library alone that lacks it
# does not select NvBufSurface.
set(kavo_nvbufsurface_allocates TRUE)
if(KAVO_BOARD_NVBUFSURFACE AND CMAKE_NM)
    execute_process(COMMAND ${CMAKE_NM} -D --defined-only ${KAVO_BOARD_NVBUFSURFACE}
                    OUTPUT_VARIABLE kavo_nvbufsurface_symbols ERROR_QUIET RESULT_VARIABLE kavo_nm_rc)
    if(kavo_nm_rc EQUAL 0 AND NOT kavo_nvbufsurface_symbols MATCHES "NvBufSurfaceAllocate")
        set(kavo_nvbufsurface_allocates FALSE)
    endif()
endif()

set(kavo_nvmm_how "chosen with KAVO_NVMM")
string(TOLOWER "${KAVO_NVMM}" kavo_nvmm_choice)
if(kavo_nvmm_choice STREQUAL "")
    if(EXISTS "${KAVO_MMAPI_INCLUDE_DIR}/nvbufsurface.h")
        set(kavo_nvmm_choice nvbufsurface)
        set(kavo_nvmm_how "found ${KAVO_MMAPI_INCLUDE_DIR}/nvbufsurface.h")
    elseif(KAVO_BOARD_NVBUFSURFACE AND kavo_nvbufsurface_allocates)
        set(kavo_nvmm_choice nvbufsurface)
        set(kavo_nvmm_how "found ${KAVO_BOARD_NVBUFSURFACE}")
    elseif(KAVO_BOARD_NVBUFSURFACE)
        set(kavo_nvmm_choice nvbuf_utils)
        set(kavo_nvmm_how "${KAVO_BOARD_NVBUFSURFACE} has no NvBufSurfaceAllocate, as on JetPack 4")
    else()
        set(kavo_nvmm_choice nvbuf_utils)
        set(kavo_nvmm_how "no nvbufsurface.h or libnvbufsurface on this machine")
    endif()
elseif(NOT kavo_nvmm_choice MATCHES "^(nvbufsurface|nvbuf_utils|none)$")
    message(FATAL_ERROR "KAVO_NVMM is \"${KAVO_NVMM}\"; use nvbufsurface, nvbuf_utils or none")
endif()
set(KAVO_NVMM_BACKEND ${kavo_nvmm_choice})

# Where configure saw the chosen library (on the board, without the root a
# cross build looked in): tried after the loader's own path.
set(KAVO_NVMM_LIBRARY_DIR "")
if(KAVO_NVMM_BACKEND STREQUAL "nvbufsurface" AND KAVO_BOARD_NVBUFSURFACE)
    get_filename_component(KAVO_NVMM_LIBRARY_DIR "${KAVO_BOARD_NVBUFSURFACE}" DIRECTORY)
elseif(KAVO_NVMM_BACKEND STREQUAL "nvbuf_utils" AND KAVO_BOARD_NVBUF_UTILS)
    get_filename_component(KAVO_NVMM_LIBRARY_DIR "${KAVO_BOARD_NVBUF_UTILS}" DIRECTORY)
endif()
if(CMAKE_SYSROOT AND KAVO_NVMM_LIBRARY_DIR)
    string(LENGTH "${CMAKE_SYSROOT}" kavo_root_length)
    string(SUBSTRING "${KAVO_NVMM_LIBRARY_DIR}" ${kavo_root_length} -1 KAVO_NVMM_LIBRARY_DIR)
endif()

# The board's header where it has one, else our own declarations.
if(EXISTS "${KAVO_MMAPI_INCLUDE_DIR}/nvbuf_utils.h")
    set(KAVO_NVBUF_UTILS_INCLUDE_DIR "${KAVO_MMAPI_INCLUDE_DIR}")
    set(kavo_nvbuf_utils_header "the board's")
else()
    set(KAVO_NVBUF_UTILS_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/platform/nvbuf_utils/include")
    set(kavo_nvbuf_utils_header "our own")
endif()
if(EXISTS "${KAVO_MMAPI_INCLUDE_DIR}/nvbufsurface.h")
    set(KAVO_NVBUFSURFACE_INCLUDE_DIR "${KAVO_MMAPI_INCLUDE_DIR}")
    set(kavo_nvbufsurface_header "the board's")
else()
    set(KAVO_NVBUFSURFACE_INCLUDE_DIR "${CMAKE_SOURCE_DIR}/platform/nvbufsurface/include")
    set(kavo_nvbufsurface_header "our own")
endif()

set(kavo_l4t "")
if(EXISTS "${KAVO_L4T_RELEASE_FILE}")
    file(STRINGS "${KAVO_L4T_RELEASE_FILE}" kavo_l4t_lines LIMIT_COUNT 1)
    if(kavo_l4t_lines MATCHES "^# R([0-9]+)[^,]*, REVISION: ([0-9.]+)")
        set(kavo_l4t ", on L4T R${CMAKE_MATCH_1}.${CMAKE_MATCH_2}")
    else()
        set(kavo_l4t ", on L4T \"${kavo_l4t_lines}\"")
    endif()
endif()
if(KAVO_NVMM_BACKEND STREQUAL "none")
    message(STATUS "NVMM: none (${kavo_nvmm_how}): system memory only${kavo_l4t}")
else()
    message(STATUS "NVMM: ${KAVO_NVMM_BACKEND} (${kavo_nvmm_how}), opened at run time, the other "
                   "library as fallback; nvbuf_utils.h: ${kavo_nvbuf_utils_header}, "
                   "nvbufsurface.h: ${kavo_nvbufsurface_header}${kavo_l4t}")
endif()

# A target's build-tree RUNPATH to both buffer library stand-ins, relative to
# the directory it is built in. Building the target builds them too, so that a
# build of the plugin alone (the benchmarks) still finds NVMM in the build tree.
function(kavo_standin_build_rpath target)
    add_dependencies(${target} nvbuf_utils nvbufsurface)
    set(rpath)
    foreach(standin nvbuf_utils nvbufsurface)
        file(RELATIVE_PATH dir "${CMAKE_CURRENT_BINARY_DIR}" "${CMAKE_BINARY_DIR}/platform/${standin}")
        list(APPEND rpath "$ORIGIN/${dir}")
    endforeach()
    set_target_properties(${target} PROPERTIES BUILD_RPATH "${rpath}")
endfunction()
