# SPDX-License-Identifier: LGPL-2.1-or-later
# The libraries that a board's Ubuntu may lack or have too old (JetPack 4.6's
# has Boost 1.65 without Outcome and spdlog 0.16): configure names the one it
# found, or stops with the one line that fixes it instead of a compiler error.
#
# Gives the target kavo_outcome; spdlog's is spdlog::spdlog.

set(KAVO_SPDLOG_MINIMUM 1.5)
set(KAVO_SPDLOG_FROM_RELEASE
    "git clone -b v1.5.0 --depth 1 https://github.com/gabime/spdlog.git /tmp/spdlog && cmake -S /tmp/spdlog -B /tmp/spdlog/build -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DSPDLOG_BUILD_EXAMPLE=OFF && cmake --build /tmp/spdlog/build -j$(nproc) && sudo \"$(command -v cmake)\" --install /tmp/spdlog/build")
set(KAVO_OUTCOME_SINGLE_HEADER
    "sudo curl -L -o /usr/local/include/outcome.hpp https://raw.githubusercontent.com/ned14/outcome/master/single-header/outcome.hpp")

# Stops configure: what is wrong, then the command on a line of its own
# (indented, so CMake prints it as it stands).
function(kavo_dependency_fails problem fix)
    message(FATAL_ERROR "${problem} To fix it:\n  ${fix}\n")
endfunction()

# Outcome: Boost's (1.70 and later) or the standalone one, whichever is found first.
find_package(Boost QUIET)
set(boost_version "${Boost_VERSION_STRING}")
if(NOT boost_version)
    set(boost_version "${Boost_VERSION}")
endif()
add_library(kavo_outcome INTERFACE)
if(Boost_FOUND AND boost_version VERSION_GREATER_EQUAL 1.70
   AND EXISTS "${Boost_INCLUDE_DIRS}/boost/outcome.hpp")
    message(STATUS "Outcome: Boost.Outcome of Boost ${boost_version} (${Boost_INCLUDE_DIRS})")
    target_link_libraries(kavo_outcome INTERFACE Boost::boost)
else()
    find_path(KAVO_OUTCOME_INCLUDE_DIR outcome.hpp)
    if(KAVO_OUTCOME_INCLUDE_DIR)
        message(STATUS "Outcome: standalone Outcome (${KAVO_OUTCOME_INCLUDE_DIR}/outcome.hpp)")
        target_include_directories(kavo_outcome SYSTEM INTERFACE ${KAVO_OUTCOME_INCLUDE_DIR})
        target_compile_definitions(kavo_outcome INTERFACE KAVO_OUTCOME_STANDALONE)
    else()
        if(Boost_FOUND)
            set(problem "Outcome not found: Boost ${boost_version} (${Boost_INCLUDE_DIRS}) has no Outcome, which came with Boost 1.70, and there is no standalone outcome.hpp.")
        else()
            set(problem "Outcome not found: neither Boost 1.70 or later nor a standalone outcome.hpp.")
        endif()
        kavo_dependency_fails("${problem}" "${KAVO_OUTCOME_SINGLE_HEADER}")
    endif()
endif()

# spdlog 1.5 or later, with its own fmt or an external one.
find_package(spdlog CONFIG QUIET)
if(spdlog_FOUND AND spdlog_VERSION VERSION_GREATER_EQUAL KAVO_SPDLOG_MINIMUM)
    message(STATUS "spdlog: ${spdlog_VERSION} (${spdlog_DIR})")
elseif(spdlog_FOUND)
    kavo_dependency_fails(
        "spdlog ${spdlog_VERSION} (${spdlog_DIR}) is older than the ${KAVO_SPDLOG_MINIMUM} this build needs; build a newer one from its release."
        "${KAVO_SPDLOG_FROM_RELEASE}")
else()
    # Headers without a CMake package: a copy older than 1.x, or one put in by hand.
    find_path(KAVO_SPDLOG_HEADERS spdlog/spdlog.h)
    if(KAVO_SPDLOG_HEADERS)
        kavo_dependency_fails(
            "spdlog: only headers in ${KAVO_SPDLOG_HEADERS}/spdlog, without the CMake package that spdlog ${KAVO_SPDLOG_MINIMUM} and later install; build one from its release."
            "${KAVO_SPDLOG_FROM_RELEASE}")
    endif()
    kavo_dependency_fails("spdlog not found." "sudo apt-get install libspdlog-dev")
endif()
