#include "store/refusals.h"

#include <nlohmann/json.hpp>

#include "file_io.h"
#include "json_read.h"
#include "store/models_folder.h"
#include "sorvat_text.h"

namespace sorvat::store {

namespace {

constexpr const char *FIELDS[] = {"model", "edition", "encoder", "here", "why"};

std::optional<Refusal> refusal_of(const nlohmann::json &j) {
  std::string *slots[5];
  Refusal r;
  slots[0] = &r.model, slots[1] = &r.edition, slots[2] = &r.encoder, slots[3] = &r.here, slots[4] = &r.why;
  if (j.is_array()) {
    if (j.size() != 5) return std::nullopt;
    for (size_t i = 0; i < 5; i++) {
      if (!j[i].is_string()) return std::nullopt;
      *slots[i] = j[i].get<std::string>();
    }
    return r;
  }
  if (!j.is_object()) return std::nullopt;
  for (size_t i = 0; i < 5; i++) {
    auto it = j.find(FIELDS[i]);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *slots[i] = it->get<std::string>();
  }
  return r;
}

// The refusals in a file's bytes; none when they do not read.
std::optional<std::vector<Refusal>> parse_refusals(std::string_view bytes) {
  auto doc = json_read::parse_strict(bytes);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<Refusal> out;
  for (const auto &el : *doc) {
    auto r = refusal_of(el);
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

// The refusals in what was read; a file whose bytes do not read is marked
// damaged.
std::vector<Refusal> refusals_of(io::Stored &stored) {
  if (stored.state != io::Stored::State::read) return {};
  if (auto parsed = parse_refusals(stored.bytes)) return std::move(*parsed);
  stored.state = io::Stored::State::damaged;
  return {};
}

const char REFUSALS[] = "refusals.json", REFUSALS_LOCK[] = "refusals.lock";

}  // namespace

std::vector<Refusal> read_refusals(const std::filesystem::path &folder) {
  auto read = io::read_stored(folder / REFUSALS);
  auto *stored = std::get_if<io::Stored>(&read);
  return stored ? refusals_of(*stored) : std::vector<Refusal>{};
}

std::string refusals_json(const std::vector<Refusal> &list) {
  if (list.empty()) return "[]";
  std::string s = "[\n";
  for (size_t i = 0; i < list.size(); i++) {
    const Refusal &r = list[i];
    const std::string *values[] = {&r.model, &r.edition, &r.encoder, &r.here, &r.why};
    s += "  {\n";
    for (size_t k = 0; k < 5; k++)
      s += "    " + text::json_quoted(FIELDS[k]) + ": " + text::json_quoted(*values[k]) + (k < 4 ? ",\n" : "\n");
    s += i + 1 < list.size() ? "  },\n" : "  }\n";
  }
  return s + "]";
}

std::optional<std::string> update_refusals(const std::filesystem::path &folder,
                                           const std::function<void(std::vector<Refusal> &)> &change) {
  return io::update_stored(folder / REFUSALS, folder / REFUSALS_LOCK,
                           [&](io::Stored &stored) -> std::optional<std::string> {
                             std::vector<Refusal> list = refusals_of(stored);
                             const std::vector<Refusal> before = list;
                             change(list);
                             if (list == before) return std::nullopt;
                             return refusals_json(list);
                           });
}

std::optional<std::string> write_refusals(const std::vector<Refusal> &list, const std::filesystem::path &folder) {
  return io::update_stored(folder / REFUSALS, folder / REFUSALS_LOCK,
                           [&](io::Stored &stored) -> std::optional<std::string> {
                             (void)refusals_of(stored);  // marks a damaged file, to keep it beside
                             return refusals_json(list);
                           });
}

std::optional<std::string> find_refusal(const std::vector<Refusal> &refusals, const CatalogModel &model,
                                        const Edition &edition, std::string_view here) {
  if (!edition.encoder || refusals.empty()) return std::nullopt;
  for (const Refusal &r : refusals)
    if (r.model == model.id && r.edition == edition.name && r.encoder == edition.encoder->sha256 && r.here == here)
      return r.why;
  return std::nullopt;
}

std::optional<std::string> record_refusal(const std::filesystem::path &folder, const CatalogModel &model,
                                          const Edition &edition, std::string_view here, std::string_view why) {
  if (!edition.encoder) return std::nullopt;
  std::optional<std::string> error;
  if (file_state(folder, *edition.encoder).kind == FileState::current) {
    error = update_refusals(folder, [&](std::vector<Refusal> &list) {
      std::erase_if(list, [&](const Refusal &r) { return r.model == model.id && r.edition == edition.name; });
      list.push_back({std::string(model.id), std::string(edition.name), std::string(edition.encoder->sha256),
                      std::string(here), std::string(why)});
    });
    if (!file_state(folder, cpu_edition(model).model).installed()) delete_catalog_file(folder, edition.model.file);
  }
  delete_catalog_file(folder, edition.encoder->file);
  return error;
}

std::optional<std::string> confirm_edition(const std::filesystem::path &folder, const CatalogModel &model,
                                           const Edition &edition, const std::filesystem::path &used) {
  if (!edition.encoder) return std::nullopt;
  auto error = update_refusals(folder, [&](std::vector<Refusal> &list) {
    std::erase_if(list, [&](const Refusal &r) { return r.model == model.id && r.edition == edition.name; });
  });
  const CatalogFile &cpu = cpu_edition(model).model;
  if (same_file(used, folder / std::string(edition.model.file)) &&
      file_state(folder, edition.model).kind == FileState::current && io::exists(folder / std::string(cpu.file)))
    delete_catalog_file(folder, cpu.file);
  return error;
}

}  // namespace sorvat::store
