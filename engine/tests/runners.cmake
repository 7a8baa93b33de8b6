# SORVAT_ANE_INFLIGHT as a process starts with it: unset, 1 and 9, each in a
# process of its own; and the runner bodies again in one process for the
# ThreadSanitizer build (the default set runs each of them on its own already).
foreach(v unset 1 9)
  add_test(NAME runner_bodies_inflight_${v}
           COMMAND engine_tests --gtest_filter=RunnerBodies.InflightFromTheProcessEnvironment)
  if(v STREQUAL "unset")
    set_tests_properties(runner_bodies_inflight_${v} PROPERTIES ENVIRONMENT "SORVAT_KERNELS="
                         ENVIRONMENT_MODIFICATION "SORVAT_ANE_INFLIGHT=unset:")
  else()
    set_tests_properties(runner_bodies_inflight_${v} PROPERTIES ENVIRONMENT "SORVAT_KERNELS=;SORVAT_ANE_INFLIGHT=${v}")
  endif()
  set_tests_properties(runner_bodies_inflight_${v} PROPERTIES LABELS "engine;threads")
endforeach()
add_test(NAME runner_bodies_threads COMMAND engine_tests --gtest_filter=RunnerBodies.*)
set_tests_properties(runner_bodies_threads PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads;slow")
