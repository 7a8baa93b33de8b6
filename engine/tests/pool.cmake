# The threaded pool and planner tests once more, in one process, labelled
# `threads` so that the ThreadSanitizer build (scripts/test --tsan) runs them.
add_test(NAME pool_all COMMAND engine_tests --gtest_filter=Pool*:Planner*:Lock*)
set_tests_properties(pool_all PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")
