// Token text: pieces to UTF-8 text and to words. Only the model's vocabulary
// is read, so these run on any thread.
#include "text/text.h"

#include <string.h>

#include "core/model.h"
#include "sorvat_text.h"

namespace {

const char kWordStart[3] = {'\xE2', '\x96', '\x81'};  // U+2581, the word-start mark

// Bytes of the UTF-8 character that starts with lead byte c (1 for a stray
// continuation byte, which the vocabulary's validation never lets through).
size_t utf8_len(unsigned char c) {
  if (c < 0xC0) return 1;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  return 4;
}

bool starts_word(const char *p, size_t len) { return len >= 3 && memcmp(p, kWordStart, 3) == 0; }

bool no_space_before(const sv_model *m, const char *ch, size_t len) {
  const char *p = m->punct;
  size_t n = m->punct_len;
  for (size_t i = 0; i < n;) {
    size_t l = utf8_len((unsigned char)p[i]);
    if (l > n - i) l = n - i;
    if (l == len && memcmp(p + i, ch, len) == 0) return true;
    i += l;
  }
  return false;
}

bool is_space_byte(const char *ch, size_t len) {
  if (len != 1) return false;
  char c = ch[0];
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" void sv_text_append(sv_text_out *out, const sv_model *model, const char *ch, size_t len) {
  if (out->space && out->pos > 0 && no_space_before(model, ch, len)) out->pos--;
  for (size_t i = 0; i < len; i++) {
    if (out->pos < out->cap) out->buf[out->pos] = ch[i];
    out->pos++;
  }
  out->space = is_space_byte(ch, len);
}

extern "C" void sv_text_append_piece(sv_text_out *out, const sv_model *model, const char *bytes, size_t len) {
  for (size_t i = 0; i < len;) {
    size_t l = utf8_len((unsigned char)bytes[i]);
    if (l > len - i) l = len - i;
    if (l == 3 && memcmp(bytes + i, kWordStart, 3) == 0)
      sv_text_append(out, model, " ", 1);
    else
      sv_text_append(out, model, bytes + i, l);
    i += l;
  }
}

extern "C" const char *sv_piece(const sv_model *model, int64_t id, size_t *len) {
  if (!model || !model->piece_offsets || id < 0 || (uint64_t)id >= model->n_pieces) {
    if (len) *len = 0;
    return "";
  }
  uint32_t a = model->piece_offsets[id], b = model->piece_offsets[id + 1];
  if (len) *len = b - a;
  return model->piece_text + a;
}

extern "C" size_t sv_text(const sv_model *model, const sv_token *tokens, size_t n, char *buf, size_t size) {
  sv_text_out out = {buf, 0, buf ? size : 0, 0};
  int dropped = 0;  // the previous token dropped its leading word-start mark
  for (size_t t = 0; t < n; t++) {
    uint32_t id = tokens[t].id;
    int dropped_now = 0;
    if (model && id < model->n_pieces) {
      uint8_t type = model->piece_types[id];
      if (type == 2) {
        sv_text_append_piece(&out, model, " \xE2\x81\x87 ", 5);  // " ⁇ "
      } else if (type != 3) {
        size_t len;
        const char *p = sv_piece(model, id, &len);
        // The text never starts with the word-start space.
        if (out.pos == 0 && starts_word(p, len) && !dropped) {
          p += 3;
          len -= 3;
          dropped_now = 1;
        }
        sv_text_append_piece(&out, model, p, len);
      }
    }
    dropped = dropped_now;
  }
  size_t full = out.pos;
  if (!buf || size == 0) return full;
  size_t cut = full < size - 1 ? full : size - 1;
  // A cut inside a multi-byte character drops the whole character.
  if (cut < full) cut = sorvat::text::character_start(std::string_view(buf, full), cut);
  buf[cut] = '\0';
  return full;
}

extern "C" size_t sv_words(const sv_model *model, const sv_token *tokens, size_t n, sv_word *words) {
  size_t count = 0;
  for (size_t t = 0; t < n; t++) {
    size_t len = 0;
    const char *p = sv_piece(model, tokens[t].id, &len);
    if (count == 0 || starts_word(p, len)) {
      words[count].first = (uint32_t)t;
      words[count].count = 0;
      words[count].start_frame = tokens[t].frame;
      words[count].end_frame = tokens[t].frame;
      count++;
    }
    sv_word *w = &words[count - 1];
    w->count++;
    w->end_frame = tokens[t].frame + tokens[t].duration;
  }
  return count;
}
