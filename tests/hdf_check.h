// hdf_check.h: test helpers for datasets: the structural invariant check,
// texts of levels, attribute lists and error chains, and armed allocation
// failures.
#ifndef VEL_TESTS_HDF_CHECK_H
#define VEL_TESTS_HDF_CHECK_H

#include <gtest/gtest.h>
#include <string.h>
#include <vel_util/vel_hdf.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "fault.h"

// Every node's top is the root; names are non-empty path components,
// distinct within a level; last_child is the last sibling (null for none);
// the level index holds exactly the children; the lookup cache points at
// children only. Iterative, so it copes with trees of any depth.
inline testing::AssertionResult HdfConsistent(HDF *root) {
  if (root == nullptr || root->top != root)
    return testing::AssertionFailure() << "not a root";
  if (root->name != nullptr || root->is_link)
    return testing::AssertionFailure() << "root has a name or is a link";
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
        return testing::AssertionFailure() << "bad top below " << where;
      if (c->name == nullptr || c->name_len <= 0 ||
          strlen(c->name) != static_cast<size_t>(c->name_len) ||
          strchr(c->name, '.') != nullptr)
        return testing::AssertionFailure() << "bad name below " << where;
      if (!names.insert(c->name).second)
        return testing::AssertionFailure()
               << "two children " << c->name << " below " << where;
      if (node->hash != nullptr && ve_hash_lookup(node->hash, c) != c)
        return testing::AssertionFailure()
               << "index misses " << c->name << " below " << where;
      children.insert(c);
      pending.push_back(c);
      last = c;
    }
    if (node->last_child != last)
      return testing::AssertionFailure() << "last_child wrong at " << where;
    if (node->hash != nullptr && node->hash->entry_count != children.size())
      return testing::AssertionFailure()
             << "index holds " << node->hash->entry_count << " entries for "
             << children.size() << " children at " << where;
    if ((node->cached_child != nullptr &&
         !children.count(node->cached_child)) ||
        (node->cached_prev != nullptr && !children.count(node->cached_prev)))
      return testing::AssertionFailure() << "stale cache at " << where;
  }
  return testing::AssertionSuccess();
}

// The names of the children of node, in order, joined by commas.
inline std::string child_names(HDF *node) {
  std::string names;
  for (HDF *c = node ? node->child : nullptr; c != nullptr; c = c->next)
    names += std::string(names.empty() ? "" : ",") + c->name;
  return names;
}

// key=value of each attribute, joined by commas.
inline std::string attr_text(const HDF_ATTR *attr) {
  std::string text;
  for (; attr != nullptr; attr = attr->next)
    text += std::string(text.empty() ? "" : ",") + attr->key + "=" +
            (attr->value ? attr->value : "(null)");
  return text;
}

// "TYPE message" of the innermost record (the raise) of a chain; the chain
// is released. "ok" for success.
inline std::string TakeError(VELERR *err) {
  if (err == nullptr)
    return "ok";
  if (err == VELERR_INTERNAL)
    return "internal";
  VELERR *inner = err;
  while (inner->next != nullptr && inner->next != VELERR_INTERNAL)
    inner = inner->next;
  std::string text = std::to_string(inner->type) + " " + inner->message;
  verr_ignore(&err);
  return text;
}

inline std::string ErrorText(int type, const std::string &message) {
  return std::to_string(type) + " " + message;
}

// Runs op with the nth allocation from now failing; *fired tells whether
// that allocation was reached.
template <class Op>
VELERR *RunArmed(long n, bool *fired, Op op) {
  FaultArm arm(n);
  VELERR *err = op();
  *fired = arm.fired();
  return err;
}

#endif  // VEL_TESTS_HDF_CHECK_H
