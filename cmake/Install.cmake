# What `cmake --install` puts in place: the programs (eventswitch, eventlist,
# their manual pages and bash completion, component "programs") and the
# event file library (headers, libeventfile.a and the name libeventfile.so
# to link with, its CMake package for find_package(events) and its
# pkg-config files eventfile and eventfile-c, component "development"; the
# shared libeventfile.so.2 is component "runtime"). The Debian packages are
# made from the same install by debian/.

# Libraries go in Debian's multiarch directory (lib/x86_64-linux-gnu) whatever
# the prefix, unless the caller says otherwise.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
# Whatever names no component of its own belongs to the programs.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME programs)

# The programs. Linked with a shared libeventfile, they find it from their
# own place, bin/../lib/..., through a RUNPATH, so an install under any
# prefix runs as it is. A build for a system whose library directory the
# loader searches anyway (the Debian package) leaves it out with
# -DCMAKE_SKIP_INSTALL_RPATH=ON.
install(TARGETS eventswitch eventlist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
if(BUILD_SHARED_LIBS)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(programs_runpath "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH programs_to_libdir /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
    set(programs_runpath "$ORIGIN/${programs_to_libdir}")
  endif()
  foreach(program IN ITEMS eventswitch eventlist)
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${programs_runpath}")
    target_link_options(${program} PRIVATE LINKER:--enable-new-dtags)
  endforeach()
endif()

# Manual pages go in compressed, as Debian keeps them: the programs' in
# section 1, the library's (eventfile(3) for C, events(3) for C++) in
# section 3 with the development files.
find_program(GZIP gzip REQUIRED)
set(compressed_pages)
foreach(page IN ITEMS eventswitch.1 eventlist.1 eventfile.3 events.3)
  set(copy ${PROJECT_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/${page} ${copy}
    COMMAND ${GZIP} -9 -n -f ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND compressed_pages ${copy}.gz)
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${compressed_pages})
list(FILTER compressed_pages INCLUDE REGEX "\\.1\\.gz$")
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
# Each call of the C interface has a page name of its own, a link to
# eventfile(3), so that `man eventfile_open` finds it.
set(call_pages)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
file(STRINGS ${PROJECT_SOURCE_DIR}/events/eventfile.h declarations REGEX "eventfile_[a-z0-9_]+\\(")
foreach(declaration IN LISTS declarations)
  string(REGEX MATCH "eventfile_[a-z0-9_]+" call "${declaration}")
  file(CREATE_LINK eventfile.3.gz ${PROJECT_BINARY_DIR}/man/${call}.3.gz SYMBOLIC)
  list(APPEND call_pages ${PROJECT_BINARY_DIR}/man/${call}.3.gz)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/events/eventfile.h)
install(FILES ${PROJECT_BINARY_DIR}/man/eventfile.3.gz ${PROJECT_BINARY_DIR}/man/events.3.gz ${call_pages}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# The library. The shared libeventfile.so.2 is what other programs run with
# (the CMake package's events::events; the archive is events::events_static);
# the name to link with, the archive and the rest are development files.
install(TARGETS ${eventfile_installed} EXPORT eventsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES events/events.hpp events/event_file.hpp events/record.hpp events/error.hpp
  events/eventfile.h ${PROJECT_BINARY_DIR}/include/events/version.h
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

# The pkg-config files, eventfile for C++ and eventfile-c for C, name their
# directories with plain absolute paths under the prefix installed into.
# That prefix is known only when installing (`cmake --install --prefix P`
# may name another than CMAKE_INSTALL_PREFIX), so the files are written then.
foreach(kind IN ITEMS INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(pkgconfig_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(pkgconfig_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(eventfile_includedir [[${pkgconfig_INCLUDEDIR}]])
  set(eventfile_libdir [[${pkgconfig_LIBDIR}]])
  set(eventfile_version ${PROJECT_VERSION})
  set(eventfile_pc_in [[${CMAKE_CURRENT_LIST_DIR}]])
  set(eventfile_pc [[${PROJECT_BINARY_DIR}/pkgconfig]])" COMPONENT development)
install(CODE [[
  cmake_path(SET eventfile_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "(.)/+$" "\\1" eventfile_prefix "${eventfile_prefix}")
  foreach(name IN ITEMS eventfile eventfile-c)
    configure_file("${eventfile_pc_in}/${name}.pc.in" "${eventfile_pc}/${name}.pc" @ONLY)
  endforeach()
  ]] COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/eventfile.pc ${PROJECT_BINARY_DIR}/pkgconfig/eventfile-c.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
