// svprobe: a thin command over the engine's public interface for looking
// inside models and running pieces of the pipeline by hand.
//   svprobe info MODEL
//   svprobe mel|encode|decode|text MODEL INPUT [--out FILE] [--threads N]
//   svprobe audio FILE [--out OUT.wav]
//   svprobe diar MODEL INPUT [--feed N] [--threads N] [--out P.npy]
// Each sub-command is one entry of the table below.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/message.h"
#include "probe_speech.h"
#include "sorvat.h"
#include "svprobe_audio.inc"
#include "svprobe_longform.inc"
#include "svprobe_diar.inc"

namespace {

int cmd_info(int argc, char **argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: svprobe info MODEL\n");
    return 2;
  }
  char err[512];
  sv_model *m = sv_model_load(argv[0], err, sizeof err);
  if (!m) {
    std::fprintf(stderr, "%s\n", err);
    return 1;
  }
  std::printf("name: %s\n", sv_model_name(m));
  std::printf("architecture: %s\n", sv_model_architecture(m));
  std::printf("sample rate: %u\n", sv_model_rate(m));
  std::printf("frame seconds: %g\n", sv_model_frame_seconds(m));
  std::printf("encoder: %s\n", sv_model_has_encoder(m) ? "yes" : "no (Core ML only)");
  // Metadata is any UTF-8 text; control characters in it are not passed to
  // the terminal.
  const char *k, *v;
  for (size_t i = 0; sv_model_meta_at(m, i, &k, &v); i++) {
    std::vector<char> sk(std::strlen(k) + 1), sv(std::strlen(v) + 1);
    std::printf("meta %s: %s\n", sv_shown(sk.data(), sk.size(), k, sk.size()),
                sv_shown(sv.data(), sv.size(), v, sv.size()));
  }
  std::printf("kernels: %s\n", sv_backend());
  sv_model_free(m);
  return 0;
}

struct Command {
  const char *name;
  const char *args;
  int (*run)(int argc, char **argv);  // the arguments after the sub-command
};

const Command commands[] = {
    {"info", "MODEL", cmd_info},
    {"mel", "MODEL INPUT [--out FILE.npy] [--threads N]", svprobe_mel},
    {"encode", "MODEL INPUT [--out FILE.npy] [--threads N]", svprobe_encode},
    {"decode", "MODEL INPUT [--out FILE] [--threads N]", svprobe_decode},
    {"text", "MODEL INPUT [--out FILE] [--threads N]", svprobe_text},
    {"chunks", "MODEL INPUT --spans A:B,C:D,... [--out FILE] [--threads N]", svprobe_chunks},
    {"audio", "FILE [--out OUT.wav]", svprobe_audio},
    {"vad", "MODEL INPUT [--out P.npy] [--threads N]", svprobe_vad},
    {"transcribe", "MODEL INPUT [--threads N] [--chunk S] [--no-retry] [--no-overlap] [--growing] [--stop-after K]",
     svprobe_transcribe},
    {"diar", "MODEL INPUT [--feed N] [--threads N] [--out P.npy]", svprobe_diar},
};

int usage() {
  std::fprintf(stderr, "usage:\n");
  for (const Command &c : commands) std::fprintf(stderr, "  svprobe %s %s\n", c.name, c.args);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  for (const Command &c : commands)
    if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 2, argv + 2);
  return usage();
}
