#include "app/recent/recent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "app/records/json_builder.h"
#include "app/records/page_json.h"
#include "library/files.h"
#include "sorvat_text.h"
#include "store/file_io.h"

namespace sorvat::app {

void (*recent_save_hook)(const char *step) = nullptr;

namespace {

using nlohmann::json;

void hook(const char *step) {
  if (recent_save_hook) recent_save_hook(step);
}

struct ReadError {
  std::string message;
};

[[noreturn]] void fail(std::string message) { throw ReadError{std::move(message)}; }

double read_float(const json &v, const char *name) {
  if (!v.is_number()) fail(std::string("invalid type for `") + name + "`: expected a number");
  return v.get<double>();
}

double read_time(const json &v, const char *name) { return clamp_time(read_float(v, name)); }

uint64_t read_unsigned(const json &v, const char *name, uint64_t max) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
    fail(std::string("invalid value for `") + name + "`: expected a non-negative integer");
  uint64_t n = v.get<uint64_t>();
  if (n > max) fail(std::string("invalid value for `") + name + "`: too large");
  return n;
}

std::string read_text(const json &v, const char *name) {
  if (!v.is_string()) fail(std::string("invalid type for `") + name + "`: expected a string");
  return v.get<std::string>();
}

// Reads an object or (where allowed) an array in key order: `need` of the
// names are required in the array form, `required` lists the names an
// object must have.
struct Fields {
  const json &value;
  std::vector<const char *> names;
  size_t need;
  bool allow_array;

  const json *get(const char *name, bool required) const {
    if (value.is_array()) {
      if (!allow_array) fail("invalid type: expected an object");
      if (value.size() > names.size()) fail("invalid length: too many values");
      if (value.size() < need) fail("invalid length: too few values");
      for (size_t i = 0; i < names.size(); i++)
        if (std::strcmp(names[i], name) == 0) return i < value.size() ? &value[i] : nullptr;
      return nullptr;
    }
    if (!value.is_object()) fail("invalid type: expected an object");
    auto it = value.find(name);
    if (it == value.end()) {
      if (required) fail(std::string("missing field `") + name + "`");
      return nullptr;
    }
    return &*it;
  }
};

Word read_word(const json &v) {
  Fields f{v, {"start", "end", "text"}, 3, true};
  Word w;
  w.start = read_time(*f.get("start", true), "start");
  w.end = read_time(*f.get("end", true), "end");
  w.text = read_text(*f.get("text", true), "text");
  return w;
}

Segment read_segment(const json &v) {
  Fields f{v, {"start", "end", "text", "words", "speaker"}, 4, true};
  Segment s;
  s.start = read_time(*f.get("start", true), "start");
  s.end = read_time(*f.get("end", true), "end");
  s.text = read_text(*f.get("text", true), "text");
  const json &words = *f.get("words", true);
  if (!words.is_array()) fail("invalid type for `words`: expected an array");
  for (const json &w : words) s.words.push_back(read_word(w));
  if (const json *sp = f.get("speaker", false); sp && !sp->is_null())
    s.speaker = static_cast<uint32_t>(read_unsigned(*sp, "speaker", UINT32_MAX));
  return s;
}

Stretch read_stretch(const json &v) {
  Fields f{v, {"start", "end", "speaker"}, 3, true};
  Stretch s;
  s.start = read_time(*f.get("start", true), "start");
  s.end = read_time(*f.get("end", true), "end");
  s.speaker = static_cast<uint32_t>(read_unsigned(*f.get("speaker", true), "speaker", UINT32_MAX));
  return s;
}

void read_item_fields(const Fields &f, RecentItem &item) {
  item.id = read_text(*f.get("id", true), "id");
  item.path = read_text(*f.get("path", true), "path");
  item.name = read_text(*f.get("name", true), "name");
  item.duration = read_time(*f.get("duration", true), "duration");
  item.finished = read_unsigned(*f.get("finished", true), "finished", UINT64_MAX);
  item.took = read_time(*f.get("took", true), "took");
  if (const json *v = f.get("transcribed", false)) item.transcribed = read_time(*v, "transcribed");
  item.model = read_text(*f.get("model", true), "model");
  if (const json *v = f.get("fps", false)) item.fps = read_time(*v, "fps");
  if (const json *v = f.get("size", false)) item.size = read_unsigned(*v, "size", UINT64_MAX);
  if (const json *v = f.get("modified", false)) item.modified = read_unsigned(*v, "modified", UINT64_MAX);
  // A warning is no reason to lose the item: a value this reader does not
  // take is no warning.
  if (const json *v = f.get("notice", false); v && v->is_string()) item.notice = v->get<std::string>();
}

const std::vector<const char *> kItemNames = {"id",          "path",  "name", "duration", "finished", "took",
                                              "transcribed", "model", "fps",  "size",     "modified", "notice"};

// Where the JSON reader stopped on text that is not JSON.
struct SyntaxError {
  std::string message;
  size_t byte;
};

// Builds the document as the reader's own DOM builder does, but refuses a
// key given twice (the default reader keeps the last). With `each` given and
// a top-level array, every element of that array goes to `each` as soon as
// it is whole (with its place and whether a key in it came twice), instead
// of into the document: a long index is read in one pass without holding
// it all as a tree. (The reader's callback form looks through the whole
// enclosing array at the end of every object: quadratic on a long index.)
using ElementSink = std::function<void(size_t place, const json &element, bool spoiled)>;

class StrictBuilder : public JsonBuilder {
 public:
  StrictBuilder(json &root, const ElementSink *each) : JsonBuilder(root), each_(each) {}

  bool key(string_t &k) override {
    if (current().contains(k)) {
      if (!streaming() || depth() < 2) fail("duplicate field `" + k + "`");
      spoiled_ = true;
    }
    return JsonBuilder::key(k);
  }
  bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &e) override {
    std::string what = e.what();
    // The reader's own words after its "[json.exception.parse_error.N] " tag.
    if (auto at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
    throw SyntaxError{std::move(what), position};
  }

 private:
  bool streaming() const { return each_ && root_.is_array(); }
  bool close() override {
    JsonBuilder::close();
    if (depth() == 1) element_done();
    return true;
  }
  bool put(json value) override {
    JsonBuilder::put(std::move(value));
    if (depth() == 1) element_done();
    return true;
  }
  // A top-level element is whole: hand it on and forget it.
  void element_done() {
    if (!streaming()) return;
    (*each_)(elements_++, root_.back(), spoiled_);
    root_.erase(root_.size() - 1);
    spoiled_ = false;
  }

  const ElementSink *each_;
  size_t elements_ = 0;
  bool spoiled_ = false;
};

json parse_strict(std::string_view text, const ElementSink *each = nullptr) {
  json root;
  StrictBuilder builder(root, each);
  json::sax_parse(text.begin(), text.end(), &builder);
  return root;
}

std::string place(std::string_view text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < byte && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The largest files the store reads: an index of 50 items, and a
// transcript of many hours with every word's times.
constexpr size_t kIndexLimit = 16u << 20;
constexpr size_t kTranscriptLimit = 512u << 20;

std::string errno_text(int err) { return std::strerror(err); }

std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = !p.empty() && p[0] == '/';
  if (absolute) out.emplace_back("/");
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

namespace {

// Guards the two records below, which are the process's own whatever the
// data folder. Taken after the store's lock, never before it.
std::mutex &ids_mutex() {
  static std::mutex lock;
  return lock;
}

// Ids given out by this process and not yet released; guarded by
// `ids_mutex`.
std::set<std::string> &ids_in_use() {
  static std::set<std::string> ids;
  return ids;
}
uint64_t &last_id_given() {
  static uint64_t last = 0;
  return last;
}

std::set<std::string> own_ids_in_use() {
  std::lock_guard<std::mutex> own(ids_mutex());
  return ids_in_use();
}

uint64_t now_milliseconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The record of ids, `recent/in-use`: the last id given out on its first
// line, then one line "<id> <pid>" per id still in use by a job of some
// process. It is replaced whole by rename, so a process killed at any point
// leaves the old record or the new one. (Earlier builds kept the same text
// in the lock file itself; it is read from there while no record exists.)
struct LockRecord {
  uint64_t last = 0;
  std::vector<std::pair<std::string, long>> in_use;
};

constexpr size_t kRecordLimit = 1u << 20;

fs::path record_path(const fs::path &data_folder) { return recent_folder(data_folder) / "in-use"; }
fs::path lock_path(const fs::path &data_folder) { return recent_folder(data_folder) / "lock"; }

LockRecord parse_lock_record(std::string_view text) {
  LockRecord record;
  size_t line_start = 0;
  bool first = true;
  while (line_start < text.size()) {
    size_t end = text.find('\n', line_start);
    if (end == std::string::npos) end = text.size();
    std::string line(text.substr(line_start, end - line_start));
    line_start = end + 1;
    if (first) {
      first = false;
      if (valid_recent_id(line) && line.size() < 20) record.last = std::stoull(line);
      continue;
    }
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string id = line.substr(0, space), pid = line.substr(space + 1);
    if (!valid_recent_id(id) || !valid_recent_id(pid) || pid.size() > 9) continue;
    record.in_use.emplace_back(id, std::stol(pid));
  }
  return record;
}

// The record, or the error's text when it cannot be read right now.
std::variant<LockRecord, std::string> read_lock_record(const fs::path &data_folder) {
  files::ReadResult read = files::read_small_file(record_path(data_folder), kRecordLimit);
  if (auto *text = std::get_if<std::string>(&read)) return parse_lock_record(*text);
  const files::ReadFailure &failure = std::get<files::ReadFailure>(read);
  if (failure.kind != files::ReadFailure::Kind::system || failure.err != ENOENT)
    return record_path(data_folder).string() + ": " + failure.text();
  files::ReadResult older = files::read_small_file(lock_path(data_folder), kRecordLimit);
  if (auto *text = std::get_if<std::string>(&older)) return parse_lock_record(*text);
  return LockRecord{};
}

std::optional<std::string> write_lock_record(const fs::path &data_folder, const LockRecord &record) {
  std::string text = std::to_string(record.last) + "\n";
  for (const auto &[id, pid] : record.in_use) text += id + " " + std::to_string(pid) + "\n";
  if (int err = files::replace_file(record_path(data_folder), text, files::FifoWait::fail))
    return record_path(data_folder).string() + ": " + errno_text(err);
  return std::nullopt;
}

bool process_alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

bool transcript_file_exists(const fs::path &data_folder, const std::string &id) {
  struct stat st {};
  return ::lstat((recent_folder(data_folder) / (id + ".json")).c_str(), &st) == 0;
}

// Drops the entries of processes that have ended (killed jobs, crashes)
// once nothing of theirs is left to settle: an entry whose transcript file
// exists stays until the start-up tidy has adopted or deleted that file.
void prune_dead(LockRecord &record, const fs::path &data_folder) {
  std::erase_if(record.in_use, [&](const auto &entry) {
    return !process_alive(entry.second) && !transcript_file_exists(data_folder, entry.first);
  });
}

Problem store_problem(std::string text) { return Problem{"problem.unexpected", {}, std::move(text)}; }

}  // namespace

std::variant<StoreLock, std::string> StoreLock::take(const fs::path &data_folder, bool create) {
  const fs::path folder = recent_folder(data_folder);
  if (create) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "couldn't lock " + lock_path(data_folder).string() + ": " + ec.message();
  } else if (struct stat st {}; ::stat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    return StoreLock(data_folder, std::nullopt);  // no store at all: nothing to guard
  }
  auto held = files::FileLock::take(lock_path(data_folder));
  if (auto *error = std::get_if<std::string>(&held)) return std::move(*error);
  return StoreLock(data_folder, std::move(std::get<files::FileLock>(held)));
}

std::variant<std::string, Problem> new_recent_id(const std::optional<fs::path> &data_folder) {
  std::optional<StoreLock> lock;
  LockRecord record;
  std::set<std::string> listed;
  if (data_folder) {
    auto taken = StoreLock::take(*data_folder, true);
    if (auto *error = std::get_if<std::string>(&taken)) return store_problem(*error);
    lock.emplace(std::move(std::get<StoreLock>(taken)));
    auto read = read_lock_record(*data_folder);
    if (auto *error = std::get_if<std::string>(&read)) return store_problem(*error);
    record = std::move(std::get<LockRecord>(read));
    prune_dead(record, *data_folder);
    // An index that cannot be read now hides which ids it lists.
    IndexRead index = read_index_checked(*data_folder);
    if (index.error) return store_problem(*index.error);
    for (const RecentItem &item : index.items) listed.insert(item.id);
  }
  std::lock_guard<std::mutex> own(ids_mutex());
  uint64_t id = now_milliseconds();
  uint64_t floor = std::max(record.last, last_id_given());
  if (floor != 0 && id <= floor && floor < UINT64_MAX) id = floor + 1;
  auto taken = [&](const std::string &text) {
    if (listed.count(text) || ids_in_use().count(text)) return true;
    for (const auto &entry : record.in_use)
      if (entry.first == text) return true;
    return data_folder && transcript_file_exists(*data_folder, text);
  };
  while (taken(std::to_string(id)) && id < UINT64_MAX) id++;
  std::string text = std::to_string(id);
  if (data_folder) {
    record.last = std::max(record.last, id);
    record.in_use.emplace_back(text, static_cast<long>(::getpid()));
    if (auto error = write_lock_record(*data_folder, record)) return store_problem(*error);
  }
  last_id_given() = std::max(last_id_given(), id);
  ids_in_use().insert(text);
  return text;
}

namespace {

// Removes this process's entry for `id` from the record (the caller holds
// the lock); a record that cannot be read or written keeps the entry, which
// goes once this process has ended.
void drop_own_entry(const fs::path &data_folder, const std::string &id) {
  auto read = read_lock_record(data_folder);
  if (!std::holds_alternative<LockRecord>(read)) return;
  LockRecord record = std::move(std::get<LockRecord>(read));
  size_t before = record.in_use.size();
  long me = static_cast<long>(::getpid());
  std::erase_if(record.in_use, [&](const auto &entry) { return entry.first == id && entry.second == me; });
  prune_dead(record, data_folder);
  if (record.in_use.size() != before) (void)write_lock_record(data_folder, record);
}

}  // namespace

void release_recent_id(const std::optional<fs::path> &data_folder, const std::string &id) {
  if (data_folder) {
    auto taken = StoreLock::take(*data_folder);
    if (auto *lock = std::get_if<StoreLock>(&taken)) {
      {
        std::lock_guard<std::mutex> own(ids_mutex());
        ids_in_use().erase(id);
      }
      if (lock->exists()) drop_own_entry(*data_folder, id);
      return;
    }
  }
  std::lock_guard<std::mutex> own(ids_mutex());
  ids_in_use().erase(id);
}

std::variant<std::set<std::string>, std::string> recent_ids_in_use(const StoreLock &lock) {
  std::set<std::string> ids = own_ids_in_use();
  if (!lock.exists()) return ids;
  auto read = read_lock_record(lock.data_folder());
  if (auto *error = std::get_if<std::string>(&read)) return *error;
  for (const auto &entry : std::get<LockRecord>(read).in_use)
    if (process_alive(entry.second)) ids.insert(entry.first);
  return ids;
}

double clamp_time(double seconds) {
  if (std::isnan(seconds) || seconds < 0) return 0;
  return seconds > kLongestTime ? kLongestTime : seconds;
}

void clamp_times(std::vector<Segment> &segments) {
  for (Segment &s : segments) {
    s.start = clamp_time(s.start);
    s.end = clamp_time(s.end);
    for (Word &w : s.words) {
      w.start = clamp_time(w.start);
      w.end = clamp_time(w.end);
    }
  }
}

void clamp_times(std::vector<Stretch> &stretches) {
  for (Stretch &s : stretches) {
    s.start = clamp_time(s.start);
    s.end = clamp_time(s.end);
  }
}

bool valid_recent_id(std::string_view id) {
  if (id.empty() || id.size() > 24) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

fs::path recent_folder(const fs::path &data_folder) { return data_folder / "recent"; }

bool same_source(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::variant<Transcript, std::string> deserialize_transcript(std::string_view text) {
  try {
    json v = parse_strict(text);
    if (!v.is_object()) fail("invalid type: expected an object");
    Fields f{v, kItemNames, 8, false};
    Transcript t;
    read_item_fields(f, t);
    const json &peaks = *f.get("peaks", true);
    if (!peaks.is_array()) fail("invalid type for `peaks`: expected an array");
    for (const json &p : peaks) t.peaks.push_back(static_cast<uint8_t>(read_unsigned(p, "peaks", 255)));
    const json &segments = *f.get("segments", true);
    if (!segments.is_array()) fail("invalid type for `segments`: expected an array");
    for (const json &s : segments) t.segments.push_back(read_segment(s));
    if (const json *names = f.get("names", false)) {
      if (!names->is_array()) fail("invalid type for `names`: expected an array");
      for (const json &n : *names) t.names.push_back(read_text(n, "names"));
    }
    if (const json *st = f.get("stretches", false)) {
      if (!st->is_array()) fail("invalid type for `stretches`: expected an array");
      for (const json &s : *st) t.stretches.push_back(read_stretch(s));
    }
    if (const json *d = f.get("diarizer", false)) t.diarizer = read_text(*d, "diarizer");
    if (const json *h = f.get("hidden", false)) {
      if (!h->is_boolean()) fail("invalid type for `hidden`: expected a boolean");
      t.hidden = h->get<bool>();
    }
    return t;
  } catch (const SyntaxError &e) {
    return e.message + place(text, e.byte == 0 ? 0 : e.byte - 1);
  } catch (const ReadError &e) {
    return e.message + place(text, text.size());
  } catch (const json::exception &e) {
    return std::string(e.what()) + place(text, text.size());
  }
}

std::string item_json(const RecentItem &item) {
  RecordWriter w;
  w.text("id", item.id);
  w.text("path", item.path);
  w.text("name", item.name);
  w.time("duration", item.duration);
  w.integer("finished", item.finished);
  w.time("took", item.took);
  w.time("transcribed", item.transcribed);
  w.text("model", item.model);
  w.time("fps", item.fps);
  w.integer("size", item.size);
  w.integer("modified", item.modified);
  if (!item.notice.empty()) w.text("notice", item.notice);
  return w.finish();
}

std::string write_recent_transcript(const Transcript &t) {
  std::string text = item_json(t);
  text.pop_back();  // the closing brace: the transcript's own fields follow
  RecordWriter w;
  w.field_peaks(t.peaks);
  w.field_segments(t.segments);
  if (!t.names.empty()) {
    std::string names = "[";
    for (size_t i = 0; i < t.names.size(); i++) names += (i ? "," : "") + text::json_quoted(t.names[i]);
    w.raw("names", names + "]");
  }
  if (!t.stretches.empty()) w.field_stretches(t.stretches);
  if (!t.diarizer.empty()) w.text("diarizer", t.diarizer);
  if (t.hidden) w.boolean("hidden", true);
  std::string rest = w.finish();  // "{...}"
  return text + "," + rest.substr(1);
}

namespace {

// What reading one transcript file found. Only bytes read whole that are not
// a transcript are damage; a file that could not be read (no permission, out
// of descriptors, something else in its place, too large to take now) says
// nothing about what it holds.
enum class TranscriptFile { read, missing, damaged, unreadable_now };

std::pair<TranscriptFile, std::variant<Transcript, Problem>> load_transcript(const fs::path &data_folder,
                                                                             std::string_view id) {
  if (!valid_recent_id(id))
    return {TranscriptFile::missing, with_detail(Problem{"problem.unexpected", {}, {}}, "no such transcript")};
  const fs::path path = recent_folder(data_folder) / (std::string(id) + ".json");
  files::ReadResult read = files::read_small_file(path, kTranscriptLimit);
  if (auto *failure = std::get_if<files::ReadFailure>(&read)) {
    if (failure->kind == files::ReadFailure::Kind::system && failure->err == ENOENT)
      return {TranscriptFile::missing, Problem{"recent.gone", {}, {}}};
    return {TranscriptFile::unreadable_now,
            Problem{"recent.unreadable", {}, "can't be read now: " + path.string() + ": " + failure->text()}};
  }
  auto parsed = deserialize_transcript(std::get<std::string>(read));
  if (auto *why = std::get_if<std::string>(&parsed))
    return {TranscriptFile::damaged, Problem{"recent.unreadable", {}, std::move(*why)}};
  return {TranscriptFile::read, std::move(std::get<Transcript>(parsed))};
}

}  // namespace

std::variant<Transcript, Problem> open_transcript(const fs::path &data_folder, std::string_view id) {
  return load_transcript(data_folder, id).second;
}

namespace {

fs::path index_path(const fs::path &data_folder) { return recent_folder(data_folder) / "index.json"; }

// The items of an index read whole; one that breaks a rule costs that item
// only, and marks the index damaged.
IndexRead parse_index(std::string_view text) {
  IndexRead out;
  ElementSink each = [&out](size_t, const json &element, bool spoiled) {
    if (spoiled) {
      out.damaged = true;
      return;
    }
    try {
      RecentItem item;
      read_item_fields(Fields{element, kItemNames, 8, true}, item);
      out.items.push_back(std::move(item));
    } catch (const ReadError &) {
      out.damaged = true;
    } catch (const json::exception &) {
      out.damaged = true;
    }
  };
  try {
    json v = parse_strict(text, &each);
    if (!v.is_array()) {
      out.items.clear();
      out.damaged = true;
    }
  } catch (...) {
    out.items.clear();
    out.damaged = true;
  }
  return out;
}

// The index from what the stored files' one reader found: missing is no
// items, too large to be ours is damage, bytes are parsed.
IndexRead index_of(const store::io::Stored &stored) {
  using State = store::io::Stored::State;
  if (stored.state == State::read) return parse_index(stored.bytes);
  IndexRead out;
  out.damaged = stored.state == State::damaged;
  return out;
}

std::string index_text(const std::vector<RecentItem> &items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); i++) text += (i ? "," : "") + item_json(items[i]);
  return text + "]";
}

}  // namespace

IndexRead read_index_checked(const fs::path &data_folder) {
  // Read as every stored file is: anything that kept the file from being
  // read (no permission, out of descriptors, something else in its place)
  // says nothing about what it holds.
  auto read = store::io::read_stored(index_path(data_folder));
  if (auto *error = std::get_if<std::string>(&read)) {
    IndexRead out;
    out.error = std::move(*error);
    return out;
  }
  return index_of(std::get<store::io::Stored>(read));
}

std::vector<RecentItem> read_index(const fs::path &data_folder) { return read_index_checked(data_folder).items; }

std::optional<std::string> update_index(const StoreLock &lock,
                                        const std::function<void(std::vector<RecentItem> &)> &change) {
  if (!lock.exists()) return index_path(lock.data_folder()).string() + ": " + errno_text(ENOENT);
  return store::io::update_stored(
      index_path(lock.data_folder()), lock.file_lock(),
      [&](store::io::Stored &stored) -> std::optional<std::string> {
        IndexRead read = index_of(stored);
        if (read.damaged) stored.state = store::io::Stored::State::damaged;
        const std::vector<RecentItem> before = read.items;
        change(read.items);
        // Nothing to write when nothing changed, but for a damaged index,
        // which then goes aside for a clean one.
        if (read.items == before && !read.damaged) return std::nullopt;
        hook("index about to be written");
        return index_text(read.items);
      });
}

std::optional<std::string> write_file_durably(const fs::path &path, std::string_view bytes) {
  if (int err = files::replace_file(path, bytes, files::FifoWait::fail)) return errno_text(err);
  return std::nullopt;
}

std::optional<std::string> write_index(const fs::path &data_folder, const std::vector<RecentItem> &items) {
  return write_file_durably(index_path(data_folder), index_text(items));
}

namespace {

// Puts `item` into the newest-first list: an older item of the same source
// file or with the same id goes (the ids of those of the same file on
// `dropped`), the item goes first when it is `newest` (a save just made),
// otherwise before the first item that finished before it, and the items
// past the limit go (on `dropped` too). An adopted item (not `newest`) is
// the stale one when a newer item of the same source is listed: false, and
// the list unchanged.
bool place_item(std::vector<RecentItem> &items, const RecentItem &item, bool newest, std::vector<std::string> &dropped) {
  if (!newest)
    for (const RecentItem &listed : items)
      if (listed.id != item.id && same_source(listed.path, item.path) && listed.finished > item.finished) return false;
  std::vector<RecentItem> kept;
  bool placed = false;
  if (newest) {
    kept.push_back(item);
    placed = true;
  }
  for (RecentItem &listed : items) {
    bool same_path = same_source(listed.path, item.path);
    if (same_path || listed.id == item.id) {
      if (same_path && listed.id != item.id) dropped.push_back(listed.id);
      continue;
    }
    if (!placed && listed.finished < item.finished) {
      kept.push_back(item);
      placed = true;
    }
    kept.push_back(std::move(listed));
  }
  if (!placed) kept.push_back(item);
  while (kept.size() > kRecentLimit) {
    dropped.push_back(kept.back().id);
    kept.pop_back();
  }
  items = std::move(kept);
  return true;
}

void delete_transcript_files(const fs::path &data_folder, const std::vector<std::string> &ids) {
  std::error_code ec;
  for (const std::string &id : ids)
    if (valid_recent_id(id)) fs::remove(recent_folder(data_folder) / (id + ".json"), ec);
}

}  // namespace

std::variant<std::vector<std::string>, std::string> save_transcript(const fs::path &data_folder,
                                                                   const Transcript &transcript) {
  fs::path folder = recent_folder(data_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  if (!valid_recent_id(transcript.id)) return std::string("no such transcript");
  auto taken = StoreLock::take(data_folder, true);
  if (auto *error = std::get_if<std::string>(&taken)) return *error;
  const StoreLock &lock = std::get<StoreLock>(taken);
  const fs::path file = folder / (transcript.id + ".json");
  const bool existed = transcript_file_exists(data_folder, transcript.id);
  if (auto error = write_file_durably(file, write_recent_transcript(transcript))) return *error;
  hook("transcript written");
  std::vector<std::string> dropped;
  auto error = update_index(lock, [&](std::vector<RecentItem> &items) {
    place_item(items, transcript, true, dropped);
  });
  // The index goes first: an index that names a deleted file reads as a
  // gone transcript, while deleting first and crashing would leave an index
  // that points at nothing for the listed ones.
  if (error) {
    // Not listed, the new file is taken back: it would hold the space the
    // next calls need (a full disk), and a later start must not adopt a
    // transcript the job said was not kept.
    if (!existed) ::unlink(file.c_str());
    return *error;
  }
  hook("index written");
  // Listed now, the transcript no longer needs its entry in the record of
  // ids in use (this process still counts it until the job lets it go): a
  // later forget cut short then leaves a file that nothing claims, which
  // the start-up tidy deletes rather than adopts.
  drop_own_entry(data_folder, transcript.id);
  delete_transcript_files(data_folder, dropped);
  return dropped;
}

void tidy_recent_store(const StoreLock &lock) {
  if (!lock.exists()) return;
  const fs::path &data = lock.data_folder();
  const fs::path folder = recent_folder(data);
  auto read = read_lock_record(data);
  if (!std::holds_alternative<LockRecord>(read)) return;  // nothing is known: keep everything
  LockRecord record = std::move(std::get<LockRecord>(read));
  IndexRead index = read_index_checked(data);
  if (index.error) return;
  std::set<std::string> listed;
  for (const RecentItem &item : index.items) listed.insert(item.id);

  // Kept damaged indexes name transcripts that a person may still restore.
  std::string kept_aside;
  std::vector<std::string> unlisted;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("index.json.damaged-")) {
      files::ReadResult text = files::read_small_file(it->path(), kIndexLimit);
      if (auto *t = std::get_if<std::string>(&text)) kept_aside += *t;
      else kept_aside += "\n" + name;  // unreadable: keep whatever it may name
      continue;
    }
    if (name.size() > 5 && name.ends_with(".json") && valid_recent_id(name.substr(0, name.size() - 5)) &&
        !listed.count(name.substr(0, name.size() - 5)))
      unlisted.push_back(name.substr(0, name.size() - 5));
  }
  if (ec) return;
  bool unreadable_aside = kept_aside.find("\nindex.json.damaged-") != std::string::npos;

  std::vector<Transcript> adopted;
  std::vector<std::string> doomed;
  std::set<std::string> left;
  const std::set<std::string> own = own_ids_in_use();
  for (const std::string &id : unlisted) {
    if (own.count(id)) continue;
    auto entry = std::find_if(record.in_use.begin(), record.in_use.end(), [&](const auto &e) { return e.first == id; });
    if (entry != record.in_use.end() && process_alive(entry->second)) continue;  // still being written
    if (entry != record.in_use.end()) {
      // A job that ended inside its save: its transcript was written whole
      // under its final name, or not at all. One that cannot be read just
      // now stays, with its entry, for a later start to settle.
      auto [state, opened] = load_transcript(data, id);
      if (state == TranscriptFile::unreadable_now) {
        left.insert(id);
        continue;
      }
      if (state == TranscriptFile::missing) continue;
      if (auto *t = std::get_if<Transcript>(&opened); t && t->id == id) {
        adopted.push_back(std::move(*t));
        continue;
      }
      doomed.push_back(id);
      continue;
    }
    if (unreadable_aside || kept_aside.find("\"" + id + "\"") != std::string::npos) continue;
    doomed.push_back(id);
  }

  if (!adopted.empty()) {
    std::vector<std::string> dropped;
    auto error = update_index(lock, [&](std::vector<RecentItem> &items) {
      for (const Transcript &t : adopted)
        if (!place_item(items, t, false, dropped)) dropped.push_back(t.id);
    });
    if (error) return;  // the files stay for the next start
    delete_transcript_files(data, dropped);
  }
  delete_transcript_files(data, doomed);

  // Entries of ended processes are settled now, but for those whose file
  // was left to a later start.
  size_t before = record.in_use.size();
  prune_dead(record, data);
  std::erase_if(record.in_use, [&](const auto &e) { return !process_alive(e.second) && !left.count(e.first); });
  if (record.in_use.size() != before) (void)write_lock_record(data, record);
}

std::optional<std::string> clear_recent_store(const StoreLock &lock) {
  if (!lock.exists()) return std::nullopt;
  const fs::path folder = recent_folder(lock.data_folder());
  if (::unlink((folder / "index.json").c_str()) != 0 && errno != ENOENT)
    return (folder / "index.json").string() + ": " + errno_text(errno);
  // Everything else goes as well, listed or not, but the lock and the record
  // of ids in use: other instances' running jobs are still named there.
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name != "lock" && name != "in-use") doomed.push_back(it->path());
  }
  for (const fs::path &p : doomed) fs::remove_all(p, ec);
  return std::nullopt;
}

std::optional<Problem> rewrite_transcript(const fs::path &data_folder, const Transcript &transcript) {
  if (!valid_recent_id(transcript.id)) return with_detail(Problem{"problem.unexpected", {}, {}}, "no such transcript");
  if (auto error = write_file_durably(recent_folder(data_folder) / (transcript.id + ".json"),
                                      write_recent_transcript(transcript)))
    return Problem{"problem.unexpected", {}, *error};
  return std::nullopt;
}

uint64_t time_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

std::pair<uint64_t, uint64_t> file_size_and_mtime(const fs::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  uint64_t modified = st.st_mtim.tv_sec < 0 ? 0 : static_cast<uint64_t>(st.st_mtim.tv_sec);
  return {static_cast<uint64_t>(st.st_size), modified};
}

}  // namespace sorvat::app
