// The "sorvat/1" JSON transcript: sentences with their timed words, the
// subtitle cues and, when speakers are shown, the speaker list. Written from
// fixed text pieces so that member order, layout and number forms are exact.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "library/writers.h"

namespace sorvat {

// The document, ending in "}\n".
std::string write_json_transcript(const TranscriptView &view, std::span<const Caption> captions);
// "[]", or the written items one per line after "[" and "  ]" on its own line.
std::string json_array(std::span<const std::string> items);
// A time rounded to the millisecond, in the shortest form that reads back
// as the same double, without exponent; -0 and non-finite values as 0.
std::string json_time(double seconds);

}  // namespace sorvat
