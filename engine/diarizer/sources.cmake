# The streaming speaker diarizer, its speaker cache, speaker turns.
set(SORVAT_ENGINE_DIARIZER
  ${SORVAT_ENGINE_DIR}/diarizer/diarizer.cpp
  ${SORVAT_ENGINE_DIR}/diarizer/diarizer_step.cpp
  ${SORVAT_ENGINE_DIR}/diarizer/speaker_cache.cpp
  ${SORVAT_ENGINE_DIR}/diarizer/speaker_turns.cpp
)
