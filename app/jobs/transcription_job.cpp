// The transcription job: one media file to a stored transcript, everything
// the page learns coming as "job" events.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/jobs/job_events.h"
#include "app/jobs/jobs.h"
#include "app/models/loaded_models.h"
#include "app/records/page_path.h"
#include "app/recent/playback_cache.h"
#include "app/recent/recent.h"
#include "library/decode.h"
#include "library/driver.h"
#include "library/keepawake.h"
#include "store/editions.h"
#include "store/models_folder.h"
#include "store/settings.h"
#include "sorvat.h"

namespace sorvat::app {

namespace {

// Jobs of this process take turns from decoding on: a job queued behind
// another holds no samples while it waits (50 queued jobs would otherwise
// each hold a whole decoded file). The page runs one job at a time anyway.
std::mutex &job_turn() {
  static std::mutex turn;
  return turn;
}

// The id of the job that ended last. A stop for it that came too late for
// it to see can never stop anything of its own: the next job to begin
// clears it, so it cannot catch a later job under a reused id.
std::atomic<uint32_t> &last_ended_job() {
  static std::atomic<uint32_t> id{0};
  return id;
}

// The recent id stays in use (its playback copy safe from the start-up
// sweep) until the job has saved or given up.
struct RecentIdGuard {
  std::optional<fs::path> data_folder;
  std::string id;
  ~RecentIdGuard() { release_recent_id(data_folder, id); }
};

// Clears the running job's model path on every way out once it was set.
struct JobModelGuard {
  AppState &state;
  bool set = false;
  ~JobModelGuard() {
    if (!set) return;
    std::lock_guard<std::mutex> g(state.job_model.lock);
    state.job_model.value.reset();
  }
};

struct AssertionGuard {
  Assertion assertion;
  ~AssertionGuard() { release_idle_sleep(std::move(assertion)); }
};

// The page's stop and quiet requests for this job are its own until the job
// ends, however early they came (the page may ask to stop before the job's
// thread has even started): they are cleared only on the job's way out,
// whichever way that is, so no request outlives its job to catch a later
// one under a reused id.
struct RequestsGuard {
  AppState &state;
  uint32_t job_id;
  ~RequestsGuard() {
    clear_if_own(state.stop, job_id);
    clear_if_own(state.quiet, job_id);
    last_ended_job().store(job_id, std::memory_order_relaxed);
  }
};

std::string file_name_text(const fs::path &path) {
  // The page's texts are UTF-8; the name's bytes are kept, and what is not
  // UTF-8 is replaced when the record is written.
  return path.filename().string();
}

JobEvent job_event(uint32_t job_id, const char *step) {
  JobEvent e;
  e.id = job_id;
  e.step = step;
  return e;
}

// The recording as the job takes it in.
struct Recording {
  std::vector<float> samples;
  double duration = 0;  // seconds
  double fps = 0;
  std::optional<std::string> notice;  // a catalog key the page shows once
};

// What the page is given to show the recording while it is transcribed.
struct Playback {
  FolderLookup cache;                // the playback cache, looked up once
  std::optional<std::string> audio;  // the playback copy, when it was written
  std::vector<uint8_t> peaks;
};

// The models the settings choose for this job.
struct ModelChoice {
  fs::path data_folder;
  fs::path model;
  std::optional<fs::path> speakers;
};

// What a run leaves for the record and the "done" event.
struct RunResult {
  std::vector<Segment> sentences;
  std::vector<Stretch> stretches;
  std::string diarizer, model;
  std::optional<std::string> failure;
  bool finished = false, rebuilt = false, neural = false;
  double transcribed = 0;  // seconds
};

bool stop_asked(AppState &state, uint32_t job_id) { return state.stop.load() == job_id; }

// A job stopped before its run: nothing is kept, and the page is told.
void announce_stopped(AppHandle &app, uint32_t job_id, double duration) {
  clear_if_own(app.state().stop, job_id);
  JobEvent stopped = job_event(job_id, "stopped");
  stopped.duration = duration;
  emit_job_event(app, stopped);
}

// The decoded samples, or none once the failure (or a stop, which the
// decoding heeds between blocks) was announced.
std::optional<Recording> read_recording(AppHandle &app, uint32_t job_id, const fs::path &path) {
  AppState &state = app.state();
  bool cut_short = false;
  DecodeResult decoded = decode_file(path, &cut_short, [&state, job_id] { return stop_asked(state, job_id); });
  if (stop_asked(state, job_id)) {
    announce_stopped(app, job_id, 0);
    return std::nullopt;
  }
  if (auto *failure = std::get_if<std::optional<DecodeError>>(&decoded)) {
    emit_job_error(app, job_id, decode_problem(*failure));
    return std::nullopt;
  }
  std::optional<Recording> recording(std::in_place);
  if (cut_short) recording->notice = "decode.cut_short";
  recording->samples = std::move(std::get<std::vector<float>>(decoded));
  recording->duration = static_cast<double>(recording->samples.size()) / SV_SAMPLE_RATE;
  recording->fps = probe_media_fps(path);
  return recording;
}

Playback make_playback(AppHandle &app, const std::string &recent_id, const Recording &recording) {
  Playback playback;
  playback.cache = app.audio_cache_dir();
  if (auto *folder = std::get_if<fs::path>(&playback.cache)) {
    auto written = write_playback_wav(*folder, recent_id, recording.samples);
    if (auto *p = std::get_if<fs::path>(&written)) playback.audio = p->string();
  }
  playback.peaks = waveform_outline(recording.samples);
  return playback;
}

// The data folder and the models its settings choose, or none once the
// failure was announced.
std::optional<ModelChoice> choose_models(AppHandle &app, uint32_t job_id) {
  FolderLookup data = app.app_data_dir();
  if (auto *why = std::get_if<std::string>(&data)) {
    emit_job_error(app, job_id, Problem{"problem.unexpected", {}, *why});
    return std::nullopt;
  }
  ModelChoice choice;
  choice.data_folder = std::get<fs::path>(data);
  // Settings that cannot be read just now (no permission, something else
  // in their place) are named: reading them as defaults would answer that no
  // model was ever chosen.
  auto loaded = store::load_settings(choice.data_folder);
  if (auto *why = std::get_if<std::string>(&loaded)) {
    emit_job_error(app, job_id, unexpected_problem(*why));
    return std::nullopt;
  }
  const store::Settings &settings = std::get<store::SettingsRead>(loaded).settings;
  std::optional<fs::path> model_path = store::chosen_model_file(choice.data_folder, settings);
  if (!model_path) {
    emit_job_error(app, job_id, Problem{"transcribe.no_model", {}, {}});
    return std::nullopt;
  }
  choice.model = *model_path;
  if (settings.prefs.speakers) choice.speakers = store::speaker_model_path(choice.data_folder);
  return choice;
}

// Loads the chosen models into their slots (announcing "loading" first
// when they are not there yet) and transcribes with them, both slots held
// for the whole run. None once a load failure was announced.
std::optional<RunResult> transcribe_recording(AppHandle &app, uint32_t job_id, const Recording &recording,
                                              const Playback &playback, const ModelChoice &choice) {
  AppState &state = app.state();
  const bool with_speakers = choice.speakers.has_value();
  JobServices services(app, recording.duration);
  RunResult result;

  std::unique_lock<std::mutex> speech_lock(state.speech_model.lock);
  std::unique_lock<std::mutex> speaker_lock;
  if (with_speakers) speaker_lock = std::unique_lock<std::mutex>(state.speaker_model.lock);

  auto &speech_slot = state.speech_model.value;
  auto &speaker_slot = state.speaker_model.value;
  bool loaded = asr_model_loaded(speech_slot, choice.data_folder, choice.model) &&
                (!with_speakers || (speaker_slot && same_model_path(speaker_slot->path, choice.speakers->string())));
  JobEvent first = job_event(job_id, loaded ? "transcribing" : "loading");
  first.eta = -1;
  first.duration = recording.duration;
  first.peaks = playback.peaks;
  first.audio = playback.audio;
  first.fps = recording.fps;
  first.speakers = with_speakers;
  first.notice = recording.notice;
  emit_job_event(app, first);

  auto asr = load_asr_model(speech_slot, choice.data_folder, choice.model);
  if (auto *why = std::get_if<std::string>(&asr)) {
    emit_job_error(app, job_id, problem_key_for("transcribe.cant_load_model", *why));
    return std::nullopt;
  }
  LoadedRecognizer &recognizer = *std::get<LoadedRecognizer *>(asr);
  std::optional<SpeakerContext> speakers;
  if (with_speakers) {
    auto diar = load_diarizer(speaker_slot, *choice.speakers);
    if (auto *why = std::get_if<std::string>(&diar)) {
      emit_job_error(app, job_id, problem_key_for("transcribe.cant_load_model", *why));
      return std::nullopt;
    }
    LoadedDiarizer &d = *std::get<LoadedDiarizer *>(diar);
    result.diarizer = model_name(d.diarizer.model_ref());
    speakers = with_quit_check(speaker_context(d.diarizer), quiet_check(services, job_id));
  }
  if (!loaded) {
    JobEvent go = job_event(job_id, "transcribing");
    go.eta = -1;
    go.duration = recording.duration;
    emit_job_event(app, go);
  }

  auto run_start = std::chrono::steady_clock::now();
  auto run = transcribe_job(services, ProgressContext{job_id, run_start}, recognizer.recognizer.model_ref(),
                            recognizer.recognizer.ref(), recording.samples, speakers ? &*speakers : nullptr);
  if (auto *error = std::get_if<std::string>(&run)) {
    result.failure = std::move(*error);
  } else {
    JobTranscript &transcript = std::get<JobTranscript>(run);
    result.finished = transcript.finished;
    result.rebuilt = transcript.rebuilt;
    result.sentences = std::move(transcript.segments);
  }
  result.transcribed = seconds_since(run_start);
  result.model = model_name(recognizer.recognizer.model_ref());
  result.neural = recognizer.neural;
  if (speakers && speakers->done)
    result.stretches = speakers->stretches;
  else
    result.diarizer.clear();
  return result;
}

// Keeps the transcript among the recent ones and tells the page it is done;
// a transcript that could not be kept is still shown, with the problem.
void record_and_announce(AppHandle &app, uint32_t job_id, const fs::path &path, const std::string &recent_id,
                         const std::optional<Problem> &unrecorded,
                         const Recording &recording, Playback playback, const fs::path &data_folder,
                         RunResult run, double took) {
  Transcript t;
  t.id = recent_id;
  // The page's form of the path: one to one with its bytes, so `existing`
  // and reopening find a name that is not UTF-8.
  t.path = page_path_text(path);
  t.name = file_name_text(path);
  t.model = run.model;
  t.duration = recording.duration;
  t.finished = time_now_seconds();
  t.took = took;
  t.transcribed = run.transcribed;
  t.fps = recording.fps;
  std::tie(t.size, t.modified) = file_size_and_mtime(path);
  t.peaks = std::move(playback.peaks);
  t.segments = run.sentences;
  t.stretches = run.stretches;
  t.diarizer = run.diarizer;
  t.notice = recording.notice.value_or("");

  JobEvent done = job_event(job_id, "done");
  done.done = 1;
  done.duration = recording.duration;
  done.took = t.took;
  done.transcribed = run.transcribed;
  done.model = run.model;
  done.stretches = std::move(run.stretches);
  done.diarizer = std::move(run.diarizer);
  // A chunk delivered twice made the stored sentences differ from those the
  // page received: the page gets the whole rebuilt list to replace its own.
  if (run.rebuilt) done.segments = std::move(run.sentences);

  auto saved = unrecorded ? std::variant<std::vector<std::string>, std::string>(unrecorded->detail)
                          : save_transcript(data_folder, t);
  if (auto *why = std::get_if<std::string>(&saved)) {
    // The transcript is shown but not kept: the page must say so.
    done.problem = Problem{"problem.unexpected", {}, *why};
  } else {
    done.recent = recent_id;
    if (auto *folder = std::get_if<fs::path>(&playback.cache)) {
      std::error_code ec;
      for (const std::string &id : std::get<std::vector<std::string>>(saved))
        fs::remove(*folder / (id + ".wav"), ec);
      std::vector<std::string> ids;
      for (const RecentItem &item : read_index(data_folder)) ids.push_back(item.id);
      trim_playback_cache(*folder, ids);
    }
  }
  emit_job_event(app, done);
}

}  // namespace

void run_transcription_job(AppHandle &app, uint32_t job_id, std::filesystem::path path) {
  AssertionGuard keep_awake{prevent_idle_sleep("sorvat is transcribing")};
  AppState &state = app.state();
  if (uint32_t ended = last_ended_job().load(std::memory_order_relaxed); ended != 0 && ended != job_id)
    clear_if_own(state.stop, ended);
  const RequestsGuard requests{state, job_id};
  auto job_start = std::chrono::steady_clock::now();

  JobEvent reading = job_event(job_id, "reading");
  reading.eta = -1;
  emit_job_event(app, reading);

  std::lock_guard<std::mutex> turn(job_turn());
  std::optional<Recording> recording = read_recording(app, job_id, path);
  if (!recording) return;

  std::optional<fs::path> id_folder;
  if (FolderLookup lookup = app.app_data_dir(); auto *folder = std::get_if<fs::path>(&lookup)) id_folder = *folder;
  // An id the store could not record as taken could be given out twice:
  // the job still transcribes under an id of this process alone, and keeps
  // nothing under it, saying why at the end.
  auto made_id = new_recent_id(id_folder);
  std::optional<Problem> unrecorded;
  if (auto *problem = std::get_if<Problem>(&made_id)) {
    unrecorded = *problem;
    made_id = new_recent_id(std::nullopt);
  }
  const RecentIdGuard id_guard{id_folder, std::get<std::string>(made_id)};
  Playback playback = make_playback(app, id_guard.id, *recording);
  // A stop asked while the playback copy was written ends the job before a
  // model is loaded.
  if (stop_asked(state, job_id)) {
    announce_stopped(app, job_id, recording->duration);
    return;
  }

  std::optional<ModelChoice> choice = choose_models(app, job_id);
  if (!choice) return;

  JobModelGuard job_model{state};
  {
    std::lock_guard<std::mutex> g(state.job_model.lock);
    state.job_model.value = choice->model.string();
    job_model.set = true;
  }

  std::optional<RunResult> run = transcribe_recording(app, job_id, *recording, playback, *choice);
  if (!run) return;

  if (!run->failure && run->finished && run->neural)
    if (auto error = store::note_model_worked(choice->data_folder, choice->model))
      std::fprintf(stderr, "sorvat: %s\n", error->c_str());

  if (run->failure) {
    emit_job_error(app, job_id, problem_key_for("transcribe.failed", *run->failure));
    return;
  }
  if (!run->finished) {
    announce_stopped(app, job_id, recording->duration);
    return;
  }
  record_and_announce(app, job_id, path, id_guard.id, unrecorded, *recording, std::move(playback), choice->data_folder,
                      std::move(*run), seconds_since(job_start));
}

}  // namespace sorvat::app
