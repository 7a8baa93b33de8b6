# The speech tests that run several threads at once, again in one process,
# labelled `threads` so that the ThreadSanitizer build runs them.
add_test(NAME speech_threads
         COMMAND engine_tests --gtest_filter=Speech.SameBitsForEveryThreadCount:ThreadTuning.*:EncoderReference.*)
set_tests_properties(speech_threads PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")

# The runners with their sub-recognizers, outer pools and Core ML stand-in.
add_test(NAME runners_threads COMMAND engine_tests --gtest_filter=Runners.*)
set_tests_properties(runners_threads PROPERTIES ENVIRONMENT "SORVAT_KERNELS=" LABELS "engine;threads")

# The full-size model: one 30.72 s span stays within the file's size plus
# 100 MB of resident memory (slow: writes a 600 MB model).
set(SPEECH_FULL_DIR ${CMAKE_BINARY_DIR}/test-tmp/speech-full)
add_test(NAME speech.full.model COMMAND ${CMAKE_COMMAND} -E make_directory ${SPEECH_FULL_DIR})
add_test(NAME speech.full.write COMMAND $<TARGET_FILE:svfgen> full ${SPEECH_FULL_DIR}/full.svf)
add_test(NAME speech.full.memory
         COMMAND ${CMAKE_COMMAND} -DSVBENCH=$<TARGET_FILE:svbench> -DMODEL=${SPEECH_FULL_DIR}/full.svf
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/svbench_memory.cmake)
add_test(NAME speech.full.cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf ${SPEECH_FULL_DIR})
set_tests_properties(speech.full.model PROPERTIES FIXTURES_SETUP speech_full LABELS "engine;slow")
set_tests_properties(speech.full.write PROPERTIES FIXTURES_SETUP speech_full DEPENDS speech.full.model
                     LABELS "engine;slow")
set_tests_properties(speech.full.memory PROPERTIES FIXTURES_REQUIRED speech_full LABELS "engine;slow")
set_tests_properties(speech.full.cleanup PROPERTIES FIXTURES_CLEANUP speech_full LABELS "engine;slow")
