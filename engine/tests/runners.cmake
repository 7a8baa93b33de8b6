# The chunk runners under every SORVAT_ANE_INFLIGHT case, each in a process
# started with it, and all runner tests again in one process for the
# ThreadSanitizer build (`threads`); the default set already runs each of
# them in a process of its own, so that one is left out of it (`slow`).
add_test(NAME runners_inflight_unset COMMAND engine_tests --gtest_filter=Runners.InflightUnsetKeepsTwo)
set_tests_properties(runners_inflight_unset PROPERTIES ENVIRONMENT "SORVAT_KERNELS="
                     ENVIRONMENT_MODIFICATION "SORVAT_ANE_INFLIGHT=unset:" LABELS "engine;threads")
add_test(NAME runners_inflight_1 COMMAND engine_tests --gtest_filter=Runners.InflightOneRunsSequentially)
set_tests_properties(runners_inflight_1 PROPERTIES ENVIRONMENT "SORVAT_KERNELS=;SORVAT_ANE_INFLIGHT=1"
                     LABELS "engine;threads")
add_test(NAME runners_inflight_9 COMMAND engine_tests --gtest_filter=Runners.InflightNineKeepsFour)
set_tests_properties(runners_inflight_9 PROPERTIES ENVIRONMENT "SORVAT_KERNELS=;SORVAT_ANE_INFLIGHT=9"
                     LABELS "engine;threads")
add_test(NAME runners_threads COMMAND engine_tests --gtest_filter=Runners.*:-Runners.Inflight*)
set_tests_properties(runners_threads PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads;slow")
