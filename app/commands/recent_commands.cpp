// The recent transcripts' commands: reopen, forget, clear, store speaker
// edits. Every read-modify-write holds the store's lock, so an edit never
// meets the job's save or the speaker finding half-way.
#include <cerrno>
#include <cstring>

#include "app/commands/commands.h"
#include "app/records/page_json.h"
#include "app/recent/recent.h"
#include "library/files.h"

namespace sorvat::app {

namespace {

std::variant<fs::path, Problem> cache_folder(AppHandle &app) {
  FolderLookup folder = app.audio_cache_dir();
  if (auto *path = std::get_if<fs::path>(&folder)) return *path;
  return unexpected_problem(std::get<std::string>(folder));
}

Problem no_such_transcript() { return with_detail(Problem{"problem.unexpected", {}, {}}, "no such transcript"); }

// All words in order and the segments' texts joined with single spaces.
std::pair<std::vector<Word>, std::string> transcript_text(const std::vector<Segment> &segments) {
  std::vector<Word> words;
  std::string text;
  for (size_t i = 0; i < segments.size(); i++) {
    words.insert(words.end(), segments[i].words.begin(), segments[i].words.end());
    if (i) text += ' ';
    text += segments[i].text;
  }
  return {std::move(words), std::move(text)};
}

bool same_words(const std::vector<Segment> &a, const std::vector<Segment> &b) {
  auto [wa, ta] = transcript_text(a);
  auto [wb, tb] = transcript_text(b);
  if (wa.size() != wb.size() || ta != tb) return false;
  for (size_t i = 0; i < wa.size(); i++)
    if (wa[i].start != wb[i].start || wa[i].end != wb[i].end || wa[i].text != wb[i].text) return false;
  return true;
}

}  // namespace

Outcome open_recent_command(CommandCall &call) {
  std::string id = call.args.text("id");
  auto data = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&data)) return *problem;
  auto opened = open_transcript(std::get<fs::path>(data), id);
  if (auto *problem = std::get_if<Problem>(&opened)) return *problem;
  auto cache = cache_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&cache)) return *problem;
  fs::path copy = std::get<fs::path>(cache) / (id + ".wav");
  std::string text = write_recent_transcript(std::get<Transcript>(opened));
  text.pop_back();
  text += ",\"audio\":" + (files::is_regular(copy) ? path_json(copy) : std::string("null")) + "}";
  return JsonText{std::move(text)};
}

Outcome forget_recent_command(CommandCall &call) {
  std::string id = call.args.text("id");
  auto data = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&data)) return *problem;
  if (!valid_recent_id(id)) return no_such_transcript();
  const fs::path &folder = std::get<fs::path>(data);
  {
    auto taken = StoreLock::take(folder);
    if (auto *error = std::get_if<std::string>(&taken)) return unexpected_problem(*error);
    // No store: the index cannot be written, as the write itself would say.
    if (!std::get<StoreLock>(taken).exists()) return unexpected_problem(std::strerror(ENOENT));
    // The index first: a crash between the two leaves a stray file, never
    // a listed transcript without its file.
    if (auto error = update_index(std::get<StoreLock>(taken), [&id](std::vector<RecentItem> &items) {
          std::erase_if(items, [&id](const RecentItem &item) { return item.id == id; });
        }))
      return unexpected_problem(*error);
    std::error_code ec;
    fs::remove(recent_folder(folder) / (id + ".json"), ec);
  }
  auto cache = cache_folder(call.app);
  if (auto *path = std::get_if<fs::path>(&cache)) {
    std::error_code ec;
    fs::remove(*path / (id + ".wav"), ec);
  }
  return json_null();
}

Outcome clear_recent_command(CommandCall &call) {
  auto data = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&data)) return *problem;
  auto cache = cache_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&cache)) return *problem;
  const fs::path &folder = std::get<fs::path>(data);
  auto taken = StoreLock::take(folder);
  if (auto *error = std::get_if<std::string>(&taken)) return unexpected_problem(*error);
  const StoreLock &lock = std::get<StoreLock>(taken);
  IndexRead index = read_index_checked(folder);
  if (index.error) return unexpected_problem(*index.error);
  // The list is cleared before any playback copy goes: a clear that fails
  // leaves the list and its copies as they were.
  if (auto error = clear_recent_store(lock)) return unexpected_problem(*error);
  std::error_code ec;
  for (const RecentItem &item : index.items)
    if (valid_recent_id(item.id)) fs::remove(std::get<fs::path>(cache) / (item.id + ".wav"), ec);
  return json_null();
}

Outcome set_speakers_command(CommandCall &call) {
  std::string id = call.args.text("id");
  std::vector<Segment> segments = call.args.segments("segments");
  std::vector<std::string> names = call.args.text_list("names");
  std::vector<Stretch> stretches = call.args.stretches("stretches");
  bool hidden = call.args.boolean("hidden");
  auto data = data_folder(call.app);
  if (auto *problem = std::get_if<Problem>(&data)) return *problem;
  auto taken = StoreLock::take(std::get<fs::path>(data));
  if (auto *error = std::get_if<std::string>(&taken)) return unexpected_problem(*error);
  auto opened = open_transcript(std::get<fs::path>(data), id);
  if (auto *problem = std::get_if<Problem>(&opened)) return *problem;
  Transcript &t = std::get<Transcript>(opened);
  if (!same_words(segments, t.segments))
    return with_detail(Problem{"problem.unexpected", {}, {}}, "the speakers don't match the transcript");
  t.segments = std::move(segments);
  t.names = std::move(names);
  t.stretches = std::move(stretches);
  t.hidden = hidden;
  if (auto problem = rewrite_transcript(std::get<fs::path>(data), t)) return *problem;
  return json_null();
}

std::variant<std::string, Problem> recent_list_json(const fs::path &data_folder) {
  // A damaged index lists what still reads; one that cannot be read right
  // now is a failure, so the page keeps the list it shows.
  IndexRead index = read_index_checked(data_folder);
  if (index.error) return unexpected_problem(*index.error);
  std::string text = "[";
  for (size_t i = 0; i < index.items.size(); i++) {
    if (i) text += ',';
    text += item_json(index.items[i]);
  }
  return text + "]";
}

}  // namespace sorvat::app
