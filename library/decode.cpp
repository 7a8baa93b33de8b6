#include "library/decode.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "library/bindings.h"
#include "library/child.h"
#include "library/files.h"
#include "library/length_fix.h"
#include "library/wav_stream.h"
#include "sorvat_text.h"
#include "sorvat.h"

namespace sorvat {
namespace {

constexpr int32_t kOutRate = SV_SAMPLE_RATE;
constexpr size_t kReadFrames = 4096;

enum class Mode { automatic, os, ffmpeg };

// Audio a whole file may come short of its header's length by: priming and
// padding a decoder trims.
constexpr double kCutSlack = 0.2;

// The engine reader's word (after the path) for a FORM file whose type is
// not AIFF or AIFF-C.
const char kNotAiff[] = "an IFF file that is not AIFF";

// Full Unicode lower-casing maps no non-ASCII character onto the letters of
// "os" or "ffmpeg", so ASCII lower-casing gives the same answer; a value
// that is not UTF-8 can equal neither.
Mode decoder_mode() {
  const char *v = std::getenv("SORVAT_DECODER");
  if (!v) return Mode::automatic;
  std::string s(v);
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (s == "os") return Mode::os;
  if (s == "ffmpeg") return Mode::ffmpeg;
  return Mode::automatic;
}

DecodeResult no_audio() { return std::optional<DecodeError>{}; }
DecodeResult failure(const char *key, std::string detail = {}) { return DecodeError{key, std::move(detail)}; }

// How many 16 kHz samples a WAV/AIFF file will give, from its header but
// never more than its size allows (a header may claim anything), with room
// for the resampler's rounding, so the output is allocated once.
size_t expected_samples(const std::string &path, const sv_wav_info &info) {
  if (info.frames < 0 || info.sample_rate == 0 || info.channels == 0 || info.bytes_per_sample == 0) return 0;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  uint64_t frames = static_cast<uint64_t>(info.frames);
  uint64_t most = static_cast<uint64_t>(st.st_size) / (uint64_t(info.channels) * info.bytes_per_sample);
  if (frames > most) frames = most;
  long double out = static_cast<long double>(frames) * kOutRate / info.sample_rate;
  return static_cast<size_t>(out) + 4096;
}

// The engine reader for mono and stereo WAV/AIFF; none when it declines
// the file.
std::optional<DecodeResult> decode_with_reader(const std::string &path, std::optional<bool> &cut_short,
                                               std::optional<double> &declared_seconds, std::string &declined,
                                               const DecodeStop &stop) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // The reader takes "-" for standard input; a file of that name is meant.
  const std::string name = path == "-" ? "./-" : path;
  char err[256] = {0};
  sv_wav_info info{};
  sv_wav *reader = sv_wav_open(name.c_str(), &info, err, sizeof err);
  if (!reader) {
    declined = engine_text(err);
    return std::nullopt;
  }
  if (info.channels > 2) {
    // Left to the next decoder, which may not tell a cut file: the header's
    // promise decides.
    if (info.frames >= 0) declared_seconds = double(info.frames) / info.sample_rate;
    sv_wav_close(reader);
    return std::nullopt;
  }
  DecodeResult result = no_audio();
  svapp_mix *mix = svapp_mix_new(kOutRate);
  if (!mix || svapp_mix_format_wave(mix, int32_t(info.sample_rate), info.channels, 0) != 0) {
    svapp_mix_free(mix);
    sv_wav_close(reader);
    return failure("decode.cant_convert", cant_convert_detail(info.channels, info.sample_rate));
  }
  std::vector<float> buf(size_t(info.channels) * kReadFrames);
  // The mixer's output is moved into `samples` as it comes, so the decoded
  // recording is held once (a long one is gigabytes), never as the mixer's
  // buffer and a copy of it at the same time.
  std::vector<float> samples;
  auto drain = [&]() {
    float *out = nullptr;
    size_t n = 0;
    svapp_mix_drain(mix, &out, &n);
    if (n) samples.insert(samples.end(), out, out + n);
  };
  size_t total = 0;
  bool pushed = true;
  try {
    samples.reserve(expected_samples(name, info));
    for (;;) {
      if (stop && stop()) break;
      size_t got = sv_wav_read_frames(reader, buf.data(), kReadFrames);
      if (got > 0 && svapp_mix_push(mix, buf.data(), got) != 0) {
        pushed = false;
        break;
      }
      drain();
      total += got;
      if (got < kReadFrames) break;
    }
    if (pushed && total > 0) {
      pushed = svapp_mix_end(mix) == 0;
      if (pushed) drain();
    }
  } catch (const std::bad_alloc &) {
    pushed = false;
  }
  if (!pushed) {
    svapp_mix_free(mix);
    result = failure("problem.memory");
  } else if (total > 0) {
    // A read error or a short file after the first frame keeps what was
    // read, and says so.
    svapp_mix_free(mix);
    result = std::move(samples);
    cut_short = sv_wav_status(reader, err, sizeof err) != 0;
  } else {
    svapp_mix_free(mix);
    if (sv_wav_status(reader, err, sizeof err) != 0) result = failure("decode.unreadable", engine_text(err));
  }
  sv_wav_close(reader);
  return result;
}

// Whether the engine reader, looking at the header alone, finds a WAV or
// AIFF file cut: its sample chunk's size never written, or smaller than
// the frame count promised. The other decoders read such a file to its end
// without a word.
bool header_says_cut(const std::string &path) {
  if (path.find('\0') != std::string::npos) return false;
  const std::string name = path == "-" ? "./-" : path;
  sv_wav *reader = sv_wav_open(name.c_str(), nullptr, nullptr, 0);
  if (!reader) return false;
  const bool cut = sv_wav_status(reader, nullptr, 0) != 0;
  sv_wav_close(reader);
  return cut;
}

// The built-in decoder's samples straight into the caller's vector, which
// makes room once for what the header lets one expect: the recording is
// never held twice.
struct OsSink {
  const DecodeStop *stop;
  std::vector<float> samples;
  static int stopped(void *user) { return (*static_cast<OsSink *>(user)->stop)() ? 1 : 0; }
  static void expect(void *user, size_t n) {
    try {
      static_cast<OsSink *>(user)->samples.reserve(n);
    } catch (const std::exception &) {
      // Room is then made as the samples come.
    }
  }
  static int put(void *user, const float *s, size_t n) {
    try {
      std::vector<float> &v = static_cast<OsSink *>(user)->samples;
      v.insert(v.end(), s, s + n);
      return 0;
    } catch (const std::bad_alloc &) {
      return -1;
    }
  }
};

DecodeResult decode_with_os(const std::string &path, const DecodeStop &stop, size_t &lead) {
  if (path.find('\0') != std::string::npos) return failure("decode.unreadable", "bad file name");
  OsSink to{&stop, {}};
  svapp_decode_sink sink{};
  sink.user = &to;
  sink.stop = stop ? OsSink::stopped : nullptr;
  sink.expect = OsSink::expect;
  sink.put = OsSink::put;
  char err[512] = {0};
  int rc = svapp_decode_os_to(path.c_str(), kOutRate, &sink, err, sizeof err);
  if (rc == SV_DECODE_NO_AUDIO) return no_audio();
  if (rc != SV_DECODE_OK) return failure("decode.unreadable", engine_text(err));
  if (to.samples.empty()) return no_audio();
  lead = sink.lead;
  // This decoder is FFmpeg's library, which trims MP3s exactly as the
  // ffmpeg program does.
  std::vector<float> out = mp3_rule_ffmpeg(path, std::move(to.samples));
  return cap_flac_length(path, std::move(out));
}

// A file of a media kind read here that does not open (an m4a cut before
// its index) is damaged, not "not media" as a decoder that could make
// nothing of it says: the file's first bytes tell which.
DecodeResult said_damaged(DecodeResult r, const std::filesystem::path &path) {
  if (decoded(r) || !std::get<1>(r)) return r;
  DecodeError &e = *std::get<1>(r);
  if (e.key == "decode.not_media" && svapp_media_opens(path.c_str()) == 0) e.key = "decode.damaged";
  return r;
}

bool contains(const std::string &text, const char *what) { return text.find(what) != std::string::npos; }

// The last line of ffmpeg's complaint, trimmed of white space and of the
// dots that end a sentence.
std::string last_line(const std::string &text) {
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  size_t start = body.rfind('\n');
  std::string line = start == std::string::npos ? body : body.substr(start + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string trim_message(std::string s) {
  const char *space = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(space);
  if (a == std::string::npos) return {};
  s = s.substr(a, s.find_last_not_of(space) - a + 1);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

DecodeResult classify_ffmpeg_failure(const std::string &err, const std::string &media_arg,
                                     const std::string &media_path) {
  // "Decoder (codec NAME) not found": the track is there, its codec is not.
  const size_t codec = err.find("Decoder (codec ");
  if (codec != std::string::npos && err.find(") not found", codec) != std::string::npos) {
    const size_t from = codec + 15, to = err.find(')', from);
    const std::string name = err.substr(from, to - from);
    return failure("decode.unreadable", name == "none" || name.empty()
                                            ? std::string("its audio's codec is not supported")
                                            : "its audio's codec (" + name + ") is not supported");
  }
  if (contains(err, "matches no streams") || contains(err, "does not contain any stream")) return no_audio();
  std::string message = err.empty() ? std::string("ffmpeg could not read it") : last_line(err);
  message = trim_message(message);
  auto begins = [&](const std::string &p) { return message.rfind(p + ": ", 0) == 0; };
  if (contains(err, "Error opening input") || begins(media_arg) || begins(media_path)) {
    const std::string tail = "Invalid argument";
    bool ends = message.size() >= tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
    if (contains(message, "Invalid data") || ends) return failure("decode.not_media");
  }
  return failure("decode.unreadable", message);
}

DecodeResult decode_chain(const std::filesystem::path &path, std::optional<bool> &cut_short,
                          std::optional<double> &declared, size_t &lead, const DecodeStop &stop);


// Whether a decoder that gave up after `count` samples of the track stopped
// where the file's readable audio ends (a recording cut off mid-packet)
// rather than before audio that follows (damage, whose later words would
// come early). Unknown counts as damage.
bool stopped_at_cut(const std::filesystem::path &media, size_t count) {
  return svapp_decode_os_reaches_end(media.c_str(), kOutRate, count) == 1;
}

DecodeResult run_ffmpeg(const std::string &ffmpeg, const std::filesystem::path &media, const DecodeStop &stop,
                        size_t *lead_out, bool *cut_short, bool whole);

// The program's decode, telling the chain of a cut it kept audio before.
DecodeResult decode_with_program(const std::string &ffmpeg, const std::filesystem::path &media,
                                 const DecodeStop &stop, size_t &lead, std::optional<bool> &cut_short) {
  bool cut = false;
  DecodeResult r = run_ffmpeg(ffmpeg, media, stop, &lead, &cut, false);
  if (cut) cut_short = true;
  return r;
}
}  // namespace

std::optional<std::string> find_ffmpeg() {
  const char *path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string list(path);
  size_t from = 0;
  for (;;) {
    size_t colon = list.find(':', from);
    std::string dir = list.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // An empty element is the current folder: named so that nothing searches PATH again.
    std::string candidate = dir.empty() ? "./ffmpeg" : dir + (dir.back() == '/' ? "ffmpeg" : "/ffmpeg");
    if (files::is_regular(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    from = colon + 1;
  }
}


DecodeResult decode_with_ffmpeg(const std::string &ffmpeg, const std::filesystem::path &media,
                                const DecodeStop &stop, size_t *lead, bool *cut_short) {
  return run_ffmpeg(ffmpeg, media, stop, lead, cut_short, false);
}

namespace {
// `whole`: the program reads on past what it cannot decode; only for a file
// cut inside its audio, whose every packet before the cut is whole, and
// then what it gives must reach the cut.
DecodeResult run_ffmpeg(const std::string &ffmpeg, const std::filesystem::path &media, const DecodeStop &stop,
                        size_t *lead_out, bool *cut_short, bool whole) {
  const std::string input = ffmpeg_input(media);
  // -xerror: a stretch that fails to decode stops the program instead of
  // being left out, which would move all later audio earlier (the built-in
  // decoder refuses the same way).
  // The input is held to the demuxers of media files the built-in decoder
  // takes: never a list of other files for the program to follow.
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-xerror",
                                   "-protocol_whitelist", "file,pipe", "-format_whitelist",
                                   svapp_media_formats(), "-i", input,
                                   "-map", "0:a:0", "-vn", "-c:a", "pcm_f32le", "-f", "wav", "-"};
  if (whole) args.erase(args.begin() + 4);
  Child child;
  std::string why;
  if (!start_child(ffmpeg, args, true, child, why)) return failure("decode.cant_start_ffmpeg", why);

  // Standard error is read on its own thread so that ffmpeg never blocks on
  // a full pipe while its output is parsed here. The text is shared so the
  // thread can outlive this call if the child cannot be waited for.
  auto err_text = std::make_shared<std::string>();
  std::thread err_reader;
  try {
    err_reader = std::thread([fd = std::move(child.err), err_text]() mutable { *err_text = read_to_end(std::move(fd)); });
  } catch (const std::system_error &e) {
    child.out.close();
    int status = 0;
    wait_child(child.pid, status);
    return failure("decode.cant_start_ffmpeg", e.code().message());
  }

  // The program starts with the track's first sample; the file's timeline
  // may start earlier. The silence between goes first, and the vector has
  // room for the whole recording, held once.
  size_t expected = 0;
  const size_t lead = svapp_decode_os_lead(media.c_str(), kOutRate, &expected);
  std::vector<float> samples;
  try {
    samples.reserve(std::max(expected, lead));
    samples.assign(lead, 0.0f);
  } catch (const std::bad_alloc &) {
    child.out.close();
    kill(child.pid, SIGTERM);
    int status = 0;
    wait_child(child.pid, status);
    err_reader.join();
    return failure("problem.memory");
  }
  WavStreamResult stream = parse_wav_stream(child.out.get(), stop, std::move(samples));
  // Asked to stop, the program is ended rather than left to finish a block.
  if (!stream.reached_end && stop && stop()) kill(child.pid, SIGTERM);
  // A child still writing ends on the closed pipe.
  child.out.close();
  int status = 0;
  if (wait_child(child.pid, status) != 0) {
    std::string wait_error = std::strerror(errno);
    err_reader.detach();
    return failure("decode.unreadable", wait_error);
  }
  err_reader.join();
  const std::string err = text::valid_utf8(*err_text) ? *err_text : std::string();

  const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Parsing stopped before the end because the output was damaged: that is
  // the cause, not the failure the closed pipe then caused in ffmpeg.
  const bool stopped_early = !stream.reached_end && (stream.not_wav || !decoded(stream.result));
  if (!success && !stopped_early) {
    // Audio came and then the program failed: it stopped inside the audio,
    // at a cut (what came before is kept) or at damage (refused).
    const bool audio = decoded(stream.result) && std::get<0>(stream.result).size() > lead;
    if (audio && stopped_at_cut(media, std::get<0>(stream.result).size() - lead)) {
      if (cut_short) *cut_short = true;
      if (lead_out) *lead_out = lead;
      return mp3_rule_ffmpeg(media.native(), std::move(std::get<0>(stream.result)));
    }
    // Stopped at the cut of a cut file, the program may not have passed on
    // the audio it read before (a torn last packet's share included): it is
    // run again, once, to read up to the cut.
    if (!whole && !(stop && stop()) && svapp_decode_os_ends_in_cut(media.c_str()) == 1)
      return run_ffmpeg(ffmpeg, media, stop, lead_out, cut_short, true);
    if (audio) return failure("decode.unreadable", "the audio could not be read to its end");
    return classify_ffmpeg_failure(err, input, media.native());
  }
  if (stream.not_wav) return failure("decode.unreadable", "ffmpeg returned no audio");
  if (!decoded(stream.result)) return std::move(stream.result);
  std::vector<float> &got = std::get<0>(stream.result);
  if (got.size() == lead) return std::vector<float>{};  // the track held nothing: no lead either
  if (whole) {
    if (!stopped_at_cut(media, got.size() - lead))
      return failure("decode.unreadable", "the audio could not be read to its end");
    if (cut_short) *cut_short = true;
  }
  // The program leaves out what a demuxer skipped over as silently as the
  // library does: the same measure against the track's timestamps.
  if (!svapp_decode_os_covers(media.c_str(), kOutRate, got.size() - lead))
    return failure("decode.unreadable", "the audio could not be read to its end");
  if (lead_out) *lead_out = lead;
  return mp3_rule_ffmpeg(media.native(), std::move(got));
}
}  // namespace

// The media path as ffmpeg's input: always a local file, whatever protocol
// or format prefix the name seems to carry.
std::string ffmpeg_input(const std::filesystem::path &media) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(media, ec);
  return "file:" + (ec ? media.native() : abs.native());
}

DecodeResult decode_file(const std::filesystem::path &path, bool *cut_short, const DecodeStop &stop) {
  // The engine reader knows a cut file itself; for the other decoders the
  // header's declared length tells.
  std::optional<bool> cut;
  std::optional<double> declared;  // by the engine reader's look at a header it left to others
  size_t lead = 0;                 // silence before the audio track's start
  DecodeResult r = decode_chain(path, cut, declared, lead, stop);
  if (cut_short && decoded(r)) {
    // Lengths are the track's own, from its first sample.
    const size_t all = std::get<0>(r).size(), n = all > lead ? all - lead : 0;
    if (!cut && declared) cut = double(n) / kOutRate + kCutSlack < *declared;
    *cut_short = cut ? *cut
                     : header_says_cut(path.native()) || svapp_decode_os_cut_short(path.c_str(), kOutRate, n) == 1;
  } else if (cut_short) {
    *cut_short = false;
  }
  return r;
}

namespace {

DecodeResult decode_chain(const std::filesystem::path &path, std::optional<bool> &cut_short,
                          std::optional<double> &declared, size_t &lead, const DecodeStop &stop) {
  const std::string &name = path.native();
  struct stat st;
  if (name.find('\0') != std::string::npos || stat(name.c_str(), &st) != 0) return failure("decode.not_found");
  // A folder, a FIFO (which would block the reader) or a device: say what
  // it is rather than that nothing is there.
  if (!S_ISREG(st.st_mode)) return failure("decode.not_found", files::not_a_file(st.st_mode));
  // Nothing in it: no decoder need look (what they say of it is that it is
  // not media, or an invalid argument).
  if (st.st_size == 0) return failure("decode.empty");
  const Mode mode = decoder_mode();
  if (mode == Mode::ffmpeg) {
    std::optional<std::string> ffmpeg = find_ffmpeg();
    if (!ffmpeg) return failure("decode.needs_ffmpeg");
    return said_damaged(decode_with_program(*ffmpeg, path, stop, lead, cut_short), path);
  }
  std::string declined;
  if (mode == Mode::automatic) {
    if (std::optional<DecodeResult> r = decode_with_reader(name, cut_short, declared, declined, stop))
      return std::move(*r);
  }
  DecodeResult os = decode_with_os(name, stop, lead);
  if (mode == Mode::os || decoded(os)) return os;
  std::optional<DecodeError> &error = std::get<1>(os);
  if (!error) return os;
  if (stop && stop()) return os;
  DecodeResult last = os;
  if (std::optional<std::string> ffmpeg = find_ffmpeg()) {
    last = decode_with_program(*ffmpeg, path, stop, lead, cut_short);
  } else if (error->key == "decode.unreadable") {
    error->key = "decode.unreadable_try_ffmpeg";
    last = os;
  }
  // An IFF file of another kind (images, animations, other sound formats)
  // that no decoder could read: what the file is says more than the
  // decoders' complaints about it.
  if (!decoded(last) && std::get<1>(last) && declined.ends_with(std::string(": ") + kNotAiff))
    return failure("decode.not_media", kNotAiff);
  if (stop && stop()) return last;
  return said_damaged(std::move(last), path);
}

}  // namespace

}  // namespace sorvat
