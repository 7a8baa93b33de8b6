# Model files, loader, OS layer, pool, planner, messages, executor.
set(SORVAT_ENGINE_CORE
  ${SORVAT_ENGINE_DIR}/core/bind.cpp
  ${SORVAT_ENGINE_DIR}/core/compiler.cpp
  ${SORVAT_ENGINE_DIR}/core/executor.cpp
  ${SORVAT_ENGINE_DIR}/core/format.cpp
  ${SORVAT_ENGINE_DIR}/core/loader.cpp
  ${SORVAT_ENGINE_DIR}/core/message.cpp
  ${SORVAT_ENGINE_DIR}/core/model_diarizer.cpp
  ${SORVAT_ENGINE_DIR}/core/os.cpp
  ${SORVAT_ENGINE_DIR}/core/planner.cpp
  ${SORVAT_ENGINE_DIR}/core/pool.cpp
)
