// Throughput of the dataset text writer: datasets of 100,000 and 1,000,000
// leaves written in each layout to a STRING and to a file, the public file
// writers, and a write-then-read round trip. Rates are of the text written.
#include <vel_util/vel_hdf.h>

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>

#include <vel_util/vel_str.h>

#include "vel_hdf_priv.h"

namespace {

// Leaves in groups of 100 below a two-level tree; every 10th leaf has an
// attribute and every 100th a multi-line value.
HDF *dataset(int leaves) {
  static std::map<int, HDF *> built;
  // The reference points into the map, so hdf_init fills the entry itself and a later call with
  // the same count returns the dataset already built. The benchmarks share it and must leave it
  // unchanged.
  HDF *&hdf = built[leaves];
  if (hdf != nullptr)
    return hdf;
  VELERR *err = hdf_init(&hdf);
  char name[96], value[64];
  for (int i = 0; err == nullptr && i < leaves; i++) {
    // Leaf 123456 becomes section12.group34.leaf56, so a group holds 100 leaves and a section 100
    // groups.
    snprintf(name, sizeof name, "section%d.group%d.leaf%d", i / 10000,
             i / 100 % 100, i % 100);
    if (i % 100 == 99) {
      err = hdf_set_value(hdf, name, "first line\nsecond line\n");
      continue;
    }
    snprintf(value, sizeof value, "value number %d", i);
    err = hdf_set_value(hdf, name, value);
    // Multiples of 20 get the attribute value "1", the other multiples of 10 "plain text": leaf 10
    // has the text, leaf 20 the number.
    if (err == nullptr && i % 10 == 0)
      err = hdf_set_attr(hdf, name, "kind", i % 20 ? "plain text" : "1");
  }
  if (err != nullptr) {
    verr_log_error(err);
    abort();
  }
  return hdf;
}

// Returns a path in one temporary directory, made by the first call and shared by the later ones.
// The rmdir at exit succeeds only on an empty directory, so each benchmark has to unlink its file.
std::string temp_path(const char *name) {
  static std::string dir;
  if (dir.empty()) {
    const char *base = getenv("TMPDIR");
    std::string templ =
        std::string(base && *base ? base : "/tmp") + "/hdf_bench.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
      abort();
    dir = templ;
    // Registered after dir was constructed, so the handler runs before the string is destroyed.
    atexit([] { rmdir(dir.c_str()); });
  }
  return dir + "/" + name;
}

// Logs and releases a failure and marks the run as failed, then returns: the caller goes on with
// the rest of its iteration.
void check(VELERR *err, benchmark::State &state) {
  if (err == nullptr)
    return;
  verr_log_error(err);
  verr_ignore(&err);
  state.SkipWithError("write failed");
}

long file_size(const std::string &path) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr)
    return 0;
  fseek(fp, 0, SEEK_END);
  long size = ftell(fp);
  fclose(fp);
  return size;
}

void BM_DumpString(benchmark::State &state) {
  int layout = static_cast<int>(state.range(0));
  HDF *hdf = dataset(static_cast<int>(state.range(1)));
  int64_t bytes = 0;
  for (auto _ : state) {
    STRING str;
    string_init(&str);
    check(hdf_dump_str(hdf, nullptr, layout, &str), state);
    // The length has to be taken before string_clear releases the text.
    bytes += str.length;
    string_clear(&str);
  }
  state.SetBytesProcessed(bytes);
}

void BM_DumpFile(benchmark::State &state) {
  int layout = static_cast<int>(state.range(0));
  HDF *hdf = dataset(static_cast<int>(state.range(1)));
  std::string path = temp_path("dump.hdf");
  for (auto _ : state) {
    // Mode "w" truncates, so the file ends up holding one dump, and its size times the iterations
    // gives the bytes written. The fclose is timed too, as it flushes what stdio still buffers.
    FILE *fp = fopen(path.c_str(), "w");
    check(_hdf_dump_fp(hdf, nullptr, layout, fp), state);
    fclose(fp);
  }
  state.SetBytesProcessed(state.iterations() * file_size(path));
  unlink(path.c_str());
}

// The public file writers: hdf_write_file or hdf_write_file_atomic.
void BM_WriteFile(benchmark::State &state,
                  VELERR *(*write)(HDF *, const char *)) {
  HDF *hdf = dataset(static_cast<int>(state.range(0)));
  std::string path = temp_path("write.hdf");
  for (auto _ : state)
    check(write(hdf, path.c_str()), state);
  state.SetBytesProcessed(state.iterations() * file_size(path));
  unlink(path.c_str());
}

void BM_WriteThenRead(benchmark::State &state) {
  HDF *hdf = dataset(static_cast<int>(state.range(0)));
  std::string path = temp_path("round.hdf");
  for (auto _ : state) {
    check(hdf_write_file_atomic(hdf, path.c_str()), state);
    // A new dataset each time, so the read creates its nodes instead of meeting those of the round
    // before.
    HDF *back = nullptr;
    check(hdf_init(&back), state);
    check(hdf_read_file(back, path.c_str()), state);
    hdf_destroy(&back);
  }
  // Counts the text once per iteration, though it is both written and read.
  state.SetBytesProcessed(state.iterations() * file_size(path));
  unlink(path.c_str());
}

void layouts(benchmark::internal::Benchmark *b) {
  // The order of each pair matters: the benchmarks take the layout from range(0) and the leaves
  // from range(1).
  for (int leaves : {100000, 1000000})
    for (int layout : {HDF_DUMP_PATHS, HDF_DUMP_BLOCKS, HDF_DUMP_INDENTED})
      b->Args({layout, leaves});
  b->ArgNames({"layout", "leaves"})->Unit(benchmark::kMillisecond);
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(100000)->Arg(1000000)->ArgName("leaves")->Unit(
      benchmark::kMillisecond);
}

BENCHMARK(BM_DumpString)->Apply(layouts);
BENCHMARK(BM_DumpFile)->Apply(layouts);
BENCHMARK_CAPTURE(BM_WriteFile, plain, hdf_write_file)->Apply(sizes);
BENCHMARK_CAPTURE(BM_WriteFile, atomic, hdf_write_file_atomic)->Apply(sizes);
BENCHMARK(BM_WriteThenRead)->Apply(sizes);

}  // namespace
