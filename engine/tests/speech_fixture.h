// Shared by the speech tests: generated recognizer models written to the
// scratch directory and loaded, and the logical values of their tensors.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "recognizer/asr.h"
#include "sorvat.h"
#include "svfgen.h"

namespace speech_test {

struct ModelFile {
  svfgen::Blueprint blueprint;
  std::string path;
  sv_model *model = nullptr;
  ~ModelFile() {
    sv_model_free(model);
    std::remove(path.c_str());
  }
};

// Writes the model description under a name of its own (tests run as parallel processes,
// and rewriting a file another process has mapped would pull its pages away)
// and loads it; fails the test when either step fails.
inline std::unique_ptr<ModelFile> load(svfgen::Blueprint blueprint, const std::string &name) {
  auto mf = std::make_unique<ModelFile>();
  mf->blueprint = std::move(blueprint);
  mf->path = std::string(SORVAT_TEST_TMP) + "/speech-" + name + "-" + std::to_string(getpid()) + ".svf";
  std::string why = svfgen::write_file(mf->blueprint, mf->path);
  EXPECT_EQ(why, "") << name;
  char err[512] = "";
  mf->model = sv_model_load(mf->path.c_str(), err, sizeof err);
  EXPECT_NE(mf->model, nullptr) << name << ": " << err;
  return mf;
}

// Logical row-major values of a tensor (q8 as its int8 values).
inline const std::vector<float> &f32_of(svfgen::Blueprint &s, const std::string &name) {
  svfgen::Tensor *t = s.tensor(name);
  EXPECT_NE(t, nullptr) << name;
  if (t->f32.empty() && t->q8.empty() && t->fill) t->fill(t->f32, t->q8);
  return t->f32;
}
inline const std::vector<int8_t> &q8_of(svfgen::Blueprint &s, const std::string &name) {
  svfgen::Tensor *t = s.tensor(name);
  EXPECT_NE(t, nullptr) << name;
  if (t->f32.empty() && t->q8.empty() && t->fill) t->fill(t->f32, t->q8);
  return t->q8;
}

// The tiny recognizer cut down to its first n layers.
inline svfgen::Blueprint tiny_with_layers(uint32_t n, uint64_t seed = 1) {
  svfgen::Blueprint s = svfgen::tiny_recognizer(seed);
  uint32_t have = s.param("n_layers")->bits;
  if (n < have) {
    for (uint32_t l = n; l < have; l++) {
      std::string pre = "l" + std::to_string(l) + ".";
      for (size_t i = s.tensors.size(); i-- > 0;)
        if (s.tensors[i].name.compare(0, pre.size(), pre) == 0) s.tensors.erase(s.tensors.begin() + (long)i);
    }
  } else {
    // More layers: copies of the existing ones in turn, inserted after the
    // last layer tensor so that binding order holds.
    std::vector<std::vector<svfgen::Tensor>> layers(have);
    size_t last = 0;
    for (size_t i = 0; i < s.tensors.size(); i++)
      for (uint32_t l = 0; l < have; l++) {
        std::string pre = "l" + std::to_string(l) + ".";
        if (s.tensors[i].name.compare(0, pre.size(), pre) == 0) {
          layers[l].push_back(s.tensors[i]);
          last = i;
        }
      }
    std::vector<svfgen::Tensor> extra;
    for (uint32_t l = have; l < n; l++)
      for (svfgen::Tensor t : layers[l % have]) {
        std::string old = "l" + std::to_string(l % have) + ".";
        t.name = "l" + std::to_string(l) + "." + t.name.substr(old.size());
        extra.push_back(t);
      }
    s.tensors.insert(s.tensors.begin() + (long)last + 1, extra.begin(), extra.end());
  }
  s.set_uint("n_layers", n);
  return s;
}

inline std::string tmp(const std::string &name) { return std::string(SORVAT_TEST_TMP) + "/" + name; }

}  // namespace speech_test
