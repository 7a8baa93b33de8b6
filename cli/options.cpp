#include "cli/options.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "cli/bench.h"
#include "cli/download.h"
#include "cli/models_listing.h"
#include "cli/output.h"
#include "cli/transcribe.h"
#include "library/bindings.h"
#include "sorvat_text.h"

namespace sorvat::cli {

const std::string_view kUsage =
    "usage: sorvat-cli [options] FILE...        transcribe\n"
    "       sorvat-cli bench [options] PATH...  time a transcription\n"
    "       sorvat-cli models                   list the models, here and in use\n"
    "       sorvat-cli download [--cpu] [--to DIR] MODEL\n"
    "                                           download a model\n"
    "FILE is audio or video; one goes to stdout, several each beside its file.\n"
    "PATH is a file or a folder of them.\n"
    "\n"
    "  -m, --model MODEL   name (see sorvat-cli models) or .svf file\n"
    "                      (default: the app's)\n"
    "  -f, --format F      txt, md, srt, vtt or json (txt); or --txt, --md, ...\n"
    "      --times         each sentence's start time, in txt and md\n"
    "      --speakers      who said what: each turn named, Speaker 1 and on\n"
    "      --diarizer FILE the diarizer's .svf for --speakers (and says it)\n"
    "  -o, --output PATH   write to PATH; with several files, into folder PATH\n"
    "  -t, --threads N     threads (default: one per core)\n"
    "      --cpu           on a Mac, the CPU instead of the Neural Engine; with\n"
    "                      download, the model for any CPU\n"
    "      --to DIR        with download, into DIR, apart from the app's models\n"
    "                      (which the app may delete)\n"
    "  -q, --quiet         no progress\n"
    "\n"
    "bench takes -m, -t, -q, --cpu and:\n"
    "      --json          results as JSON, with each transcript's SHA-256\n"
    "      --ref DIR       score each against DIR/NAME.txt (word error rate and\n"
    "                      character edits)\n";

std::string lower_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::variant<CliOptions, std::string> parse_options(const std::vector<std::string> &args, bool bench) {
  CliOptions o;
  o.threads = thread_count();
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &a = args[i];
    // A value option takes the very next argument, whatever it looks like.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto needs_value = [&] { return a + " needs a value"; };
    if (a == "-m" || a == "--model") {
      auto v = value();
      if (!v) return needs_value();
      o.model = *v;
    } else if (a == "-f" || a == "--format") {
      auto v = value();
      if (!v) return needs_value();
      o.format = lower_case(*v);
    } else if (a == "--txt" || a == "--md" || a == "--srt" || a == "--vtt" || a == "--json") {
      o.format = a.substr(2);
    } else if (a == "-o" || a == "--output") {
      auto v = value();
      if (!v) return needs_value();
      o.output = *v;
    } else if (a == "-t" || a == "--threads") {
      auto v = value();
      if (!v) return needs_value();
      auto n = text::parse_int32(*v);
      if (!n) return a + " needs a number";
      o.threads = *n;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--times") {
      o.times = true;
    } else if (a == "--cpu") {
      o.cpu = true;
    } else if (a == "--speakers") {
      o.speakers = true;
    } else if (a == "--diarizer") {
      auto v = value();
      if (!v) return needs_value();
      o.diarizer = *v;
      o.speakers = true;
    } else if (bench && a == "--ref") {
      auto v = value();
      if (!v) return needs_value();
      o.ref = *v;
    } else if (a == "-") {
      return std::string("reads files, not standard input");
    } else if (!a.empty() && a[0] == '-') {
      return "no option " + a + "\n" + std::string(kUsage);
    } else {
      o.files.push_back(a);
    }
  }
  if (o.format != "txt" && o.format != "md" && o.format != "srt" && o.format != "vtt" && o.format != "json")
    return "no format " + o.format + ": txt, md, srt, vtt or json";
  if (o.files.empty()) return "no files given\n" + std::string(kUsage);
  return o;
}

namespace {

Outcome print(std::string_view text) {
  if (int err = write_stdout(text)) return stdout_failure(err);
  return 0;
}

}  // namespace

Outcome cli_main(const std::vector<std::string> &args) {
  if (args.empty()) return print(kUsage);
  const std::string &first = args[0];
  if (first == "-h" || first == "help" || first == "--help") return print(kUsage);
  if (first == "--version") return print("sorvat-cli " + std::string(kVersion) + "\n");
  if (first == "models") return list_models();
  if (first == "download") return download_command(std::vector<std::string>(args.begin() + 1, args.end()));
  bool bench = first == "bench";
  std::vector<std::string> rest(args.begin() + (bench ? 1 : 0), args.end());
  auto parsed = parse_options(rest, bench);
  if (auto *failure = std::get_if<std::string>(&parsed)) return std::move(*failure);
  if (bench) return run_bench(std::get<CliOptions>(parsed));
  return transcribe_files(std::get<CliOptions>(parsed));
}

}  // namespace sorvat::cli
