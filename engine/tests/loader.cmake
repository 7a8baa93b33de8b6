# Model loading in processes of their own: the kernel choice is made once per
# process, so SORVAT_KERNELS must be set before the process starts.
add_test(NAME loader.unknown-backend
         COMMAND engine_tests --gtest_filter=LoaderEnvironment.UnknownBackendFailsEveryLoadWithoutThePath)
set_tests_properties(loader.unknown-backend PROPERTIES
  ENVIRONMENT "SORVAT_KERNELS=bogus" LABELS engine
  FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")

# svprobe info over models that svfgen writes.
set(SVPROBE_DIR ${CMAKE_BINARY_DIR}/test-tmp/svprobe)
file(MAKE_DIRECTORY ${SVPROBE_DIR})
foreach(kind tiny tiny-coreml diarizer)
  add_test(NAME svprobe.model.${kind} COMMAND $<TARGET_FILE:svfgen> ${kind} ${SVPROBE_DIR}/${kind}.svf)
  set_tests_properties(svprobe.model.${kind} PROPERTIES FIXTURES_SETUP svprobe_models LABELS engine)
endforeach()

# Fields: test name | SORVAT_KERNELS | model file ("" = none) | expected output
set(SVPROBE_CASES
  "tiny||tiny.svf|sample rate: 16000\nframe seconds: 0.08\nencoder: yes"
  "tiny-coreml||tiny-coreml.svf|encoder: no"
  "diarizer||diarizer.svf|architecture: sortformer\nsample rate: 16000\nframe seconds: 0.08\nencoder: yes"
  "reference-backend|ref|tiny.svf|kernels: ref"
)
foreach(case ${SVPROBE_CASES})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 kernels)
  list(GET fields 2 model)
  list(GET fields 3 expect)
  add_test(NAME svprobe.info.${name} COMMAND $<TARGET_FILE:svprobe> info ${SVPROBE_DIR}/${model})
  set_tests_properties(svprobe.info.${name} PROPERTIES
    ENVIRONMENT "SORVAT_KERNELS=${kernels}" FIXTURES_REQUIRED svprobe_models LABELS engine
    PASS_REGULAR_EXPRESSION "${expect}")
endforeach()

# A missing file: the loader's message on standard error and status 1.
add_test(NAME svprobe.info.missing-file
         COMMAND ${CMAKE_COMMAND} -DPROBE=$<TARGET_FILE:svprobe>
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/svprobe_missing.cmake)
set_tests_properties(svprobe.info.missing-file PROPERTIES LABELS engine)

# The full-size recognizer (about 600 MB, written on demand and removed after).
add_test(NAME svprobe.model.full COMMAND $<TARGET_FILE:svfgen> full ${SVPROBE_DIR}/full.svf)
add_test(NAME svprobe.info.full COMMAND $<TARGET_FILE:svprobe> info ${SVPROBE_DIR}/full.svf)
add_test(NAME svprobe.model.full-cleanup COMMAND ${CMAKE_COMMAND} -E rm -f ${SVPROBE_DIR}/full.svf)
set_tests_properties(svprobe.model.full PROPERTIES FIXTURES_SETUP svprobe_full LABELS "engine;slow")
set_tests_properties(svprobe.model.full-cleanup PROPERTIES FIXTURES_CLEANUP svprobe_full LABELS "engine;slow")
set_tests_properties(svprobe.info.full PROPERTIES FIXTURES_REQUIRED svprobe_full LABELS "engine;slow"
  PASS_REGULAR_EXPRESSION "name: svfgen-full\narchitecture: parakeet-tdt\nsample rate: 16000\nframe seconds: 0.08\nencoder: yes")
