# svprobe info on a missing file: the loader's message alone on standard
# error, nothing on standard output, and status 1.
execute_process(COMMAND ${PROBE} info /nonexistent
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "status ${rc}, want 1")
endif()
if(NOT err STREQUAL "/nonexistent: No such file or directory\n")
  message(FATAL_ERROR "standard error: [${err}]")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "standard output: [${out}]")
endif()
