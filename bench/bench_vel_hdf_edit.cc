// Edits of a text of 1,000,000 leaves (the indented layout of the writer):
// one set, each checked by reading the edited text back, against a plain
// read of the text (the set is to cost at most three reads); and a hundred
// sets checked together by one commit, against a hundred sets each checked
// on its own.
#include <vel_util/vel_hdf.h>
#include <vel_util/vel_hdf_edit.h>

#include <benchmark/benchmark.h>
#include <vel_util/vel_str.h>

#include <stdio.h>

#include <string>

namespace {

constexpr int kLeaves = 1000000;

// kLeaves / 1000 sections of 10 groups of 100 keys, written indented.
const std::string &text() {
  static const std::string made = [] {
    std::string out;
    HDF *hdf = nullptr;
    if (hdf_init(&hdf) != nullptr)
      return out;
    char path[64];
    char value[64];
    VELERR *err = nullptr;
    for (int s = 0; s < kLeaves / 1000 && err == nullptr; ++s)
      for (int g = 0; g < 10 && err == nullptr; ++g)
        for (int k = 0; k < 100 && err == nullptr; ++k) {
          snprintf(path, sizeof path, "section%d.group%d.key%d", s, g, k);
          snprintf(value, sizeof value, "value %d of the data",
                   (s * 10 + g) * 100 + k);
          err = hdf_set_value(hdf, path, value);
        }
    STRING str;
    string_init(&str);
    if (err == nullptr)
      err = hdf_dump_str(hdf, nullptr, HDF_DUMP_INDENTED, &str);
    if (err == nullptr && str.buffer != nullptr)
      out.assign(str.buffer, size_t(str.length));
    verr_ignore(&err);
    string_clear(&str);
    hdf_destroy(&hdf);
    return out;
  }();
  return made;
}

void BM_EditPlainRead(benchmark::State &state) {
  for (auto _ : state) {
    HDF *hdf = nullptr;
    VELERR *err = hdf_init(&hdf);
    if (err == nullptr)
      err = hdf_read_string(hdf, text().c_str());
    if (err != nullptr) {
      verr_ignore(&err);
      state.SkipWithError("the read failed");
    }
    hdf_destroy(&hdf);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}
BENCHMARK(BM_EditPlainRead)->Unit(benchmark::kMillisecond);

// One set in an edit opened once: planned, rendered, read back, compared.
void BM_EditOneSet(benchmark::State &state) {
  HDF_EDIT *ed = nullptr;
  VELERR *err = hdf_edit_open_string(&ed, text().c_str(), 0);
  int round = 0;
  char value[32];
  for (auto _ : state) {
    if (err != nullptr)
      break;
    snprintf(value, sizeof value, "changed %d", round++);
    err = hdf_edit_set(ed, "section500.group5.key50", value);
  }
  if (err != nullptr)
    state.SkipWithError("the edit failed");
  verr_ignore(&err);
  hdf_edit_close(&ed);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}
BENCHMARK(BM_EditOneSet)->Unit(benchmark::kMillisecond);

// A hundred sets of different paths, then the commit that checks them
// (deferred: one reading back), or each checked as it is made.
void BM_EditHundredSets(benchmark::State &state) {
  bool deferred = state.range(0) != 0;
  VELERR *err = nullptr;
  char path[64];
  for (auto _ : state) {
    state.PauseTiming();
    HDF_EDIT *ed = nullptr;
    err = hdf_edit_open_string(&ed, text().c_str(),
                               deferred ? HDF_EDIT_DEFER_CHECKS : 0u);
    state.ResumeTiming();
    for (int i = 0; i < 100 && err == nullptr; i++) {
      snprintf(path, sizeof path, "section%d.group%d.key%d", i * 9, i % 10, i);
      err = hdf_edit_set(ed, path, "changed");
    }
    if (err == nullptr)
      err = hdf_edit_commit(ed);
    state.PauseTiming();
    hdf_edit_close(&ed);
    state.ResumeTiming();
    if (err != nullptr)
      break;
  }
  if (err != nullptr)
    state.SkipWithError("the edit failed");
  verr_ignore(&err);
  state.SetLabel(deferred ? "checked together" : "each checked");
}
BENCHMARK(BM_EditHundredSets)
    ->ArgName("deferred")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
