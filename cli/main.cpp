// sorvat-cli: transcribes media files from a terminal.
#include "cli/entry.h"

int main(int argc, char **argv) { return sorvat::cli::tool_main(argc, argv); }
