// Wildcard matching against patterns with many stars that cannot match.
#include <benchmark/benchmark.h>

#include <string>

#include "wildmat.h"

namespace {

// 10,000 bytes of "a" against fifty times "*" and letter, then "b": without
// the give-up rule each star would retry every starting point of the others.
void BM_ManyStarsNoMatch(benchmark::State &state,
                         int (*match)(const char *, const char *),
                         char letter) {
  std::string text(10000, 'a');
  std::string pattern;
  for (int i = 0; i < 50; ++i)
    pattern += std::string("*") + letter;
  pattern += "b";
  for (auto _ : state)
    benchmark::DoNotOptimize(match(text.c_str(), pattern.c_str()));
}
BENCHMARK_CAPTURE(BM_ManyStarsNoMatch, wildmat, wildmat, 'a');
BENCHMARK_CAPTURE(BM_ManyStarsNoMatch, wildmatcase, wildmatcase, 'A');

void BM_FileNamePattern(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        wildmat("report-2024-05.txt", "*-[0-9][0-9][0-9][0-9]-*.txt"));
}
BENCHMARK(BM_FileNamePattern);

}  // namespace
