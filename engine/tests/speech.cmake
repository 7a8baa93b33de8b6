# The speech tests that run several threads at once, again in one process,
# labelled `threads` so that the ThreadSanitizer build runs them.
add_test(NAME speech_threads
         COMMAND engine_tests --gtest_filter=Speech.SameBitsForEveryThreadCount:ThreadTuning.*:EncoderReference.*)
set_tests_properties(speech_threads PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")

# The runners with their sub-recognizers, outer pools and Core ML stand-in.
add_test(NAME runners_threads COMMAND engine_tests --gtest_filter=Runners.*)
set_tests_properties(runners_threads PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")
