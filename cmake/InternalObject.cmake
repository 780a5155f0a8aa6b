# Makes the one relocatable object of libeventfile.a from the library's
# objects, with every symbol of hidden visibility made local, so that none
# of the library's internals can collide with a program's own names:
#   cmake -DLINKER=ld -DOBJCOPY=objcopy -DREADELF=readelf -DOUTPUT=eventfile.o
#         "-DOBJECTS=a.o;b.o" -P InternalObject.cmake
# Section groups are dissolved: a group is kept or dropped by its name
# alone, so a program's inline function of the same name could otherwise
# take the place of the library's own. What the groups held is weak, and
# stays so, but for the inline variables that GCC gives "unique" binding:
# those are made weak first, so they neither collide with a program's copy
# nor, where hidden, stay global (objcopy cannot make them local).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${output}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run(${LINKER} -r -o ${OUTPUT} ${OBJECTS})
run(${READELF} --syms --wide ${OUTPUT})
string(REGEX MATCHALL "UNIQUE +[A-Z]+ +[0-9]+ +[^\n]+" unique "${output}")
set(names "")
foreach(entry IN LISTS unique)
  string(REGEX REPLACE ".* " "" name "${entry}")
  string(APPEND names "${name}\n")
endforeach()
if(names)
  file(WRITE ${OUTPUT}.unique "${names}")
  run(${OBJCOPY} --weaken-symbols=${OUTPUT}.unique ${OUTPUT})
endif()
run(${OBJCOPY} --remove-section=.group --localize-hidden ${OUTPUT})
