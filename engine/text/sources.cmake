# Transcript text: token text, captions, sentences, language guess.
set(SORVAT_ENGINE_TEXT
  ${SORVAT_ENGINE_DIR}/text/captions.cpp
  ${SORVAT_ENGINE_DIR}/text/function_words.cpp
  ${SORVAT_ENGINE_DIR}/text/language.cpp
  ${SORVAT_ENGINE_DIR}/text/sentences.cpp
  ${SORVAT_ENGINE_DIR}/text/text.cpp
)
