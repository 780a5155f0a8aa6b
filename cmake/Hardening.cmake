# The hardening a distribution gives a program that root runs, in every build
# from these sources: stack protector, position-independent programs (so
# address randomisation moves the program too), relocations read-only after
# start and every symbol bound at start (RELRO, bind-now), and the C
# library's checked string and memory functions (_FORTIFY_SOURCE=2).
#
# _FORTIFY_SOURCE needs optimisation, so it is set only in the build types
# that optimise, and not at all where the caller's flags set it already or
# under AddressSanitizer, whose own checks of those functions it would go
# around. A Debian package build turns EVENTSWITCH_HARDENING off: there
# dpkg-buildflags gives the same flags, and only once.
option(EVENTSWITCH_HARDENING "Build with stack protector, PIE, RELRO, bind-now and _FORTIFY_SOURCE" ON)
if(NOT EVENTSWITCH_HARDENING)
  return()
endif()

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)
if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_INIT}" MATCHES "_FORTIFY_SOURCE|-fsanitize=[a-z,]*address")
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()
