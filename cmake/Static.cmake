# How the two programs are linked. By default the C++ runtime (libstdc++,
# libgcc) goes into the program itself: the dynamic loader then has no
# shared C++ library to load and bind at every start, which otherwise costs
# more than all the program's own work. The C library and terminfo stay
# shared, so their security fixes reach the programs with the system's.
#
# EVENTSWITCH_STATIC links the programs fully static, terminfo included: no
# dynamic loader at all. They are static-pie, so they keep address space
# randomisation. A fix to the C library or terminfo then needs a rebuild.
#
# EVENTSWITCH_STATIC_RUNTIME=OFF leaves the C++ runtime shared. The sanitizer
# build needs that: the sanitizers catch some calls into the C++ runtime
# (throwing an exception among them) through its shared library, and a copy
# linked into the program would go around them. A shared libeventfile loads
# the shared C++ runtime anyway, so with BUILD_SHARED_LIBS the programs use
# that one too rather than carry a second copy.

option(EVENTSWITCH_STATIC_RUNTIME "Link the C++ runtime into the programs" ON)
option(EVENTSWITCH_STATIC "Link the programs fully static, terminfo included" OFF)

if(EVENTSWITCH_STATIC AND NOT EVENTSWITCH_STATIC_RUNTIME)
  message(FATAL_ERROR "EVENTSWITCH_STATIC links the C++ runtime too: it needs EVENTSWITCH_STATIC_RUNTIME")
endif()
if(EVENTSWITCH_STATIC AND BUILD_SHARED_LIBS)
  message(FATAL_ERROR "EVENTSWITCH_STATIC links the programs with the library's archive: it excludes BUILD_SHARED_LIBS")
endif()

# Libraries are found as archives in a static build, terminfo among them.
# The library found by an earlier configure is looked up again when the
# choice changes.
if(NOT "${EVENTSWITCH_STATIC}" STREQUAL "${eventswitch_static_found}")
  unset(pkgcfg_lib_TINFO_tinfo CACHE)
  set(eventswitch_static_found "${EVENTSWITCH_STATIC}" CACHE INTERNAL "EVENTSWITCH_STATIC of the last look-up")
endif()
if(EVENTSWITCH_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()

# The link options of a program (eventswitch, eventlist). Packed relative
# relocations make the start of a static-pie program cheaper still. A shared
# library is recorded as needed only when the program uses it (the compiler
# driver always adds the maths library): each one loaded costs every start.
# A hardened program that is not static is linked as PIE (-pie), said here
# rather than through CMake's own PIE check, whose -pie after -static-pie
# would make a static program dynamic again.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" EVENTSWITCH_PACKED_RELOCATIONS)
function(eventswitch_program_link target)
  if(EVENTSWITCH_STATIC)
    target_link_options(${target} PRIVATE -static-pie
      $<$<BOOL:${EVENTSWITCH_PACKED_RELOCATIONS}>:-Wl,-z,pack-relative-relocs>)
  elseif(EVENTSWITCH_STATIC_RUNTIME AND NOT BUILD_SHARED_LIBS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
  else()
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
  if(EVENTSWITCH_HARDENING AND NOT EVENTSWITCH_STATIC)
    target_link_options(${target} PRIVATE -pie)
  endif()
endfunction()
