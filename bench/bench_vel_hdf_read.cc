// Reading generated dataset texts of 100,000 and 1,000,000 leaves in the
// three layouts of the writer: dotted paths, blocks and indented blocks.
// Reports bytes per second and leaves (nodes with values) per second.
#include <vel_util/vel_hdf.h>

#include <benchmark/benchmark.h>
#include <vel_util/vel_str.h>

#include <stdio.h>

#include <map>
#include <string>
#include <utility>

namespace {

constexpr int kGroups = 10;  // per section
constexpr int kKeys = 100;   // per group

// leaves / 1000 sections of 10 groups of 100 keys, written by the writer in
// the given layout. Empty when building or writing fails.
std::string generate(int layout, int leaves) {
  std::string text;
  HDF *hdf = nullptr;
  if (hdf_init(&hdf) != nullptr)
    return text;
  int sections = leaves / (kGroups * kKeys);
  char path[64];
  char value[64];
  VELERR *err = nullptr;
  for (int s = 0; s < sections && err == nullptr; ++s)
    for (int g = 0; g < kGroups && err == nullptr; ++g)
      for (int k = 0; k < kKeys && err == nullptr; ++k) {
        snprintf(path, sizeof path, "section%d.group%d.key%d", s, g, k);
        snprintf(value, sizeof value, "value %d of the data",
                 (s * kGroups + g) * kKeys + k);
        err = hdf_set_value(hdf, path, value);
      }
  STRING out;
  string_init(&out);
  if (err == nullptr)
    err = hdf_dump_str(hdf, nullptr, layout, &out);
  if (err == nullptr && out.buffer != nullptr)
    text.assign(out.buffer, size_t(out.length));
  verr_ignore(&err);
  string_clear(&out);
  hdf_destroy(&hdf);
  return text;
}

const std::string &text_for(int layout, int leaves) {
  static std::map<std::pair<int, int>, std::string> texts;
  auto key = std::make_pair(layout, leaves);
  auto it = texts.find(key);
  if (it == texts.end())
    it = texts.emplace(key, generate(layout, leaves)).first;
  return it->second;
}

void BM_ReadString(benchmark::State &state) {
  int layout = int(state.range(0));
  int leaves = int(state.range(1));
  const std::string &text = text_for(layout, leaves);
  if (text.empty()) {
    state.SkipWithError("the text could not be generated");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    HDF *hdf = nullptr;
    if (hdf_init(&hdf) != nullptr) {
      state.SkipWithError("hdf_init failed");
      break;
    }
    state.ResumeTiming();
    VELERR *err = hdf_read_string(hdf, text.c_str());
    state.PauseTiming();
    if (err != nullptr) {
      verr_ignore(&err);
      hdf_destroy(&hdf);
      state.SkipWithError("hdf_read_string failed");
      break;
    }
    hdf_destroy(&hdf);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * leaves);
  state.SetLabel(layout == HDF_DUMP_PATHS    ? "paths"
                 : layout == HDF_DUMP_BLOCKS ? "blocks"
                                             : "indented");
}

BENCHMARK(BM_ReadString)
    ->ArgNames({"layout", "leaves"})
    ->ArgsProduct({{HDF_DUMP_PATHS, HDF_DUMP_BLOCKS, HDF_DUMP_INDENTED},
                   {100000, 1000000}})
    ->Unit(benchmark::kMillisecond);

// The same text read a second time into the dataset that the first read
// made: every statement meets its node, as a program that reads an
// override file over its defaults does.
void BM_ReadStringAgain(benchmark::State &state) {
  int layout = int(state.range(0));
  int leaves = int(state.range(1));
  const std::string &text = text_for(layout, leaves);
  HDF *hdf = nullptr;
  VELERR *err = text.empty() ? nullptr : hdf_init(&hdf);
  if (text.empty() || err != nullptr ||
      (err = hdf_read_string(hdf, text.c_str())) != nullptr) {
    verr_ignore(&err);
    hdf_destroy(&hdf);
    state.SkipWithError("the dataset could not be made");
    return;
  }
  for (auto _ : state) {
    err = hdf_read_string(hdf, text.c_str());
    if (err != nullptr) {
      verr_ignore(&err);
      state.SkipWithError("hdf_read_string failed");
      break;
    }
  }
  hdf_destroy(&hdf);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * leaves);
  state.SetLabel(layout == HDF_DUMP_PATHS    ? "paths"
                 : layout == HDF_DUMP_BLOCKS ? "blocks"
                                             : "indented");
}

BENCHMARK(BM_ReadStringAgain)
    ->ArgNames({"layout", "leaves"})
    ->ArgsProduct({{HDF_DUMP_PATHS, HDF_DUMP_BLOCKS}, {100000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
