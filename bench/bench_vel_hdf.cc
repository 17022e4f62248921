// Dataset stores and look-ups on levels of different sizes and along paths
// of different depths, and the memory taken per leaf.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <vel_util/vel_hdf.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Building a fixture cannot fail short of memory; a bench that did would
// measure nothing.
void check(VELERR *err) {
  if (err == nullptr)
    return;
  verr_log_error(err);
  abort();
}

// A dataset with one level "level" of n children c0 ... c(n-1), and the
// paths of those children in a scattered order.
struct Level {
  HDF *hdf = nullptr;
  std::vector<std::string> paths;

  explicit Level(int n) {
    check(hdf_init(&hdf));
    for (int i = 0; i < n; i++)
      check(
          hdf_set_value(hdf, ("level.c" + std::to_string(i)).c_str(), "value"));
    const long stride = 7919;  // prime: visits every child before repeating
    for (long i = 0; i < n; i++)
      paths.push_back("level.c" + std::to_string(i * stride % n));
  }
  ~Level() { hdf_destroy(&hdf); }
};

// A path of depth components, each level holding four other children
// before the one the path continues through.
struct Path {
  HDF *hdf = nullptr;
  std::string path;

  explicit Path(int depth) {
    check(hdf_init(&hdf));
    std::string parent;
    for (int d = 0; d < depth; d++) {
      for (int s = 0; s < 4; s++)
        check(hdf_set_value(hdf, (parent + "s" + std::to_string(s)).c_str(),
                            "x"));
      parent += "p" + std::to_string(d);
      check(hdf_set_value(hdf, parent.c_str(), "value"));
      parent += ".";
    }
    path = parent.substr(0, parent.size() - 1);
  }
  ~Path() { hdf_destroy(&hdf); }
};

void BM_StoreInLevel(benchmark::State &state) {
  Level level(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    VELERR *err = hdf_set_value(level.hdf, level.paths[i].c_str(), "stored");
    benchmark::DoNotOptimize(err);
    if (++i == level.paths.size())
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreInLevel)->Arg(10)->Arg(1000)->Arg(1000000);

void BM_LookupInLevel(benchmark::State &state) {
  Level level(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        hdf_get_value(level.hdf, level.paths[i].c_str(), nullptr));
    if (++i == level.paths.size())
      i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupInLevel)->Arg(10)->Arg(1000)->Arg(1000000);

// Repeated stores under one parent, as a file read makes them: the lookup
// cache of each level hits.
void BM_StoreAlongPath(benchmark::State &state) {
  Path path(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    VELERR *err = hdf_set_value(path.hdf, path.path.c_str(), "stored");
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAlongPath)->Arg(3)->Arg(30);

void BM_LookupAlongPath(benchmark::State &state) {
  Path path(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        hdf_get_value(path.hdf, path.path.c_str(), nullptr));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAlongPath)->Arg(3)->Arg(30);

// Heap bytes in use per leaf of a level of a million leaves with short
// names and values (record, name and value copies, index entry, and the
// allocator's own overhead).
void BM_BytesPerLeaf(benchmark::State &state) {
  const int leaves = 1000000;
  double per_leaf = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    HDF *hdf = nullptr;
    check(hdf_init(&hdf));
    char name[32];
    for (int i = 0; i < leaves; i++) {
      snprintf(name, sizeof name, "level.c%d", i);
      check(hdf_set_value(hdf, name, "value"));
    }
    size_t after = mallinfo2().uordblks;
    per_leaf = static_cast<double>(after - before) / leaves;
    hdf_destroy(&hdf);
  }
  state.counters["bytes_per_leaf"] = per_leaf;
  state.counters["record_bytes"] = sizeof(HDF);
}
BENCHMARK(BM_BytesPerLeaf)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
