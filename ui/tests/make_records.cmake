# Makes the page tests' records: each script of commands in records/ runs
# through sorvat-harness with a fresh data folder (given NAME.settings.json
# as its settings when there is one, "@DATA@" standing for the folder), and
# every answer the script saves lands in OUT.
#   cmake -DHARNESS=... -DSVFGEN=... -DSRC=ui/tests/records -DOUT=... -DSCRIPTS="setup;ready" -P make_records.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
foreach(name IN LISTS SCRIPTS)
  set(data "${OUT}/data-${name}")
  set(cache "${OUT}/cache-${name}")
  file(MAKE_DIRECTORY "${data}" "${cache}")
  # An own model file for settings that name one: any regular file counts
  # as chosen until something loads it.
  file(WRITE "${data}/own.svf" "")
  if(EXISTS "${SRC}/${name}.settings.json")
    file(READ "${SRC}/${name}.settings.json" settings)
    string(REPLACE "@DATA@" "${data}" settings "${settings}")
    file(WRITE "${data}/settings.json" "${settings}")
  endif()
  # Model and media files the script needs, made by svfgen (its arguments a
  # line, "@DATA@" standing for the folder).
  if(EXISTS "${SRC}/${name}.svfgen")
    file(STRINGS "${SRC}/${name}.svfgen" makes)
    foreach(make IN LISTS makes)
      string(REPLACE "@DATA@" "${data}" make "${make}")
      separate_arguments(make UNIX_COMMAND "${make}")
      execute_process(COMMAND "${SVFGEN}" ${make} RESULT_VARIABLE made OUTPUT_QUIET)
      if(NOT made EQUAL 0)
        message(FATAL_ERROR "svfgen ${make} failed for ${name}: ${made}")
      endif()
    endforeach()
  endif()
  file(READ "${SRC}/${name}.jsonl" script)
  string(REPLACE "@DATA@" "${data}" script "${script}")
  file(WRITE "${OUT}/${name}.in" "${script}")
  execute_process(
    COMMAND "${HARNESS}" --records "${OUT}" --data "${data}" --cache "${cache}"
    INPUT_FILE "${OUT}/${name}.in"
    OUTPUT_FILE "${OUT}/${name}.out"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "sorvat-harness failed on ${name}.jsonl: ${status}")
  endif()
  file(STRINGS "${OUT}/${name}.out" bad REGEX "^\\{\"error\"")
  if(bad)
    message(FATAL_ERROR "sorvat-harness could not follow ${name}.jsonl: ${bad}")
  endif()
endforeach()
