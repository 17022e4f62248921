/*
 * Builds a three-level tree from a seed and writes it out in several text formats, with the same
 * names and values in each. make_tree fills one flat vector of values; leaf_paths and the writers
 * walk section, then group, then key, which is also that vector's order. Nested formats share
 * nested_text and differ in the lambdas they pass, while flat ones loop on their own.
 * file_names_below stands apart: it reads the disk, so its result depends on the machine.
 */
#include "workload.h"

#include <ftw.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

namespace vel_bench {

namespace {

const char *const kGroupWords[10] = {"server", "client", "cache", "log",
                                     "store",  "auth",   "net",   "disk",
                                     "ui",     "jobs"};
const char *const kKeyWords[10] = {"name",    "host", "port", "user",
                                   "path",    "mode", "size", "timeout",
                                   "retries", "level"};
// Letters and digits only, because the writers below escape nothing. sizeof also counts the
// closing NUL, hence the - 1 in make_tree.
const char kValueChars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string indent(int level) { return std::string(2 * level, ' '); }

}  // namespace

// Only the fixed step changes the state; the mixing works on a copy. The sequence relies on
// unsigned overflow wrapping modulo 2^64.
uint64_t Rng::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// All values come from one stream, length first and then characters, so an extra draw or another
// order changes the values after it.
Tree make_tree(int sections, int groups, int keys, uint64_t seed) {
  Tree tree;
  tree.sections = sections;
  tree.groups = groups;
  tree.keys = keys;
  char name[32];
  for (int s = 0; s < sections; s++) {
    snprintf(name, sizeof name, "section%04d", s);
    tree.section_names.push_back(name);
  }
  // g = 23 gives word 3 and decade 2, so log2; word and decade together keep the names distinct.
  for (int g = 0; g < groups; g++)
    tree.group_names.push_back(kGroupWords[g % 10] + std::to_string(g / 10));
  for (int k = 0; k < keys; k++)
    tree.key_names.push_back(k < 10 ? std::string(kKeyWords[k])
                                    : "key" + std::to_string(k));
  Rng rng(seed);
  tree.values.resize(static_cast<size_t>(sections) * groups * keys);
  for (std::string &value : tree.values) {
    value.resize(16 + rng.below(9));
    for (char &c : value)
      c = kValueChars[rng.below(sizeof kValueChars - 1)];
  }
  return tree;
}

// Built at the first call and kept until exit, so that call also bears the cost of building.
const Tree &tree_100k() {
  static const Tree tree = make_tree(1000, 10, 10);
  return tree;
}

const Tree &tree_1m() {
  static const Tree tree = make_tree(1000, 100, 10);
  return tree;
}

std::vector<std::string> leaf_paths(const Tree &tree) {
  std::vector<std::string> paths;
  paths.reserve(tree.leaf_count());
  for (int s = 0; s < tree.sections; s++)
    for (int g = 0; g < tree.groups; g++)
      for (int k = 0; k < tree.keys; k++)
        paths.push_back(tree.section_names[s] + "." + tree.group_names[g] +
                        "." + tree.key_names[k]);
  return paths;
}

// Fisher-Yates from the end: with count 3, i = 3 swaps slot 2 with one of slots 0 to 2, then i = 2
// swaps slot 1 with slot 0 or 1. The XOR gives the generator another start than make_tree has for
// the same seed. The cast requires count to fit in 32 bits.
std::vector<size_t> shuffled_order(size_t count, uint64_t seed) {
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; i++)
    order[i] = i;
  Rng rng(seed ^ 0x5EEDull);
  for (size_t i = count; i > 1; i--)
    std::swap(order[i - 1], order[rng.below(static_cast<uint32_t>(i))]);
  return order;
}

// The tree as nested blocks, two spaces of indentation per level from
// base: block(out, indent, name) opens a section or a group, leaf(out,
// indent, key, value, last) writes a leaf, end(out, indent, last) closes a
// block; last tells whether the item is the last of its level.
template <typename Block, typename Leaf, typename End>
std::string nested_text(const Tree &tree, int base, Block block, Leaf leaf,
                        End end) {
  std::string out;
  for (int s = 0; s < tree.sections; s++) {
    block(out, indent(base), tree.section_names[s]);
    for (int g = 0; g < tree.groups; g++) {
      block(out, indent(base + 1), tree.group_names[g]);
      for (int k = 0; k < tree.keys; k++)
        leaf(out, indent(base + 2), tree.key_names[k], tree.value(s, g, k),
             k + 1 == tree.keys);
      // With 10 groups, g = 9 passes true. Only json_text uses the flag, since JSON allows no
      // comma after the final member.
      end(out, indent(base + 1), g + 1 == tree.groups);
    }
    end(out, indent(base), s + 1 == tree.sections);
  }
  return out;
}

using Text = std::string;

std::string hdf_blocks_text(const Tree &tree) {
  return nested_text(
      tree, 0,
      [](Text &out, const Text &in, const Text &name) {
        out += in + name + " {\n";
      },
      [](Text &out, const Text &in, const Text &key, const Text &value, bool) {
        out += in + key + " = " + value + "\n";
      },
      [](Text &out, const Text &in, bool) { out += in + "}\n"; });
}

std::string hdf_paths_text(const Tree &tree) {
  std::string out;
  for (int s = 0; s < tree.sections; s++)
    for (int g = 0; g < tree.groups; g++)
      for (int k = 0; k < tree.keys; k++)
        out += tree.section_names[s] + "." + tree.group_names[g] + "." +
               tree.key_names[k] + " = " + tree.value(s, g, k) + "\n";
  return out;
}

std::string info_text(const Tree &tree) {
  return nested_text(
      tree, 0,
      [](Text &out, const Text &in, const Text &name) {
        out += in + name + "\n" + in + "{\n";
      },
      [](Text &out, const Text &in, const Text &key, const Text &value, bool) {
        out += in + key + " " + value + "\n";
      },
      [](Text &out, const Text &in, bool) { out += in + "}\n"; });
}

std::string json_text(const Tree &tree) {
  return "{\n" +
         nested_text(
             tree, 1,
             [](Text &out, const Text &in, const Text &name) {
               out += in + "\"" + name + "\": {\n";
             },
             [](Text &out, const Text &in, const Text &key, const Text &value,
                bool last) {
               out += in + "\"" + key + "\": \"" + value +
                      (last ? "\"\n" : "\",\n");
             },
             [](Text &out, const Text &in, bool last) {
               out += in + (last ? "}\n" : "},\n");
             }) +
         "}\n";
}

std::string libconfig_text(const Tree &tree) {
  return nested_text(
      tree, 0,
      [](Text &out, const Text &in, const Text &name) {
        out += in + name + " = {\n";
      },
      [](Text &out, const Text &in, const Text &key, const Text &value, bool) {
        out += in + key + " = \"" + value + "\";\n";
      },
      [](Text &out, const Text &in, bool) { out += in + "};\n"; });
}

// Key files do not nest, so section and group share one header, such as [section0000.server0].
std::string keyfile_text(const Tree &tree) {
  std::string out;
  for (int s = 0; s < tree.sections; s++)
    for (int g = 0; g < tree.groups; g++) {
      out += "[" + tree.section_names[s] + "." + tree.group_names[g] + "]\n";
      for (int k = 0; k < tree.keys; k++)
        out += tree.key_names[k] + "=" + tree.value(s, g, k) + "\n";
      out += "\n";
    }
  return out;
}

namespace {

// nftw hands its callback no argument from the caller, so the set and its limit travel through
// these variables. They serve one file_names_below call at a time.
std::set<std::string> *g_names;
size_t g_max_names;

// The set drops repeated names, so the limit counts distinct ones; a nonzero return makes nftw
// stop the walk.
int collect_name(const char *path, const struct stat *, int type,
                 struct FTW *ftw) {
  if (type == FTW_F || type == FTW_SL)
    g_names->insert(path + ftw->base);
  return g_names->size() >= g_max_names ? 1 : 0;
}

}  // namespace

std::vector<std::string> file_names_below(const std::vector<std::string> &dirs,
                                          size_t max_names) {
  std::set<std::string> names;
  g_names = &names;
  g_max_names = max_names;
  // Directories are taken in order until the set is full. collect_name inserts before it compares,
  // so without this check each further directory could add a name beyond the limit.
  for (const std::string &dir : dirs)
    if (names.size() < max_names)
      nftw(dir.c_str(), collect_name, 32, FTW_PHYS);
  g_names = nullptr;
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace vel_bench
