// hdf_model.h: helpers of the dataset fuzz targets: a plain copy of a tree
// that can be compared and printed, the structural invariant check, and a
// check that reports what failed before aborting.
#ifndef VEL_FUZZ_HDF_MODEL_H
#define VEL_FUZZ_HDF_MODEL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <vel_util/vel_hdf.h>

namespace fuzz {

[[noreturn]] inline void fail(const std::string &what) {
  fprintf(stderr, "check failed: %s\n", what.c_str());
  abort();
}

inline void check(bool ok, const std::string &what) {
  if (!ok)
    fail(what);
}

// One node as the writer sees it: its own fields and its children (the
// node's own child list; links are not followed).
struct Node {
  std::string name;
  bool has_value = false;
  std::string value;
  bool is_link = false;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Node> children;
};

inline Node model(const HDF *hdf) {
  Node n;
  if (hdf->name != nullptr)
    n.name = hdf->name;
  n.has_value = hdf->value != nullptr;
  if (n.has_value)
    n.value = hdf->value;
  n.is_link = hdf->is_link != 0;
  for (const HDF_ATTR *a = hdf->attrs; a != nullptr; a = a->next)
    n.attrs.emplace_back(a->key, a->value != nullptr ? a->value : "(null)");
  for (const HDF *c = hdf->child; c != nullptr; c = c->next)
    n.children.push_back(model(c));
  return n;
}

// Printable form of a text: bytes outside 0x20..0x7E as \xHH.
inline std::string shown(const std::string &s) {
  std::string out;
  char hex[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
  return out;
}

inline std::string describe(const Node &n) {
  std::string s = n.has_value ? (n.is_link ? " : " : " = ") + shown(n.value)
                              : std::string(" (no value)");
  for (const auto &a : n.attrs)
    s += " [" + a.first + "=" + shown(a.second) + "]";
  s += " children " + std::to_string(n.children.size());
  return s;
}

// Empty when the trees are equal (names, values, link flags, attributes in
// order, children in order), else the path and both sides of the first
// difference. The nodes' own names are not compared.
inline std::string difference(const Node &want, const Node &got,
                              const std::string &path = "(top)") {
  if (want.has_value != got.has_value || want.value != got.value ||
      want.is_link != got.is_link || want.attrs != got.attrs ||
      want.children.size() != got.children.size())
    return path + ": want" + describe(want) + "; got" + describe(got);
  for (size_t i = 0; i < want.children.size(); i++) {
    const Node &w = want.children[i];
    const Node &g = got.children[i];
    std::string child = path + "." + w.name;
    if (w.name != g.name)
      return child + ": child " + std::to_string(i) + " is " + g.name;
    std::string d = difference(w, g, child);
    if (!d.empty())
      return d;
  }
  return "";
}

// The invariants of a dataset: every node's top is the root; names are
// non-empty components without ".", distinct within a level; last_child
// is the last sibling; a level index holds exactly the children; the
// lookup cache points at children only. Empty when they hold.
inline std::string inconsistency(HDF *root) {
  if (root == nullptr || root->top != root || root->name != nullptr ||
      root->is_link)
    return "not a root";
  std::vector<HDF *> pending{root};
  while (!pending.empty()) {
    HDF *node = pending.back();
    pending.pop_back();
    std::string where = node->name != nullptr ? node->name : "(root)";
    std::unordered_set<HDF *> children;
    std::unordered_set<std::string> names;
    HDF *last = nullptr;
    for (HDF *c = node->child; c != nullptr; c = c->next) {
      if (c->top != root)
        return "bad top below " + where;
      if (c->name == nullptr || c->name_len <= 0 ||
          strlen(c->name) != static_cast<size_t>(c->name_len) ||
          strchr(c->name, '.') != nullptr)
        return "bad name below " + where;
      if (!names.insert(c->name).second)
        return std::string("two children ") + c->name + " below " + where;
      if (node->hash != nullptr && ve_hash_lookup(node->hash, c) != c)
        return std::string("index misses ") + c->name + " below " + where;
      for (const HDF_ATTR *a = c->attrs; a != nullptr; a = a->next)
        if (a->key == nullptr || a->value == nullptr)
          return std::string("attribute without key or value at ") + c->name;
      children.insert(c);
      pending.push_back(c);
      last = c;
    }
    if (node->last_child != last)
      return "last_child wrong at " + where;
    if (node->hash != nullptr && node->hash->entry_count != children.size())
      return "index size wrong at " + where;
    if ((node->cached_child != nullptr &&
         !children.count(node->cached_child)) ||
        (node->cached_prev != nullptr && !children.count(node->cached_prev)))
      return "stale cache at " + where;
  }
  return "";
}

inline void check_consistent(HDF *root, const char *when) {
  std::string bad = inconsistency(root);
  check(bad.empty(), std::string(when) + ": " + bad);
}

// The type of the innermost record of a chain (the raise record).
inline int innermost_type(const VELERR *err) {
  while (err->next != nullptr && err->next != VELERR_INTERNAL)
    err = err->next;
  return err->type;
}

inline std::string innermost_message(const VELERR *err) {
  while (err->next != nullptr && err->next != VELERR_INTERNAL)
    err = err->next;
  return err->message;
}

// A fresh dataset; aborts when there is none.
inline HDF *new_dataset() {
  HDF *hdf = nullptr;
  check(hdf_init(&hdf) == nullptr && hdf != nullptr, "hdf_init");
  return hdf;
}

}  // namespace fuzz

#endif  // VEL_FUZZ_HDF_MODEL_H
