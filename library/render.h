// A transcript as the text of a file in the format asked for: picks the
// writer ("txt", "md", "srt", "vtt", "json") and repairs stray bytes.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "library/problem.h"
#include "library/writers.h"

namespace sorvat {

// `times` adds time stamps to "txt" and "md". Fails only with
// "problem.unexpected" (an unknown format, the caption breaker's failure).
std::variant<std::string, Problem> render_transcript(const TranscriptView &view,
                                                     std::string_view format, bool times);

}  // namespace sorvat
