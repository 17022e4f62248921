// velhdf_tree.cc: dotted paths and whole-dataset queries for velhdf.
#include "velhdf_tree.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "vel_hdf_tool_priv.h"

namespace velhdf {
namespace {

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

// Resolution results.
constexpr int kResolved = 0;
constexpr int kFailed = 1;   // whatever the start: a cycle, a bad target
constexpr int kTooDeep = 2;  // from this start; a shallower one may succeed

// States of a link's target, after 0 (not looked at yet).
constexpr int kResolving = 1;
constexpr int kDone = 2;
constexpr int kBroken = 3;

// Levels of at most this many children are searched one by one; larger
// ones that many times before they are indexed.
constexpr size_t kSmallLevel = 8;
constexpr int kScansBeforeIndex = 8;

std::string_view name_of(const HDF *node) {
  return node->name != nullptr ? std::string_view(node->name)
                               : std::string_view();
}

}  // namespace

bool split_path(std::string_view text, Components *out) {
  out->clear();
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : dot - start);
    if (part.empty())
      return false;
    for (char c : part)
      if (!vel_is_component_char(c))
        return false;
    out->push_back(part);
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

bool parse_path(std::string_view text, Path *out) {
  Components parts;
  if (!split_path(text, &parts))
    return false;
  out->assign(parts.begin(), parts.end());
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

HDF *ChildLookup::find(const Index &index, std::string_view name) {
  size_t mask = index.slots.size() - 1;
  for (size_t slot = std::hash<std::string_view>()(name) & mask;
       index.slots[slot] != nullptr; slot = (slot + 1) & mask)
    if (name_of(index.slots[slot]) == name)
      return index.slots[slot];
  return nullptr;
}

void ChildLookup::build(HDF *node, Index *index) {
  size_t count = 0;
  for (HDF *c = node->child; c != nullptr; c = c->next)
    count++;
  size_t size = 16;
  while (size < 2 * count)
    size *= 2;
  index->slots.assign(size, nullptr);
  size_t mask = size - 1;
  for (HDF *c = node->child; c != nullptr; c = c->next) {
    if (c->name == nullptr)
      continue;
    std::string_view name = name_of(c);
    size_t slot = std::hash<std::string_view>()(name) & mask;
    // The first of two children of one name wins, as in find_child.
    bool taken = false;
    for (; index->slots[slot] != nullptr && !taken; slot = (slot + 1) & mask)
      taken = name_of(index->slots[slot]) == name;
    if (!taken)
      index->slots[slot] = c;
  }
}

HDF *ChildLookup::child(HDF *node, std::string_view name) {
  if (node == last_level_ && last_->next != nullptr &&
      last_->next->name != nullptr && name == last_->next->name) {
    last_ = last_->next;
    return last_;
  }
  HDF *found = nullptr;
  size_t count = 0;
  for (HDF *c = node->child; c != nullptr && count <= kSmallLevel; c = c->next)
    count++;
  if (count <= kSmallLevel) {
    found = find_child(node, name);
  } else {
    // A large level is searched one by one a few times (the look-ups may
    // come in the order of its children), then indexed.
    Index &index = levels_[node];
    if (index.slots.empty() && index.scans < kScansBeforeIndex) {
      index.scans++;
      found = find_child(node, name);
    } else {
      if (index.slots.empty())
        build(node, &index);
      found = find(index, name);
    }
  }
  if (found != nullptr) {
    last_level_ = node;
    last_ = found;
  }
  return found;
}

HDF *ChildLookup::plain(HDF *root, const Path &path) {
  HDF *node = root;
  for (size_t i = 0; i < path.size() && node != nullptr; i++)
    node = child(node, path[i]);
  return node;
}

PathTable::PathTable() : slots_(16, -1) {
  entries_.push_back({-1, -1, -1, 0, 0, 0, 0});
}

int PathTable::child(int parent, std::string_view name) {
  uint64_t mixed = std::hash<std::string_view>()(name) +
                   static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull;
  uint32_t hash = static_cast<uint32_t>(mixed ^ (mixed >> 32));
  size_t mask = slots_.size() - 1;
  size_t slot = hash & mask;
  for (; slots_[slot] >= 0; slot = (slot + 1) & mask) {
    const Entry &entry = entries_[slots_[slot]];
    if (entry.hash == hash && entry.parent == parent && name_of(entry) == name)
      return slots_[slot];
  }
  int id = static_cast<int>(entries_.size());
  Entry &up = entries_[parent];
  Entry entry{parent,        -1,         up.first_child, hash, up.depth + 1,
              names_.size(), name.size()};
  up.first_child = id;
  names_.append(name);
  entries_.push_back(entry);
  slots_[slot] = id;
  if (entries_.size() * 2 > slots_.size())
    grow();
  return id;
}

void PathTable::grow() {
  std::vector<int> slots(slots_.size() * 2, -1);
  size_t mask = slots.size() - 1;
  for (size_t id = 1; id < entries_.size(); id++) {
    size_t slot = entries_[id].hash & mask;
    while (slots[slot] >= 0)
      slot = (slot + 1) & mask;
    slots[slot] = static_cast<int>(id);
  }
  slots_.swap(slots);
}

Path PathTable::path(int id) const {
  Path path(depth(id));
  for (int at = id; at != kRoot; at = entries_[at].parent)
    path[entries_[at].depth - 1] = std::string(name_of(entries_[at]));
  return path;
}

bool Resolver::resolve(int from, HDF *node, const Path &path, bool follow_last,
                       int *id, HDF **out) {
  Components parts(path.begin(), path.end());
  return resolve(from, node, parts, follow_last, id, out);
}

bool Resolver::resolve(int from, HDF *node, const Components &path,
                       bool follow_last, int *id, HDF **out) {
  int height = 0;
  return walk(from, node, path, follow_last, 0, id, out, &height) ==
             kResolved &&
         height <= kHdfLinkDepth;
}

// Walks path from the table's path from (node: its node), nesting link
// resolutions inside others; *height: the most links met inside one another.
int Resolver::walk(int from, HDF *node, const Components &path,
                   bool follow_last, int nesting, int *id, HDF **out,
                   int *height) {
  int at = from;
  HDF *here = node;
  int tallest = 0;
  for (size_t i = 0; i < path.size(); i++) {
    HDF *child = here != nullptr ? lookup_.child(here, path[i]) : nullptr;
    bool last = i + 1 == path.size();
    if (child == nullptr || !child->is_link || (last && !follow_last)) {
      at = table_.child(at, path[i]);
      here = child;
      continue;
    }
    const Target *target = nullptr;
    if (int result = follow(child, nesting, &target))
      return result;
    tallest = std::max(tallest, target->height);
    at = target->id;
    here = target->node;
  }
  *id = at;
  *out = here;
  *height = tallest;
  return kResolved;
}

// The target of link, met inside nesting resolutions of other links. The
// first resolution of a link is kept for every later one; one that fails
// only for being too deep from here is not.
int Resolver::follow(HDF *link, int nesting, const Target **out) {
  Target &target = targets_[link];  // stays in place while the map grows
  if (target.state == kDone) {
    *out = &target;
    return kResolved;
  }
  // A link met again while its own target is being resolved: a cycle, which
  // every link being resolved now belongs to or needs.
  if (target.state == kResolving || target.state == kBroken)
    return kFailed;
  if (nesting >= kHdfLinkDepth) {
    targets_.erase(link);
    return kTooDeep;
  }
  // An empty target names the root, as in the library's resolution.
  Components path;
  std::string_view value = value_of(link);
  if (!value.empty() && !split_path(value, &path)) {
    target.state = kBroken;
    return kFailed;
  }
  target.state = kResolving;
  int id = PathTable::kRoot;
  HDF *node = nullptr;
  int height = 0;
  int result = walk(PathTable::kRoot, root_, path, true, nesting + 1, &id,
                    &node, &height);
  if (result == kTooDeep) {
    targets_.erase(link);
    return kTooDeep;
  }
  if (result != kResolved) {
    target.state = kBroken;
    return kFailed;
  }
  target.state = kDone;
  target.id = id;
  target.node = node;
  target.height = height + 1;
  *out = &target;
  return kResolved;
}

bool canonical_path(HDF *root, const Path &path, bool follow_last, Path *out) {
  Resolver resolver(root);
  int id = PathTable::kRoot;
  HDF *node = nullptr;
  if (!resolver.resolve(PathTable::kRoot, root, path, follow_last, &id, &node))
    return false;
  *out = resolver.table().path(id);
  return true;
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

bool same_dataset(HDF *a, HDF *b, std::string *where, ChildLookup *lookup) {
  // Every pair met, with the pair it was met under: the path of a pair is
  // only spelt out for the one that differs.
  struct Pair {
    HDF *a;
    HDF *b;
    size_t parent;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<Pair> pairs{{a, b, kNone}};
  std::vector<size_t> pending{0};
  auto differs = [&](size_t pair, const HDF *child) {
    std::vector<const HDF *> names;
    if (child != nullptr)
      names.push_back(child);
    for (size_t at = pair; at != 0; at = pairs[at].parent)
      names.push_back(pairs[at].a);
    where->clear();
    for (size_t i = names.size(); i-- > 0;) {
      if (!where->empty())
        *where += '.';
      *where += name_of(names[i]);
    }
    return false;
  };
  while (!pending.empty()) {
    size_t at = pending.back();
    pending.pop_back();
    HDF *x = pairs[at].a;
    HDF *y = pairs[at].b;
    if (!same_node(x, y))
      return differs(at, nullptr);
    // Children mostly come in the same order on both sides: those are
    // paired as they come, the others looked up.
    HDF *next = y->child;
    bool in_order = true;
    for (HDF *c = x->child; c != nullptr; c = c->next) {
      HDF *other;
      if (next != nullptr && name_of(next) == name_of(c)) {
        other = next;
        next = next->next;
      } else {
        in_order = false;
        other = lookup->child(y, name_of(c));
      }
      if (other == nullptr) {
        if (!is_empty_node(c))
          return differs(at, c);
        continue;
      }
      pairs.push_back({c, other, at});
      pending.push_back(pairs.size() - 1);
    }
    // Each child of y paired in order has its match in x.
    if (in_order && next == nullptr)
      continue;
    for (HDF *c = y->child; c != nullptr; c = c->next)
      if (lookup->child(x, name_of(c)) == nullptr && !is_empty_node(c))
        return differs(at, c);
  }
  return true;
}

bool same_value_at(HDF *a, HDF *b, const Path &path, ChildLookup *lookup) {
  // An absent node reads as one without a value.
  HDF *x = lookup->plain(a, path);
  HDF *y = lookup->plain(b, path);
  bool x_link = x != nullptr && x->is_link;
  bool y_link = y != nullptr && y->is_link;
  const char *x_value = x != nullptr ? x->value : nullptr;
  const char *y_value = y != nullptr ? y->value : nullptr;
  if (x_link != y_link || (x_value == nullptr) != (y_value == nullptr))
    return false;
  return x_value == nullptr || strcmp(x_value, y_value) == 0;
}

}  // namespace velhdf
