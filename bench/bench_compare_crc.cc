// CRC-32 of one buffer: ve_crc against zlib's crc32, at four sizes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "compare_report.h"
#include "vel_misc.h"
#include "workload.h"

#ifdef VEL_PEER_ZLIB
#include <zlib.h>
#endif

namespace {

// Filled on the first call and kept for the run; the fixed seed gives both functions the same
// bytes. The length of 1 << 20 matches the largest size in register_all, so a larger size there
// needs a larger buffer here.
const std::vector<unsigned char> &random_bytes() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> out(1 << 20);
    vel_bench::Rng rng(vel_bench::kSeed);
    for (unsigned char &b : out)
      b = static_cast<unsigned char>(rng.next());
    return out;
  }();
  return bytes;
}

template <typename Crc>
void run_crc(benchmark::State &state, size_t len, Crc crc) {
  const unsigned char *data = random_bytes().data();
  for (auto _ : state) {
    // Hides the pointer's value from the compiler, so that the CRC of unchanged bytes is not
    // worked out once and reused.
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(crc(data, len));
  }
  vel_bench::report_work(state, 1, static_cast<double>(len));
}

int register_all() {
  const struct {
    const char *label;
    size_t len;
  } sizes[] = {{"16B", 16}, {"256B", 256}, {"4KiB", 4096}, {"1MiB", 1 << 20}};
  for (const auto &size : sizes) {
    // Copied by value into the lambdas, which run after this function and its sizes array are
    // gone.
    size_t len = size.len;
    benchmark::RegisterBenchmark(
        (std::string("crc/vel/") + size.label).c_str(),
        [len](benchmark::State &state) {
          run_crc(state, len, [](const unsigned char *p, size_t n) {
            return ve_crc(p, static_cast<unsigned>(n));
          });
        });
#ifdef VEL_PEER_ZLIB
    benchmark::RegisterBenchmark(
        (std::string("crc/zlib/") + size.label).c_str(),
        [len](benchmark::State &state) {
          run_crc(state, len, [](const unsigned char *p, size_t n) {
            return crc32(0, p, static_cast<uInt>(n));
          });
        });
#endif
  }
  return 0;
}

// The initializer calls register_all at program start, which puts the benchmarks on the library's
// list.
const int registered = register_all();

}  // namespace
