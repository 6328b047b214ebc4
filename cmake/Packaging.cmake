# SPDX-License-Identifier: LGPL-2.1-or-later
# `cpack -G DEB` packs what `cmake --install` installs: the camera plugin, the
# converter plugin, kavo-ctl, libkavogi with the Kavo-1.0 typelib, kavoprop.pc
# with the interface header, and the examples as documentation. Configure with -DCMAKE_INSTALL_PREFIX=/usr
# for a package to install; with -DKAVO_INSTALL_PLATFORM=ON the stand-ins and
# the virtual camera go in too, and the package runs on any Debian 12 machine.
set(CPACK_PACKAGE_NAME kavotegrasrc)
set(CPACK_PACKAGE_VENDOR kavotegrasrc)
set(CPACK_PACKAGE_CONTACT "kavotegrasrc maintainers <maintainers@kavotegrasrc.invalid>" CACHE STRING
    "The package's Maintainer field")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "GStreamer source for MIPI CSI-2 cameras on NVIDIA Jetson boards")
set(CPACK_PACKAGE_DESCRIPTION
    "kavotegrasrc streams MIPI CSI-2 industrial cameras into GStreamer pipelines, \
in system or NVMM memory, lists them with a device provider and reaches their \
controls through the KavoProp interface; kavo-ctl does the same from the shell.")
if(KAVO_INSTALL_PLATFORM)
    string(APPEND CPACK_PACKAGE_DESCRIPTION
           " This build carries stand-ins for the board's libnvbuf_utils and libkavoprop and \
a virtual camera driver (LD_PRELOAD libtegracam_sim.so), for machines without a board.")
endif()
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/kavotegrasrc/kavotegrasrc)
# Dependencies from the shared libraries that the binaries link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python bindings and the examples need these; the plugin does not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "python3-gi, gir1.2-gstreamer-1.0, gir1.2-gst-plugins-base-1.0, gstreamer1.0-plugins-base")
# A Debian revision: the package is not Debian-native, and its changelog is
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(KAVO_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# What Debian's policy asks of every package: a machine-readable copyright file
# and a changelog, compressed without a time stamp.
set(kavo_debian_doc "${CMAKE_BINARY_DIR}/debian-doc")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${kavo_debian_doc}/changelog.Debian @ONLY)
find_program(KAVO_GZIP gzip REQUIRED)
add_custom_command(
    OUTPUT ${kavo_debian_doc}/changelog.Debian.gz
    COMMAND ${KAVO_GZIP} -9 -n -f -k ${kavo_debian_doc}/changelog.Debian
    DEPENDS ${kavo_debian_doc}/changelog.Debian
    VERBATIM)
add_custom_target(kavo-debian-doc ALL DEPENDS ${kavo_debian_doc}/changelog.Debian.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${kavo_debian_doc}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian still reports, each with the reason it stays.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kavotegrasrc)
# A shlibs file for our libraries, and ldconfig run by dpkg's trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The check runs the package's programs here, which a cross build cannot.
if(KAVO_BUILD_TESTS AND NOT KAVO_SANITIZER AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME package_check COMMAND ${CMAKE_SOURCE_DIR}/scripts/package-check
                                        ${CMAKE_BINARY_DIR})
    set_tests_properties(package_check PROPERTIES TIMEOUT 1800 RUN_SERIAL TRUE)
endif()
