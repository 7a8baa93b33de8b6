#include "store/catalog.h"

#include <cstdio>
#include <cstdlib>

#include "catalog_internal.h"
#include "sorvat_text.h"

namespace sorvat::store {

namespace {

// A placeholder digest: the prefix, the file's name, a colon, then 'x' up to
// 64 characters. Distinct per file, never hexadecimal.
template <size_t N>
consteval std::array<char, 64> placeholder(const char (&name)[N]) {
  std::array<char, 64> d{};
  for (auto &c : d) c = 'x';
  size_t at = 0;
  for (char c : PLACEHOLDER_DIGEST_PREFIX) d[at++] = c;
  for (size_t i = 0; i + 1 < N; i++) d[at++] = name[i];
  d[at] = ':';
  return d;
}

constexpr std::string_view view(const std::array<char, 64> &d) { return {d.data(), d.size()}; }

#define SV_V2 "parakeet-tdt-0.6b-v2"
#define SV_V3 "parakeet-tdt-0.6b-v3"

// One digest per file name; a name shared by several editions shares it too.
#define SV_DIGESTS(tag, id)                                                          \
  constexpr auto tag##_svf = placeholder(id ".svf");                                 \
  constexpr auto tag##_slim = placeholder(id "-slim.svf");                           \
  constexpr auto tag##_coreml = placeholder(id "-encoder.mlmodelc.aar");             \
  constexpr auto tag##_sm8650 = placeholder(id "-sm8650.qnn");                       \
  constexpr auto tag##_sm8750 = placeholder(id "-sm8750.qnn");                       \
  constexpr auto tag##_sm8850 = placeholder(id "-sm8850.qnn");                       \
  constexpr auto tag##_x1e80100 = placeholder(id "-x1e80100.qnn");                   \
  constexpr auto tag##_sc8480xp = placeholder(id "-sc8480xp.qnn");

SV_DIGESTS(v2, SV_V2)
SV_DIGESTS(v3, SV_V3)
constexpr auto speaker_digest = placeholder("nemotron-3-diarization.svf");

constexpr std::string_view ANDROID[] = {"android"};
constexpr std::string_view ANDROID_WINDOWS[] = {"android", "windows"};
constexpr std::string_view WINDOWS[] = {"windows"};

constexpr Requirement NONE{};
constexpr Requirement APPLE{.kind = Requirement::Kind::apple, .macos = {15, 0}, .ios = {18, 0}, .chip = {}, .systems = {}};
constexpr Requirement npu(std::string_view chip, std::span<const std::string_view> systems) {
  return {.kind = Requirement::Kind::npu, .macos = {}, .ios = {}, .chip = chip, .systems = systems};
}

// The seven editions of one speech model; both models have them in this order.
#define SV_EDITIONS(tag, id, svf_size, slim_size, coreml_size)                                          \
  constexpr CatalogFile tag##_slim_file{id "-slim.svf", view(tag##_slim), slim_size};                  \
  constexpr Edition tag##_editions[] = {                                                               \
      {NONE, "cpu", {id ".svf", view(tag##_svf), svf_size}, std::nullopt},                             \
      {APPLE, "coreml", tag##_slim_file, CatalogFile{id "-encoder.mlmodelc.aar", view(tag##_coreml), coreml_size}}, \
      {npu("57,75,8,1,0", ANDROID), "qnn-sm8650", tag##_slim_file,                                     \
       CatalogFile{id "-sm8650.qnn", view(tag##_sm8650), 714506856}},                                  \
      {npu("69,79,8,1,0", ANDROID), "qnn-sm8750", tag##_slim_file,                                     \
       CatalogFile{id "-sm8750.qnn", view(tag##_sm8750), 713568872}},                                  \
      {npu("87,81,8,1,0", ANDROID), "qnn-sm8850", tag##_slim_file,                                     \
       CatalogFile{id "-sm8850.qnn", view(tag##_sm8850), 714412648}},                                  \
      {npu("60,73,8,1,1", ANDROID_WINDOWS), "qnn-x1e80100", tag##_slim_file,                           \
       CatalogFile{id "-x1e80100.qnn", view(tag##_x1e80100), 714523240}},                              \
      {npu("88,81,8,1,1", WINDOWS), "qnn-sc8480xp", tag##_slim_file,                                   \
       CatalogFile{id "-sc8480xp.qnn", view(tag##_sc8480xp), 714445416}},                              \
  };

SV_EDITIONS(v2, SV_V2, 624480196, 12115524, 546910291)
SV_EDITIONS(v3, SV_V3, 647552644, 35187972, 545275075)

constexpr std::string_view EN[] = {"en"};
constexpr std::string_view EUROPEAN[] = {"en", "es", "fr", "de", "bg", "hr", "cs", "da", "nl",
                                         "et", "fi", "el", "hu", "it", "lv", "lt", "mt", "pl",
                                         "pt", "ro", "sk", "sl", "sv", "ru", "uk"};

constexpr CatalogModel MODELS[] = {
    {SV_V2, "english", "English", "English only", EN, "", v2_editions},
    {SV_V3, "multilingual", "Multilingual", "25 European languages", EUROPEAN,
     "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3", v3_editions},
};

}  // namespace

const std::span<const CatalogModel> CATALOG{MODELS};
const SpeakerModelInfo SPEAKER_MODEL{"nemotron-3-diarization", "OpenMDW-1.1",
                                     {"nemotron-3-diarization.svf", view(speaker_digest), 100498048}};

namespace internal {
std::atomic<const Catalog *> catalog_override{nullptr};
}

const Catalog &built_in_catalog() {
  static const Catalog catalog{CATALOG, SPEAKER_MODEL};
  return catalog;
}

const Catalog &active_catalog() {
  const Catalog *c = internal::catalog_override.load(std::memory_order_acquire);
  return c ? *c : built_in_catalog();
}

bool is_placeholder_digest(std::string_view digest) {
  return digest.substr(0, PLACEHOLDER_DIGEST_PREFIX.size()) == PLACEHOLDER_DIGEST_PREFIX;
}

const CatalogModel *catalog_model(std::string_view id, const Catalog &catalog) {
  if (id.empty()) return nullptr;
  for (const CatalogModel &m : catalog.models)
    if (m.id == id) return &m;
  return nullptr;
}

bool same_name(const CatalogFile &a, const CatalogFile &b) { return a.file == b.file; }

std::vector<CatalogFile> catalog_files(const CatalogModel &model) {
  std::vector<CatalogFile> files;
  auto add = [&](const CatalogFile &f) {
    for (const CatalogFile &g : files)
      if (same_name(f, g)) return;
    files.push_back(f);
  };
  for (const Edition &e : model.editions) {
    add(e.model);
    if (e.encoder) add(*e.encoder);
  }
  return files;
}

const Edition &cpu_edition(const CatalogModel &model) {
  for (const Edition &e : model.editions)
    if (!e.encoder) return e;
  std::fputs("a catalog model without a CPU edition\n", stderr);
  std::abort();
}

std::optional<std::array<uint64_t, 5>> parse_npu_chip(std::string_view text) {
  std::array<uint64_t, 5> out{};
  size_t count = 0;
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::optional<uint64_t> v = text::parse_u64(piece);
    if (!v) return std::nullopt;
    if (count < 5) out[count] = *v;
    count++;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (count != 5) return std::nullopt;
  return out;
}

uint8_t edition_fits(const Requirement &req, const HostPlatform &host) {
  switch (req.kind) {
    case Requirement::Kind::none:
      return 1;
    case Requirement::Kind::apple: {
      Version need;
      if (host.os == "ios") need = req.ios;
      else if (host.os == "macos") need = req.macos;
      else return 0;
      return host.version >= need ? 3 : 0;
    }
    case Requirement::Kind::npu: {
      if (!host.chip) return 0;
      bool listed = false;
      for (std::string_view s : req.systems) listed = listed || s == host.os;
      if (!listed) return 0;
      if (*host.chip == req.chip) return 3;
      auto have = parse_npu_chip(*host.chip), need = parse_npu_chip(req.chip);
      if (have && need && (*have)[1] == (*need)[1] && (*have)[2] >= (*need)[2]) return 2;
      return 0;
    }
  }
  return 0;
}

const Edition *best_edition(const CatalogModel &model, const RefusedPredicate &refused,
                            const HostPlatform &host) {
  const Edition *best = nullptr;
  uint8_t best_fit = 0;
  for (const Edition &e : model.editions) {
    uint8_t fit = edition_fits(e.requirement, host);
    if (fit == 0 || (refused && refused(e))) continue;
    if (!best || fit > best_fit) {
      best = &e;
      best_fit = fit;
    }
  }
  return best;
}

}  // namespace sorvat::store
