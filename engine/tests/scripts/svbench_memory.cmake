# Runs svbench on a model and checks that the process's peak resident memory
# stays below the model file's size plus 100 MB: the weights are mapped and
# read in place, never copied.
# cmake -DSVBENCH=... -DMODEL=... -P svbench_memory.cmake
execute_process(COMMAND ${SVBENCH} ${MODEL} --seconds 30.72 --runs 1
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}${err}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "svbench failed: ${rc}")
endif()
if(NOT out MATCHES "peak RSS: ([0-9]+)\\.[0-9] MB \\(model file ([0-9]+)\\.[0-9] MB")
  message(FATAL_ERROR "no peak RSS line")
endif()
math(EXPR limit "${CMAKE_MATCH_2} + 100")
if(NOT CMAKE_MATCH_1 LESS limit)
  message(FATAL_ERROR "peak RSS ${CMAKE_MATCH_1} MB is not below ${limit} MB")
endif()
