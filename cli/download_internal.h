// The slot through which test builds hand the download command a clock whose
// waits pass at once; the steady clock when it is empty.
#pragma once

#include <atomic>

#include "store/download_reporter.h"

namespace sorvat::cli::internal {
extern std::atomic<store::DownloadClock *> download_clock_override;
}
