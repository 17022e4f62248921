// A million string keys: VE_HASH with the ready-made string functions
// against std::unordered_map with the same CRC hash and with std::hash, and
// GLib's GHashTable. Insertion builds a new table of every key; hits and
// misses look every key up in shuffled order.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compare_report.h"
#include "vel_hash.h"
#include "vel_misc.h"
#include "workload.h"

#ifdef VEL_PEER_GLIB
#include <glib.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Look-ups ask with copies of the keys, as callers do, not with the very
// strings stored.
struct Keys {
  std::vector<std::string> present;  // the leaf paths of the 1M tree
  std::vector<std::string> copies;   // the same texts at other addresses
  std::vector<std::string> absent;   // the same with one byte more
  std::vector<size_t> order;         // shuffled look-up order
};

const Keys &keys() {
  static const Keys k = [] {
    Keys out;
    out.present = vel_bench::leaf_paths(vel_bench::tree_1m());
    for (const std::string &key : out.present) {
      out.copies.push_back(key.c_str());
      out.absent.push_back(key + "~");
    }
    out.order = vel_bench::shuffled_order(out.present.size());
    return out;
  }();
  return k;
}

struct CrcHash {
  size_t operator()(std::string_view s) const {
    return ve_crc(reinterpret_cast<const unsigned char *>(s.data()),
                  static_cast<unsigned>(s.size()));
  }
};

// One implementation: how to build, fill, look up and destroy a table.
template <typename Table>
void run_insert(benchmark::State &state) {
  const Keys &k = keys();
  for (auto _ : state) {
    auto start = Clock::now();
    Table table;
    for (size_t i : k.order)
      table.insert(k.present[i]);
    auto stop = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
  vel_bench::report_work(state, static_cast<double>(k.order.size()), 0);
}

template <typename Table>
void run_lookup(benchmark::State &state, bool hits) {
  const Keys &k = keys();
  Table table;
  for (const std::string &key : k.present)
    table.insert(key);
  const std::vector<std::string> &asked = hits ? k.copies : k.absent;
  size_t found = 0;
  for (auto _ : state) {
    for (size_t i : k.order)
      found += table.find(asked[i]);
    benchmark::DoNotOptimize(found);
  }
  if (found != (hits ? k.order.size() * state.iterations() : 0))
    state.SkipWithError("look-ups gave the wrong answer");
  vel_bench::report_work(state, static_cast<double>(k.order.size()), 0);
}

void *as_value(const std::string &key) {
  return const_cast<char *>(key.c_str());
}

class VelTable {
 public:
  VelTable() {
    VELERR *err = ve_hash_init(&hash_, ve_hash_str_hash, ve_hash_str_comp);
    if (err != nullptr) {
      verr_log_error(err);
      abort();
    }
  }
  ~VelTable() { ve_hash_destroy(&hash_); }
  void insert(const std::string &key) {
    VELERR *err = ve_hash_insert(hash_, as_value(key), as_value(key));
    verr_ignore(&err);
  }
  bool find(const std::string &key) {
    return ve_hash_lookup(hash_, as_value(key)) != nullptr;
  }

 private:
  VE_HASH *hash_ = nullptr;
};

template <typename Hash>
class StdTable {
 public:
  void insert(const std::string &key) { map_.emplace(key, as_value(key)); }
  bool find(const std::string &key) {
    auto it = map_.find(key);
    return it != map_.end() && it->second != nullptr;
  }

 private:
  std::unordered_map<std::string_view, void *, Hash> map_;
};

#ifdef VEL_PEER_GLIB
class GlibTable {
 public:
  GlibTable() : table_(g_hash_table_new(g_str_hash, g_str_equal)) {}
  ~GlibTable() { g_hash_table_destroy(table_); }
  void insert(const std::string &key) {
    g_hash_table_insert(table_, as_value(key), as_value(key));
  }
  bool find(const std::string &key) {
    return g_hash_table_lookup(table_, key.c_str()) != nullptr;
  }

 private:
  GHashTable *table_;
};
#endif

template <typename Table>
void register_table(const std::string &name) {
  benchmark::RegisterBenchmark(("hash_insert/" + name + "/1M").c_str(),
                               run_insert<Table>)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      ("hash_hit/" + name + "/1M").c_str(),
      [](benchmark::State &state) { run_lookup<Table>(state, true); })
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(
      ("hash_miss/" + name + "/1M").c_str(),
      [](benchmark::State &state) { run_lookup<Table>(state, false); })
      ->Unit(benchmark::kMillisecond);
}

int register_all() {
  register_table<VelTable>("vel");
  register_table<StdTable<CrcHash>>("umap_crc");
  register_table<StdTable<std::hash<std::string_view>>>("umap_std");
#ifdef VEL_PEER_GLIB
  register_table<GlibTable>("ghash");
#endif
  return 0;
}

const int registered = register_all();

}  // namespace
