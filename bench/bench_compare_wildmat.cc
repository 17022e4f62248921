// Wildcard matching of a million (name, pattern) pairs, the names being real
// file names found under /usr: wildmat and wildmatcase against the C
// library's fnmatch with flags 0 (in the C locale, which a program has until
// it calls setlocale).
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "compare_report.h"
#include "wildmat.h"
#include "workload.h"

namespace {

constexpr size_t kPairs = 1000000;
const char *const kPatterns[] = {"*.txt", "*.so.*",  "lib*[0-9]*", "a*b*c",
                                 "?????", "*[^a-z]*", "*.h",        "*-*"};
constexpr size_t kPatternCount = sizeof kPatterns / sizeof kPatterns[0];

struct Pair {
  const char *name;
  const char *pattern;
};

struct Pairs {
  std::vector<std::string> names;
  std::vector<Pair> pairs;
};

const Pairs &pairs() {
  static const Pairs p = [] {
    Pairs out;
    out.names = vel_bench::file_names_below({"/usr"}, 200000);
    if (out.names.empty())
      out.names.push_back("no-files-found.txt");
    vel_bench::Rng rng(vel_bench::kSeed);
    out.pairs.reserve(kPairs);
    for (size_t i = 0; i < kPairs; i++)
      out.pairs.push_back(
          {out.names[rng.below(static_cast<uint32_t>(out.names.size()))].c_str(),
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
BENCHMARK(match_fnmatch)->Name("wildmat/fnmatch/1M")->Unit(benchmark::kMillisecond);
BENCHMARK(match_wildmatcase)
    ->Name("wildmatcase/vel/1M")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(match_fnmatch)
    ->Name("wildmatcase/fnmatch/1M")
    ->Unit(benchmark::kMillisecond);

}  // namespace
