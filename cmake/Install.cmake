# What `cmake --install` puts in place, and the two Debian packages made of
# it: the programs (eventswitch, eventlist, their manual pages) and the
# development files of the event file library (headers, libeventfile, its
# CMake package for find_package(events) and its pkg-config file eventfile).

# Libraries go in Debian's multiarch directory (lib/x86_64-linux-gnu) whatever
# the prefix, unless the caller says otherwise.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
# Whatever names no component of its own belongs to the programs.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME programs)

# The programs.
install(TARGETS eventswitch eventlist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# Manual pages go in compressed, as Debian keeps them.
find_program(GZIP gzip REQUIRED)
set(compressed_pages)
foreach(page IN ITEMS eventswitch.1 eventlist.1)
  set(copy ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${copy}
    COMMAND ${GZIP} -9 -n -f ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND compressed_pages ${copy}.gz)
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

# The library. A shared libeventfile.so.1 is what the programs run with, so
# it goes with them; the name to link with, the archive and the rest are
# development files.
install(TARGETS events EXPORT eventsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES events/events.hpp events/event_file.hpp events/record.hpp events/error.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/events COMPONENT development)

set(events_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/events)
install(EXPORT eventsTargets NAMESPACE events:: DESTINATION ${events_package_dir} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/eventsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/eventsConfig.cmake
  INSTALL_DESTINATION ${events_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/eventsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/eventsConfig.cmake ${PROJECT_BINARY_DIR}/eventsConfigVersion.cmake
  DESTINATION ${events_package_dir} COMPONENT development)

# The pkg-config file finds the prefix from its own place, so it serves the
# package (/usr) and any `cmake --install --prefix` alike.
file(RELATIVE_PATH pkgconfig_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pkgconfig_to_prefix ${pkgconfig_to_prefix})
configure_file(${CMAKE_CURRENT_LIST_DIR}/eventfile.pc.in ${PROJECT_BINARY_DIR}/eventfile.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/eventfile.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# cpack -G DEB in the build directory makes eventswitch_VERSION_ARCH.deb (the
# programs) and libeventfile-dev_VERSION_ARCH.deb (the development files).
set(CPACK_PACKAGE_NAME eventswitch)
set(CPACK_PACKAGE_VENDOR "eventswitch")
set(CPACK_PACKAGE_CONTACT "eventswitch maintainers <eventswitch@localhost>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME eventswitch)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "switch and list the events of a node's event file
eventswitch sets or clears Flag0 of one event in a node's NWORK/EVENTS.DAT
after backing the file up as EVENTS.001; eventlist lists the events of a
node.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libeventfile-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "event file library of eventswitch: development files
The headers of the event file library (events/events.hpp), libeventfile,
its CMake package for find_package(events) and its pkg-config file
eventfile, for programs that read and change a node's events.")
if(BUILD_SHARED_LIBS)
  # The shared library itself comes with the programs.
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS programs)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
