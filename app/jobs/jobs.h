// The blocking jobs that command bodies hand their work to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "app/core/handle.h"
#include "library/problem.h"

namespace sorvat::app {

// The transcription job: reports everything, failures included, as "job"
// events; returns when the job has ended. (transcription_job.cpp)
void run_transcription_job(AppHandle &app, uint32_t job_id, std::filesystem::path path);

// The playback copy's path as the page takes it. (reload_audio.cpp)
std::variant<std::string, Problem> reload_audio_job(AppHandle &app, std::string id);

// The JSON object {segments, stretches, diarizer}. (speaker_finding.cpp)
std::variant<std::string, Problem> find_speakers_job(AppHandle &app, std::string id);

// The message text (JSON string) for the page. (install_cli.cpp)
std::variant<std::string, Problem> install_cli_job();

}  // namespace sorvat::app
