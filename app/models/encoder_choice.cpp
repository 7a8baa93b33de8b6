#include "app/models/encoder_choice.h"

#include <cstdio>
#include <cstdlib>

#include "app/records/page_path.h"
#include "library/bindings.h"
#include "store/catalog.h"
#include "store/host.h"
#include "store/models_folder.h"
#include "store/refusals.h"
#include "sorvat_text.h"

namespace sorvat::app {

namespace {

std::optional<std::string> npu_refused_by_environment() {
  const char *value = std::getenv("SORVAT_REFUSE_NPU");
  if (value && text::valid_utf8(value) && std::string_view(value) == "1") return std::string("SORVAT_REFUSE_NPU=1");
  return std::nullopt;
}

// Records the refusal of every catalog edition whose unpacked encoder is
// this folder.
void record_refusals(const std::filesystem::path &encoder, const std::string &reason) {
  std::filesystem::path parent = encoder.parent_path();
  if (parent.empty()) return;
  for (const store::CatalogModel &model : store::active_catalog().models) {
    for (const store::Edition &edition : model.editions) {
      if (!edition.encoder) continue;
      std::string name(edition.encoder->file);
      if (name.ends_with(".mlmodelc.aar")) name.resize(name.size() - 4);
      if (store::same_file(parent / name, encoder)) {
        if (auto error = store::record_refusal(parent, model, edition, store::host_platform().here, reason))
          std::fprintf(stderr, "sorvat: %s\n", error->c_str());
      }
    }
  }
}

}  // namespace

std::variant<bool, std::string> choose_encoder_edition(sv_asr *recognizer, const sv_model *model,
                                                       const std::optional<std::filesystem::path> &encoder) {
  if (!encoder) return false;
  std::optional<std::string> reason = npu_refused_by_environment();
  if (!reason) {
    reason = use_neural_engine(recognizer, encoder);
    if (!reason) return true;
  }
  (void)use_neural_engine(recognizer, std::nullopt);
  record_refusals(*encoder, *reason);
  if (sv_model_has_encoder(model)) {
    std::fprintf(stderr, "sorvat: the Neural Engine can't run the encoder (%s); using the CPU\n", reason->c_str());
    return false;
  }
  return "the Neural Engine can't run the model's encoder: " + *reason;
}

}  // namespace sorvat::app
