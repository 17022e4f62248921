// compare_report.h: how the comparison programs describe one iteration, so
// that bench/compare can turn medians into rates. Each benchmark is named
// "workload/implementation/case" and states the work of one iteration.
#ifndef VEL_BENCH_COMPARE_REPORT_H
#define VEL_BENCH_COMPARE_REPORT_H

#include <benchmark/benchmark.h>

namespace vel_bench {

// items: leaves, look-ups, calls... of one iteration; bytes: text bytes of
// one iteration (0 when bytes mean nothing for the workload).
inline void report_work(benchmark::State &state, double items, double bytes) {
  state.counters["items"] = items;
  state.counters["bytes"] = bytes;
}

}  // namespace vel_bench

#endif  // VEL_BENCH_COMPARE_REPORT_H
