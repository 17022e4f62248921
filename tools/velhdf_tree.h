// velhdf_tree.h: dotted paths and whole-dataset queries for velhdf.
//
// Paths here are the ones the text format can write: components of ASCII
// letters, digits and "_", joined by ".". Nothing here changes a dataset;
// every walk is iterative, so datasets of any depth are fine.
#ifndef VELHDF_TREE_H
#define VELHDF_TREE_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <vel_util/vel_hdf.h>

namespace velhdf {

using Path = std::vector<std::string>;

// Splits text into components; false when it is empty or a component is
// empty or holds a byte other than a letter, digit or "_".
bool parse_path(std::string_view text, Path *out);
// The same, into views of text.
using Components = std::vector<std::string_view>;
bool split_path(std::string_view text, Components *out);
std::string join_path(const Path &path);
std::string join_path(const Path &path, size_t from);

// The child of node named name, links not followed; null when absent.
HDF *find_child(HDF *node, std::string_view name);
// The node at path below root by plain names, links not followed.
HDF *find_plain(HDF *root, const Path &path);

// find_child and find_plain for many look-ups: the child after the one found
// last is tried first, and a level with more than a few children is indexed
// by name once it has been searched a few times, so that look-ups cost the
// same on a level of a million children as on one of ten. The datasets
// searched must not change while the lookup is in use.
class ChildLookup {
 public:
  HDF *child(HDF *node, std::string_view name);
  HDF *plain(HDF *root, const Path &path);

 private:
  // The children of one level by name, in open addressing (at most half
  // full; null: an empty slot).
  struct Index {
    std::vector<HDF *> slots;
    int scans = 0;  // searches one by one so far, while there is no index
  };
  static HDF *find(const Index &index, std::string_view name);
  static void build(HDF *node, Index *index);

  std::unordered_map<const HDF *, Index> levels_;
  // The child found last: look-ups in the order of the children, as in a
  // file read from top to bottom, find the next one by its sibling link.
  HDF *last_level_ = nullptr;
  HDF *last_ = nullptr;
};

// Paths held once each, as numbers: 0 is the root (the empty path), and
// every other path is a name below the path it extends. Equal paths have
// equal numbers.
class PathTable {
 public:
  static constexpr int kRoot = 0;
  PathTable();
  // The path of name below parent, added when new.
  int child(int parent, std::string_view name);
  int parent(int id) const { return entries_[id].parent; }
  size_t depth(int id) const { return entries_[id].depth; }
  size_t size() const { return entries_.size(); }
  Path path(int id) const;
  // Calls visit(id) for id and every path below it that the table holds.
  template <typename Visit>
  void visit_below(int id, Visit visit) const {
    std::vector<int> pending{id};
    while (!pending.empty()) {
      int at = pending.back();
      pending.pop_back();
      visit(at);
      for (int c = entries_[at].first_child; c >= 0;
           c = entries_[c].next_sibling)
        pending.push_back(c);
    }
  }

 private:
  struct Entry {
    int parent;
    int first_child;
    int next_sibling;
    uint32_t hash;
    size_t depth;
    size_t name_at;  // in names_
    size_t name_len;
  };
  std::string_view name_of(const Entry &entry) const {
    return std::string_view(names_).substr(entry.name_at, entry.name_len);
  }
  void grow();

  std::vector<Entry> entries_;
  std::string names_;
  // Open addressing: each slot holds the number of a path, or -1; the
  // table is at most half full.
  std::vector<int> slots_;
};

// Where stores land in one dataset, which must not change while the
// resolver is in use: the canonical_path below, with the paths in a
// PathTable and each link's target resolved once. Every resolution thus
// costs the components it is given, whatever the links behind them. Links
// inside links are followed by recursion, at most kHdfLinkDepth deep.
class Resolver {
 public:
  explicit Resolver(HDF *root) : root_(root) {}
  HDF *root() const { return root_; }
  PathTable &table() { return table_; }
  const PathTable &table() const { return table_; }
  // The store to the components path, relative to from (a path of the
  // table whose node in the dataset is node, null when missing): *id is
  // where it lands and *out the node there (null when missing).
  bool resolve(int from, HDF *node, const Components &path, bool follow_last,
               int *id, HDF **out);
  bool resolve(int from, HDF *node, const Path &path, bool follow_last, int *id,
               HDF **out);

 private:
  struct Target {
    int state = 0;  // 0 (not looked at yet), kResolving, kDone or kBroken
    int id = 0;
    HDF *node = nullptr;
    int height = 0;  // links followed inside one another, this one included
  };
  int walk(int from, HDF *node, const Components &path, bool follow_last,
           int nesting, int *id, HDF **out, int *height);
  int follow(HDF *link, int nesting, const Target **target);

  HDF *root_;
  PathTable table_;
  ChildLookup lookup_;
  std::unordered_map<const HDF *, Target> targets_;
};

// Where a store to path lands: links met at intermediate components (and at
// the last one with follow_last) are replaced by their targets, resolved
// from the root the same way, as the library's stores and block lines do.
// Components below a missing node are kept as written. False for a chain
// of links that does not end or a target that is not a path.
bool canonical_path(HDF *root, const Path &path, bool follow_last, Path *out);

// True when the node carries nothing: no value, not a link, no attributes,
// and only such children. Writers leave these out.
bool is_empty_node(HDF *node);

// Compares two datasets as a reader sees them: values, link flags and
// targets, attribute lists (in order) and children by name; sibling order
// and empty nodes do not count. On a difference, *where is the first path
// found that differs ("" for the roots). Children are looked up through
// lookup.
bool same_dataset(HDF *a, HDF *b, std::string *where, ChildLookup *lookup);

// Whether the nodes at path (plain names) carry the same value and link
// flag in both datasets (both absent counts as the same).
bool same_value_at(HDF *a, HDF *b, const Path &path, ChildLookup *lookup);

}  // namespace velhdf

#endif  // VELHDF_TREE_H
