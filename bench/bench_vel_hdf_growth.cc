// Inputs whose cost must stay in proportion to their size, at two sizes
// each (the second ten times the first, or twice for the memory): stores
// through a link to a long path, siblings whose names share one CRC-32
// beside siblings of random names, two statements giving one node the same
// keys, nodes replaced while their values grow (the heap held against the
// heap in use), and a copy of a chain into the root that feeds on itself.
#include <benchmark/benchmark.h>
#include <vel_util/vel_hdf.h>
#include <vel_util/vel_misc.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "heap_stats.h"

namespace {

void check(VELERR *err) {
  if (err == nullptr)
    return;
  verr_log_error(err);
  abort();
}

void read_each_time(benchmark::State &state, const std::string &text) {
  for (auto _ : state) {
    HDF *hdf = nullptr;
    check(hdf_init(&hdf));
    check(hdf_read_string(hdf, text.c_str()));
    hdf_destroy(&hdf);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// "l : c0.c1...", then n statements "l.xi = i": a link to a path of n
// components, and as many stores through it.
void BM_StoresThroughALongLink(benchmark::State &state) {
  int n = int(state.range(0));
  std::string text = "l : c0";
  for (int i = 1; i < n; i++)
    text += ".c" + std::to_string(i);
  text += "\n";
  for (int i = 0; i < n; i++)
    text += "l.x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  read_each_time(state, text);
}
BENCHMARK(BM_StoresThroughALongLink)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// 2^blocks names of blocks * 5 letters that share one CRC-32: two blocks
// of five letters that give a name one CRC give any name one CRC, the
// other blocks as they may be, for the CRC is affine.
std::vector<std::string> names_of_one_crc(int blocks) {
  const int kBlock = 5;
  const int len = blocks * kBlock;
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return unsigned(state >> 33);
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int b = 0; b < blocks; b++) {
    std::unordered_map<uint32_t, std::string> seen;
    std::string name(size_t(len), 'a');
    for (;;) {
      std::string block(kBlock, 'a');
      for (char &c : block)
        c = kLetters[next() % 62];
      name.replace(size_t(b) * kBlock, kBlock, block);
      uint32_t crc =
          ve_crc(reinterpret_cast<const unsigned char *>(name.data()),
                 unsigned(name.size()));
      auto it = seen.emplace(crc, block).first;
      if (it->second != block) {
        pairs.emplace_back(it->second, block);
        break;
      }
    }
  }
  std::vector<std::string> names;
  for (int m = 0; m < 1 << blocks; m++) {
    std::string name;
    for (int b = 0; b < blocks; b++)
      name += (m >> b) & 1 ? pairs[size_t(b)].second : pairs[size_t(b)].first;
    names.push_back(name);
  }
  return names;
}

// Siblings "name = 1" of names that share one CRC-32 (crafted 1) or of
// random letters of the same length (crafted 0).
void BM_SiblingsOfOneCrc(benchmark::State &state) {
  int blocks = int(state.range(0));
  bool crafted = state.range(1) != 0;
  std::vector<std::string> names = names_of_one_crc(blocks);
  if (!crafted) {
    uint64_t seed = 11;
    for (std::string &name : names)
      for (char &c : name) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        c = char('a' + (seed >> 33) % 26);
      }
  }
  std::string text;
  for (const std::string &name : names)
    text += name + " = 1\n";
  read_each_time(state, text);
  state.SetLabel(crafted ? "one CRC" : "random");
}
BENCHMARK(BM_SiblingsOfOneCrc)
    ->ArgsProduct({{12, 15}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// "a [k0=0, ...] = 1" twice: the second statement merges n keys into a
// list of the same n.
void BM_SameKeysTwice(benchmark::State &state) {
  int n = int(state.range(0));
  std::string list;
  for (int i = 0; i < n; i++)
    list +=
        (i == 0 ? "k" : ", k") + std::to_string(i) + "=" + std::to_string(i);
  std::string line = "a [" + list + "] = 1\n";
  read_each_time(state, line + line);
}
BENCHMARK(BM_SameKeysTwice)
    ->Arg(2000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond);

// n nodes removed and made again 60 times, each round's values 8 bytes
// longer than the last: the heap held at the end against the heap the
// nodes and their values need.
void BM_ReplacedNodesWithGrowingValues(benchmark::State &state) {
  int n = int(state.range(0));
  const int kRounds = 60;
  double held = 0;
  double needed = 0;
  for (auto _ : state) {
    size_t before = vel_bench::heap_in_use();
    HDF *hdf = nullptr;
    check(hdf_init(&hdf));
    std::string value;
    for (int round = 0; round < kRounds; ++round) {
      value.assign(8 * size_t(round) + 8, 'v');
      for (int i = 0; i < n; ++i) {
        std::string name = "n.c" + std::to_string(i);
        check(hdf_remove_tree(hdf, name.c_str()));
        check(hdf_set_value(hdf, name.c_str(), value.c_str()));
      }
    }
    held = double(vel_bench::heap_in_use() - before);
    needed = double(n) * double(sizeof(HDF) + 16 + value.size());
    hdf_destroy(&hdf);
  }
  state.counters["held_MB"] = held / 1e6;
  state.counters["held_per_needed"] = held / needed;
}
BENCHMARK(BM_ReplacedNodesWithGrowingValues)
    ->Arg(5000)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A chain b...b a...a of n nodes copied into the root from its first node:
// each copy reaches what it added to the chain, n^2 / 4 nodes in all.
void BM_CopyFeedingOnItsSource(benchmark::State &state) {
  int n = int(state.range(0));
  std::string path;
  for (int k = 0; k < n; ++k)
    path += std::string(k == 0 ? "" : ".") + (k < n / 2 ? "b" : "a");
  bool refused = false;
  for (auto _ : state) {
    HDF *hdf = nullptr;
    check(hdf_init(&hdf));
    check(hdf_set_value(hdf, path.c_str(), "v"));
    VELERR *err = hdf_copy(hdf, "", hdf_get_obj(hdf, "b"));
    refused = err != nullptr;
    verr_ignore(&err);
    hdf_destroy(&hdf);
  }
  state.SetLabel(refused ? "refused" : "copied");
}
BENCHMARK(BM_CopyFeedingOnItsSource)
    ->Arg(84)
    ->Arg(840)
    ->Unit(benchmark::kMillisecond);

}  // namespace
