#include "library/render.h"

#include "library/export_json.h"
#include "library/writers.h"
#include "sorvat_text.h"

namespace sorvat {

std::variant<std::string, Problem> render_transcript(const TranscriptView &view,
                                                     std::string_view format, bool times) {
  std::string text;
  if (format == "txt") {
    text = render_txt(view, times);
  } else if (format == "md") {
    text = render_md(view, times);
  } else if (format == "srt" || format == "vtt" || format == "json") {
    auto built = build_captions(view);
    if (auto *error = std::get_if<std::string>(&built)) return unexpected_problem(*error);
    const auto &captions = std::get<std::vector<Caption>>(built);
    if (format == "srt") {
      for (size_t i = 0; i < captions.size(); i++) text += srt_cue(i + 1, captions[i]);
    } else if (format == "vtt") {
      text = write_vtt(captions, view.names);
    } else {
      text = write_json_transcript(view, captions);
    }
  } else {
    return unexpected_problem("No such format: " + std::string(format));
  }
  // Every format is UTF-8 text; a stray byte from a hand-made name or
  // transcript must not make the file unreadable to the next program.
  return text::repaired(text);
}

}  // namespace sorvat
