// The page's files, built into the program Brotli-compressed, with the
// content type each is served with and the content security policy the page
// runs under. The window serves them under its own scheme, origin
// "sorvat://app".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvat::app {

struct PageFile {
  std::string_view path;          // "/index.html", "/fonts/Archivo-400.woff2"
  std::string_view content_type;  // "text/html; charset=utf-8", "font/woff2"
  std::span<const unsigned char> brotli;
};

// The embedded table of the page's 16 files, in a fixed order.
std::span<const PageFile> page_files();

// The entry with exactly this path ("/index.html"); nullptr if there is none.
const PageFile *find_page_file(std::string_view path);

// The file's bytes, decompressed; nullopt if its compressed bytes are damaged.
std::optional<std::string> page_file_bytes(const PageFile &f);

// The policy text, sent as the Content-Security-Policy header of every page file.
std::string_view content_security_policy();

}  // namespace sorvat::app
