# Whether the test suite is built. EVENTSWITCH_TESTS is AUTO by default: the
# tests are built when what they are built from is found (GoogleTest,
# libvterm for the terminal tests, Python 3 for the scripted checks), and
# otherwise configuring says which of these are missing and goes on without
# them, so the programs and the library build on a machine with only what
# they need. ON makes a missing piece an error (the presets ask for that);
# OFF leaves the tests out. The tools the tests only run (lintian, sshfs,
# clang-tidy ...) are looked for by the tests themselves.
set(EVENTSWITCH_TESTS AUTO CACHE STRING "Build the test suite: AUTO (when its tools are found), ON or OFF")
set_property(CACHE EVENTSWITCH_TESTS PROPERTY STRINGS AUTO ON OFF)

set(eventswitch_build_tests OFF)
if(EVENTSWITCH_TESTS)
  set(missing)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND missing "GoogleTest (libgtest-dev)")
  endif()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(eventswitch_vterm QUIET vterm)
  endif()
  if(NOT eventswitch_vterm_FOUND)
    list(APPEND missing "libvterm (libvterm-dev)")
  endif()
  find_package(Python3 QUIET COMPONENTS Interpreter)
  if(NOT Python3_FOUND)
    list(APPEND missing "Python 3 (python3)")
  endif()

  list(JOIN missing ", " missing_text)
  if(NOT missing)
    set(eventswitch_build_tests ON)
  elseif(EVENTSWITCH_TESTS STREQUAL "AUTO")
    message(STATUS "The tests are not built: ${missing_text} not found "
                   "(scripts/install-deps installs what the tests need; "
                   "-DEVENTSWITCH_TESTS=OFF leaves them out without this note)")
  else()
    message(FATAL_ERROR "EVENTSWITCH_TESTS=${EVENTSWITCH_TESTS}, but ${missing_text} not found "
                        "(scripts/install-deps installs what the tests need)")
  endif()
elseif(NOT EVENTSWITCH_TESTS STREQUAL "OFF")
  message(FATAL_ERROR "EVENTSWITCH_TESTS is AUTO, ON or OFF, not ${EVENTSWITCH_TESTS}")
endif()
