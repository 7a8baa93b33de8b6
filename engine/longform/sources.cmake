# Long-form transcription: voice activity, segmenter, the chunk plan, stitching.
set(SORVAT_ENGINE_LONGFORM
  ${SORVAT_ENGINE_DIR}/longform/longform.cpp
  ${SORVAT_ENGINE_DIR}/longform/segmenter.cpp
  ${SORVAT_ENGINE_DIR}/longform/stitch.cpp
  ${SORVAT_ENGINE_DIR}/longform/vad.cpp
)
