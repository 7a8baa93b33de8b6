#include "app/records/page_path.h"

#include "sorvat_text.h"

namespace sorvat::app {

std::string page_path_text(std::string_view bytes) { return text::path_text(bytes); }

std::string path_bytes_from_page(std::string_view text) { return text::path_bytes(text); }

bool is_page_path_absolute(std::string_view bytes) { return !bytes.empty() && bytes.front() == '/'; }

}  // namespace sorvat::app
