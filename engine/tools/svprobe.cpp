// svprobe: looks inside the engine's inputs. Each sub-command has its own
// file; this table names them.
#include <cstdio>
#include <cstring>

#include "svprobe_audio.inc"

namespace {

struct Command {
  const char *name;
  int (*run)(int argc, char **argv);  // argv[0] is the sub-command
  const char *usage;
};

const Command kCommands[] = {
    {"audio", svprobe_audio, "audio FILE [--out OUT.wav]"},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2) {
    for (const Command &c : kCommands)
      if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "usage:\n");
  for (const Command &c : kCommands) std::fprintf(stderr, "  svprobe %s\n", c.usage);
  return 2;
}
