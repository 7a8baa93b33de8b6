# The kernel choice is made once per process: each SORVAT_KERNELS case runs
# in a process of its own with the variable set before it starts.
# Fields: test name | SORVAT_KERNELS | hidden CPU features | table expected |
# pick message | features the real processor must have (the case skips
# without them). Hiding "avx2" takes every x86-64 table out of the running,
# and does nothing on arm64.
set(SORVAT_KERNEL_CHOICE_CASES
  "ref|ref||ref||"
  "neon|neon||neon||"
  "neon-dp|neon-dp||neon-dp||asimddp"
  "unknown|bogus|avx2|neon-dp|SORVAT_KERNELS=bogus is not among this build's backends|asimddp"
  "neon-dp-without-dotprod|neon-dp|asimddp,avx2|neon|SORVAT_KERNELS=neon-dp uses asimddp, which this CPU does not have|"
  "automatic-neon||avx2|neon-dp||asimddp"
  "automatic-without-dotprod||asimddp,avx2|neon||"
  "avx512-vnni|avx512-vnni||avx512-vnni||avx2,fma,avx512f,avx512bw,avx512_vnni"
  "avx-vnni|avx-vnni||avx-vnni||avx2,fma,avx_vnni"
  "avx2|avx2||avx2||avx2,fma"
  "avx512-vnni-without-vnni|avx512-vnni|avx512_vnni,avx_vnni|avx2|SORVAT_KERNELS=avx512-vnni uses avx512_vnni, which this CPU does not have|avx2,fma,avx512f,avx512bw"
  "avx512-vnni-without-avx512|avx512-vnni|avx512f|avx-vnni|SORVAT_KERNELS=avx512-vnni uses avx512f, which this CPU does not have|avx2,fma,avx_vnni"
  "avx-vnni-without-it|avx-vnni|avx_vnni,avx512f|avx2|SORVAT_KERNELS=avx-vnni uses avx_vnni, which this CPU does not have|avx2,fma"
  "avx2-without-avx2|avx2|avx2|neon-dp|SORVAT_KERNELS=avx2 uses avx2, which this CPU does not have|asimddp"
  "automatic-x86|||avx512-vnni||avx2,fma,avx512f,avx512bw,avx512_vnni"
  "automatic-without-avx512||avx512f|avx-vnni||avx2,fma,avx_vnni"
  "automatic-without-vnni||avx512_vnni,avx_vnni|avx2||avx2,fma"
)
foreach(case ${SORVAT_KERNEL_CHOICE_CASES})
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 kernels)
  list(GET fields 2 hide)
  list(GET fields 3 expect)
  list(GET fields 4 message)
  list(GET fields 5 needs)
  if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND expect MATCHES "^avx")
    continue()  # tables this build does not have
  endif()
  add_test(NAME kernels.choice.${name}
           COMMAND engine_tests --gtest_filter=KernelChoiceFromEnvironment.PicksRefusesAndFallsBack)
  set_tests_properties(kernels.choice.${name} PROPERTIES
    ENVIRONMENT "SORVAT_KERNELS=${kernels};SORVAT_HIDE_CPU_FEATURES=${hide};SORVAT_TEST_PICK=${expect};SORVAT_TEST_PICK_ERROR=${message};SORVAT_TEST_NEEDS=${needs}"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
    LABELS engine)
endforeach()

# Several threads racing to pick: also run under ThreadSanitizer.
add_test(NAME kernels.choice.racing-threads
         COMMAND engine_tests --gtest_filter=KernelChoice.AutomaticChoiceIsPublishedOnceForAllThreads)
set_tests_properties(kernels.choice.racing-threads PROPERTIES
  ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")

# The long-row plan's thread-local scratch under several threads at once.
add_test(NAME kernels.long-row-scratch-threads
         COMMAND engine_tests --gtest_filter=KernelScratch.LongRowScratchIsPrivateToEachThread)
set_tests_properties(kernels.long-row-scratch-threads PROPERTIES
  ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")
