// velhdf_tree.cc: dotted paths and whole-dataset queries for velhdf.
#include "velhdf_tree.h"

#include <string.h>

#include <utility>

namespace velhdf {
namespace {

// Links followed inside one another before a chain counts as a cycle; the
// library stops at the same depth.
constexpr int kLinkDepth = 100;

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

std::string_view value_of(const HDF *node) {
  return node->value != nullptr ? std::string_view(node->value)
                                : std::string_view();
}

bool same_attrs(const HDF_ATTR *a, const HDF_ATTR *b) {
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (strcmp(a->key, b->key) != 0)
      return false;
    if ((a->value == nullptr) != (b->value == nullptr))
      return false;
    if (a->value != nullptr && strcmp(a->value, b->value) != 0)
      return false;
  }
  return a == nullptr && b == nullptr;
}

// The node's own content, children aside.
bool same_node(const HDF *a, const HDF *b) {
  if ((a->is_link != 0) != (b->is_link != 0))
    return false;
  if ((a->value == nullptr) != (b->value == nullptr))
    return false;
  if (a->value != nullptr && strcmp(a->value, b->value) != 0)
    return false;
  return same_attrs(a->attrs, b->attrs);
}

bool canonical(HDF *root, const Path &path, bool follow_last, Path *out,
               int depth) {
  if (depth > kLinkDepth)
    return false;
  Path result;
  HDF *node = root;
  for (size_t i = 0; i < path.size(); i++) {
    HDF *child = node != nullptr ? find_child(node, path[i]) : nullptr;
    bool last = i + 1 == path.size();
    if (child == nullptr || !child->is_link || (last && !follow_last)) {
      result.push_back(path[i]);
      node = child;
      continue;
    }
    // An empty target names the root, as in the library's resolution.
    Path target;
    if (!value_of(child).empty() && !parse_path(value_of(child), &target))
      return false;
    if (!canonical(root, target, true, &result, depth + 1))
      return false;
    node = find_plain(root, result);
  }
  *out = std::move(result);
  return true;
}

}  // namespace

bool parse_path(std::string_view text, Path *out) {
  Path path;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : dot - start);
    if (part.empty())
      return false;
    for (char c : part)
      if (!is_name_byte(c))
        return false;
    path.emplace_back(part);
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  *out = std::move(path);
  return true;
}

std::string join_path(const Path &path, size_t from) {
  std::string text;
  for (size_t i = from; i < path.size(); i++) {
    if (i > from)
      text += '.';
    text += path[i];
  }
  return text;
}

std::string join_path(const Path &path) { return join_path(path, 0); }

bool has_prefix(const Path &path, const Path &prefix) {
  if (prefix.size() > path.size())
    return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (path[i] != prefix[i])
      return false;
  return true;
}

HDF *find_child(HDF *node, std::string_view name) {
  for (HDF *c = node->child; c != nullptr; c = c->next)
    if (c->name != nullptr && name == c->name)
      return c;
  return nullptr;
}

HDF *find_plain(HDF *root, const Path &path) {
  HDF *node = root;
  for (size_t i = 0; i < path.size() && node != nullptr; i++)
    node = find_child(node, path[i]);
  return node;
}

bool canonical_path(HDF *root, const Path &path, bool follow_last,
                    Path *out) {
  return canonical(root, path, follow_last, out, 0);
}

bool is_empty_node(HDF *node) {
  std::vector<HDF *> pending{node};
  while (!pending.empty()) {
    HDF *n = pending.back();
    pending.pop_back();
    if (n->value != nullptr || n->is_link || n->attrs != nullptr)
      return false;
    for (HDF *c = n->child; c != nullptr; c = c->next)
      pending.push_back(c);
  }
  return true;
}

bool same_dataset(HDF *a, HDF *b, std::string *where) {
  struct Pair {
    HDF *a;
    HDF *b;
    std::string path;
  };
  std::vector<Pair> pending{{a, b, ""}};
  while (!pending.empty()) {
    Pair p = std::move(pending.back());
    pending.pop_back();
    auto differs = [&](const std::string &path) {
      *where = path;
      return false;
    };
    if (!same_node(p.a, p.b))
      return differs(p.path);
    auto child_path = [&](const HDF *c) {
      return p.path.empty() ? std::string(c->name) : p.path + "." + c->name;
    };
    for (HDF *c = p.a->child; c != nullptr; c = c->next) {
      HDF *other = find_child(p.b, c->name);
      if (other == nullptr) {
        if (!is_empty_node(c))
          return differs(child_path(c));
        continue;
      }
      pending.push_back({c, other, child_path(c)});
    }
    for (HDF *c = p.b->child; c != nullptr; c = c->next)
      if (find_child(p.a, c->name) == nullptr && !is_empty_node(c))
        return differs(child_path(c));
  }
  return true;
}

bool same_value_at(HDF *a, HDF *b, const Path &path) {
  // An absent node reads as one without a value.
  HDF *x = find_plain(a, path);
  HDF *y = find_plain(b, path);
  bool x_link = x != nullptr && x->is_link;
  bool y_link = y != nullptr && y->is_link;
  const char *x_value = x != nullptr ? x->value : nullptr;
  const char *y_value = y != nullptr ? y->value : nullptr;
  if (x_link != y_link || (x_value == nullptr) != (y_value == nullptr))
    return false;
  return x_value == nullptr || strcmp(x_value, y_value) == 0;
}

}  // namespace velhdf
