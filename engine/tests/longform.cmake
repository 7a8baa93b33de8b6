# Long-form transcription with the planner on the runners' threads (a growing
# source on parallel runners), the voice-activity network's parallel stage
# and stops asked from the runners' threads, in one process, labelled
# `threads` so that the ThreadSanitizer build runs them.
add_test(NAME longform_threads
         COMMAND engine_tests --gtest_filter=Longform.GrowingSource*:Longform.EveryWord*:Longform.AStop*:Vad.Same*)
set_tests_properties(longform_threads PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")
