// The file and folder panels of the page's buttons: media files to
// transcribe, and the folder a batch is saved into.
#include "app/commands/commands.h"
#include "app/records/page_json.h"
#include "library/strings.h"

namespace sorvat::app {

Outcome pick_files_command(CommandCall &call) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::open_files;
  std::vector<std::string> extensions(media_extensions().begin(), media_extensions().end());
  request.filters = {{tr("dialog.media_files"), std::move(extensions)}};
  std::string answer = "[";
  // A chosen location that is no local file comes back empty: skipped.
  for (const fs::path &path : call.app.show_dialog(request)) {
    if (path.empty()) continue;
    if (answer.size() > 1) answer += ',';
    answer += path_json(path);
  }
  answer += ']';
  return JsonText{answer};
}

Outcome pick_folder_command(CommandCall &call) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::folder;
  DialogAnswer answer = call.app.show_dialog(request);
  if (answer.empty()) return json_null();
  if (answer.front().empty()) return unexpected_problem("the chosen location is not a file path");
  return JsonText{path_json(answer.front())};
}

}  // namespace sorvat::app
