// hdf_check.h: test helpers for datasets: the structural invariant check,
// texts of levels, attribute lists and error chains, and armed allocation
// failures.
#ifndef VEL_TESTS_HDF_CHECK_H
#define VEL_TESTS_HDF_CHECK_H

#include <gtest/gtest.h>
#include <string.h>
#include <vel_util/vel_hdf.h>

#include <map>
#include <string>

#include "fault.h"
#include "hdf_invariants.h"
#include "test_support.h"

// The invariants of hdf_invariants.h, as a test assertion.
inline testing::AssertionResult HdfConsistent(HDF *root) {
  std::string wrong = hdf_inconsistency(root);
  if (wrong.empty())
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << wrong;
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

// Runs op with the nth allocation from now failing; *fired tells whether
// that allocation was reached.
template <class Op>
VELERR *RunArmed(long n, bool *fired, Op op) {
  FaultArm arm(n);
  VELERR *err = op();
  *fired = arm.fired();
  return err;
}

// Texts by file name, for reads through a file loader: register
// LoadFromMap with the map as its context. A name the map lacks is
// VERR_NOT_FOUND, as a missing file is.
using FileTexts = std::map<std::string, std::string>;

inline VELERR *LoadFromMap(void *ctx, HDF *, const char *name, char **text) {
  const FileTexts &files = *static_cast<const FileTexts *>(ctx);
  auto it = files.find(name);
  if (it == files.end())
    return verr_raise(VERR_NOT_FOUND, "Path %s not found", name);
  *text = strdup(it->second.c_str());
  return nullptr;
}

#endif  // VEL_TESTS_HDF_CHECK_H
