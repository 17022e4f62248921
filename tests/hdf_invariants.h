// hdf_invariants.h: the structural invariants of a dataset, checked without
// a test framework, so that the tests and the fuzz targets share one check.
#ifndef VEL_TESTS_HDF_INVARIANTS_H
#define VEL_TESTS_HDF_INVARIANTS_H

#include <string.h>
#include <vel_util/vel_hdf.h>

#include "vel_hdf_priv.h"

#include <string>
#include <unordered_set>
#include <vector>

// Empty when every node's top is the root; names are non-empty path
// components, distinct within a level; last_child is the last sibling (null
// for none); the level index holds exactly the children; the lookup cache
// points at children only; and the private state of every node's block and
// of the root's held list holds (_hdf_check_block, _hdf_check_held).
// Otherwise what is wrong, and where. Iterative, so it copes with trees of
// any depth.
inline std::string hdf_inconsistency(HDF *root) {
  if (root == nullptr || root->top != root)
    return "not a root";
  if (root->name != nullptr || root->is_link)
    return "root has a name or is a link";
  std::vector<HDF *> pending{root};
  size_t held = 0;
  while (!pending.empty()) {
    HDF *node = pending.back();
    pending.pop_back();
    std::string where = node->name != nullptr ? node->name : "(root)";
    int is_held = 0;
    if (const char *why = _hdf_check_block(node, &is_held))
      return std::string(why) + " at " + where;
    held += size_t(is_held);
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
      children.insert(c);
      pending.push_back(c);
      last = c;
    }
    if (node->last_child != last)
      return "last_child wrong at " + where;
    if (node->hash != nullptr && node->hash->entry_count != children.size())
      return "index holds " + std::to_string(node->hash->entry_count) +
             " entries for " + std::to_string(children.size()) +
             " children at " + where;
    if ((node->cached_child != nullptr &&
         !children.count(node->cached_child)) ||
        (node->cached_prev != nullptr && !children.count(node->cached_prev)))
      return "stale cache at " + where;
  }
  if (const char *why = _hdf_check_held(root, held))
    return why;
  return "";
}

#endif  // VEL_TESTS_HDF_INVARIANTS_H
