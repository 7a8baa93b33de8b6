#include "app/page_host/page_files.h"

#include <brotli/decode.h>

#include "app/page_host/page_files_table.h"

namespace sorvat::app {

std::span<const PageFile> page_files() { return {page_file_table, page_file_count}; }

const PageFile *find_page_file(std::string_view path) {
  for (const PageFile &f : page_files())
    if (f.path == path) return &f;
  return nullptr;
}

std::optional<std::string> page_file_bytes(const PageFile &f) {
  BrotliDecoderState *s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::string out;
  const uint8_t *next_in = f.brotli.data();
  size_t avail_in = f.brotli.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t chunk[16384];
    uint8_t *next_out = chunk;
    size_t avail_out = sizeof chunk;
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char *>(chunk), sizeof chunk - avail_out);
  }
  // A stream that ends early asks for more input; bytes after its end are
  // damage too.
  bool whole = r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
  BrotliDecoderDestroyInstance(s);
  if (!whole) return std::nullopt;
  return out;
}

std::string_view content_security_policy() {
  // Own origin for everything; inline styles only because the page sets
  // widths and grid rows in the markup it builds; playback copies come from
  // the loopback server at the port it got this run. The bridge is a script
  // message handler, so nothing is fetched beyond the page's own origin.
  return "default-src 'self'; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; "
         "font-src 'self'; "
         "media-src 'self' http://127.0.0.1:*; "
         "connect-src 'self'";
}

}  // namespace sorvat::app
