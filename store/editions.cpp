/*
 * Decides which edition of a catalog model to use and what must be downloaded for it.
 * target_edition picks the best edition not refused on this host, else the CPU edition.
 * edition_paths checks which of an edition's files are installed, and usable_edition tries the
 * target first, then the CPU edition. plan_download compares what is usable with the target to
 * choose a first, faster or update download. The remaining functions map settings and paths back
 * to models, record that a model worked, and clear leftovers or a model's files while adjusting
 * refusals and settings.
 */
#include "store/editions.h"

#include <unistd.h>

#include <cerrno>

#include "file_io.h"
#include "part_lock.h"
#include "store/models_folder.h"
#include "store/paths.h"

namespace sorvat::store {

// Nullopt when an encoder edition's encoder isn't installed, or when neither its model file nor,
// for an encoder edition, the CPU edition's model file is installed.
std::optional<EditionPaths> edition_paths(const fs::path &folder, const CatalogModel &model, const Edition &edition) {
  EditionPaths out;
  out.edition = &edition;
  if (edition.encoder) {
    if (!file_state(folder, *edition.encoder).installed()) return std::nullopt;
    out.encoder_path = installed_path(folder, *edition.encoder);
  }
  if (file_state(folder, edition.model).installed()) {
    out.model_file = edition.model;
  } else if (edition.encoder && file_state(folder, cpu_edition(model).model).installed()) {
    // The full model file has the same decoder and can stand in for the slim one.
    out.model_file = cpu_edition(model).model;
  } else {
    return std::nullopt;
  }
  out.model_path = folder / std::string(out.model_file.file);
  return out;
}

const Edition &target_edition(const CatalogModel &model, const std::vector<Refusal> &refusals,
                              const HostPlatform &host) {
  // The predicate marks editions with a refusal recorded for this host; when best_edition returns
  // null the CPU edition is the target.
  const Edition *best = best_edition(
      model, [&](const Edition &e) { return find_refusal(refusals, model, e, host.here).has_value(); }, host);
  return best ? *best : cpu_edition(model);
}

std::optional<EditionPaths> usable_edition(const fs::path &folder, const CatalogModel &model,
                                           const std::vector<Refusal> &refusals, const HostPlatform &host) {
  // An installed target wins, then an installed CPU edition; otherwise nothing is usable.
  if (auto p = edition_paths(folder, model, target_edition(model, refusals, host))) return p;
  return edition_paths(folder, model, cpu_edition(model));
}

std::optional<EditionPaths> usable_edition_paths(const fs::path &folder, const CatalogModel &model,
                                                 const HostPlatform &host) {
  return usable_edition(folder, model, read_refusals(folder), host);
}

bool has_usable_edition(const fs::path &folder, const CatalogModel &model, const HostPlatform &host) {
  return usable_edition_paths(folder, model, host).has_value();
}

std::optional<DownloadPlan> plan_download(const fs::path &folder, const CatalogModel &model,
                                          const std::vector<Refusal> &refusals, const HostPlatform &host) {
  const Edition &target = target_edition(model, refusals, host);
  const auto current = usable_edition(folder, model, refusals, host);
  DownloadPlan plan;
  auto waiting = [&](const CatalogFile &f) { return pending_verified(folder, f); };
  // First download when nothing is usable, faster when what is usable isn't the target: the
  // target's model and encoder are fetched, except files already current or with a verified
  // download waiting.
  if (!current || current->edition->name != target.name) {
    plan.kind = current ? DownloadPlan::faster : DownloadPlan::first;
    std::vector<CatalogFile> wanted{target.model};
    if (target.encoder) wanted.push_back(*target.encoder);
    for (const CatalogFile &f : wanted)
      if (file_state(folder, f).kind != FileState::current && !waiting(f)) plan.files.push_back(f);
  } else {
    // The target is already usable: only its in-use files that are outdated are fetched again.
    // in_use takes current->model_file, which may be the CPU model standing in for the slim one.
    plan.kind = DownloadPlan::update;
    std::vector<CatalogFile> in_use{current->model_file};
    if (current->edition->encoder) in_use.push_back(*current->edition->encoder);
    for (const CatalogFile &f : in_use)
      if (file_state(folder, f).kind == FileState::outdated && !waiting(f)) plan.files.push_back(f);
  }
  // Nullopt means nothing to fetch; download_items turns it into an empty list.
  if (plan.files.empty()) return std::nullopt;
  for (const CatalogFile &f : plan.files) {
    plan.total += f.size;
    FileState s = file_state(folder, f);
    // Example: files of 300 and 200 bytes with 120 bytes in the first one's part give total 500
    // and partial 120.
    if (s.kind == FileState::partial) plan.partial += s.bytes;
  }
  return plan;
}

std::optional<fs::path> chosen_model_file(const fs::path &data, const Settings &settings, const Catalog &catalog,
                                          const HostPlatform &host) {
  // A chosen file wins only while it is still a regular file; then the chosen catalog model's
  // usable edition.
  if (settings.model_file && io::is_regular(*settings.model_file)) return *settings.model_file;
  if (settings.model)
    if (const CatalogModel *m = catalog_model(*settings.model, catalog))
      if (auto p = usable_edition_paths(models_folder(data), *m, host)) return p->model_path;
  return std::nullopt;
}

std::optional<fs::path> encoder_for_model_file(const fs::path &data, const fs::path &file, const Catalog &catalog,
                                               const HostPlatform &host) {
  const fs::path folder = models_folder(data);
  for (const CatalogModel &m : catalog.models)
    if (auto p = usable_edition_paths(folder, m, host); p && same_file(p->model_path, file)) return p->encoder_path;
  const Settings s = read_settings(data);
  // Otherwise only a file chosen in settings and recorded as being a known model (model_file_is)
  // can have an encoder.
  if (!s.model_file || !same_file(*s.model_file, file) || !s.model_file_is) return std::nullopt;
  bool fits = false;
  for (const CatalogModel &m : catalog.models)
    for (const Edition &e : m.editions)
      if (e.encoder && is_archive(e.encoder->file) && edition_fits(e.requirement, host) > 0) fits = true;
  if (!fits) return std::nullopt;
  const CatalogModel *m = catalog_model(*s.model_file_is, catalog);
  if (!m) return std::nullopt;
  // The encoder folder is named after the model id and counts only when its model.mil is a regular
  // file.
  fs::path e = folder / (std::string(m->id) + "-encoder.mlmodelc");
  if (io::is_regular(e / "model.mil")) return e;
  return std::nullopt;
}

const CatalogModel *catalog_model_of_file(const fs::path &data, const fs::path &path, const Catalog &catalog) {
  const fs::path folder = models_folder(data);
  for (const CatalogModel &m : catalog.models) {
    std::string id(m.id);
    // Recognized only by the names id.svf and id-slim.svf in the models folder, compared with
    // same_file.
    if (same_file(path, folder / (id + ".svf")) || same_file(path, folder / (id + "-slim.svf"))) return &m;
  }
  return nullptr;
}

std::optional<std::string> note_model_worked(const fs::path &data, const fs::path &used, const Catalog &catalog,
                                             const HostPlatform &host) {
  const fs::path folder = models_folder(data);
  std::optional<std::string> error;
  // Every model whose usable edition is the used file is confirmed; only the first error is kept,
  // and later models are still confirmed.
  for (const CatalogModel &m : catalog.models)
    if (auto p = usable_edition_paths(folder, m, host); p && same_file(p->model_path, used))
      if (auto e = confirm_edition(folder, m, *p->edition, used); e && !error) error = e;
  return error;
}

std::optional<std::string> discard_model_leftovers(const fs::path &folder, const CatalogModel &model,
                                                   const HostPlatform &host) {
  const auto current = usable_edition_paths(folder, model, host);
  for (const CatalogFile &f : catalog_files(model)) {
    // Any file of the model that is neither the in-use model file nor its encoder is deleted
    // outright.
    bool in_use = current && (same_name(f, current->model_file) ||
                              (current->edition->encoder && same_name(f, *current->edition->encoder)));
    if (!in_use) {
      delete_catalog_file(folder, f.file);
      continue;
    }
    // A ".part" file that another worker or process is writing is its own,
    // and so is the ".next" it is about to verify: both stay.
    const fs::path part = part_path(folder, f);
    // EWOULDBLOCK means someone else holds the part's lock, so this file, its ".next" included, is
    // skipped.
    if (int err = part_lock::remove_if_free(part); err == EWOULDBLOCK)
      continue;
    else if (err)
      return io_error_text(err) + "\n" + part.string();
    remove_sidecar(part);
    const fs::path next = download_target_path(folder, f);
    // When the download target is the installed name itself there is no separate ".next" to clear.
    if (next == folder / std::string(f.file)) continue;
    // A writer renames its verified ".part" to ".next" with the lock held
    // and keeps it until its digest is beside it: a ".next" still locked
    // is someone's finished download, not a leftover.
    if (int err = part_lock::remove_if_free(next); err == EWOULDBLOCK)
      continue;
    else if (err)
      return io_error_text(err) + "\n" + next.string();
    remove_sidecar(next);
  }
  return std::nullopt;
}

DeleteResult delete_model_files(const fs::path &data, const CatalogModel &model, const Catalog &catalog,
                                const HostPlatform &host) {
  const fs::path folder = models_folder(data);
  // Stops at the first file still present after deletion, under its installed path or its plain
  // name, and leaves later files and the settings untouched.
  for (const CatalogFile &f : catalog_files(model)) {
    delete_catalog_file(folder, f.file);
    for (const fs::path &p : {installed_path(folder, f), folder / std::string(f.file)})
      if (io::exists(p)) return DeleteFailure{"couldn't delete it\n" + p.string()};
  }
  // The files are gone either way: a refusal that stays behind only names
  // an edition that is no longer there.
  (void)update_refusals(folder, [&](std::vector<Refusal> &refusals) {
    std::erase_if(refusals, [&](const Refusal &r) { return r.model == model.id; });
  });

  const CatalogModel *next = nullptr;
  bool was_chosen = false, own_file = false;
  auto e = update_settings(data, [&](Settings &s) {
    // Settings change only when this model is the chosen one; the first other catalog model with a
    // usable edition becomes chosen, or none.
    if (s.model != std::optional<std::string>(std::string(model.id))) return;
    was_chosen = true;
    for (const CatalogModel &m : catalog.models)
      if (&m != &model && m.id != model.id && has_usable_edition(folder, m, host)) {
        next = &m;
        break;
      }
    s.model = next ? std::optional<std::string>(std::string(next->id)) : std::nullopt;
    own_file = s.model_file.has_value();
  });
  if (e) return DeleteFailure{*e};
  // Null when the model wasn't chosen; otherwise the new choice, or null when settings also name a
  // file of their own, which chosen_model_file prefers.
  if (!was_chosen) return static_cast<const CatalogModel *>(nullptr);
  return own_file ? nullptr : next;
}

}  // namespace sorvat::store
