// The tool as the tests run it: the same entry as sorvat-cli, with two test
// hooks taken from the environment before it starts.
//   SORVAT_TEST_CATALOG  a file of "NAME SHA256 SIZE" lines: the built-in
//                        catalog with those files' digests and sizes, so a
//                        download can be served small from a loopback server
//   SORVAT_TEST_INSTANT_WAITS  when set, the waits between download attempts
//                        pass at once
//   SORVAT_TEST_STALL_WINDOW_MS  the window (in ms) over which a download's
//                        body must keep up its floor of bytes a second, in
//                        place of the read time-out
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/download_internal.h"
#include "cli/entry.h"
#include "download_fakes.h"
#include "store/catalog_override.h"
#include "store_fixture.h"

int main(int argc, char **argv) {
  if (const char *path = std::getenv("SORVAT_TEST_CATALOG")) {
    store_test::TestCatalog::Files files;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, digest;
      uint64_t size = 0;
      if (fields >> name >> digest >> size) files[name] = {digest, size};
    }
    static store_test::TestCatalog catalog(files);
    sorvat::store::set_catalog_override(&catalog.catalog());
  }
  if (std::getenv("SORVAT_TEST_INSTANT_WAITS")) {
    static store_test::FakeClock clock;
    sorvat::cli::internal::download_clock_override.store(&clock);
  }
  if (const char *ms = std::getenv("SORVAT_TEST_STALL_WINDOW_MS")) {
    static store_test::ShortStallWindow window{std::chrono::milliseconds(std::atoll(ms))};
  }
  return sorvat::cli::tool_main(argc, argv);
}
