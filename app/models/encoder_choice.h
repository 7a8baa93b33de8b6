// Where a recognizer's encoder runs: on the Neural Engine when an encoder
// folder goes with the model file and it can run there, else on the CPU
// with the model file's own encoder, recording the refusal so that the
// edition is skipped on this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "sorvat.h"

namespace sorvat::app {

// `neural` (true: the Neural Engine runs the encoder), or the failure text
// when it cannot and the model file has no encoder of its own.
std::variant<bool, std::string> choose_encoder_edition(sv_asr *recognizer, const sv_model *model,
                                                       const std::optional<std::filesystem::path> &encoder);

}  // namespace sorvat::app
