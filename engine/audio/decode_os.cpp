// The media decoder over FFmpeg's libraries: the first audio track of a local
// file as interleaved floats at the track's own rate, folded to mono and
// resampled by the channel mixer, which the track's channel layout steers.
//
// Only the one local file is read: it is opened as "file:" and its absolute
// path with "file" as the only protocol allowed, so a name such as
// "concat:a.flac" or "http:x" is still a file name, and every further open a
// demuxer asks for (playlists, references to other files) is refused.
#include "audio/decode_os.h"

#include <errno.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

#include "sorvat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace {

std::atomic<int> g_refuse{0};

bool refusing() { return g_refuse.load() || getenv("SV_DECODE_OS_REFUSE"); }

void say(char *err, size_t err_size, const char *msg) {
  if (err && err_size) snprintf(err, err_size, "%s", msg);
}

void say_av(char *err, size_t err_size, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  if (av_strerror(code, text, sizeof text) < 0 || !text[0]) snprintf(text, sizeof text, "error %d", code);
  say(err, err_size, text);
}

// Demuxers of files that hold sound or video themselves. Lists of other
// files (concat, playlists, manifests), images, devices and raw streams that
// need a format named are left out: a file named like a recording can be any
// of those, and the program would follow or misread it.
const char kMediaFormats[] =
    "aac,ac3,aiff,amr,amrnb,amrwb,ape,asf,au,avi,caf,dsf,dts,dtshd,dv,eac3,flac,flv,g722,g723_1,g729,gsm,iff,"
    "ilbc,live_flv,loas,matroska,mlp,mov,mp3,mpc,mpc8,mpeg,mpegts,mxf,nut,ogg,qcp,rm,shn,tak,truehd,tta,voc,"
    "vqf,w64,wav,wv,xwma";

// Nested opens (playlist entries, referenced files, segments) never happen.
int refuse_open(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) { return AVERROR(EPERM); }

// The input of one local file. Holds the context and its I/O, which it owns.
struct Input {
  AVFormatContext *fmt = nullptr;
  AVIOContext *io = nullptr;
  ~Input() {
    avformat_close_input(&fmt);
    avio_closep(&io);
  }
  // 0 or an FFmpeg error code. Allocates with FFmpeg's allocator only, so
  // nothing can throw out of the C entries that call it.
  int open(const char *path) {
    char *cwd = nullptr;
    if (path[0] != '/') {
      cwd = getcwd(nullptr, 0);
      if (!cwd) return AVERROR(errno ? errno : ENOENT);
    }
    char *url = cwd ? av_asprintf("file:%s/%s", cwd, path) : av_asprintf("file:%s", path);
    free(cwd);
    if (!url) return AVERROR(ENOMEM);
    int r = open_url(url);
    av_free(url);
    return r;
  }

 private:
  int open_url(const char *url) {
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    int r = avio_open2(&io, url, AVIO_FLAG_READ, nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) return r;
    fmt = avformat_alloc_context();
    if (!fmt) return AVERROR(ENOMEM);
    fmt->pb = io;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = refuse_open;
    // The file itself is open; demuxers that open further resources copy
    // this list for them, and no protocol bears this name.
    av_dict_set(&opts, "protocol_whitelist", "none", 0);
    av_dict_set(&opts, "format_whitelist", kMediaFormats, 0);
    r = avformat_open_input(&fmt, url, nullptr, &opts);  // frees fmt on failure
    av_dict_free(&opts);
    return r;
  }
};

// Beyond the codec's declared priming, a start this close to the timeline's
// beginning is rounding and encoder delay that no header declares (an MP3
// decoder's, a millisecond timestamp's), not a late start.
constexpr double kPrimingSlack = 0.05;

// Mixer roles of an FFmpeg channel: 0 front left/right or left/right of
// centre, 1 centre (a mono layout's one channel included), 2 low-frequency
// effects, 3 any other named position; -1 for a channel that names none.
int channel_role(enum AVChannel c) {
  switch (c) {
    case AV_CHAN_FRONT_LEFT:
    case AV_CHAN_FRONT_RIGHT:
    case AV_CHAN_FRONT_LEFT_OF_CENTER:
    case AV_CHAN_FRONT_RIGHT_OF_CENTER:
      return 0;
    case AV_CHAN_FRONT_CENTER:
      return 1;
    case AV_CHAN_LOW_FREQUENCY:
    case AV_CHAN_LOW_FREQUENCY_2:
      return 2;
    default:
      return c >= 0 && c < AV_CHAN_AMBISONIC_BASE && c != AV_CHAN_UNUSED ? 3 : -1;
  }
}

// Roles for every channel of the layout, or false when it names no position
// for some channel (the mixer's defaults then apply).
bool layout_roles(const AVChannelLayout *l, uint8_t *roles) {
  if (l->order != AV_CHANNEL_ORDER_NATIVE && l->order != AV_CHANNEL_ORDER_CUSTOM) return false;
  for (int i = 0; i < l->nb_channels; i++) {
    int r = channel_role(av_channel_layout_channel_from_index(l, (unsigned)i));
    if (r < 0) return false;
    roles[i] = (uint8_t)r;
  }
  return true;
}

// Where the file's timeline begins, in seconds. Containers count their
// timestamps from the recording's start, so audio that starts later keeps
// its offset against the video and the file's other tracks. Streams whose
// clock may stand anywhere when the file begins (a broadcast capture, an Ogg
// stream joined while live) begin where their earliest track does.
double timeline_zero(const AVFormatContext *fmt) {
  const bool anywhere = (fmt->iformat->flags & AVFMT_TS_DISCONT) || strcmp(fmt->iformat->name, "ogg") == 0;
  if (!anywhere || fmt->start_time == AV_NOPTS_VALUE) return 0;
  return (double)fmt->start_time / AV_TIME_BASE;
}

// A decoded frame's timestamp in its stream's ticks (the codec has already
// moved it past the priming it dropped), or AV_NOPTS_VALUE.
int64_t frame_time(const AVFrame *f) {
  return f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
}

// The silence, in samples at `rate`, that stands on the timeline before the
// track's first decoded frame at `ts`. A start that only reflects the codec's
// priming (the encoder's delay, a negative timestamp) is no offset: ordinary
// files keep their words where they were.
size_t lead_samples(const AVFormatContext *fmt, const AVStream *st, const AVCodecContext *codec, int64_t ts,
                    int32_t rate) {
  if (ts == AV_NOPTS_VALUE || st->time_base.num <= 0 || st->time_base.den <= 0 || rate <= 0) return 0;
  const double lead = (double)ts * av_q2d(st->time_base) - timeline_zero(fmt);
  const int in_rate = st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : 48000;
  int priming = st->codecpar->initial_padding;
  if (codec && codec->delay > priming) priming = codec->delay;
  if (!(lead > (double)priming / in_rate + kPrimingSlack)) return 0;
  return (size_t)llround(lead * rate);
}

// n zero samples to the sink, in pieces. 0, or the sink's failure.
int put_silence(const svapp_decode_sink *sink, size_t n) {
  static const float zeros[4096] = {0};
  while (n > 0) {
    const size_t k = n < 4096 ? n : 4096;
    if (sink->put(sink->user, zeros, k) != 0) return -1;
    n -= k;
  }
  return 0;
}

struct Decoder {
  const char *path = nullptr;
  const svapp_decode_sink *sink = nullptr;
  size_t delivered = 0;  // samples handed to the sink, the lead included
  size_t lead = 0;       // silence put before the first decoded frame
  bool started = false;  // the first frame has been seen
  const AVFormatContext *fmt = nullptr;
  const AVStream *stream = nullptr;
  int32_t out_rate = 0;
  AVCodecContext *codec = nullptr;
  AVPacket *packet = nullptr;
  AVFrame *frame = nullptr;
  SwrContext *swr = nullptr;
  svapp_mix *mix = nullptr;
  float *scratch = nullptr;
  size_t scratch_cap = 0;
  // The accepted format: rate, sample format and layout of the frames that
  // set the mixer's format last.
  bool accepted = false;
  int rate = 0;
  int sample_format = -1;
  AVChannelLayout layout = {};
  char message[96] = {0};  // a failure's text that names a value

  ~Decoder() {
    avcodec_free_context(&codec);
    av_packet_free(&packet);
    av_frame_free(&frame);
    swr_free(&swr);
    svapp_mix_free(mix);
    free(scratch);
    av_channel_layout_uninit(&layout);
  }

  // A frame whose format differs from the accepted one sets the mixer's
  // format anew; at the same rate the mixer keeps what it buffered.
  const char *accept(const AVFrame *f) {
    const int channels = f->ch_layout.nb_channels;
    if (accepted && f->sample_rate == rate && f->format == sample_format &&
        av_channel_layout_compare(&f->ch_layout, &layout) == 0)
      return nullptr;
    if (f->sample_rate > 0 && f->sample_rate < SV_MIX_MIN_RATE) {
      snprintf(message, sizeof message, "a sample rate of %d Hz; %d Hz at least", f->sample_rate,
               (int)SV_MIX_MIN_RATE);
      return message;
    }
    if (channels < 1 || channels > 32 || f->sample_rate < 1) return "its audio's format cannot be converted";
    uint8_t roles[32];
    const bool named = layout_roles(&f->ch_layout, roles);
    if (svapp_mix_format(mix, f->sample_rate, (uint32_t)channels, named ? roles : nullptr) != 0)
      return "its audio's format cannot be converted";
    swr_free(&swr);
    if (f->format != AV_SAMPLE_FMT_FLT && f->format != AV_SAMPLE_FMT_FLTP) {
      // Any other sample format becomes packed float at the same rate.
      AVChannelLayout *l = const_cast<AVChannelLayout *>(&f->ch_layout);  // the call only reads it
      if (swr_alloc_set_opts2(&swr, l, AV_SAMPLE_FMT_FLT, f->sample_rate, l,
                              (enum AVSampleFormat)f->format, f->sample_rate, 0, nullptr) < 0 ||
          swr_init(swr) < 0)
        return "its audio's format cannot be converted";
    }
    av_channel_layout_uninit(&layout);
    if (av_channel_layout_copy(&layout, &f->ch_layout) < 0) return "out of memory";
    rate = f->sample_rate;
    sample_format = f->format;
    accepted = true;
    return nullptr;
  }

  float *room(size_t floats) {
    if (floats > scratch_cap) {
      float *p = (float *)realloc(scratch, floats * sizeof(float));
      if (!p) return nullptr;
      scratch = p;
      scratch_cap = floats;
    }
    return scratch;
  }

  // What the mixer has made so far, to the sink; its own buffer stays small.
  const char *hand_over() {
    float *out = nullptr;
    size_t n = 0;
    svapp_mix_drain(mix, &out, &n);
    if (n && sink->put(sink->user, out, n) != 0) return "out of memory";
    delivered += n;
    return nullptr;
  }

  // Interleaved floats of one decoded frame into the mixer.
  const char *push(const AVFrame *f) {
    if (!started) {
      started = true;
      lead = lead_samples(fmt, stream, codec, frame_time(f), out_rate);
      if (put_silence(sink, lead) != 0) return "out of memory";
      delivered += lead;
    }
    if (const char *m = accept(f)) return m;
    const size_t n = (size_t)f->nb_samples, ch = (size_t)f->ch_layout.nb_channels;
    if (n == 0) return nullptr;
    const float *frames;
    if (f->format == AV_SAMPLE_FMT_FLT) {
      frames = (const float *)f->extended_data[0];
    } else if (f->format == AV_SAMPLE_FMT_FLTP) {
      float *d = room(n * ch);
      if (!d) return "out of memory";
      for (size_t c = 0; c < ch; c++) {
        const float *s = (const float *)f->extended_data[c];
        for (size_t i = 0; i < n; i++) d[i * ch + c] = s[i];
      }
      frames = d;
    } else {
      float *d = room(n * ch);
      if (!d) return "out of memory";
      uint8_t *out = (uint8_t *)d;
      int got = swr_convert(swr, &out, (int)n, (const uint8_t **)f->extended_data, (int)n);
      if (got < 0) return "its audio's format cannot be converted";
      frames = d;
      if (svapp_mix_push(mix, frames, (size_t)got) != 0) return "out of memory";
      return hand_over();
    }
    if (svapp_mix_push(mix, frames, n) != 0) return "out of memory";
    return hand_over();
  }

  // Damaged data lost frames. Audio decoded after such a loss fails the
  // whole decode: dropping the loss would move every later sample earlier,
  // and how much audio a damaged stretch held is not known (streams such as
  // MP3 carry no timestamps of their own; FFmpeg's counted ones run on over
  // the gap). A loss with nothing after it (a file cut off inside its last
  // frame) keeps what came before, as a cut file does.
  bool lost = false;

  // Takes every frame the codec has ready. nullptr, or the failure's text.
  const char *drain() {
    for (;;) {
      int r = avcodec_receive_frame(codec, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return nullptr;
      if (r == AVERROR_INVALIDDATA) {
        lost = true;
        continue;
      }
      if (r < 0 || lost) {
        av_frame_unref(frame);
        return "the audio could not be read to its end";
      }
      const char *m = push(frame);
      av_frame_unref(frame);
      if (m) return m;
    }
  }
};

int first_audio(const AVFormatContext *fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; i++)
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return (int)i;
  return -1;
}

// Audio the timestamps call for that may be missing from a sound decode:
// encoder priming and padding trimmed by the decoder, the rounding of
// millisecond timestamps. A lost page or cluster is longer.
constexpr double kLossTolerance = 0.2;
// Between one packet's end and the next packet's start in a stream with
// exact timestamps: rounding, never a lost frame (20 ms and more).
constexpr double kStepTolerance = 0.015;
// A timestamp step this large or larger is the stream's clock starting
// again, as the ffmpeg program takes it (its -dts_delta_threshold).
constexpr double kJump = 10.0;
// Before any packet: earlier than every timestamp.
constexpr double kNever = 1e300;

// An Ogg page's checksum: CRC-32 with the generator polynomial 0x04c11db7,
// no reflection, initial value 0, over the whole page with its checksum
// field taken as zero.
uint32_t ogg_crc(const uint8_t *page, size_t size) {
  static uint32_t table[256];
  static const bool filled = [] {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; k++) r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
      table[i] = r;
    }
    return true;
  }();
  (void)filled;
  uint32_t crc = 0;
  for (size_t i = 0; i < size; i++) {
    const uint8_t b = i >= 22 && i < 26 ? 0 : page[i];
    crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xff];
  }
  return crc;
}

// Whether the Ogg pages from the start of the file run one after another,
// each whole (its checksum right) and where the one before it ends, up to
// the page at `pos`: a stream whose audio starts late right after its
// header pages was captured that way (a live stream joined mid-way), and a
// chain's link is whole up to the next one's first page. Bytes the demuxer
// had to skip to find a page, and pages it dropped for a wrong checksum,
// are damage, and the audio they held is lost. `from`, when given, is a
// page start already known to be reached that way, where the walk begins,
// and becomes `pos` when the pages join up to it.
bool ogg_pages_join(const char *path, int64_t pos, int64_t *from = nullptr) {
  FILE *f = fopen(path, "rb");
  if (!f) return true;  // nothing known
  int64_t at = from && *from <= pos ? *from : 0;
  bool joined = at == pos;
  int pages = 0;
  uint8_t *page = (uint8_t *)malloc(27 + 255 + 255 * 255);  // the largest page
  if (!page) {
    fclose(f);
    return true;
  }
  for (; pages < 100000 && at < pos; pages++) {
    if (fseeko(f, at, SEEK_SET) != 0 || fread(page, 1, 27, f) != 27 || memcmp(page, "OggS", 4) != 0) break;
    const size_t n = page[26];
    if (fread(page + 27, 1, n, f) != n) break;
    size_t size = 27 + n;
    for (size_t i = 0; i < n; i++) size += page[27 + i];
    if (fread(page + 27 + n, 1, size - 27 - n, f) != size - 27 - n) break;
    const uint32_t stored = (uint32_t)page[22] | (uint32_t)page[23] << 8 | (uint32_t)page[24] << 16 |
                            (uint32_t)page[25] << 24;
    if (ogg_crc(page, size) != stored) break;
    at += (int64_t)size;
    joined = at == pos;
  }
  free(page);
  fclose(f);
  if (joined && from) *from = pos;
  return joined || pos == 0 || pages == 100000;  // so many pages: nothing known
}

// A Vorbis header packet that a chained Ogg link carries in-band (the
// first link's headers are the stream's extradata): the identification
// header (packet type 1) sets `rate` to the link's sample rate, the comment
// and setup headers (types 3 and 5) leave it 0. False for audio packets.
bool vorbis_header(const AVPacket *p, uint32_t &rate) {
  rate = 0;
  if (!p->data || p->size < 7 || !(p->data[0] & 1) || memcmp(p->data + 1, "vorbis", 6) != 0) return false;
  if (p->data[0] == 1 && p->size >= 16)
    rate = (uint32_t)p->data[12] | (uint32_t)p->data[13] << 8 | (uint32_t)p->data[14] << 16 |
           (uint32_t)p->data[15] << 24;
  return true;
}

// The audio track's timeline as its packets' timestamps tell it. Demuxers
// skip past damaged pages and clusters without a word, and the codec never
// sees what was lost (FLAC, MP3 and AAC decoders at least complain of the
// broken frames they are handed; Vorbis and Opus behind a resync get none):
// a decode that falls short of the track's span, from its first timestamp
// to where its last packet ends, has lost a stretch, and every later word
// would come early. The span is measured from the track's own first
// timestamp: a track that starts late (an Ogg stream joined while live, audio
// placed seconds into a video) has lost nothing before it.
struct Timeline {
  double tb = 0;             // seconds per tick of the current link; 0 when the span tells nothing
  double step_tb = 0;        // seconds per tick for the packet-to-packet check
  bool started = false;
  bool broken = false;       // a stretch of the track is missing
  double first = 0, end = 0;  // the current link's span, seconds
  double last_end = -1;       // where the previous packet ended; -1: none yet

  // A chained Ogg file is links played one after another, each with its own
  // clock that starts again at zero and counts in its own sample rate,
  // while the stream keeps the first link's time base. Each link's span is
  // measured in its own units and the spans add up; a link whose units
  // cannot be known leaves the rest of the chain unjudged.
  bool ogg = false;
  bool fixed_units = false;  // every link counts 48 kHz samples (Opus)
  int links = 1;
  double done = 0;            // seconds of the links before the current one
  double head_start = -1;     // where the first link started, once it is closed
  double top = -kNever;       // the current link's latest packet start, seconds
  bool judged = true;         // the current link's units are known

  Timeline(const AVFormatContext *fmt, int index, const char *path) {
    const AVStream *st = fmt->streams[index];
    if (strcmp(fmt->iformat->name, "ogg") == 0) {
      ogg_path = path;
      ogg = true;
      fixed_units = st->codecpar->codec_id == AV_CODEC_ID_OPUS;
      vorbis = st->codecpar->codec_id == AV_CODEC_ID_VORBIS;
    }
    const AVRational r = st->time_base;
    if (r.num <= 0 || r.den <= 0) return;
    // The track's start as the first packets told it when the file was
    // opened: packets after a damaged stretch may be the first to carry a
    // timestamp of their own.
    if (st->start_time != AV_NOPTS_VALUE) {
      first = (double)st->start_time * av_q2d(r);
      end = first;
      started = true;
    }
    // Streams whose timestamps may jump by design (broadcast captures) tell
    // nothing about losses by their span; packet by packet they do.
    if (strcmp(fmt->iformat->name, "ogg") != 0 && (fmt->iformat->flags & AVFMT_TS_DISCONT))
      step_tb = av_q2d(r);
    else
      tb = av_q2d(r);
  }
  bool torn = false;  // the last packet came damaged
  bool vorbis = false;
  const char *ogg_path = nullptr;  // an Ogg file's path, whose pages tell a late start from a loss
  int64_t first_pos = -1;          // where the first packet's page lies in the file
  int64_t joined_to = 0;           // the pages up to here are whole and follow one another

  // The current link's span in seconds.
  double link_span() const {
    if (!started) return 0;
    const double start = first < 0 ? 0 : first;
    return end > start ? end - start : 0;
  }

  // The next link of a chain begins; `units` are its seconds per tick, 0
  // when unknown. Its clock starts at zero: what the demuxer makes of its
  // first packets' timestamps (counted with the previous link's block
  // sizes) is no late start.
  void next_link(double units, int64_t pos) {
    // The previous link's end tells nothing when its last pages were lost:
    // bytes skipped anywhere before the new link's first page are audio
    // that would leave every later word early.
    // Each link's pages are checked once: the walk goes on from the last.
    if (ogg_path && pos > 0 && !ogg_pages_join(ogg_path, pos, &joined_to)) broken = true;
    if (links == 1) head_start = first < 0 ? 0 : first;
    if (judged) done += link_span();
    links++;
    if (units > 0 && judged) {
      tb = units;
    } else {
      judged = false;
    }
    first = end = 0;
    top = -kNever;
    started = true;
  }

  void add(const AVPacket *p) {
    if (first_pos < 0 && p->pos >= 0) first_pos = p->pos;
    // A damaged packet with audio after it is a loss; the last one is a
    // file cut off inside it, which keeps what came before.
    if (torn) broken = true;
    torn = (p->flags & AV_PKT_FLAG_CORRUPT) != 0;
    if (step_tb > 0 && p->duration > 0 && (p->pts != AV_NOPTS_VALUE || last_end >= 0)) {
      // A packet without a timestamp follows the one before it.
      const double at = p->pts != AV_NOPTS_VALUE ? (double)p->pts * step_tb : last_end;
      // A step forward past the previous packet's end, short of what the
      // ffmpeg program itself takes for a discontinuity (a clock that
      // restarts: a step back or one of kJump and more), is audio that
      // never arrived.
      const double gap = at - last_end;
      if (last_end >= 0 && gap > kStepTolerance && gap < kJump) broken = true;
      last_end = at + (double)p->duration * step_tb;
    }
    if (tb == 0) return;
    if (ogg) {
      // A new Vorbis link hands its headers over as packets; they hold no
      // audio, and the first says the link's rate.
      uint32_t link_rate = 0;
      if (vorbis && vorbis_header(p, link_rate)) {
        if (p->data[0] == 1) next_link(link_rate > 0 ? 1.0 / link_rate : 0, p->pos);
        return;
      }
      // Within a link timestamps only grow: one that goes back is the
      // clock of a link whose headers the demuxer kept to itself. Vorbis
      // links always show theirs, and the timestamps of a later Vorbis link
      // may step back by themselves where a page's granule position
      // corrects them.
      if (!vorbis && p->pts != AV_NOPTS_VALUE && (double)p->pts * tb < top - kStepTolerance)
        next_link(fixed_units ? tb : 0, p->pos);
    }
    if (p->pts == AV_NOPTS_VALUE || !judged) return;
    int64_t duration = p->duration;
    // Ogg's demuxer keeps a duration in 32 unsigned bits: the last packet
    // of a link, trimmed to end at the link's final granule position before
    // the timestamp it was given, wraps around. Read as signed, it ends the
    // link where its last page says.
    if (ogg && duration > INT32_MAX && duration <= (int64_t)UINT32_MAX)
      duration = (int64_t)(int32_t)(uint32_t)duration;
    else if (duration < 0)
      duration = 0;
    const double at = (double)p->pts * tb, until = at + (double)duration * tb;
    if (links == 1 && (!started || at < first)) first = at;
    // A later link's packets are timed by the demuxer from the previous
    // link's block sizes until a page corrects them; its last packet, cut to
    // the link's final granule position, is where the link ends.
    if (!started || until > end || links > 1) end = until;
    if (at > top) top = at;
    started = true;
  }
  // Whether `count` samples at `rate`, decoded from the track (the silence
  // before its start not counted), span its timestamps.
  bool covered_by(size_t count, int32_t rate) const {
    if (broken) return false;
    if (!started) return true;
    const double start = links > 1 ? head_start : first < 0 ? 0 : first;
    if (ogg_path && start > kLossTolerance && first_pos > 0 && !ogg_pages_join(ogg_path, first_pos)) return false;
    // Each further link may fall short by its own priming and padding.
    const double span = done + (judged ? link_span() : 0);
    return (double)count / rate + kLossTolerance + kPrimingSlack * (links - 1) >= span;
  }
};

// Whether a failed read met the end of the file: the file was cut inside a
// packet, and everything before the cut was whole. A read that fails on
// bytes that are there is damage instead.
bool cut_inside_packet(const Input &in) { return in.fmt && in.fmt->pb && avio_feof(in.fmt->pb); }

// Opens the file's first audio track with every other stream discarded, and
// its codec. 0, SV_DECODE_NO_AUDIO, or SV_DECODE_FAILED with the message.
int open_track(Input &in, Decoder &d, int &index, char *err, size_t err_size) {
  int r = in.open(d.path);
  if (r < 0) {
    say_av(err, err_size, r);
    return SV_DECODE_FAILED;
  }
  // Streams whose header says nothing of their layout (raw ADTS, some MPEG
  // files) need a look at their first packets.
  r = avformat_find_stream_info(in.fmt, nullptr);
  if (r < 0) {
    say_av(err, err_size, r);
    return SV_DECODE_FAILED;
  }
  index = first_audio(in.fmt);
  if (index < 0) return SV_DECODE_NO_AUDIO;
  for (unsigned i = 0; i < in.fmt->nb_streams; i++)
    in.fmt->streams[i]->discard = (int)i == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  const AVCodecParameters *par = in.fmt->streams[index]->codecpar;
  d.fmt = in.fmt;
  d.stream = in.fmt->streams[index];
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    const char *name = par->codec_id == AV_CODEC_ID_NONE ? nullptr : avcodec_get_name(par->codec_id);
    if (name && err && err_size)
      snprintf(err, err_size, "its audio's codec (%s) is not supported", name);
    else
      say(err, err_size, "its audio's codec is not supported");
    return SV_DECODE_FAILED;
  }
  d.codec = avcodec_alloc_context3(codec);
  d.packet = av_packet_alloc();
  d.frame = av_frame_alloc();
  if (!d.codec || !d.packet || !d.frame) {
    say(err, err_size, "out of memory");
    return SV_DECODE_FAILED;
  }
  if (avcodec_parameters_to_context(d.codec, par) < 0) {
    say(err, err_size, "its audio cannot be converted");
    return SV_DECODE_FAILED;
  }
  d.codec->pkt_timebase = in.fmt->streams[index]->time_base;
  if (avcodec_open2(d.codec, codec, nullptr) < 0) {
    say(err, err_size, "the audio could not be read");
    return SV_DECODE_FAILED;
  }
  d.mix = svapp_mix_new(d.out_rate);
  if (!d.mix) {
    say(err, err_size, "out of memory");
    return SV_DECODE_FAILED;
  }
  return 0;
}

// How many samples at `rate` the file's header lets one expect, the
// silence before a late track included; 0 when it says nothing.
size_t expected_samples(const AVFormatContext *fmt, int32_t rate) {
  if (fmt->duration <= 0 || fmt->duration == AV_NOPTS_VALUE) return 0;
  double end = (double)fmt->duration / AV_TIME_BASE;
  if (fmt->start_time != AV_NOPTS_VALUE) end += (double)fmt->start_time / AV_TIME_BASE;
  const double seconds = end - timeline_zero(fmt);
  // Decoders may run to the end of their last frame; room to spare costs
  // nothing until it is written.
  if (!(seconds > 0) || seconds > 1e7) return 0;
  return (size_t)(seconds * 1.01 * rate) + (size_t)rate;
}

int decode_to(const char *path, int32_t rate, svapp_decode_sink *sink, char *err, size_t err_size) {
  const auto stopped = [&] {
    if (!sink->stop || !sink->stop(sink->user)) return false;
    say(err, err_size, "stopped");
    return true;
  };
  sink->lead = 0;
  if (refusing()) {
    say(err, err_size, "the file could not be read");
    return SV_DECODE_FAILED;
  }
  av_log_set_level(AV_LOG_QUIET);
  Input in;
  Decoder d;
  d.path = path;
  d.sink = sink;
  d.out_rate = rate;
  int index = -1;
  int r = open_track(in, d, index, err, err_size);
  if (r != 0) return r;
  if (stopped()) return SV_DECODE_FAILED;
  if (sink->expect) sink->expect(sink->user, expected_samples(in.fmt, rate));

  Timeline timeline(in.fmt, index, path);
  for (;;) {
    if (stopped()) return SV_DECODE_FAILED;
    r = av_read_frame(in.fmt, d.packet);
    if (r == AVERROR_EOF || (r < 0 && cut_inside_packet(in))) break;
    if (r < 0) {
      say(err, err_size, "the audio could not be read to its end");
      return SV_DECODE_FAILED;
    }
    if (d.packet->stream_index == index) {
      timeline.add(d.packet);
      int s = avcodec_send_packet(d.codec, d.packet);
      if (s == AVERROR_INVALIDDATA) d.lost = true;  // see Decoder::lost
      if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
        av_packet_unref(d.packet);
        say(err, err_size, "the audio could not be read to its end");
        return SV_DECODE_FAILED;
      }
    }
    av_packet_unref(d.packet);
    if (const char *m = d.drain()) {
      say(err, err_size, m);
      return SV_DECODE_FAILED;
    }
  }
  avcodec_send_packet(d.codec, nullptr);  // the codec's delayed frames
  if (const char *m = d.drain()) {
    say(err, err_size, m);
    return SV_DECODE_FAILED;
  }
  // The resampler's tail.
  if (svapp_mix_end(d.mix) != 0) {
    say(err, err_size, "out of memory");
    return SV_DECODE_FAILED;
  }
  if (const char *m = d.hand_over()) {
    say(err, err_size, m);
    return SV_DECODE_FAILED;
  }
  if (!timeline.covered_by(d.delivered - d.lead, rate)) {
    say(err, err_size, "the audio could not be read to its end");
    return SV_DECODE_FAILED;
  }
  sink->lead = d.lead;
  return SV_DECODE_OK;
}

// The C buffer of svapp_decode_os: grown by realloc, which moves a large
// block's pages rather than copying them.
struct Buffer {
  float *data = nullptr;
  size_t size = 0, cap = 0;
  int (*stop)(void *) = nullptr;
  void *stop_user = nullptr;
  static int stopped(void *user) {
    const Buffer *b = static_cast<const Buffer *>(user);
    return b->stop(b->stop_user);
  }
  static void expect(void *user, size_t n) {
    Buffer *b = static_cast<Buffer *>(user);
    if (n > b->cap) {
      if (float *p = (float *)realloc(b->data, n * sizeof(float))) {
        b->data = p;
        b->cap = n;
      }
    }
  }
  static int put(void *user, const float *s, size_t n) {
    Buffer *b = static_cast<Buffer *>(user);
    if (n > b->cap - b->size) {
      size_t cap = b->cap ? b->cap : 65536;
      while (cap - b->size < n) {
        if (cap > SIZE_MAX / 2 / sizeof(float)) return -1;
        cap *= 2;
      }
      float *p = (float *)realloc(b->data, cap * sizeof(float));
      if (!p) return -1;
      b->data = p;
      b->cap = cap;
    }
    memcpy(b->data + b->size, s, n * sizeof(float));
    b->size += n;
    return 0;
  }
};

}  // namespace

extern "C" void sv_decode_os_refuse(int on) { g_refuse.store(on ? 1 : 0); }

extern "C" int svapp_decode_os(const char *path, int32_t rate, float **samples, size_t *count, char *err,
                               size_t err_size) {
  return svapp_decode_os_until(path, rate, samples, count, err, err_size, nullptr, nullptr);
}

extern "C" int svapp_decode_os_to(const char *path, int32_t rate, svapp_decode_sink *sink, char *err,
                                  size_t err_size) {
  return decode_to(path, rate, sink, err, err_size);
}

extern "C" int svapp_decode_os_until(const char *path, int32_t rate, float **samples, size_t *count, char *err,
                                     size_t err_size, int (*stop)(void *user), void *user) {
  *samples = nullptr;
  *count = 0;
  Buffer buffer;
  buffer.stop = stop;
  buffer.stop_user = user;
  svapp_decode_sink sink{};
  sink.user = &buffer;
  sink.stop = stop ? Buffer::stopped : nullptr;
  sink.put = Buffer::put;
  sink.expect = Buffer::expect;
  const int rc = decode_to(path, rate, &sink, err, err_size);
  if (rc != SV_DECODE_OK || buffer.size == 0) {
    free(buffer.data);
    return rc;
  }
  *samples = buffer.data;
  *count = buffer.size;
  return SV_DECODE_OK;
}

extern "C" const char *svapp_media_formats(void) { return kMediaFormats; }

namespace {

int walk_packets(const char *path, std::unique_ptr<Timeline> &timeline);

// The length of the audio track that the file's header declares, in
// seconds from the track's first sample; 0 when it declares none. Read from
// the header before any packet: a length measured by reading the file would
// only say what was read.
double declared_length(const AVFormatContext *fmt, const AVStream *st) {
  const double tb = st->time_base.num > 0 && st->time_base.den > 0 ? av_q2d(st->time_base) : 0;
  // A CAF data chunk's size gives its sample count; nothing else in the
  // header holds a length, and what FFmpeg later guesses from the file's
  // size is no declaration.
  if (strcmp(fmt->iformat->name, "caf") == 0)
    return st->nb_frames > 0 && st->codecpar->sample_rate > 0
               ? (double)st->nb_frames / st->codecpar->sample_rate
               : 0;
  if (st->duration > 0 && st->duration != AV_NOPTS_VALUE && tb > 0) {
    double length = (double)st->duration * tb;
    // Ogg's length is the last page's granule position, which counts from
    // the stream's beginning, not from this track's first page.
    if (strcmp(fmt->iformat->name, "ogg") == 0 && st->start_time != AV_NOPTS_VALUE && st->start_time > 0)
      length -= (double)st->start_time * tb;
    return length;
  }
  return 0;
}

}  // namespace

extern "C" int svapp_decode_os_cut_short(const char *path, int32_t rate, size_t count) {
  if (refusing() || rate <= 0) return 0;
  av_log_set_level(AV_LOG_QUIET);
  Input in;
  if (in.open(path) < 0) return 0;
  const int index = first_audio(in.fmt);
  if (index < 0) return 0;
  AVStream *st = in.fmt->streams[index];
  double declared = declared_length(in.fmt, st);
  // An Ogg file's length is its last page's granule position: in a chained
  // file that counts only the last link, in that link's own units, and says
  // nothing of the whole. Only a length that would call the file cut is
  // worth reading the file for.
  if (declared > 0 && (double)count / rate + kLossTolerance < declared &&
      strcmp(in.fmt->iformat->name, "ogg") == 0) {
    std::unique_ptr<Timeline> timeline;
    if (walk_packets(path, timeline) >= 0 && timeline->links > 1) declared = 0;
  }
  if (declared == 0 && in.fmt->nb_streams == 1 && in.fmt->duration > 0 && in.fmt->duration != AV_NOPTS_VALUE) {
    // A sound-only file's own length, which runs from the file's start:
    // less the stretch before the track's first timestamp, which the
    // first packets tell.
    declared = (double)in.fmt->duration / AV_TIME_BASE;
    if (avformat_find_stream_info(in.fmt, nullptr) >= 0 && st->start_time != AV_NOPTS_VALUE &&
        st->start_time > 0 && st->time_base.num > 0 && st->time_base.den > 0)
      declared -= (double)st->start_time * av_q2d(st->time_base) - timeline_zero(in.fmt);
  }
  return declared > 0 && (double)count / rate + kLossTolerance < declared ? 1 : 0;
}

extern "C" size_t svapp_decode_os_lead(const char *path, int32_t rate, size_t *expected) {
  if (expected) *expected = 0;
  if (refusing() || rate <= 0) return 0;
  av_log_set_level(AV_LOG_QUIET);
  Input in;
  Decoder d;
  d.path = path;
  d.out_rate = rate;
  int index = -1;
  char err[8];
  if (open_track(in, d, index, err, sizeof err) != 0) return 0;
  if (expected) *expected = expected_samples(in.fmt, rate);
  // Up to the first frame the codec gives; it has then dropped any priming
  // and moved the frame's timestamp past it.
  while (av_read_frame(in.fmt, d.packet) >= 0) {
    if (d.packet->stream_index == index && avcodec_send_packet(d.codec, d.packet) >= 0 &&
        avcodec_receive_frame(d.codec, d.frame) >= 0) {
      av_packet_unref(d.packet);
      return lead_samples(in.fmt, d.stream, d.codec, frame_time(d.frame), rate);
    }
    av_packet_unref(d.packet);
  }
  return 0;
}

namespace {

// Reads the first audio track's packets to the end into `timeline`. -1 when
// the file or its track does not open (`timeline` stays empty), else 1 when
// the reads ended at a cut inside a packet, 0 at the file's proper end, 2
// when a read failed on bytes that are there.
int walk_packets(const char *path, std::unique_ptr<Timeline> &timeline) {
  if (refusing()) return -1;
  av_log_set_level(AV_LOG_QUIET);
  Input in;
  if (in.open(path) < 0) return -1;
  // What the header declares, read before a look at the packets estimates
  // a length of its own.
  const int early = first_audio(in.fmt);
  const double declared = early >= 0 ? declared_length(in.fmt, in.fmt->streams[early]) : 0;
  if (avformat_find_stream_info(in.fmt, nullptr) < 0) return -1;
  const int index = first_audio(in.fmt);
  if (index < 0) return -1;
  for (unsigned i = 0; i < in.fmt->nb_streams; i++)
    in.fmt->streams[i]->discard = (int)i == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  AVPacket *packet = av_packet_alloc();
  if (!packet) return -1;
  timeline.reset(new (std::nothrow) Timeline(in.fmt, index, path));
  if (!timeline) {
    av_packet_free(&packet);
    return -1;
  }
  int r;
  while ((r = av_read_frame(in.fmt, packet)) >= 0) {
    if (packet->stream_index == index) timeline->add(packet);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  if (r == AVERROR_EOF) {
    // Some demuxers (CAF's) hand over the part of the last packet that the
    // file still holds, marked damaged, and then end: the file was cut
    // inside that packet when its header declares more audio than the
    // packets reach.
    const bool short_of_header = index == early && timeline->tb > 0 && timeline->links == 1 &&
                                 timeline->link_span() + 1e-6 < declared;
    return timeline->torn && short_of_header ? 1 : 0;
  }
  return cut_inside_packet(in) ? 1 : 2;
}

}  // namespace

extern "C" int svapp_decode_os_covers(const char *path, int32_t rate, size_t count) {
  if (rate <= 0) return 1;
  // A read error ends the timeline where it stands: what follows it is not
  // known to be audio.
  std::unique_ptr<Timeline> timeline;
  if (walk_packets(path, timeline) < 0) return 1;
  return timeline->covered_by(count, rate) ? 1 : 0;
}

extern "C" int svapp_decode_os_reaches_end(const char *path, int32_t rate, size_t count) {
  std::unique_ptr<Timeline> timeline;
  if (rate <= 0) return -1;
  const int end = walk_packets(path, timeline);
  // A read that failed on bytes that are there says nothing of where the
  // audio ends.
  if (end < 0 || end == 2 || timeline->tb == 0 || !timeline->started || !timeline->judged) return -1;
  return timeline->covered_by(count, rate) ? 1 : 0;
}

extern "C" int svapp_decode_os_ends_in_cut(const char *path) {
  std::unique_ptr<Timeline> timeline;
  return walk_packets(path, timeline) == 1 && timeline->tb != 0 && timeline->started ? 1 : 0;
}

extern "C" int svapp_media_opens(const char *path) {
  if (refusing()) return -1;
  av_log_set_level(AV_LOG_QUIET);
  Input in;
  if (in.open(path) >= 0 && avformat_find_stream_info(in.fmt, nullptr) >= 0) return 1;
  // It did not open: is it a media file of a kind read here at all? Its
  // first bytes tell.
  char *cwd = path[0] == '/' ? nullptr : getcwd(nullptr, 0);
  if (path[0] != '/' && !cwd) return -1;
  char *url = cwd ? av_asprintf("file:%s/%s", cwd, path) : av_asprintf("file:%s", path);
  free(cwd);
  if (!url) return -1;
  AVIOContext *io = nullptr;
  AVDictionary *opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  int r = avio_open2(&io, url, AVIO_FLAG_READ, nullptr, &opts);
  av_dict_free(&opts);
  const AVInputFormat *format = nullptr;
  // No name given: the bytes decide, not an extension.
  if (r >= 0) r = av_probe_input_buffer2(io, &format, "", nullptr, 0, 0);
  avio_closep(&io);
  av_free(url);
  if (r < 0 || !format) return -1;
  return av_match_list(format->name, kMediaFormats, ',') > 0 ? 0 : -1;
}

extern "C" double svapp_video_rate_os(const char *path) {
  if (refusing()) return 0;
  av_log_set_level(AV_LOG_QUIET);
  Input in;
  if (in.open(path) < 0) return 0;
  AVStream *video = nullptr;
  for (unsigned i = 0; i < in.fmt->nb_streams && !video; i++) {
    AVStream *st = in.fmt->streams[i];
    // Cover art is a picture, not a video track.
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
      video = st;
  }
  if (!video) return 0;
  AVRational fr = video->avg_frame_rate;
  if (fr.num <= 0 || fr.den <= 0) {
    // Containers that keep no rate in their header tell it from the packets.
    if (avformat_find_stream_info(in.fmt, nullptr) >= 0) fr = video->avg_frame_rate;
    if (fr.num <= 0 || fr.den <= 0) fr = video->r_frame_rate;
  }
  if (fr.num <= 0 || fr.den <= 0) return 0;
  return (double)(float)av_q2d(fr);
}
