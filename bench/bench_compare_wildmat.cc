// Wildcard matching of a million (name, pattern) pairs, the names being real
// file names found under /usr: wildmat and wildmatcase against the C
// library's fnmatch with flags 0 (in the C locale, which a program has until
// it calls setlocale). The pairs draw on 4,096 of the names, few enough to
// stay in the processor's caches, so that the matching is measured rather
// than the memory that holds the names.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "compare_report.h"
#include "wildmat.h"
#include "workload.h"

namespace {

constexpr size_t kPairs = 1000000;
const char *const kPatterns[] = {"*.txt", "*.so.*",   "lib*[0-9]*", "a*b*c",
                                 "?????", "*[^a-z]*", "*.h",        "*-*"};
constexpr size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];

constexpr size_t kNamePool = 4096;

struct Pair {
  const char *name;
  const char *pattern;
};

struct Pairs {
  std::vector<std::string> names;  // the pool, drawn from all names found
  std::vector<Pair> pairs;
};

const Pairs &pairs() {
  static const Pairs p = [] {
    Pairs out;
    std::vector<std::string> all =
        vel_bench::file_names_below({"/usr"}, 200000);
    if (all.empty())
      all.push_back("no-files-found.txt");
    vel_bench::Rng rng(vel_bench::kSeed);
    for (size_t i = 0; i < kNamePool; i++)
      out.names.push_back(all[rng.below(static_cast<uint32_t>(all.size()))]);
    out.pairs.reserve(kPairs);
    for (size_t i = 0; i < kPairs; i++)
      out.pairs.push_back({out.names[rng.below(kNamePool)].c_str(),
                           kPatterns[i % kPatternCount]});
    return out;
  }();
  return p;
}

template <typename Match>
void run_match(benchmark::State &state, Match match) {
  const Pairs &p = pairs();
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const Pair &pair : p.pairs)
      matches += match(pair.name, pair.pattern);
    benchmark::DoNotOptimize(matches);
  }
  vel_bench::report_work(state, static_cast<double>(p.pairs.size()), 0);
  state.counters["matches"] = static_cast<double>(matches);
  state.counters["names"] = static_cast<double>(p.names.size());
}

void match_wildmat(benchmark::State &state) {
  run_match(state, [](const char *name, const char *pattern) {
    return wildmat(name, pattern) != 0;
  });
}

void match_wildmatcase(benchmark::State &state) {
  run_match(state, [](const char *name, const char *pattern) {
    return wildmatcase(name, pattern) != 0;
  });
}

void match_fnmatch(benchmark::State &state) {
  run_match(state, [](const char *name, const char *pattern) {
    return fnmatch(pattern, name, 0) == 0;
  });
}

BENCHMARK(match_wildmat)->Name("wildmat/vel/1M")->Unit(benchmark::kMillisecond);
BENCHMARK(match_fnmatch)
    ->Name("wildmat/fnmatch/1M")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(match_wildmatcase)
    ->Name("wildmatcase/vel/1M")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(match_fnmatch)
    ->Name("wildmatcase/fnmatch/1M")
    ->Unit(benchmark::kMillisecond);

}  // namespace
