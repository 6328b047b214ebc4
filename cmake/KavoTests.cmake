# SPDX-License-Identifier: LGPL-2.1-or-later
# kavo_add_test(NAME name SOURCES ... [LIBS ...] [SIM] [TIMEOUT s])
#
# SIM runs the test with the virtual camera preloaded. Every test gets the
# plugin from the build tree and a registry of its own, scanned in-process
# (the external plugin scanner cannot load a sanitized plugin). A program that
# skips cases and fails none is reported as skipped.
set(KAVO_TEST_ENV
    "GST_PLUGIN_PATH=${CMAKE_BINARY_DIR}/src/kavotegrasrc"
    "GST_REGISTRY=${CMAKE_BINARY_DIR}/gst-registry.bin"
    "GST_REGISTRY_FORK=no"
    "KAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "KAVO_BINARY_DIR=${CMAKE_BINARY_DIR}"
    # Control values kept across processes would tie tests together; the
    # tests of keeping them name a directory of their own.
    "TEGRACAM_SIM_STATE=off"
    "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:abort_on_error=0:fast_unwind_on_malloc=0"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tests/ubsan.supp"
    # GLib and GStreamer are not built with TSan: their own calls into libc
    # (malloc, free, memcpy...) are not checked; tests/tsan.supp says why.
    "TSAN_OPTIONS=ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp:print_suppressions=0"
)

# What each test preloads. Under TSan: gcc's runtime first (or the driver's
# entry points run before the runtime has started), then the GLib lock and
# GStreamer reference-count annotations, and for SIM tests an instrumented
# copy of the virtual camera. Programs we did not build keep the plain driver.
set(KAVO_TEST_PRELOAD "")
set(KAVO_TEST_SIM_PRELOAD "$<TARGET_FILE:tegracam_sim>")
if(KAVO_SANITIZER STREQUAL "thread")
    # GLib's slice allocator hands freed objects out again without free(): TSan
    # would take the lock of a new GstObject for the old one's and see lock-order
    # cycles between objects that never lived at the same time.
    list(APPEND KAVO_TEST_ENV "G_SLICE=always-malloc")
    # GStreamer's reference counts are made visible the same way.
    add_library(kavo_tsan_glib_locks SHARED ${CMAKE_SOURCE_DIR}/tests/tsan/glib_locks.cpp
                                            ${CMAKE_SOURCE_DIR}/tests/tsan/gst_refcounts.cpp)
    target_link_libraries(kavo_tsan_glib_locks PRIVATE PkgConfig::GST PkgConfig::GLIB
                                                       ${CMAKE_DL_LIBS})
    kavo_sanitize(kavo_tsan_glib_locks)
    kavo_warnings(kavo_tsan_glib_locks)
    set(KAVO_TEST_PRELOAD "$<TARGET_FILE:kavo_tsan_glib_locks>")
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libtsan.so
                        OUTPUT_VARIABLE tsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
        get_filename_component(tsan_runtime "${tsan_runtime}" REALPATH)
        if(NOT EXISTS "${tsan_runtime}")
            message(FATAL_ERROR "KAVO_SANITIZE=thread: gcc's TSan runtime libtsan.so was not found")
        endif()
        list(PREPEND KAVO_TEST_PRELOAD "${tsan_runtime}")
    endif()
    if(TARGET tegracam_sim_tsan)
        set(KAVO_TEST_SIM_PRELOAD "$<TARGET_FILE:tegracam_sim_tsan>")
    endif()
endif()

add_library(kavo_gtest_main STATIC ${CMAKE_SOURCE_DIR}/tests/gtest_main.cpp)
target_link_libraries(kavo_gtest_main PUBLIC GTest::gtest)
kavo_sanitize(kavo_gtest_main)

function(kavo_add_test)
    cmake_parse_arguments(T "SIM" "NAME;TIMEOUT" "SOURCES;LIBS;KERNELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    # gcc links the sanitizer runtimes with --no-as-needed, which then holds for
    # every library after them; a test would load libnvbuf_utils it never calls
    # and so hide the NvBufSurface library from the plugin's run-time choice.
    target_link_libraries(${T_NAME} PRIVATE -Wl,--as-needed kavo_gtest_main GTest::gtest
                                            Threads::Threads ${T_LIBS})
    kavo_sanitize(${T_NAME})
    kavo_warnings(${T_NAME})
    # KERNELS: one run per kernel profile of the virtual camera, NAME_linux_4_9 ...
    set(runs)
    if(T_KERNELS)
        foreach(kernel ${T_KERNELS})
            string(REPLACE "." "_" suffix "${kernel}")
            add_test(NAME ${T_NAME}_linux_${suffix} COMMAND ${T_NAME})
            list(APPEND runs "${T_NAME}_linux_${suffix}|${kernel}")
        endforeach()
    else()
        add_test(NAME ${T_NAME} COMMAND ${T_NAME})
        list(APPEND runs "${T_NAME}|")
    endif()
    set(env ${KAVO_TEST_ENV})
    set(preload ${KAVO_TEST_PRELOAD})
    if(T_SIM)
        list(APPEND preload ${KAVO_TEST_SIM_PRELOAD})
    endif()
    if(preload)
        string(REPLACE ";" ":" preload "${preload}")
        list(APPEND env "LD_PRELOAD=${preload}")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    foreach(run ${runs})
        string(REPLACE "|" ";" run "${run}")
        list(GET run 0 test)
        set(run_env ${env})
        list(LENGTH run fields)
        if(fields GREATER 1)
            list(GET run 1 kernel)
            list(APPEND run_env "KAVO_TEST_KERNEL=${kernel}")
        endif()
        set_tests_properties(${test} PROPERTIES ENVIRONMENT "${run_env}" TIMEOUT ${T_TIMEOUT}
                                                SKIP_RETURN_CODE 77)
    endforeach()
endfunction()

# kavo_add_nvbufsurface_run(NAME FILTER [ENV ...]): runs the registered test
# NAME again, as NAME_nvbufsurface, for the NvBufSurface memory of JetPack 5/6
# (KAVO_TEST_NVMM_BACKEND tells the test; ENV entries replace the first run's
# of the same variable), only the cases FILTER matches.
function(kavo_add_nvbufsurface_run name filter)
    # A program that runs per kernel profile takes the environment of its run
    # on the newest one.
    set(base ${name})
    if(NOT TEST ${name} AND TEST ${name}_linux_5_15)
        set(base ${name}_linux_5_15)
    endif()
    get_test_property(${base} ENVIRONMENT env)
    get_test_property(${base} TIMEOUT timeout)
    foreach(entry ${ARGN} "KAVO_TEST_NVMM_BACKEND=nvbufsurface")
        string(REGEX REPLACE "=.*" "" variable "${entry}")
        list(FILTER env EXCLUDE REGEX "^${variable}=")
        list(APPEND env "${entry}")
    endforeach()
    add_test(NAME ${name}_nvbufsurface COMMAND ${name} --gtest_filter=${filter})
    set_tests_properties(${name}_nvbufsurface PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${timeout}
                                                         SKIP_RETURN_CODE 77)
endfunction()
