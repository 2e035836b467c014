# Runs COMMAND (a ;-list) once with each of sam7sim's engines and fails
# unless both print the same on stdout and stderr (lines matching IGNORE,
# the host's speed, left out) and write the same bytes to OUTPUT_FILE, if given (the command's
# arguments name it).
#   cmake -DCOMMAND=... [-DOUTPUT_FILE=path] [-DIGNORE=regex] -P engines_agree.cmake
foreach(engine interpreter blocks)
  if(OUTPUT_FILE)
    file(REMOVE ${OUTPUT_FILE})
  endif()
  set(ENV{SAM7SIM_ENGINE} ${engine})
  execute_process(COMMAND ${COMMAND} OUTPUT_VARIABLE out_${engine} ERROR_VARIABLE err_${engine}
                  RESULT_VARIABLE rc_${engine})
  string(APPEND out_${engine} "--- stderr\n${err_${engine}}")
  if(IGNORE)
    string(REGEX REPLACE "[^\n]*(${IGNORE})[^\n]*" "" out_${engine} "${out_${engine}}")
  endif()
  if(OUTPUT_FILE)
    if(NOT EXISTS ${OUTPUT_FILE})
      message(FATAL_ERROR "${engine}: ${OUTPUT_FILE} was not written (${err_${engine}})")
    endif()
    file(READ ${OUTPUT_FILE} file_${engine} HEX)
  endif()
endforeach()
if(NOT rc_interpreter STREQUAL rc_blocks)
  message(FATAL_ERROR "exit status: interpreter ${rc_interpreter}, blocks ${rc_blocks}\n${err_blocks}")
endif()
if(NOT out_interpreter STREQUAL out_blocks)
  message(FATAL_ERROR "the engines print different results\n--- interpreter\n${out_interpreter}\n--- blocks\n${out_blocks}")
endif()
if(OUTPUT_FILE AND NOT file_interpreter STREQUAL file_blocks)
  message(FATAL_ERROR "the engines write different ${OUTPUT_FILE}")
endif()
string(LENGTH "${out_blocks}" printed)
message(STATUS "both engines: exit status ${rc_blocks}, the same ${printed} bytes printed")
