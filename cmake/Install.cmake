# What `cmake --install` puts in place, and the Debian package made of it:
# the two programs, their manual pages, and the event file library with its
# chief header and a CMake package file, so that another project can say
# find_package(events) and link events::events.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS eventswitch eventlist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The library. platform comes along because events links it; its use of
# terminfo is found again by the package file.
set(events_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/events)
install(TARGETS events platform EXPORT eventsTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES events/events.hpp events/event_file.hpp events/record.hpp events/error.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/events)
install(EXPORT eventsTargets NAMESPACE events:: DESTINATION ${events_package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/eventsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/eventsConfig.cmake
  INSTALL_DESTINATION ${events_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/eventsConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/eventsConfig.cmake ${PROJECT_BINARY_DIR}/eventsConfigVersion.cmake
  DESTINATION ${events_package_dir})

# cpack -G DEB in the build directory makes eventswitch_VERSION_ARCH.deb.
set(CPACK_PACKAGE_NAME eventswitch)
set(CPACK_PACKAGE_VENDOR "eventswitch")
set(CPACK_PACKAGE_CONTACT "eventswitch maintainers <eventswitch@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "switch and list the events of a node's event file")
set(CPACK_PACKAGE_DESCRIPTION "eventswitch sets or clears Flag0 of one event in a node's
NWORK/EVENTS.DAT after backing the file up as EVENTS.001; eventlist lists
the events of a node. The event file library comes with its header and a
CMake package file for find_package(events).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
