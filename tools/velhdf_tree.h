// velhdf_tree.h: dotted paths and whole-dataset queries for velhdf.
//
// Paths here are the ones the text format can write: components of ASCII
// letters, digits and "_", joined by ".". Nothing here changes a dataset;
// every walk is iterative, so datasets of any depth are fine.
#ifndef VELHDF_TREE_H
#define VELHDF_TREE_H

#include <string>
#include <string_view>
#include <vector>

#include <vel_util/vel_hdf.h>

namespace velhdf {

using Path = std::vector<std::string>;

// Splits text into components; false when it is empty or a component is
// empty or holds a byte other than a letter, digit or "_".
bool parse_path(std::string_view text, Path *out);
std::string join_path(const Path &path);
std::string join_path(const Path &path, size_t from);
// True when path begins with prefix (component-wise; equal counts).
bool has_prefix(const Path &path, const Path &prefix);

// The child of node named name, links not followed; null when absent.
HDF *find_child(HDF *node, std::string_view name);
// The node at path below root by plain names, links not followed.
HDF *find_plain(HDF *root, const Path &path);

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
// found that differs ("" for the roots).
bool same_dataset(HDF *a, HDF *b, std::string *where);

// Whether the nodes at path (plain names) carry the same value and link
// flag in both datasets (both absent counts as the same).
bool same_value_at(HDF *a, HDF *b, const Path &path);

}  // namespace velhdf

#endif  // VELHDF_TREE_H
