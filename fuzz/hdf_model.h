// hdf_model.h: helpers of the dataset fuzz targets: a plain copy of a tree
// that can be compared and printed, the structural invariant check, and a
// check that reports what failed before aborting.
#ifndef VEL_FUZZ_HDF_MODEL_H
#define VEL_FUZZ_HDF_MODEL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <vel_util/vel_hdf.h>

#include "../tests/hdf_invariants.h"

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

// The dataset's invariants, and every attribute has a key and a value.
// Empty when they hold.
inline std::string inconsistency(HDF *root) {
  std::string wrong = hdf_inconsistency(root);
  if (!wrong.empty())
    return wrong;
  std::vector<const HDF *> pending{root};
  while (!pending.empty()) {
    const HDF *node = pending.back();
    pending.pop_back();
    for (const HDF_ATTR *a = node->attrs; a != nullptr; a = a->next)
      if (a->key == nullptr || a->value == nullptr)
        return "attribute without key or value";
    for (const HDF *c = node->child; c != nullptr; c = c->next)
      pending.push_back(c);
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
