/* sorvat: speech to text on the user's own computer.
 *
 * The engine's public interface: a flat C surface of opaque handles created
 * and freed in pairs, plain records, and integer returns with a message
 * written into the caller's buffer. No exception crosses it.
 *
 * Threads: a loaded model is read-only, so every entry that only reads a
 * model (or only its arguments) may be called from any thread at once. A
 * handle (recognizer, diarizer, voice-activity network, WAV reader, mixer,
 * segmenter and padder records) is used by one thread at a time; each entry
 * says so, and says where callbacks run.
 *
 * Messages: an entry with err and err_size writes at most err_size bytes,
 * NUL-terminated, into err when err is not NULL and err_size is above 0. */
#ifndef SORVAT_H
#define SORVAT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The audio rate of every model, and of all audio the library hands the
 * engine: 16 kHz mono. */
#define SV_SAMPLE_RATE 16000

/* The answers of the entries that succeed or fail without more to say. */
enum { SV_OK = 0, SV_FAILED = -1 };

/* ---- Models ------------------------------------------------------------ */

typedef struct sv_model sv_model;

/* Maps, validates and binds a .svf file; NULL with a message on failure.
 * Any thread. */
sv_model *sv_model_load(const char *path, char *err, size_t err_size);
/* Any thread, once nothing made over the model (recognizer, diarizer,
 * voice-activity network) is left. NULL does nothing. */
void sv_model_free(sv_model *model);
/* The getters below read the model only: any thread. */
const char *sv_model_name(const sv_model *model);
/* "parakeet-tdt" or "sortformer". */
const char *sv_model_architecture(const sv_model *model);
/* 1 when the model holds a CPU encoder, else 0. */
int sv_model_has_encoder(const sv_model *model);
uint32_t sv_model_rate(const sv_model *model);
double sv_model_frame_seconds(const sv_model *model);
/* Value of the first metadata pair with this key, or NULL. */
const char *sv_model_meta(const sv_model *model, const char *key);
/* Walks the metadata pairs: index from 0; 1 with the pair written, 0 past
 * the last pair. */
int sv_model_meta_at(const sv_model *model, size_t index, const char **key, const char **value);
/* 1 when the model's file has been cut short or written in place since it
 * was loaded (its weights may no longer be the ones checked), else 0; a file
 * replaced by rename is not a change. A model whose file changed can never
 * be used again: recognizer and diarizer runs over it fail with
 * SV_MODEL_CHANGED, and reading a part of the file that is gone gives zeros
 * instead of ending the process. Any thread. */
int sv_model_changed(const sv_model *model);
#define SV_MODEL_CHANGED "the model file changed while in use"

/* The kernel backend in use, as users see it (the picked kernel table's
 * description; the table is picked once, on first use). A static text; any
 * thread. */
const char *sv_backend(void);

/* ---- Speech: tokens, token text, recognizer ---------------------------- */

/* A decoded token: vocabulary piece, the encoder frame it was emitted at (80 ms
 * frames of the span) and the frames it covers. */
typedef struct sv_token {
  uint32_t id;
  uint32_t frame;
  uint32_t duration;
} sv_token;

/* A word of tokens: tokens first .. first + count - 1 of the token array. */
typedef struct sv_word {
  uint32_t first;
  uint32_t count;
  uint32_t start_frame;
  uint32_t end_frame;
} sv_word;

/* The token text entries read only the model's vocabulary: any thread. */

/* Full byte length of the tokens' text; writes at most size - 1 bytes of it
 * (never part of a UTF-8 character) and a NUL. size 0 only measures. */
size_t sv_text(const sv_model *model, const sv_token *tokens, size_t n, char *buf, size_t size);
/* Piece id's bytes (not terminated) and length; "" and 0 for a bad id. */
const char *sv_piece(const sv_model *model, int64_t id, size_t *len);
/* Splits tokens into words (words needs room for n); returns the count. */
size_t sv_words(const sv_model *model, const sv_token *tokens, size_t n, sv_word *words);

/* An audio source over the caller's samples. read fills dst with samples
 * pos .. pos + n - 1: 0, or nonzero when it cannot. avail (growing sources
 * only) answers how many samples there are, asked with the position the
 * engine wants to reach; an answer below what was already read fails the run.
 * Threads: the engine may call read and avail from its runner threads, not
 * only from the thread that started the run, and from several at once: a
 * source with state of its own guards it.
 * Samples (here and wherever the engine takes samples: the voice-activity
 * network, the diarizer, the mixer and resampler) may hold any float: one
 * that is not finite counts as 0, and a finite one beyond +-1e6 counts as
 * +-1e6. */
typedef int (*sv_read_fn)(void *user, int64_t pos, float *dst, size_t n);
typedef int64_t (*sv_avail_fn)(void *user, int64_t upto);
typedef struct sv_audio {
  int64_t length; /* negative while the source still grows */
  sv_read_fn read;
  void *user;
  sv_avail_fn avail; /* growing sources only, else NULL */
} sv_audio;

/* A source over n floats in memory (borrowed, never copied). Any thread. */
sv_audio sv_audio_floats(const float *samples, size_t n);
/* SV_OK, or SV_FAILED when [pos, pos + n) is not inside the source or the
 * read fails. Calls the source's read on the calling thread. */
int sv_audio_read(const sv_audio *source, int64_t pos, float *dst, size_t n);

typedef struct sv_asr sv_asr;

/* A recognizer over a loaded speech model; threads <= 0 means all cores.
 * NULL for a NULL or diarizer model or when memory runs out.
 * Threads: any thread may make or free a recognizer; after that one thread
 * at a time uses it (every sv_asr_ entry below), and its callbacks run on
 * that thread. Recognizers over one model may run on threads of their own. */
sv_asr *sv_asr_new(const sv_model *model, int threads);
/* Stops its threads and frees it; NULL does nothing. */
void sv_asr_free(sv_asr *asr);
/* sv_asr_new with the reason for a NULL in err: "no model", "a diarizer
 * model has no recognizer", "out of memory", or "could not start N threads:
 * ..." when the system refuses a thread (the threads started are stopped
 * first; nothing is left running). */
sv_asr *sv_asr_new_err(const sv_model *model, int threads, char *err, size_t err_size);
/* The thread count in force (after tuning). */
int sv_asr_threads(const sv_asr *asr);
/* Makes room for spans of up to frames mel frames; SV_OK or SV_FAILED. */
int sv_asr_reserve(sv_asr *asr, uint32_t frames);
/* Attaches the Core ML encoder at path (replacing the one attached), or with
 * NULL detaches it; SV_OK, or SV_FAILED with the reason when it cannot be
 * opened, keeping the previous one. */
int sv_asr_use_ane(sv_asr *asr, const char *path, char *err, size_t err_size);
/* Runs every compiled length of the attached encoder once; SV_OK or
 * SV_FAILED with the reason. */
int sv_asr_ane_warm(sv_asr *asr, char *err, size_t err_size);

/* A span of samples, end exclusive. */
typedef struct sv_span {
  int64_t start;
  int64_t end;
} sv_span;

typedef struct sv_pool sv_pool;
/* Per-span callback of the chunk runners, in span order on the calling
 * thread: 0 asks for more, any other value stops the run and is returned.
 * tokens are valid during the call; joint is scratch for the callback's own
 * re-runs. */
typedef int (*sv_tokens_fn)(void *user, size_t index, const sv_token *tokens, size_t n, float *joint);
/* A planner's answers: a span written, no span at that index. */
enum { SV_SPAN_GIVEN = 1, SV_SPAN_NONE = 0 };
/* A planner handing out spans while the source is read: SV_SPAN_GIVEN with
 * span index written, SV_SPAN_NONE when there is none, negative on failure.
 * Threads: the sequential and Core ML runners call it on the thread that
 * started the run, index after index. The parallel runner calls it from
 * every one of its runner threads at once, each index once but out of order
 * (index 5 may be asked before index 4, and both at the same time), and keeps
 * asking past an index that returned 0 until every runner has seen a 0: a
 * planner with state guards it itself and answers 0 for every index past its
 * last span. pool is the calling runner's own pool, free for the planner's
 * own work during the call. */
typedef int (*sv_span_fn)(void *user, size_t index, sv_pool *pool, sv_span *out);
typedef struct sv_span_source {
  sv_span_fn fn;
  void *user;
} sv_span_source;

/* Encoder frame of a sample position (nearest frame start). Any thread. */
int64_t sv_frame_of(const sv_model *model, int64_t sample);
/* ---- Speech: voice activity, segmenter, long-form transcription ------- */

/* The voice-activity network: one speech probability per window of 512
 * samples (32 ms), carrying its LSTM state and 64 samples of context from
 * call to call until reset. One caller at a time. */
typedef struct sv_vad sv_vad;
/* NULL for a NULL model, a model without the network, or no memory. Any
 * thread; the sv_vad_ entries below on one thread at a time per network. */
sv_vad *sv_vad_new(const sv_model *model);
void sv_vad_free(sv_vad *vad);
/* Forgets the state and context: the next window starts a recording. */
void sv_vad_reset(sv_vad *vad);
/* One window of 512 samples: its speech probability, 0 to 1. */
float sv_vad_prob(sv_vad *vad, const float *window);
/* n consecutive windows (512 n samples) into out. */
void sv_vad_probs(sv_vad *vad, const float *samples, size_t n, float *out);
/* The same with the convolution stage spread over the pool (the caller's,
 * not running other work during the call). */
void sv_vad_probs_on(sv_vad *vad, sv_pool *pool, const float *samples, size_t n, float *out);
/* Windows the planner reads per step: 256 per active participant. Any
 * thread that may read the pool. */
size_t sv_vad_run_frames(const sv_pool *pool);

/* Speech segmenter: probabilities to speech spans, with hysteresis, a
 * minimum silence and span length, and a split of over-long spans. The
 * segmenter and padder are plain records of the caller's: any thread, one
 * thread at a time per record. The defaults are sv_seg_defaults'. */
typedef struct sv_seg_options {
  double threshold;             /* a span opens at this probability; 0.5 */
  double neg_threshold;         /* and closes below this one; negative (the
                                   default, -1): max(threshold - 0.15, 0.01) */
  double min_speech_ms;         /* shorter spans are dropped; 250 */
  double max_speech_s;          /* longer spans are split; INFINITY: never */
  double min_silence_ms;        /* a span ends after this much silence; 100 */
  double speech_pad_ms;         /* each span widened by this on both sides; 30 */
  double min_silence_at_max_ms; /* a silence this long is where an over-long
                                   span is split; 98 */
  int32_t use_max_silence;      /* 1: split an over-long span at its longest
                                   silence rather than at the limit; 1 */
} sv_seg_options;

typedef struct sv_segs {
  int64_t window;
  double min_speech, pad, min_silence, min_silence_at_max, max_speech;
  double threshold, neg_threshold;
  int32_t use_max_silence;
  int64_t windows;
  int32_t triggered, open;
  int64_t start, temp_end, prev_end, next_start;
  int64_t n_candidates, longest_start, longest_len;
} sv_segs;

typedef struct sv_pads {
  double pad;
  int32_t started, pending;
  sv_span span;
} sv_pads;

/* The defaults above, also written to options when it is not NULL. */
sv_seg_options sv_seg_defaults(sv_seg_options *options);
/* options NULL: the defaults. */
void sv_segs_init(sv_segs *seg, uint32_t rate, const sv_seg_options *options);
/* Feeds one window's probability; 0 to 2 finished spans written to out. */
int sv_segs_step(sv_segs *seg, sv_span *out, double p);
/* At the end of the stream: the open span, when long enough (0 or 1). */
int sv_segs_end(const sv_segs *seg, int64_t end, sv_span *out);
/* Earliest sample at which a span still to come can start. */
int64_t sv_segs_floor(const sv_segs *seg);
void sv_pads_init(sv_pads *pads, uint32_t rate, const sv_seg_options *options);
/* 1 when the previous span is final and written to out. */
int sv_pads_put(sv_pads *pads, int64_t start, int64_t end, sv_span *out);
int sv_pads_end(sv_pads *pads, int64_t end, sv_span *out);

/* 1 when both token runs give at least one letter and the same letters
 * (case-folded unless exact), else 0. Reads the vocabulary only: any
 * thread. */
int sv_same_words(const sv_model *model, const sv_token *a, size_t na, const sv_token *b, size_t nb, int exact);

/* Long-form transcription of a recording of any length. */
typedef struct sv_transcribe_options {
  double chunk_seconds; /* longest chunk, 1 to 86400 s; 30.72 */
  uint32_t retry;       /* 1: re-run stretches with speech but no words; 1 */
  uint32_t overlap;     /* 1: overlap chunks by 2 s where speech runs
                           across; 1 */
} sv_transcribe_options;

typedef struct sv_chunk_result {
  int64_t index;
  int64_t count; /* 0 while a growing source is planned */
  int64_t start;
  int64_t end;
  const sv_token *tokens; /* frames count from start */
  int64_t n_tokens;
  int32_t retried;
  int64_t done;
  int64_t total; /* 0 while a growing source is planned */
  uint32_t first_frame;
  int32_t provisional; /* 1: delivered again, final, at the end */
} sv_chunk_result;

/* Called on the calling thread, in chunk order; nonzero stops the run. */
typedef int (*sv_transcribe_fn)(void *user, const sv_chunk_result *chunk);

/* sv_asr_transcribe's answers. */
enum { SV_TRANSCRIBE_DONE = 0, SV_TRANSCRIBE_STOPPED = 1, SV_TRANSCRIBE_FAILED = -1 };
/* SV_TRANSCRIBE_DONE, SV_TRANSCRIBE_STOPPED by the callback, or
 * SV_TRANSCRIBE_FAILED (sv_asr_error tells why). options NULL: the defaults
 * {30.72, 1, 1}. One caller per recognizer; the callback runs on the calling
 * thread. A growing source (negative length) needs avail. */
int sv_asr_transcribe(sv_asr *asr, const sv_audio *source, const sv_transcribe_options *options,
                      sv_transcribe_fn fn, void *user);
/* Asked whether to stop a run: nonzero stops it. */
typedef int (*sv_stop_fn)(void *user);
/* sv_asr_transcribe that also asks stop(stop_user) all through the run, not
 * only at chunk deliveries: between steps of the voice-activity scan, before
 * each encoder layer and every few decoder frames, so that a long recording
 * stops within a fraction of a second. Once stop answers nonzero the run
 * drops the work in hand (the chunks not yet delivered are never delivered)
 * and returns SV_TRANSCRIBE_STOPPED, unless every chunk was already
 * delivered; later answers are not asked for. stop is called from the
 * calling thread and from the recognizer's own threads, possibly several at
 * once: it must be quick and safe on any thread. stop NULL: never. The
 * transcript is the same as sv_asr_transcribe's while stop answers 0. */
int sv_asr_transcribe_until(sv_asr *asr, const sv_audio *source, const sv_transcribe_options *options,
                            sv_transcribe_fn fn, void *user, sv_stop_fn stop, void *stop_user);
/* The reason the last sv_asr_transcribe on this recognizer failed, or ""
 * (SV_MODEL_CHANGED when the model's file changed before or during the run).
 * The recognizer's thread; valid until its next run. */
const char *sv_asr_error(const sv_asr *asr);

/* ---- Text: caption cues, language guess, sentences ------------------- */

/* A timed word as displayed, with its punctuation (text NULL reads as ""). */
typedef struct sv_caption_word {
  const char *text;
  int64_t start_ms;
  int64_t end_ms;
} sv_caption_word;

/* The flags of a cue: faster than 20 characters a second, shorter than 1 s,
 * forced past the limits, ending at a long pause without final punctuation
 * (shown with an ellipsis). */
enum {
  SV_CAPTION_FAST = 1,
  SV_CAPTION_SHORT = 2,
  SV_CAPTION_FORCED = 4,
  SV_CAPTION_TRAILS_OFF = 8
};

/* A subtitle cue of words first .. first + count - 1 on one or two lines. */
typedef struct sv_caption {
  int32_t first;
  int32_t count;
  int32_t line2; /* word that begins the second line; 0 for one line */
  int32_t chars; /* characters with spaces, + 1 with SV_CAPTION_TRAILS_OFF */
  int32_t flags; /* SV_CAPTION_ flags */
  int64_t start_ms;
  int64_t end_ms;
} sv_caption;

/* Plans cues for n words (out has room for n); speakers (one per word) or
 * NULL; language "en" turns on the English break rules; end_ms is the end of
 * the recording. The cue count, or -1 when n is above 0x3FFFFFFF or memory
 * runs out (out untouched then). Any thread. */
int64_t sv_captions(const sv_caption_word *words, size_t n, const int32_t *speakers, const char *language,
                    int64_t end_ms, sv_caption *out);
/* A word's lookup key: surrounding punctuation and quotes stripped, ASCII
 * lower-cased; empty when 40 bytes or longer. Any thread. */
void sv_caption_key(const char *word, char key[40]);
/* 1 when the word ends (before closing quotes and brackets) with . , : ; ! ?
 * an em dash or an ellipsis, else 0. Any thread. */
int sv_caption_ends_punct(const char *word);

/* The language of a transcript from its function words: one of 25 codes
 * ("bg" .. "uk"), or NULL when there are too few words or no clear winner.
 * Only the texts are read. Any thread. */
const char *sv_language(const sv_caption_word *words, size_t n);

/* A sentence of tokens first .. first + count - 1; split 1 when it was cut
 * because it ran past 30 s. */
typedef struct sv_sentence {
  uint32_t first;
  uint32_t count;
  uint32_t split;
} sv_sentence;

/* Groups decoded tokens into sentences (out has room for one per word).
 * speakers (one per token) or NULL; language "en" or "de" turns on that
 * language's rule; with keep_tail 0 the last, unfinished sentence is left
 * out. The sentence count, or -1 when memory runs out. Any thread. */
int64_t sv_sentences(const sv_model *model, const sv_token *tokens, size_t n, const int32_t *speakers,
                     const char *language, int keep_tail, sv_sentence *out);

/* ---- Speaker diarizer --------------------------------------------------- */

/* Speakers a diarizer model tells apart (n_spk); 0 for a recognizer or NULL.
 * Any thread. */
int sv_model_speakers(const sv_model *model);

/* Frame callback: n_frames rows of n_spk probabilities (0 to 1), row i being
 * output frame first_frame + i. 0 goes on; any other value stops the feed or
 * finish, which returns it. probs is valid only during the call. */
typedef int (*sv_diar_fn)(void *user, uint64_t first_frame, uint64_t n_frames, const float *probs);

/* A stretch of one speaker's talk: sample positions, end exclusive. */
typedef struct sv_speaker_segment {
  int64_t start;
  int64_t end;
  int32_t speaker; /* 0-based */
} sv_speaker_segment;

typedef struct sv_diar sv_diar;

/* A streaming diarizer with its own pool (threads <= 0: all cores) and one
 * arena sized here; NULL for a NULL or recognizer model or when memory or
 * the pool cannot be had. One thread uses a diarizer at a time; callbacks run
 * on it, one after another. */
sv_diar *sv_diar_new(const sv_model *model, int threads);
void sv_diar_free(sv_diar *diar);
/* The entries below take one diarizer: its thread.
 * Forgets the recording: the next feed starts again at output frame 0. */
void sv_diar_reset(sv_diar *diar);
/* sv_diar_feed's answer when its sample buffer is full. */
enum { SV_DIAR_FULL = -1 };
/* Takes samples in pieces of any size; frames come out through cb in order,
 * without gaps. SV_OK, SV_DIAR_FULL, or cb's nonzero value. */
int sv_diar_feed(sv_diar *diar, const float samples[], size_t n, sv_diar_fn cb, void *user);
/* Puts out every remaining frame, then resets; SV_OK or cb's nonzero value. */
int sv_diar_finish(sv_diar *diar, sv_diar_fn cb, void *user);
/* Runs above 0.5 of each speaker as turns, sorted by start then speaker; out
 * needs room for n_spk x (frames + 1) / 2 records. Returns their number.
 * Any thread (this and sv_speakers read only their arguments). */
size_t sv_speaker_segments(const sv_model *model, const float probs[], size_t frames, sv_speaker_segment out[]);
/* One speaker per span: the highest mean probability over the span's blocks
 * of `block` samples (at least one frame long) with one block of left
 * context; lowest index on ties, 0 with one speaker or no frames. */
void sv_speakers(const sv_model *model, const float probs[], size_t frames, uint32_t block, const sv_span spans[],
                 size_t n, int32_t speakers_out[]);

/* ---- Audio input: WAV/AIFF reader and channel mixer ------------------- */

/* The sample formats of sv_wav_info (the WAVE format codes). */
enum { SV_WAV_PCM = 1, SV_WAV_FLOAT = 3, SV_WAV_ALAW = 6, SV_WAV_MULAW = 7 };

/* What sv_wav_open found in a file's header. */
typedef struct sv_wav_info {
  uint32_t sample_rate;      /* frames per second, at least 1 */
  uint32_t channels;         /* 1 to 256 */
  uint32_t format;           /* SV_WAV_PCM (integer), _FLOAT, _ALAW, _MULAW */
  uint32_t bytes_per_sample; /* per channel, as stored in the file */
  int64_t frames;            /* frames to deliver, or -1: read to the end */
} sv_wav_info;

typedef struct sv_wav sv_wav;

/* Opens a RIFF WAVE, RF64, AIFF or AIFF-C file, or standard input for "-",
 * and stands at its first sample; NULL with a message on failure. Any
 * thread; a reader is then used by one thread at a time. */
sv_wav *sv_wav_open(const char *path, sv_wav_info *info, char *err, size_t err_size);
/* Up to n interleaved float frames; fewer only at the end or after an error. */
size_t sv_wav_read_frames(sv_wav *reader, float *out, size_t n);
/* SV_OK when every sample promised was read, else SV_FAILED with the
 * cause. A sample chunk whose size was left 0 (a recording never finished)
 * is read to the end of the file and answers SV_FAILED from the start. */
int sv_wav_status(const sv_wav *reader, char *err, size_t err_size);
void sv_wav_close(sv_wav *reader);

/* Folds frames of up to 32 channels to mono by channel role and resamples
 * them to a fixed output rate, collecting the result. Any thread makes a
 * mixer; then one thread at a time uses it. The int entries answer SV_OK or
 * SV_FAILED. */
typedef struct svapp_mix svapp_mix;

/* The channel roles of svapp_mix_format. */
enum { SV_ROLE_FRONT = 0, SV_ROLE_CENTRE = 1, SV_ROLE_LFE = 2, SV_ROLE_OTHER = 3 };

/* The lowest input rate taken: nothing recorded for speech runs slower, and
 * a lower rate only makes a small file swell into hours of output. */
enum { SV_MIX_MIN_RATE = 1000 };

svapp_mix *svapp_mix_new(int32_t out_rate);
/* roles: one SV_ROLE_ per channel (front left/right, centre, low-frequency
 * effects, any other position), or NULL for the defaults. Rates below
 * SV_MIX_MIN_RATE are refused. */
int svapp_mix_format(svapp_mix *mix, int32_t in_rate, uint32_t channels, const uint8_t *roles);
/* The same with the roles from a WAVE channel mask. */
int svapp_mix_format_wave(svapp_mix *mix, int32_t in_rate, uint32_t channels, uint32_t channel_mask);
/* n interleaved frames of the format set. */
int svapp_mix_push(svapp_mix *mix, const float *frames, size_t n);
/* Hands over the whole output (malloc'd; the caller frees it) and ends the stream. */
int svapp_mix_take(svapp_mix *mix, float **out, size_t *n);
/* The output collected since the last drain; stays the mixer's. */
void svapp_mix_drain(svapp_mix *mix, float **out, size_t *n);
/* Ends the stream: the resampler's tail joins the output. */
int svapp_mix_end(svapp_mix *mix);
void svapp_mix_free(svapp_mix *mix);

/* ---- Operating-system media decoder ------------------------------------ */

/* svapp_decode_os's answers. */
enum { SV_DECODE_OK = 0, SV_DECODE_NO_AUDIO = -1, SV_DECODE_FAILED = -2 };
/* Decodes the first audio track of a local media file to mono floats at rate.
 * SV_DECODE_OK with a malloc'd buffer (the caller frees it; NULL and 0 when
 * the track held nothing), SV_DECODE_NO_AUDIO when the file has no audio
 * track (no message), SV_DECODE_FAILED with a message. Any thread; calls
 * share nothing. */
int svapp_decode_os(const char *path, int32_t rate, float **samples, size_t *count, char *err, size_t err_size);
/* The container formats (FFmpeg demuxer names, comma-separated) a media file
 * may be read as: files of sound or video only, never lists of other files,
 * playlists, images or devices. The external ffmpeg is held to the same
 * list. A static text; any thread. */
const char *svapp_media_formats(void);
/* Whether `count` samples at `rate`, decoded from the track's first sample
 * (the lead not counted), reach the end of the first audio track's
 * timestamps, measured from the track's first timestamp, and the demuxer
 * found no packets missing: 1 when they do (or when the file's timing cannot be
 * read), 0 when the timestamps run on past them, so that a stretch was lost
 * and everything after it would come early. Reads the whole file. Any
 * thread. */
int svapp_decode_os_covers(const char *path, int32_t rate, size_t count);
/* Whether the file's header declares more audio than `count` samples at
 * `rate`, decoded from the audio track's first sample (the lead not
 * counted), hold (a file cut short): 1 when it does, 0 when it does not or
 * declares no length. Reads the header only (and an Ogg file's pages, whose
 * last granule position counts only a chained file's last link, when that
 * would call it cut). Any thread. */
int svapp_decode_os_cut_short(const char *path, int32_t rate, size_t count);
/* Whether `count` samples at `rate` reach where the first audio track's
 * packets end, read to the end of the file or to the place where it was
 * cut: 1 when they do, 0 when audio follows them, -1 when the file's timing
 * cannot be read. Reads the whole file. Any thread. */
int svapp_decode_os_reaches_end(const char *path, int32_t rate, size_t count);
/* 1 when the file ends inside a packet of its first audio track (a
 * recording cut off), 0 otherwise or when that cannot be told. Reads the
 * whole file. Any thread. */
int svapp_decode_os_ends_in_cut(const char *path);
/* 1 when the file opens as media of a kind the decoder reads, 0 when its
 * first bytes say it is such media but it does not open (damaged, or cut
 * before its index), -1 when it is not such media or that cannot be told.
 * Any thread. */
int svapp_media_opens(const char *path);
/* svapp_decode_os that asks stop(user) between packets, and while the file
 * is opened and probed: nonzero ends the decoding at once with
 * SV_DECODE_FAILED and the message "stopped". stop NULL: never. */
int svapp_decode_os_until(const char *path, int32_t rate, float **samples, size_t *count, char *err,
                          size_t err_size, int (*stop)(void *user), void *user);
/* Where svapp_decode_os_to hands the samples as they come, so that the
 * caller holds the decoded audio once, in a buffer of its own. Every call
 * gets `user`. stop (NULL: never) is asked between packets and while the
 * file is opened: nonzero ends the decoding with SV_DECODE_FAILED and the
 * message "stopped". expect (NULL: not told) is told once, before any
 * samples, how many the file's header lets one expect (0: unknown; a guess,
 * never a limit). put takes n samples (it copies them); nonzero fails the
 * decoding with "out of memory". On SV_DECODE_OK, lead is the silence, in
 * samples, put first: the stretch of the file's timeline before its audio
 * track starts. */
typedef struct svapp_decode_sink {
  void *user;
  int (*stop)(void *user);
  void (*expect)(void *user, size_t n);
  int (*put)(void *user, const float *samples, size_t n);
  size_t lead;
} svapp_decode_sink;
/* svapp_decode_os with the samples handed to `sink`; the answers are the
 * same, and a track that yields nothing puts nothing. */
int svapp_decode_os_to(const char *path, int32_t rate, svapp_decode_sink *sink, char *err, size_t err_size);
/* The silence, in samples at `rate`, that stands on the file's timeline
 * before its first audio track's first sample, as svapp_decode_os_to puts
 * it first; 0 when the track starts with the file or cannot be read. For
 * decoders that start with the track's first sample. `expected`, when not
 * NULL, gets what svapp_decode_os_to would tell its sink's expect. Any
 * thread. */
size_t svapp_decode_os_lead(const char *path, int32_t rate, size_t *expected);
/* Nominal frame rate of the first video track; 0 when there is none. Any
 * thread. */
double svapp_video_rate_os(const char *path);

/* ---- Build information -------------------------------------------------- */

/* The compiler that built the engine, in its own words (vendor, version,
 * build). A static text; any thread. */
const char *sv_compiler(void);

#ifdef __cplusplus
}
#endif

#endif
