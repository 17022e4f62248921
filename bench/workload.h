// workload.h: the inputs of the comparison benchmarks, made in memory from
// one seed, so that every library reads, looks up and writes the same
// content in its own format.
//
// A tree has `sections` top-level nodes, each with `groups` children, each
// with `keys` leaves holding a value of 16 to 24 letters and digits (about
// 20 bytes). Section names are section0000, section0001, ...; group names
// are words with the group's decade appended (server0, client0, ...,
// server1, ...); key names are ten fixed words. The same seed gives the
// same tree on every machine.
#ifndef VEL_BENCH_WORKLOAD_H
#define VEL_BENCH_WORKLOAD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vel_bench {

constexpr uint64_t kSeed = 20240917;

// splitmix64: small, fast and identical everywhere (unlike the standard
// distributions, whose results vary between library versions).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next();
  // Uniform in [0, bound).
  uint32_t below(uint32_t bound) {
    return static_cast<uint32_t>((next() >> 32) * bound >> 32);
  }

 private:
  uint64_t state_;
};

struct Tree {
  int sections = 0;
  int groups = 0;
  int keys = 0;
  std::vector<std::string> section_names;
  std::vector<std::string> group_names;
  std::vector<std::string> key_names;
  // values[leaf(s, g, k)]
  std::vector<std::string> values;

  size_t leaf_count() const { return values.size(); }
  size_t leaf(int s, int g, int k) const {
    return (static_cast<size_t>(s) * groups + g) * keys + k;
  }
  const std::string &value(int s, int g, int k) const {
    return values[leaf(s, g, k)];
  }
};

// 1,000 x 10 x 10 = 100,000 leaves, or 1,000 x 100 x 10 = 1,000,000.
Tree make_tree(int sections, int groups, int keys, uint64_t seed = kSeed);
const Tree &tree_100k();
const Tree &tree_1m();

// The full dotted path of every leaf, in tree order, and the same in an
// order shuffled from the seed.
std::vector<std::string> leaf_paths(const Tree &tree);
std::vector<size_t> shuffled_order(size_t count, uint64_t seed = kSeed);

// The dataset's own text format: nested blocks indented by two spaces per
// level, and one "path = value" line per leaf.
std::string hdf_blocks_text(const Tree &tree);
std::string hdf_paths_text(const Tree &tree);

// The peers' formats, indented by two spaces per level where they nest.
std::string info_text(const Tree &tree);       // property tree INFO
std::string json_text(const Tree &tree);       // JSON objects of strings
std::string libconfig_text(const Tree &tree);  // libconfig groups
std::string keyfile_text(const Tree &tree);    // key file: [section.group]

// Real file names (base names, sorted, without duplicates) found below the
// given directories, at most max_names of them.
std::vector<std::string> file_names_below(const std::vector<std::string> &dirs,
                                          size_t max_names);

}  // namespace vel_bench

#endif  // VEL_BENCH_WORKLOAD_H
