# SPDX-License-Identifier: LGPL-2.1-or-later
# kavo_add_test(NAME name SOURCES ... [LIBS ...] [SIM] [TIMEOUT s])
#
# SIM runs the test with the virtual camera preloaded. Every test gets the
# plugin from the build tree and a registry of its own, scanned in-process
# (the external plugin scanner cannot load a sanitized plugin).
set(KAVO_TEST_ENV
    "GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/src/kavotegrasrc"
    "GST_REGISTRY=${CMAKE_BINARY_DIR}/gst-registry.bin"
    "GST_REGISTRY_FORK=no"
    "KAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "KAVO_BINARY_DIR=${CMAKE_BINARY_DIR}"
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
)

function(kavo_add_test)
    cmake_parse_arguments(T "SIM" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
    kavo_sanitize(${T_NAME})
    kavo_warnings(${T_NAME})
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set(env ${KAVO_TEST_ENV})
    if(T_SIM)
        list(APPEND env "LD_PRELOAD=$<TARGET_FILE:tegracam_sim>")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
endfunction()
