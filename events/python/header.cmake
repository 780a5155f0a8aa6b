# Writes the package's _header.py from events/eventfile.h: each numeric
# EVENTFILE_ macro of the header once, so no number is typed twice. The
# error numbers (EVENTFILE_ERROR_NAME) become the names the package exports
# (NAME); the others (EVENTFILE_RECORD_SIZE, the flags of eventfile_open)
# stay the package's own, without the prefix.
# Usage: cmake -DHEADER=events/eventfile.h -DOUTPUT=.../_header.py -P header.cmake
# A macro may go on after a backslash at a line's end.
file(READ ${HEADER} text)
string(REGEX REPLACE "\\\\\n *" " " text "${text}")
string(REGEX MATCHALL "\n#define EVENTFILE_[A-Z0-9_]+ +-?[0-9]+" defines "${text}")
set(constants "")
set(errors "")
set(names "")
foreach(define IN LISTS defines)
  string(REGEX MATCH "#define EVENTFILE_([A-Z0-9_]+) +(-?[0-9]+)" matched "${define}")
  set(name ${CMAKE_MATCH_1})
  set(number ${CMAKE_MATCH_2})
  if(name MATCHES "^ERROR_(.+)")
    string(APPEND errors "${CMAKE_MATCH_1} = ${number}\n")
    string(APPEND names "    \"${CMAKE_MATCH_1}\",\n")
  else()
    string(APPEND constants "${name} = ${number}\n")
  endif()
endforeach()
foreach(needed IN ITEMS "RECORD_SIZE = " "READ_ONLY = " "NO_CREATE = ")
  string(FIND "${constants}" "${needed}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${HEADER} defines no EVENTFILE_${needed}")
  endif()
endforeach()
if(errors STREQUAL "")
  message(FATAL_ERROR "${HEADER} names no error number (EVENTFILE_ERROR_...)")
endif()
file(WRITE ${OUTPUT}.new "\"\"\"The numbers of events/eventfile.h, written from it when the package was built.\"\"\"
${constants}
# The error numbers by name, exported by the package.
${errors}
__all__ = [
${names}]
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
