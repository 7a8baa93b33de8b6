// The page's records byte for byte, the readers of sentences and words, and
// paths that are not UTF-8 on their way to the page and back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/commands/args.h"
#include "app/jobs/job_events.h"
#include "app/models/model_file_key.h"
#include "app/records/page_json.h"
#include "app/records/page_path.h"
#include "sorvat_text.h"

namespace sorvat::app {
namespace {

// Each case pairs a double with the exact text json_time must produce. Whole numbers keep a ".0"
// and negative zero keeps its sign. 1e21 and 1e-7 take an exponent with no plus sign and no
// padding. NaN and both infinities become null, since JSON has no way to write them.
TEST(PageRecords, TimesAndTexts) {
  struct Case {
    double value;
    const char *json;
  } cases[] = {
      {12, "12.0"},   {0, "0.0"},          {-0.0, "-0.0"},  {0.1, "0.1"},
      {1.5, "1.5"},   {1e21, "1e21"},      {1e-7, "1e-7"},  {std::nan(""), "null"},
      {INFINITY, "null"}, {-INFINITY, "null"}, {123456.25, "123456.25"},
  };
  // The streamed value becomes the failure message, so a mismatch shows which input produced it.
  for (const Case &c : cases) EXPECT_EQ(json_time(c.value), c.json) << c.value;
  EXPECT_EQ(text::json_quoted("a\"b\\c\b\f\n\r\t\x01\x1f\x7f é"), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
  // A byte that cannot be part of valid UTF-8 is not copied through. Its place is taken by a
  // three-byte replacement sequence, so the quoted text is always valid UTF-8.
  EXPECT_EQ(text::json_quoted("bad\xff"), "\"bad\xEF\xBF\xBD\"");
}

// The expected string fixes the key order. It also shows that done, duration and took are written
// with ".0" while id stays an integer, and that unset fields such as segments, peaks and audio
// still appear, as empty arrays or null.
TEST(PageRecords, EventsWriteWholeNumbersInTheRecordForm) {
  JobEvent done;
  done.id = 3;
  done.step = "done";
  done.done = 1;
  done.duration = 2;
  done.took = 3;
  done.transcribed = 0.5;
  done.model = "m";
  done.recent = "5";
  // A stretch is start, end and speaker: the two times are written as doubles and the speaker as
  // an integer.
  done.stretches = {{0, 1, 1}};
  EXPECT_EQ(job_event_json(done),
            R"({"id":3,"step":"done","done":1.0,"eta":0.0,"duration":2.0,"segments":[],"peaks":[],"audio":null,)"
            R"("fps":0.0,"speakers":false,"took":3.0,"transcribed":0.5,"model":"m","recent":"5",)"
            R"("stretches":[{"start":0.0,"end":1.0,"speaker":1}],"diarizer":"","problem":null})");
  // A notice is named only when there is one.
  done.notice = "decode.cut_short";
  // Only the tail is compared, which checks that the notice key is appended last, after problem.
  const std::string with_notice = job_event_json(done);
  // 43 is the length of the expected tail: 15 characters for "problem":null, plus the comma, 27
  // for the notice pair, and 1 for the closing brace.
  EXPECT_EQ(with_notice.substr(with_notice.size() - 43), R"("problem":null,"notice":"decode.cut_short"})");
}

TEST(PageRecords, SegmentsStretchesProblemsPeaks) {
  // A segment with no speaker leaves the speaker key out entirely instead of writing null.
  Segment plain{.text = "Hi.", .words = {{"Hi.", 0, 1.5}}, .speaker = std::nullopt, .start = 0, .end = 1.5};
  // A NaN start is written as null and the segment is kept; a set speaker comes after words.
  Segment spoken{.text = "", .words = {}, .speaker = 2, .start = std::nan(""), .end = 12};
  std::vector<Segment> list{plain, spoken};
  EXPECT_EQ(segments_json(list),
            "[{\"start\":0.0,\"end\":1.5,\"text\":\"Hi.\",\"words\":[{\"start\":0.0,\"end\":1.5,\"text\":\"Hi.\"}]},"
            "{\"start\":null,\"end\":12.0,\"text\":\"\",\"words\":[],\"speaker\":2}]");
  std::vector<Stretch> stretches{{0.5, 2, 1}};
  EXPECT_EQ(stretches_json(stretches), "[{\"start\":0.5,\"end\":2.0,\"speaker\":1}]");
  // A default Problem still writes all three keys, with args as an empty object.
  EXPECT_EQ(problem_json(Problem{}), "{\"key\":\"\",\"args\":{},\"detail\":\"\"}");
  // args given b before a come out sorted by key, so the record does not depend on insertion
  // order.
  Problem named{.key = "k", .args = {{"b", "2"}, {"a", "1"}}, .detail = "d"};
  EXPECT_EQ(problem_json(named), "{\"key\":\"k\",\"args\":{\"a\":\"1\",\"b\":\"2\"},\"detail\":\"d\"}");
  // Peaks are written as bare integers from 0 to 255, not in the ".0" form used for times.
  std::vector<uint8_t> peaks{0, 255, 7};
  EXPECT_EQ(peaks_json(peaks), "[0,255,7]");

  // RecordWriter emits fields in call order, and finish closes the object. field_path writes under
  // "path", problem_field with nullopt writes null, and field_peaks writes under "peaks".
  RecordWriter record;
  record.integer("id", 3);
  record.field_path("/tmp/a b.wav");
  record.problem_field(std::nullopt);
  record.field_peaks(peaks);
  EXPECT_EQ(record.finish(), "{\"id\":3,\"path\":\"/tmp/a b.wav\",\"problem\":null,\"peaks\":[0,255,7]}");
}

// The page only carries valid UTF-8. Bytes that are not UTF-8 therefore travel in an escaped form,
// and that form must decode back to exactly the original bytes.
TEST(PagePaths, BytesThatAreNotUtf8ComeBackUnchanged) {
  const std::string cases[] = {
      "/tmp/plain.wav",
      "/tmp/caf\xe9.wav",              // Latin-1 name
      "/tmp/\xff\xfe\x80.mp3",         // stray bytes
      "/tmp/\xc3\xa9t\xc3\xa9.m4a",     // valid UTF-8 stays as it is
      "/tmp/\xf4\x8f\xba\x80.wav",     // U+10FE80, the escapes' own range
      "/tmp/\xe2\x82",                 // a cut sequence at the end
  };
  // Every case has to pass both checks. That includes valid UTF-8 that falls in the escapes' own
  // range: it must come back as those same bytes rather than be read as an escape.
  for (const std::string &bytes : cases) {
    std::string text = page_path_text(std::string_view(bytes));
    EXPECT_TRUE(text::valid_utf8(text)) << bytes;
    EXPECT_EQ(path_bytes_from_page(text), bytes);
  }
  // Valid UTF-8 outside the escape range is passed through byte for byte, so ordinary names look
  // the same on the page.
  EXPECT_EQ(page_path_text(std::string_view("/tmp/\xc3\xa9.wav")), "/tmp/\xc3\xa9.wav");
  // The page's form travels through JSON and back.
  auto parsed = parse_call_json("{\"p\":" + path_json(std::filesystem::path("/x/\xe9")) + "}");
  EXPECT_EQ(path_bytes_from_page(parsed["p"].get<std::string>()), "/x/\xe9");
}

// Each case: the segments argument's JSON and the reader's outcome: the
// sentences written back, or the refusal text.
TEST(SegmentsArgument, ReadsBothFormsAndRefusesTheRest) {
  // The cases show that the array form takes four or five elements, with the fifth as speaker and
  // null meaning no speaker. The object form drops unknown keys such as hidden and y. A speaker
  // must be a whole number from 0 to 4294967295. A duplicate key or a missing words field is
  // refused.
  struct Case {
    const char *args;
    const char *expected;
  } cases[] = {
      {R"({"segments":[[0,1.5,"a",[[0,1,"a"]]]]})",
       R"([{"start":0.0,"end":1.5,"text":"a","words":[{"start":0.0,"end":1.0,"text":"a"}]}])"},
      {R"({"segments":[[0,1.5,"a",[],null]]})", R"([{"start":0.0,"end":1.5,"text":"a","words":[]}])"},
      {R"({"segments":[[0,1.5,"a",[],0]]})", R"([{"start":0.0,"end":1.5,"text":"a","words":[],"speaker":0}])"},
      {R"({"segments":[{"start":-1,"end":2,"text":"x","words":[{"start":1,"end":2,"text":"x","y":1}],"hidden":true,"speaker":3}]})",
       R"([{"start":-1.0,"end":2.0,"text":"x","words":[{"start":1.0,"end":2.0,"text":"x"}],"speaker":3}])"},
      {R"({"segments":[]})", "[]"},
      {R"({"segments":[[0,1.5,"a",[],1.5]]})",
       "invalid args `segments` for command `text_of`: invalid type: floating point `1.5`, expected u32"},
      {R"({"segments":[[0,1.5,"a",[],-1]]})",
       "invalid args `segments` for command `text_of`: invalid value: integer `-1`, expected u32"},
      {R"({"segments":[[0,1.5,"a",[],4294967296]]})",
       "invalid args `segments` for command `text_of`: invalid value: integer `4294967296`, expected u32"},
      {R"({"segments":[[0,1.5,"a"]]})",
       "invalid args `segments` for command `text_of`: invalid length 3, expected struct Segment with 5 elements"},
      {R"({"segments":[[0,1.5,"a",[],1,2]]})",
       "invalid args `segments` for command `text_of`: invalid length 6, expected fewer elements in array"},
      {R"({"segments":[{"start":0,"end":1,"text":"a"}]})",
       "invalid args `segments` for command `text_of`: missing field `words`"},
      {R"({"segments":[{"start":0,"start":1,"end":1,"text":"a","words":[]}]})",
       "invalid args `segments` for command `text_of`: duplicate field `start`"},
      {R"({"segments":[{"start":null,"end":1,"text":"a","words":[]}]})",
       "invalid args `segments` for command `text_of`: invalid type: null, expected f64"},
      {R"({"segments":[[0,1,"a",[[0,1]]]]})",
       "invalid args `segments` for command `text_of`: invalid length 2, expected struct Word with 3 elements"},
      {R"({"segments":[[0,1,"a",[[0,1,"a",4]]]]})",
       "invalid args `segments` for command `text_of`: invalid length 4, expected fewer elements in array"},
      {R"({"segments":[[0,1,7,[]]]})",
       "invalid args `segments` for command `text_of`: invalid type: integer `7`, expected a string"},
      {R"({"segments":"x"})", "invalid args `segments` for command `text_of`: invalid type: string \"x\", expected a sequence"},
      {R"({"segments":[3]})", "invalid args `segments` for command `text_of`: invalid type: integer `3`, expected struct Segment"},
      {R"({})", "invalid args `segments` for command `text_of`: command text_of missing required key segments"},
  };
  // The command name text_of given to Args appears in every refusal. Both outcomes go into got, so
  // one expected column covers accepted input and refusals alike.
  for (const Case &c : cases) {
    Args args("text_of", parse_call_json(c.args));
    std::string got;
    try {
      // Only ArgRefusal is caught, so any other exception fails the test instead of passing as a
      // refusal.
      got = segments_json(args.segments());
    } catch (const ArgRefusal &refusal) {
      got = refusal.text;
    }
    EXPECT_EQ(got, c.expected) << c.args;
  }
}

}  // namespace
}  // namespace sorvat::app

namespace sorvat::app {
namespace {

// The cases show that the classification follows the reason after the "path: " prefix, never the
// folders. Folder names such as "not found" or "out of memory" leave the key unchanged.
TEST(ModelFileKeys, TheReasonAfterThePathDecides) {
  struct Case {
    const char *path;
    const char *reason;
    const char *key;
  } cases[] = {
      {"/m/a.svf", "out of memory", "problem.memory"},
      {"/m/a.svf", "model file version 9; this build reads 1", "model_file.newer"},
      {"/m/a.svf", "the architecture is neither parakeet-tdt nor sortformer", "model_file.newer"},
      {"/m/a.svf", "not a sorvat model file (magic 20746f6e)", "model_file.not_model"},
      {"/m/a.svf", "12 bytes is shorter than a header", "model_file.not_model"},
      {"/m/a.svf", "empty file", "model_file.not_model"},
      {"/m/a.svf", "a FIFO, not a file", "model_file.not_model"},
      {"/m/a.svf", "No such file or directory", "model_file.cant_open"},
      {"/m/a.svf", "Permission denied", "model_file.cant_open"},
      {"/m/a.svf", "mmap: Cannot allocate", "model_file.cant_open"},
      {"/m/a.svf", "tensor table out of range", "model_file.damaged"},
      // Folders named like reasons decide nothing.
      {"/not found/a.svf", "tensor table out of range", "model_file.damaged"},
      {"/denied/out of memory/empty file.svf", "model file version 9; this build reads 1", "model_file.newer"},
      {"/x/No such file.svf", "not a sorvat model file (magic 0)", "model_file.not_model"},
  };
  for (const Case &c : cases) {
    // The text is built as path, colon and reason. The detail must come back as the whole text,
    // unchanged.
    std::string text = std::string(c.path) + ": " + c.reason;
    Problem p = model_file_problem(c.path, text);
    EXPECT_EQ(p.key, c.key) << text;
    EXPECT_EQ(p.detail, text);
  }
  // Texts without the path in front (the recognizer, the encoder choice).
  EXPECT_EQ(model_file_problem("/m/a.svf", "not enough memory to start transcribing").key, "problem.memory");
  // A separate key is reported when the Neural Engine cannot run the encoder.
  EXPECT_EQ(model_file_problem("/m/a.svf", "the Neural Engine can't run the model's encoder: x").key,
            "model_file.neural_engine");
}

}  // namespace
}  // namespace sorvat::app
