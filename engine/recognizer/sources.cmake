# Front end, encoder, decoder, recognizer, chunk runners, Core ML interface.
set(SORVAT_ENGINE_RECOGNIZER
  ${SORVAT_ENGINE_DIR}/recognizer/ane.cpp
  ${SORVAT_ENGINE_DIR}/recognizer/ane_tables.cpp
  ${SORVAT_ENGINE_DIR}/recognizer/asr.cpp
  ${SORVAT_ENGINE_DIR}/recognizer/decoder.cpp
  ${SORVAT_ENGINE_DIR}/recognizer/encoder.cpp
  ${SORVAT_ENGINE_DIR}/recognizer/mel.cpp
  ${SORVAT_ENGINE_DIR}/recognizer/runners.cpp
  ${SORVAT_ENGINE_DIR}/recognizer/stop.cpp
)
# The Core ML calls (Objective-C++), on Apple systems only.
if(APPLE)
  list(APPEND SORVAT_ENGINE_RECOGNIZER ${SORVAT_ENGINE_DIR}/recognizer/ane_coreml.mm)
endif()
