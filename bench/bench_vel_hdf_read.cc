// Reading generated dataset texts of 100,000 and 1,000,000 leaves in the
// three layouts of the writer: dotted paths, blocks and indented blocks.
// Reports bytes per second and leaves (nodes with values) per second.
#include <vel_util/vel_hdf.h>

#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <string>
#include <utility>

namespace {

enum Layout { kPaths = 0, kBlocks = 1, kIndented = 2 };

constexpr int kGroups = 10;    // per section
constexpr int kKeys = 100;     // per group

// leaves / 1000 sections of 10 groups of 100 keys, as the writer would lay
// them out.
std::string generate(Layout layout, int leaves) {
  std::string text;
  text.reserve(size_t(leaves) * 48);
  int sections = leaves / (kGroups * kKeys);
  const char *indent1 = layout == kIndented ? "  " : "";
  const char *indent2 = layout == kIndented ? "    " : "";
  char line[160];
  for (int s = 0; s < sections; ++s) {
    if (layout != kPaths) {
      snprintf(line, sizeof line, "section%d {\n", s);
      text += line;
    }
    for (int g = 0; g < kGroups; ++g) {
      if (layout != kPaths) {
        snprintf(line, sizeof line, "%sgroup%d {\n", indent1, g);
        text += line;
      }
      for (int k = 0; k < kKeys; ++k) {
        if (layout == kPaths)
          snprintf(line, sizeof line,
                   "section%d.group%d.key%d = value %d of the data\n", s, g, k,
                   (s * kGroups + g) * kKeys + k);
        else
          snprintf(line, sizeof line, "%skey%d = value %d of the data\n",
                   indent2, k, (s * kGroups + g) * kKeys + k);
        text += line;
      }
      if (layout != kPaths) {
        text += indent1;
        text += "}\n";
      }
    }
    if (layout != kPaths)
      text += "}\n";
  }
  return text;
}

const std::string &text_for(Layout layout, int leaves) {
  static std::map<std::pair<int, int>, std::string> texts;
  auto key = std::make_pair(int(layout), leaves);
  auto it = texts.find(key);
  if (it == texts.end())
    it = texts.emplace(key, generate(layout, leaves)).first;
  return it->second;
}

void BM_ReadString(benchmark::State &state) {
  Layout layout = Layout(state.range(0));
  int leaves = int(state.range(1));
  const std::string &text = text_for(layout, leaves);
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
  state.SetLabel(layout == kPaths    ? "paths"
                 : layout == kBlocks ? "blocks"
                                     : "indented");
}

BENCHMARK(BM_ReadString)
    ->ArgNames({"layout", "leaves"})
    ->ArgsProduct({{kPaths, kBlocks, kIndented}, {100000, 1000000}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
