// The table the page-file packer generates at build time.
#pragma once

#include <cstddef>

#include "app/page_host/page_files.h"

namespace sorvat::app {
extern const PageFile page_file_table[];
extern const std::size_t page_file_count;
}  // namespace sorvat::app
