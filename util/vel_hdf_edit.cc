// vel_hdf_edit.cc: edits of a dataset file that keep its text
// (vel_hdf_edit.h).
//
// The text is cut into the reader's pieces (vel_hdf_scan_priv.h); the paths
// that its statements store into are resolved once, links followed, into a
// table of paths (PathTable, Resolver). A set replaces the last statement
// that stores into its path or adds one to the innermost block that reads
// into its parent; a del takes out every statement and block that stores
// into its subtree. The edited text is rendered, read back and compared
// with the dataset asked for; a set whose value reads back otherwise moves
// to its next placement, and an edit that no placement makes right is
// refused. Everything here allocates through the seam and reports a lack of
// memory; nothing throws.
#include "vel_hdf_edit.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string_view>

#include "vel_alloc_priv.h"
#include "vel_ctype_priv.h"
#include "vel_err_priv.h"
#include "vel_hdf_priv.h"
#include "vel_hdf_scan_priv.h"
#include "vel_io_priv.h"
#include "vel_small_vec_priv.h"
#include "vel_str.h"

namespace {

template <typename T>
using Vec = SmallVec<T, 1>;
using Buf = SmallVec<char, 1>;

bool append(Buf *buf, std::string_view text) {
  return buf->append(text.data(), text.size());
}
bool append_char(Buf *buf, char c) { return buf->push_back(c); }
// Ends buf with a NUL that its size does not count.
bool terminate(Buf *buf) {
  if (!buf->push_back('\0'))
    return false;
  buf->pop();
  return true;
}
std::string_view view(const Buf &buf) {
  return std::string_view(buf.data(), buf.size());
}
// Grows v to n elements, the new ones fill.
template <typename T>
bool fill_to(Vec<T> *v, size_t n, T fill) {
  if (n > v->size() && !v->reserve(n))
    return false;
  while (v->size() < n)
    v->push_back(fill);
  return true;
}

uint64_t text_hash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t pointer_hash(const void *p) {
  uint64_t h = reinterpret_cast<uintptr_t>(p);
  h ^= h >> 29;
  return h * 0x9E3779B97F4A7C15ull;
}

std::string_view name_of(const HDF *node) {
  return node->name != nullptr ? std::string_view(node->name)
                               : std::string_view();
}

std::string_view value_of(const HDF *node) {
  return node->value != nullptr ? std::string_view(node->value)
                                : std::string_view();
}

// Results of the steps below: done, or why not.
enum Result { kOk = 0, kFailed, kTooDeep, kNoMemory };

VELERR *no_memory() {
  return verr_raise(VERR_NOMEM, "Unable to allocate memory for an edit");
}

// ---- Maps ----

// Open addressing from pointers to indexes (at most half full).
class PointerIndex {
 public:
  // The index of key, or -1.
  int find(const void *key) const {
    if (slots_.empty())
      return -1;
    size_t mask = slots_.size() - 1;
    for (size_t s = pointer_hash(key) & mask; slots_[s].key != nullptr;
         s = (s + 1) & mask)
      if (slots_[s].key == key)
        return slots_[s].index;
    return -1;
  }
  // Records key at index; false without memory (nothing changed then).
  bool insert(const void *key, int index) {
    if ((count_ + 1) * 2 > slots_.size() && !grow())
      return false;
    place(&slots_, key, index);
    count_++;
    return true;
  }

 private:
  struct Slot {
    const void *key;
    int index;
  };
  static void place(Vec<Slot> *slots, const void *key, int index) {
    size_t mask = slots->size() - 1;
    size_t s = pointer_hash(key) & mask;
    while ((*slots)[s].key != nullptr)
      s = (s + 1) & mask;
    (*slots)[s] = {key, index};
  }
  bool grow() {
    Vec<Slot> bigger;
    if (!fill_to(&bigger, slots_.empty() ? 16 : slots_.size() * 2,
                 Slot{nullptr, 0}))
      return false;
    for (size_t i = 0; i < slots_.size(); i++)
      if (slots_[i].key != nullptr)
        place(&bigger, slots_[i].key, slots_[i].index);
    // Room first, so that a table the heap cannot grow keeps its slots.
    if (!slots_.reserve(bigger.size()))
      return false;
    slots_.clear();
    slots_.append(bigger.data(), bigger.size());
    return true;
  }
  Vec<Slot> slots_;
  size_t count_ = 0;
};

// Open addressing from byte strings to byte strings, both held in one pool.
class TextMap {
 public:
  // The value of key, or false.
  bool find(std::string_view key, std::string_view *value) const {
    int at = slot_of(key, text_hash(key));
    if (at < 0 || slots_[static_cast<size_t>(at)] < 0)
      return false;
    const Entry &e = entries_[static_cast<size_t>(slots_[size_t(at)])];
    *value = std::string_view(pool_.data() + e.value_at, e.value_len);
    return true;
  }
  // Adds key (absent) with value; false without memory.
  bool insert(std::string_view key, std::string_view value) {
    if ((entries_.size() + 1) * 2 > slots_.size() && !grow())
      return false;
    uint64_t hash = text_hash(key);
    Entry e{hash, pool_.size(), key.size(), pool_.size() + key.size(),
            value.size()};
    size_t mark = pool_.size();
    if (!append(&pool_, key) || !append(&pool_, value) ||
        !entries_.reserve(entries_.size() + 1)) {
      pool_.truncate(mark);
      return false;
    }
    int at = slot_of(key, hash);
    slots_[static_cast<size_t>(at)] = static_cast<int>(entries_.size());
    entries_.push_back(e);
    return true;
  }

 private:
  struct Entry {
    uint64_t hash;
    size_t key_at, key_len, value_at, value_len;
  };
  std::string_view key_of(const Entry &e) const {
    return std::string_view(pool_.data() + e.key_at, e.key_len);
  }
  // The slot of key, or the empty slot it would take; -1 with no slots.
  int slot_of(std::string_view key, uint64_t hash) const {
    if (slots_.empty())
      return -1;
    size_t mask = slots_.size() - 1;
    size_t s = hash & mask;
    for (; slots_[s] >= 0; s = (s + 1) & mask) {
      const Entry &e = entries_[static_cast<size_t>(slots_[s])];
      if (e.hash == hash && key_of(e) == key)
        break;
    }
    return static_cast<int>(s);
  }
  bool grow() {
    Vec<int> bigger;
    if (!fill_to(&bigger, slots_.empty() ? 16 : slots_.size() * 2, -1))
      return false;
    size_t mask = bigger.size() - 1;
    for (size_t i = 0; i < entries_.size(); i++) {
      size_t s = entries_[i].hash & mask;
      while (bigger[s] >= 0)
        s = (s + 1) & mask;
      bigger[s] = static_cast<int>(i);
    }
    // Room first, so that a table the heap cannot grow keeps its slots.
    if (!slots_.reserve(bigger.size()))
      return false;
    slots_.clear();
    slots_.append(bigger.data(), bigger.size());
    return true;
  }
  Vec<Entry> entries_;
  Vec<int> slots_;
  Buf pool_;
};

// ---- Paths ----

using Components = Vec<std::string_view>;

// Splits text into components; false when it is empty or a component is
// empty or holds a byte other than a letter, digit or "_". *oom tells a
// lack of memory apart.
bool split_path(std::string_view text, Components *out, bool *oom) {
  out->clear();
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = _hdf_view(
        text, start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty())
      return false;
    for (char c : part)
      if (!vel_is_component_char(c))
        return false;
    if (!out->push_back(part)) {
      *oom = true;
      return false;
    }
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

// Paths held once each, as numbers: 0 is the root (the empty path), and
// every other path is a name below the path it extends.
class PathTable {
 public:
  static constexpr int kRoot = 0;
  bool init() {
    return entries_.push_back({-1, -1, -1, 0, 0, 0, 0}) &&
           fill_to(&slots_, 16, -1);
  }
  // The path of name below parent, added when new; -1 without memory.
  int child(int parent, std::string_view name) {
    uint64_t mixed =
        text_hash(name) + static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull;
    uint32_t hash = static_cast<uint32_t>(mixed ^ (mixed >> 32));
    size_t mask = slots_.size() - 1;
    size_t slot = hash & mask;
    for (; slots_[slot] >= 0; slot = (slot + 1) & mask) {
      const Entry &e = entries_[static_cast<size_t>(slots_[slot])];
      if (e.hash == hash && e.parent == parent && name_of(e) == name)
        return slots_[slot];
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      if (!grow())
        return -1;
      return child(parent, name);
    }
    if (!entries_.reserve(entries_.size() + 1))
      return -1;
    size_t mark = names_.size();
    if (!append(&names_, name))
      return -1;
    int id = static_cast<int>(entries_.size());
    Entry &up = entries_[static_cast<size_t>(parent)];
    Entry e{parent, -1, up.first_child, hash, up.depth + 1, mark, name.size()};
    up.first_child = id;
    entries_.push_back(e);
    slots_[slot] = id;
    return id;
  }
  int parent(int id) const { return entries_[size_t(id)].parent; }
  size_t depth(int id) const { return entries_[size_t(id)].depth; }
  std::string_view name(int id) const { return name_of(entries_[size_t(id)]); }
  // Appends the path's components from the one at index from on, joined by
  // ".", to out; false without memory.
  bool join(int id, size_t from, Buf *out) const {
    size_t d = depth(id);
    if (d <= from)
      return true;
    size_t begin = out->size();
    size_t length = 0;
    int at = id;
    for (size_t k = d; k > from; k--, at = parent(at))
      length += name(at).size() + (k > from + 1 ? 1 : 0);
    static const char kFill[64] = {0};
    for (size_t done = 0; done < length;
         done += std::min<size_t>(64, length - done))
      if (!out->append(kFill, std::min<size_t>(64, length - done))) {
        out->truncate(begin);
        return false;
      }
    size_t end = begin + length;
    at = id;
    for (size_t k = d; k > from; k--, at = parent(at)) {
      std::string_view n = name(at);
      end -= n.size();
      memcpy(out->data() + end, n.data(), n.size());
      if (k > from + 1)
        (*out)[--end] = '.';
    }
    return true;
  }
  // Whether path a begins with path b.
  bool below(int a, int b) const {
    while (depth(a) > depth(b))
      a = parent(a);
    return a == b;
  }
  // Calls visit(id) for id and every path below it that the table holds;
  // false without memory.
  template <typename Visit>
  bool visit_below(int id, Visit visit) const {
    Vec<int> pending;
    if (!pending.push_back(id))
      return false;
    while (!pending.empty()) {
      int at = pending.back();
      pending.pop();
      visit(at);
      for (int c = entries_[size_t(at)].first_child; c >= 0;
           c = entries_[size_t(c)].next_sibling)
        if (!pending.push_back(c))
          return false;
    }
    return true;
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
  std::string_view name_of(const Entry &e) const {
    return std::string_view(names_.data() + e.name_at, e.name_len);
  }
  bool grow() {
    Vec<int> bigger;
    if (!fill_to(&bigger, slots_.size() * 2, -1))
      return false;
    size_t mask = bigger.size() - 1;
    for (size_t id = 1; id < entries_.size(); id++) {
      size_t slot = entries_[id].hash & mask;
      while (bigger[slot] >= 0)
        slot = (slot + 1) & mask;
      bigger[slot] = static_cast<int>(id);
    }
    // Room first, so that a table the heap cannot grow keeps its slots.
    if (!slots_.reserve(bigger.size()))
      return false;
    slots_.clear();
    slots_.append(bigger.data(), bigger.size());
    return true;
  }

  Vec<Entry> entries_;
  Buf names_;
  Vec<int> slots_;
};

// The child of node named name, links not followed, for many look-ups: the
// child after the one found last is tried first, and a level of more than a
// few children is indexed by name when first searched, so that look-ups
// cost the same on a level of a million children as on one of ten. The
// datasets searched must not change while the lookup is in use.
class ChildLookup {
 public:
  // Null when absent; *oom set when an index could not be made.
  HDF *child(HDF *node, std::string_view name, bool *oom) {
    if (node == last_level_ && last_->next != nullptr &&
        last_->next->name != nullptr && name == last_->next->name) {
      last_ = last_->next;
      return last_;
    }
    size_t count = 0;
    for (HDF *c = node->child; c != nullptr && count <= kSmallLevel;
         c = c->next)
      count++;
    HDF *found = nullptr;
    if (count <= kSmallLevel) {
      for (HDF *c = node->child; c != nullptr && found == nullptr; c = c->next)
        if (c->name != nullptr && name == c->name)
          found = c;
    } else {
      int level = levels_.find(node);
      if (level < 0) {
        level = build(node);
        if (level < 0) {
          *oom = true;
          return nullptr;
        }
      }
      found = find(indexes_[size_t(level)], name);
    }
    if (found != nullptr) {
      last_level_ = node;
      last_ = found;
    }
    return found;
  }

 private:
  static constexpr size_t kSmallLevel = 8;
  struct Index {
    size_t at;    // in slots_
    size_t size;  // a power of two
  };
  HDF *find(const Index &index, std::string_view name) const {
    size_t mask = index.size - 1;
    for (size_t s = text_hash(name) & mask; slots_[index.at + s] != nullptr;
         s = (s + 1) & mask)
      if (name_of(slots_[index.at + s]) == name)
        return slots_[index.at + s];
    return nullptr;
  }
  // Indexes the children of node; the index's number, or -1.
  int build(HDF *node) {
    size_t count = 0;
    for (HDF *c = node->child; c != nullptr; c = c->next)
      count++;
    size_t size = 16;
    while (size < 2 * count)
      size *= 2;
    size_t at = slots_.size();
    if (!indexes_.reserve(indexes_.size() + 1) ||
        !fill_to(&slots_, at + size, static_cast<HDF *>(nullptr)))
      return -1;
    int number = static_cast<int>(indexes_.size());
    if (!levels_.insert(node, number)) {
      slots_.truncate(at);
      return -1;
    }
    indexes_.push_back({at, size});
    size_t mask = size - 1;
    for (HDF *c = node->child; c != nullptr; c = c->next) {
      if (c->name == nullptr)
        continue;
      std::string_view name = name_of(c);
      size_t s = text_hash(name) & mask;
      // The first of two children of one name wins, as in a walk.
      bool taken = false;
      for (; slots_[at + s] != nullptr && !taken; s = (s + 1) & mask)
        taken = name_of(slots_[at + s]) == name;
      if (!taken)
        slots_[at + s] = c;
    }
    return number;
  }

  PointerIndex levels_;
  Vec<Index> indexes_;
  Vec<HDF *> slots_;
  HDF *last_level_ = nullptr;
  HDF *last_ = nullptr;
};

// Where stores land in one dataset, which must not change while the
// resolver is in use: the paths in a PathTable and each link's target
// resolved once, so that every resolution costs the components it is given,
// whatever the links behind them. Links inside links are followed by
// recursion, at most kHdfLinkDepth deep.
class Resolver {
 public:
  bool init(HDF *root) {
    root_ = root;
    return table_.init();
  }
  HDF *root() const { return root_; }
  PathTable &table() { return table_; }
  const PathTable &table() const { return table_; }
  ChildLookup &lookup() { return lookup_; }
  // The store to path, relative to from (a path of the table whose node in
  // the dataset is node, null when missing): *id is where it lands and
  // *out the node there (null when missing).
  Result resolve(int from, HDF *node, const Components &path, bool follow_last,
                 int *id, HDF **out) {
    int height = 0;
    Result r = walk(from, node, path, follow_last, 0, id, out, &height);
    if (r == kOk && height > kHdfLinkDepth)
      return kFailed;
    return r == kTooDeep ? kFailed : r;
  }

 private:
  static constexpr int kResolving = 1;
  static constexpr int kDone = 2;
  static constexpr int kBroken = 3;
  struct Target {
    int state;  // 0 (not looked at yet), kResolving, kDone or kBroken
    int id;
    HDF *node;
    int height;  // links followed inside one another, this one included
  };

  Result walk(int from, HDF *node, const Components &path, bool follow_last,
              int nesting, int *id, HDF **out, int *height) {
    int at = from;
    HDF *here = node;
    int tallest = 0;
    for (size_t i = 0; i < path.size(); i++) {
      bool oom = false;
      HDF *child =
          here != nullptr ? lookup_.child(here, path[i], &oom) : nullptr;
      if (oom)
        return kNoMemory;
      bool last = i + 1 == path.size();
      if (child == nullptr || !child->is_link || (last && !follow_last)) {
        at = table_.child(at, path[i]);
        if (at < 0)
          return kNoMemory;
        here = child;
        continue;
      }
      int target = -1;
      if (Result r = follow(child, nesting, &target))
        return r;
      const Target &t = targets_[size_t(target)];
      tallest = std::max(tallest, t.height);
      at = t.id;
      here = t.node;
    }
    *id = at;
    *out = here;
    *height = tallest;
    return kOk;
  }

  // The target of link, met inside nesting resolutions of other links, as
  // a number in targets_. The first resolution of a link is kept for every
  // later one; one that fails only for being too deep from here is not.
  Result follow(HDF *link, int nesting, int *out) {
    int n = known_.find(link);
    if (n < 0) {
      if (!targets_.reserve(targets_.size() + 1))
        return kNoMemory;
      n = static_cast<int>(targets_.size());
      if (!known_.insert(link, n))
        return kNoMemory;
      targets_.push_back({0, 0, nullptr, 0});
    }
    Target &target = targets_[size_t(n)];
    if (target.state == kDone) {
      *out = n;
      return kOk;
    }
    // A link met again while its own target is being resolved: a cycle.
    if (target.state == kResolving || target.state == kBroken)
      return kFailed;
    if (nesting >= kHdfLinkDepth)
      return kTooDeep;
    // An empty target names the root, as in the library's resolution.
    Components path;
    std::string_view value = value_of(link);
    bool oom = false;
    if (!value.empty() && !split_path(value, &path, &oom)) {
      if (oom)
        return kNoMemory;
      target.state = kBroken;
      return kFailed;
    }
    target.state = kResolving;
    int id = PathTable::kRoot;
    HDF *node = nullptr;
    int height = 0;
    Result r = walk(PathTable::kRoot, root_, path, true, nesting + 1, &id,
                    &node, &height);
    Target &after = targets_[size_t(n)];  // targets_ may have moved
    if (r == kTooDeep || r == kNoMemory) {
      after.state = 0;
      return r;
    }
    if (r != kOk) {
      after.state = kBroken;
      return kFailed;
    }
    after = {kDone, id, node, height + 1};
    *out = n;
    return kOk;
  }

  HDF *root_ = nullptr;
  PathTable table_;
  ChildLookup lookup_;
  PointerIndex known_;
  Vec<Target> targets_;
};

// ---- Datasets compared ----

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

bool same_node(const HDF *a, const HDF *b) {
  if ((a->is_link != 0) != (b->is_link != 0))
    return false;
  if ((a->value == nullptr) != (b->value == nullptr))
    return false;
  if (a->value != nullptr && strcmp(a->value, b->value) != 0)
    return false;
  return same_attrs(a->attrs, b->attrs);
}

// Whether the node carries nothing: no value, not a link, no attributes,
// and only such children. Writers leave these out. kNoMemory, or kOk with
// *empty.
Result is_empty_node(HDF *node, bool *empty) {
  Vec<HDF *> pending;
  if (!pending.push_back(node))
    return kNoMemory;
  while (!pending.empty()) {
    HDF *n = pending.back();
    pending.pop();
    if (n->value != nullptr || n->is_link || n->attrs != nullptr) {
      *empty = false;
      return kOk;
    }
    for (HDF *c = n->child; c != nullptr; c = c->next)
      if (!pending.push_back(c))
        return kNoMemory;
  }
  *empty = true;
  return kOk;
}

// Compares two datasets as a reader sees them: values, link flags and
// targets, attribute lists (in order) and children by name; sibling order
// and empty nodes do not count. kOk with *same; on a difference, *where is
// the first path found that differs ("" for the roots).
Result same_dataset(HDF *a, HDF *b, bool *same, Buf *where) {
  struct Pair {
    HDF *a;
    HDF *b;
    size_t parent;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  ChildLookup lookup;
  Vec<Pair> pairs;
  Vec<size_t> pending;
  if (!pairs.push_back({a, b, kNone}) || !pending.push_back(0))
    return kNoMemory;
  // The path of pair and child, for the one that differs.
  auto differs = [&](size_t pair, const HDF *child) {
    Vec<const HDF *> names;
    *same = false;
    if (child != nullptr && !names.push_back(child))
      return kNoMemory;
    for (size_t at = pair; at != 0; at = pairs[at].parent)
      if (!names.push_back(pairs[at].a))
        return kNoMemory;
    where->clear();
    for (size_t i = names.size(); i-- > 0;)
      if ((where->size() > 0 && !append_char(where, '.')) ||
          !append(where, name_of(names[i])))
        return kNoMemory;
    return terminate(where) ? kOk : kNoMemory;
  };
  while (!pending.empty()) {
    size_t at = pending.back();
    pending.pop();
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
        bool oom = false;
        other = lookup.child(y, name_of(c), &oom);
        if (oom)
          return kNoMemory;
      }
      if (other == nullptr) {
        bool empty = false;
        if (is_empty_node(c, &empty) != kOk)
          return kNoMemory;
        if (!empty)
          return differs(at, c);
        continue;
      }
      if (!pairs.push_back({c, other, at}) ||
          !pending.push_back(pairs.size() - 1))
        return kNoMemory;
    }
    if (in_order && next == nullptr)
      continue;
    for (HDF *c = y->child; c != nullptr; c = c->next) {
      bool oom = false;
      if (lookup.child(x, name_of(c), &oom) != nullptr)
        continue;
      if (oom)
        return kNoMemory;
      bool empty = false;
      if (is_empty_node(c, &empty) != kOk)
        return kNoMemory;
      if (!empty)
        return differs(at, c);
    }
  }
  *same = true;
  return kOk;
}

// The node at the plain path id of table below root, links not followed.
HDF *plain_node(HDF *root, const PathTable &table, int id, ChildLookup *lookup,
                bool *oom) {
  if (id == PathTable::kRoot)
    return root;
  HDF *up = plain_node(root, table, table.parent(id), lookup, oom);
  return up != nullptr ? lookup->child(up, table.name(id), oom) : nullptr;
}

// Whether the nodes at path carry the same value and link flag in both
// datasets (both absent counts as the same).
bool same_value_at(HDF *a, HDF *b, const PathTable &table, int id, bool *oom) {
  ChildLookup la, lb;
  HDF *x = plain_node(a, table, id, &la, oom);
  HDF *y = plain_node(b, table, id, &lb, oom);
  bool x_link = x != nullptr && x->is_link;
  bool y_link = y != nullptr && y->is_link;
  const char *xv = x != nullptr ? x->value : nullptr;
  const char *yv = y != nullptr ? y->value : nullptr;
  if (x_link != y_link || (xv == nullptr) != (yv == nullptr))
    return false;
  return xv == nullptr || strcmp(xv, yv) == 0;
}

// ---- The plan ----

bool sets_value(const HdfItem &item) {
  return item.kind == HdfItemKind::kStatement && item.op != HdfOp::kBlock;
}

// Appends the first of EOM, EOM1, EOM2, ... that no read of body's lines,
// as the reader reads them, can be taken for. The reads depend only on the
// terminator's length, so body is split once per length; of the n reads,
// each can stand for one word only, so one of the first n + 1 is free.
bool choose_terminator(std::string_view body, Buf *out) {
  size_t reads = 0;
  _hdf_for_each_piece(body, 0, 3, [&](std::string_view) {
    reads++;
    return true;
  });
  Vec<bool> met;
  size_t split = 0;
  char word[32];
  for (size_t i = 0;; i++) {
    int len = i == 0 ? snprintf(word, sizeof word, "EOM")
                     : snprintf(word, sizeof word, "EOM%zu", i);
    size_t term = static_cast<size_t>(len);
    if (term != split) {
      split = term;
      met.clear();
      if (!fill_to(&met, 2 * reads + 2, false))
        return false;
      _hdf_for_each_piece(body, 0, split, [&](std::string_view piece) {
        if (piece.size() <= split || !vel_is_space(piece[split]) ||
            _hdf_view(piece, 0, 3) != "EOM")
          return true;
        size_t n = 0;
        for (size_t k = 3; k < split; k++) {
          char c = piece[k];
          if (c < '0' || c > '9' || (k == 3 && c == '0') || n > met.size())
            return true;
          n = n * 10 + static_cast<size_t>(c - '0');
        }
        if (n < met.size())
          met[n] = true;
        return true;
      });
    }
    if (i >= met.size() || !met[i])
      return append(out, std::string_view(word, term));
  }
}

// What an edit has planned: the sets and removals of the original text.
struct Placement {
  int item;  // the statement replaced, or the block added to (-1: the end)
  bool replace;
};
struct PlannedSet {
  int path;                    // in the resolver's table, links resolved
  size_t value_at, value_len;  // in Planner::values_
  Placement places[3];         // in order of preference
  int place_count;
  int current;
};
struct Range {
  size_t begin, end;
};

class Planner {
 public:
  // text and old (the dataset that text reads as) must outlive the
  // planner, and old stay unchanged.
  Result init(std::string_view text, const HdfScan *scan, HDF *old);

  Result resolve(const Components &path, int *id, HDF **node) {
    return resolver_.resolve(PathTable::kRoot, old_, path, false, id, node);
  }
  // Plans storing value at path, which lands at *id; kFailed when its
  // links cannot be followed (*why null) or it has no place (*why says
  // why, a static string).
  Result plan_set(const Components &path, std::string_view value, int *id,
                  const char **why);
  // Plans taking out what stores into the subtree at path; kFailed when
  // there is none.
  Result plan_del(const Components &path);
  Result render(Buf *out) const;

  const PathTable &table() const { return resolver_.table(); }
  Vec<PlannedSet> &sets() { return sets_; }
  size_t removed_count() const { return removed_.size(); }
  void truncate_removed(size_t n) { removed_.truncate(n); }
  size_t values_size() const { return values_.size(); }
  void truncate_values(size_t n) { values_.truncate(n); }
  // The set of path id, or -1.
  int set_of(int id) const {
    return size_t(id) < set_index_.size() ? set_index_[size_t(id)] : -1;
  }
  void forget_set(int id) { set_index_[size_t(id)] = -1; }
  // Puts back the sets as they were taken earlier (sets().size() can only
  // have grown since, or shrunk by a del); cannot fail.
  void restore_sets(const Vec<PlannedSet> &sets);

 private:
  static int lookup(const Vec<int> &per_path, int id) {
    return static_cast<size_t>(id) < per_path.size() ? per_path[size_t(id)]
                                                     : -1;
  }
  bool end_line(Buf *out) const {
    if (crlf_ && (out->size() == 0 || out->back() != '\r') &&
        !append_char(out, '\r'))
      return false;
    return append_char(out, '\n');
  }
  std::string_view value(const PlannedSet &set) const {
    return std::string_view(values_.data() + set.value_at, set.value_len);
  }
  bool multi_line(std::string_view value, bool glue_space, Buf *out,
                  std::string_view trailing) const;
  bool replacement(const HdfItem &item, std::string_view value, Buf *out) const;
  bool addition(int block, int path, std::string_view value, Buf *out) const;
  size_t addition_offset(int block) const;
  bool indent_of(int block, Buf *out) const;

  std::string_view text_;
  const HdfScan *scan_ = nullptr;
  HDF *old_ = nullptr;
  bool crlf_ = false;
  Resolver resolver_;
  Vec<int> target_;
  Vec<int> last_set_;
  Vec<int> last_block_;
  Vec<int> first_item_;
  Vec<int> next_item_;
  Vec<int> last_statement_;
  Vec<int> set_index_;  // per path: its set, or -1
  Vec<PlannedSet> sets_;
  Buf values_;
  Vec<Range> removed_;
};

Result Planner::init(std::string_view text, const HdfScan *scan, HDF *old) {
  text_ = text;
  scan_ = scan;
  old_ = old;
  size_t first_lf = text.find('\n');
  crlf_ = first_lf != std::string_view::npos && first_lf > 0 &&
          text[first_lf - 1] == '\r';
  if (!resolver_.init(old))
    return kNoMemory;
  size_t count = scan->items.size();
  Vec<HDF *> node;
  Vec<int> last_item;
  if (!fill_to(&target_, count, -1) || !fill_to(&next_item_, count, -1) ||
      !fill_to(&last_statement_, count + 1, -1) ||
      !fill_to(&node, count, static_cast<HDF *>(nullptr)))
    return kNoMemory;
  auto at = [](Vec<int> *per_path, int id) -> int * {
    if (!fill_to(per_path, size_t(id) + 1, -1))
      return nullptr;
    return &(*per_path)[size_t(id)];
  };
  Components name;
  for (size_t i = 0; i < count; i++) {
    const HdfItem &item = scan->items[i];
    if (item.kind != HdfItemKind::kStatement)
      continue;
    int slot_of_block = item.parent + 1;  // 0 for the top level
    last_statement_[static_cast<size_t>(slot_of_block)] = static_cast<int>(i);
    int from = PathTable::kRoot;
    HDF *from_node = old;
    if (item.parent >= 0) {
      from = target_[size_t(item.parent)];
      from_node = node[size_t(item.parent)];
      if (from < 0)
        continue;
    }
    bool oom = false;
    name.clear();
    if (!item.name.empty() && !split_path(item.name, &name, &oom)) {
      if (oom)
        return kNoMemory;
      continue;  // the reader refuses such a name
    }
    // A block line opens the node it finds, links followed to the end; a
    // store replaces a link at its last component.
    bool follow_last = item.op == HdfOp::kBlock || name.empty();
    int id;
    Result r =
        resolver_.resolve(from, from_node, name, follow_last, &id, &node[i]);
    if (r == kNoMemory)
      return r;
    if (r != kOk)
      continue;
    target_[i] = id;
    int *slot;
    if (sets_value(item)) {
      if ((slot = at(&last_set_, id)) == nullptr)
        return kNoMemory;
      *slot = static_cast<int>(i);
    }
    // A block still open where the reading ends can only take new lines
    // there, and not when the text ends inside a multi-line value.
    bool open_elsewhere =
        item.close < 0 &&
        (scan->open_at_end != static_cast<int>(i) || scan->open_value);
    if (item.op == HdfOp::kBlock && !open_elsewhere) {
      if ((slot = at(&last_block_, id)) == nullptr)
        return kNoMemory;
      *slot = static_cast<int>(i);
    }
    int *previous = at(&last_item, id);
    if (previous == nullptr || at(&first_item_, id) == nullptr)
      return kNoMemory;
    if (*previous < 0)
      first_item_[size_t(id)] = static_cast<int>(i);
    else
      next_item_[size_t(*previous)] = static_cast<int>(i);
    *previous = static_cast<int>(i);
  }
  return kOk;
}

Result Planner::plan_set(const Components &path, std::string_view value,
                         int *id, const char **why) {
  int target;
  HDF *node;
  *why = nullptr;
  Result r = resolve(path, &target, &node);
  if (r != kOk)
    return r;
  *id = target;
  int known = set_of(target);
  size_t at = values_.size();
  if (!append(&values_, value))
    return kNoMemory;
  if (known >= 0) {
    sets_[size_t(known)].value_at = at;
    sets_[size_t(known)].value_len = value.size();
    return kOk;
  }
  int last = lookup(last_set_, target);
  // The innermost block that encloses the path; of several that read into
  // the same node, the last.
  int block = -1;
  for (int id = target; id != PathTable::kRoot && block < 0;) {
    id = resolver_.table().parent(id);
    block = lookup(last_block_, id);
  }
  PlannedSet set{target, at, value.size(), {}, 0, 0};
  if (last >= 0)
    set.places[set.place_count++] = {last, true};
  if (block >= 0)
    set.places[set.place_count++] = {block, false};
  if (scan_->open_at_end < 0 && (scan_->stopped || !scan_->open_value))
    set.places[set.place_count++] = {-1, false};
  if (set.place_count == 0) {
    values_.truncate(at);
    *why = scan_->open_value
               ? "the text ends inside a multi-line value without its "
                 "terminator line"
               : "the text ends inside a block that does not enclose it";
    return kFailed;
  }
  if (!sets_.reserve(sets_.size() + 1) ||
      !fill_to(&set_index_, size_t(target) + 1, -1)) {
    values_.truncate(at);
    return kNoMemory;
  }
  set_index_[size_t(target)] = static_cast<int>(sets_.size());
  sets_.push_back(set);
  return kOk;
}

Result Planner::plan_del(const Components &path) {
  int target;
  HDF *node;
  Result r = resolve(path, &target, &node);
  if (r != kOk)
    return r;
  if (target == PathTable::kRoot)
    return kFailed;
  size_t mark = removed_.size();
  bool oom = false;
  bool walked = resolver_.table().visit_below(target, [&](int id) {
    if (static_cast<size_t>(id) >= first_item_.size())
      return;
    for (int i = first_item_[size_t(id)]; i >= 0; i = next_item_[size_t(i)]) {
      const HdfItem &item = scan_->items[size_t(i)];
      size_t end = item.end;
      if (item.op == HdfOp::kBlock)
        end = item.close >= 0 ? scan_->items[size_t(item.close)].end
                              : scan_->read_end;
      if (!removed_.push_back({item.begin, end}))
        oom = true;
    }
  });
  if (!walked || oom) {
    removed_.truncate(mark);
    return kNoMemory;
  }
  if (removed_.size() == mark)
    return kFailed;
  // The sets planned in the subtree go with it: their statements are
  // taken out, and the dataset asked for no longer holds their values.
  size_t kept = 0;
  for (size_t i = 0; i < sets_.size(); i++) {
    if (resolver_.table().below(sets_[i].path, target)) {
      forget_set(sets_[i].path);
      continue;
    }
    set_index_[size_t(sets_[i].path)] = static_cast<int>(kept);
    sets_[kept++] = sets_[i];
  }
  sets_.truncate(kept);
  return kOk;
}

void Planner::restore_sets(const Vec<PlannedSet> &sets) {
  for (size_t i = 0; i < sets_.size(); i++)
    forget_set(sets_[i].path);
  sets_.clear();
  // Within the room the sets had when they were taken: cannot fail.
  sets_.append(sets.data(), sets.size());
  for (size_t i = 0; i < sets_.size(); i++)
    set_index_[size_t(sets_[i].path)] = static_cast<int>(i);
}

bool Planner::multi_line(std::string_view value, bool glue_space, Buf *out,
                         std::string_view trailing) const {
  Buf body;
  if (!append(&body, value) ||
      (_hdf_stored_adds_lf(value) && !append_char(&body, '\n')))
    return false;
  size_t term_at = out->size();
  if (!append(out, glue_space ? " << " : "<< ") ||
      !choose_terminator(view(body), out))
    return false;
  size_t term_end = out->size();
  if (!append(out, trailing) || !end_line(out) || !append(out, view(body)))
    return false;
  size_t skip = glue_space ? 4 : 3;
  Buf term;
  if (!term.append(out->data() + term_at + skip, term_end - term_at - skip))
    return false;
  return append(out, view(term)) && end_line(out);
}

bool Planner::replacement(const HdfItem &item, std::string_view value,
                          Buf *out) const {
  std::string_view prefix =
      _hdf_view(text_, item.begin, item.op_begin - item.begin);
  bool has_operand = item.operand_begin < item.operand_end;
  std::string_view trailing =
      has_operand
          ? _hdf_view(text_, item.operand_end, item.line_end - item.operand_end)
          : _hdf_view(text_, item.op_end, item.line_end - item.op_end);
  bool glue = !prefix.empty() && !vel_is_space(prefix.back());
  if (!append(out, prefix))
    return false;
  if (_hdf_needs_multiline(value))
    return multi_line(value, glue, out, trailing);
  std::string_view space = " ";
  if (item.op == HdfOp::kSet && has_operand)
    space = _hdf_view(text_, item.op_end, item.operand_begin - item.op_end);
  if (item.op != HdfOp::kSet && glue && !append_char(out, ' '))
    return false;
  if (!append_char(out, '='))
    return false;
  if (!value.empty() && (!append(out, space) || !append(out, value)))
    return false;
  if (!append(out, trailing))
    return false;
  if (item.op == HdfOp::kMulti || item.end > item.line_end)
    return end_line(out);
  return true;
}

bool Planner::addition(int block, int path, std::string_view value,
                       Buf *out) const {
  if (!indent_of(block, out))
    return false;
  size_t from =
      block >= 0 ? resolver_.table().depth(target_[size_t(block)]) : 0;
  if (!resolver_.table().join(path, from, out))
    return false;
  if (_hdf_needs_multiline(value))
    return multi_line(value, true, out, std::string_view());
  if (!append(out, value.empty() ? " =" : " = ") || !append(out, value))
    return false;
  return end_line(out);
}

size_t Planner::addition_offset(int block) const {
  if (block >= 0) {
    int close = scan_->items[size_t(block)].close;
    return close >= 0 ? scan_->items[size_t(close)].begin : scan_->read_end;
  }
  return scan_->stopped ? scan_->items.back().begin : scan_->read_end;
}

bool Planner::indent_of(int block, Buf *out) const {
  int slot_of_block = block + 1;  // 0 for the top level
  int last = last_statement_[static_cast<size_t>(slot_of_block)];
  if (last >= 0) {
    const HdfItem &item = scan_->items[size_t(last)];
    return append(out,
                  _hdf_view(text_, item.begin, item.indent_end - item.begin));
  }
  if (block < 0)
    return true;
  const HdfItem &opener = scan_->items[size_t(block)];
  return append(out, _hdf_view(text_, opener.begin,
                               opener.indent_end - opener.begin)) &&
         append(out, "  ");
}

Result Planner::render(Buf *out) const {
  struct Edit {
    size_t begin;
    size_t end;
    int set;  // -1 for a removal
  };
  Vec<Range> removed;
  Vec<Edit> edits;
  if (!removed.append(removed_.data(), removed_.size()) ||
      !edits.reserve(removed_.size() + sets_.size()))
    return kNoMemory;
  std::sort(removed.data(), removed.data() + removed.size(),
            [](const Range &a, const Range &b) {
              return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
            });
  for (size_t i = 0; i < removed.size(); i++) {
    // Blocks nest, so ranges either hold one another or do not meet.
    if (!edits.empty() && removed[i].begin < edits.back().end) {
      edits.back().end = std::max(edits.back().end, removed[i].end);
      continue;
    }
    edits.push_back({removed[i].begin, removed[i].end, -1});
  }
  for (size_t k = 0; k < sets_.size(); k++) {
    const PlannedSet &set = sets_[k];
    const Placement &place = set.places[set.current];
    if (place.replace) {
      const HdfItem &item = scan_->items[size_t(place.item)];
      edits.push_back({item.begin, item.end, static_cast<int>(k)});
    } else {
      size_t offset = addition_offset(place.item);
      edits.push_back({offset, offset, static_cast<int>(k)});
    }
  }
  // Removals before the sets at one offset, the sets in their order.
  std::sort(edits.data(), edits.data() + edits.size(),
            [](const Edit &a, const Edit &b) {
              if (a.begin != b.begin)
                return a.begin < b.begin;
              return a.set < b.set;
            });
  out->clear();
  size_t cursor = 0;
  for (size_t e = 0; e < edits.size(); e++) {
    const Edit &edit = edits[e];
    if (edit.begin < cursor)
      continue;  // inside a removal: the reading back tells what it lost
    if (!append(out, _hdf_view(text_, cursor, edit.begin - cursor)))
      return kNoMemory;
    // Only the end of a text can lack its line feed.
    if (edit.begin == edit.end && out->size() > 0 && out->back() != '\n' &&
        !end_line(out))
      return kNoMemory;
    if (edit.set >= 0) {
      const PlannedSet &set = sets_[size_t(edit.set)];
      const Placement &place = set.places[set.current];
      bool done =
          place.replace
              ? replacement(scan_->items[size_t(place.item)], value(set), out)
              : addition(place.item, set.path, value(set), out);
      if (!done)
        return kNoMemory;
    }
    cursor = edit.end;
  }
  if (!append(out, _hdf_view(text_, cursor)) || !terminate(out))
    return kNoMemory;
  return kOk;
}

// ---- Reading ----

// Size of the name buffer of hdf_search_path (255 bytes and a NUL).
constexpr size_t kFullSize = 256;

// The file loader of one edit's reads. The first request of first_name
// during a read gets first_text; every other name is found along the load
// paths in force where its include line stands (or given to the caller's
// loader), read once and served from memory from then on, so that every
// read of the edit sees the same includes.
struct Loader {
  Buf first_name;  // NUL-terminated
  std::string_view first_text;
  bool served = true;
  HDF_FILELOAD_FUNC user = nullptr;
  void *user_ctx = nullptr;
  TextMap found;  // name and load paths: the file found
  TextMap texts;  // the file found (or the caller's name): its text

  VELERR *find(HDF *hdf, const char *filename, std::string_view *text);
  static VELERR *load(void *ctx, HDF *hdf, const char *filename,
                      char **contents);
};

VELERR *Loader::find(HDF *hdf, const char *filename, std::string_view *text) {
  Buf key;
  if (!append(&key, filename))
    return no_memory();
  if (filename[0] != '/' || user != nullptr) {
    for (HDF *dir = hdf_get_child(hdf, "hdf.loadpaths"); dir != nullptr;
         dir = hdf_obj_next(dir)) {
      const char *value = hdf_obj_value(dir);
      if (value != nullptr &&
          (!append_char(&key, '\0') || !append(&key, value)))
        return no_memory();
    }
  }
  std::string_view full = view(key);
  char path[kFullSize];
  if (user == nullptr && filename[0] != '/' && !found.find(view(key), &full)) {
    if (VELERR *err = _hdf_search_include(hdf, filename, path))
      return verr_pass(err);
    full = path;
    if (!found.insert(view(key), full))
      return no_memory();
  } else if (filename[0] == '/' && user == nullptr) {
    full = filename;
  }
  if (texts.find(full, text))
    return nullptr;
  char *loaded = nullptr;
  int len = 0;
  VELERR *err = nullptr;
  Buf name;
  if (!append(&name, full) || !terminate(&name))
    return no_memory();
  if (user != nullptr) {
    err = user(user_ctx, hdf, filename, &loaded);
    if (err == nullptr && loaded == nullptr)
      return verr_raise(VERR_ASSERT, "File loader gave no text for %s",
                        filename);
    if (loaded != nullptr)
      len = static_cast<int>(strlen(loaded));
  } else {
    err = _hdf_load_include(name.data(), &loaded, &len);
  }
  if (err != nullptr)
    return verr_pass(err);
  bool kept = texts.insert(view(name),
                           std::string_view(loaded, static_cast<size_t>(len)));
  free(loaded);
  if (!kept || !texts.find(view(name), text))
    return no_memory();
  return nullptr;
}

VELERR *Loader::load(void *ctx, HDF *hdf, const char *filename,
                     char **contents) {
  auto *loader = static_cast<Loader *>(ctx);
  *contents = nullptr;
  std::string_view text;
  if (!loader->served && strcmp(filename, loader->first_name.data()) == 0) {
    loader->served = true;
    text = loader->first_text;
  } else if (VELERR *err = loader->find(hdf, filename, &text)) {
    return verr_pass(err);
  }
  *contents = vel_strndup(text.data(), text.size());
  if (*contents == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to allocate memory to load file %s",
                      filename);
  return nullptr;
}

// The nodes that hold the caller's load paths while a read is made: "-" is
// not a name character, so no text can store into them.
void load_path_node(int i, char *name, size_t size) {
  snprintf(name, size, "hdf.loadpaths.-%d", i + 1);
}

HDF *plain_child(HDF *node, const char *name) {
  for (HDF *c = node != nullptr ? node->child : nullptr; c != nullptr;
       c = c->next)
    if (c->name != nullptr && strcmp(c->name, name) == 0)
      return c;
  return nullptr;
}

// Drops an error that changes nothing for the caller.
void ignore(VELERR *err) { verr_ignore(&err); }

// Takes the load paths out again, and the nodes that held only them.
void drop_load_paths(HDF *hdf, int count) {
  if (count == 0)
    return;
  char name[48];
  for (int i = 0; i < count; i++) {
    load_path_node(i, name, sizeof name);
    ignore(hdf_remove_tree(hdf, name));
  }
  HDF *top = plain_child(hdf, "hdf");
  bool empty = false;
  HDF *paths = plain_child(top, "loadpaths");
  if (paths != nullptr && is_empty_node(paths, &empty) == kOk && empty)
    ignore(hdf_remove_tree(hdf, "hdf.loadpaths"));
  top = plain_child(hdf, "hdf");
  if (top != nullptr && is_empty_node(top, &empty) == kOk && empty)
    ignore(hdf_remove_tree(hdf, "hdf"));
}

}  // namespace

namespace {

// What one text of an edit is planned on: the text, its items, the dataset
// it reads as, which the plan resolves in, and the plan.
struct Plan {
  Buf text;  // NUL-terminated
  HdfScan scan;
  HDF *old = nullptr;
  Planner planner;
  Vec<int> deleted;  // the paths of the deletions planned

  ~Plan() { hdf_destroy(&old); }
};

void drop(Plan **plan) {
  if (*plan == nullptr)
    return;
  (*plan)->~Plan();
  vel_free(*plan);
  *plan = nullptr;
}

}  // namespace

struct _hdf_edit {
  // What was opened: the name as given (for messages), and the file (links
  // followed; empty for a string).
  Buf name;
  Buf target;
  bool is_file = false;
  bool exists = false;
  struct stat st = {};
  int lock_fd = -1;
  unsigned flags = 0;
  Vec<char *> load_paths;  // copies
  Loader loader;
  Plan *plan = nullptr;
  HDF *data = nullptr;  // what edited reads as
  Buf edited;           // the edited text, NUL-terminated
  // With HDF_EDIT_DEFER_CHECKS: changes made since the text was last read
  // back (data is then the dataset asked for, edited the text before).
  bool unchecked = false;

  ~_hdf_edit() {
    drop(&plan);
    hdf_destroy(&data);
    for (size_t i = 0; i < load_paths.size(); i++)
      vel_free(load_paths[i]);
    if (lock_fd >= 0)
      vel_io_close(
          lock_fd);  // the description's last descriptor: the lock goes
  }
  VELERR *read(std::string_view text, HDF **out);
};

// Reads text as the file opened, its includes through the edit's loader,
// into a new dataset *out (null on failure).
VELERR *_hdf_edit::read(std::string_view text_read, HDF **out) {
  *out = nullptr;
  HDF *hdf = nullptr;
  if (VELERR *err = hdf_init(&hdf))
    return verr_pass(err);
  char node[48];
  for (size_t i = 0; i < load_paths.size(); i++) {
    load_path_node(static_cast<int>(i), node, sizeof node);
    if (VELERR *err = hdf_set_value(hdf, node, load_paths[i])) {
      hdf_destroy(&hdf);
      return verr_pass(err);
    }
  }
  loader.first_text = text_read;
  loader.served = false;
  hdf_register_fileload(hdf, &loader, Loader::load);
  VELERR *err = hdf_read_file(hdf, loader.first_name.data());
  hdf_register_fileload(hdf, nullptr, nullptr);
  loader.served = true;
  if (err != nullptr) {
    hdf_destroy(&hdf);
    return verr_pass(err);
  }
  drop_load_paths(hdf, static_cast<int>(load_paths.size()));
  *out = hdf;
  return nullptr;
}

namespace {

// ---- The file ----

constexpr const char kLockSuffix[] = ".lock";
// How long a wait for the lock goes before the caller hears of it, and how
// often it looks at the clock meanwhile.
constexpr double kLockPatience = 1.0;
constexpr long kLockTickUs = 100000;

bool set_text(Buf *buf, std::string_view text) {
  buf->clear();
  return append(buf, text) && terminate(buf);
}

// A failure of a system call, "WHAT: the text of errno" with what made
// from fmt.
VELERR *system_failure(int type, const char *fmt, ...) VEL_PRINTF(2, 3);
VELERR *system_failure(int type, const char *fmt, ...) {
  int saved = errno;
  char what[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  char reason[128];
  // The GNU strerror_r may return a static string instead of filling reason.
  const char *text = strerror_r(saved, reason, sizeof reason);
  errno = saved;
  return verr_raise(type, "%s: %s", what, text);
}

// The file that an edit of path edits: path looked up like a file to read
// (along the load paths, then as named), a symbolic link followed.
VELERR *find_target(HDF_EDIT *ed, const char *path) {
  Buf found;
  if (!set_text(&found, path))
    return no_memory();
  if (path[0] != '/' && ed->load_paths.size() > 0) {
    HDF *scratch = nullptr;
    VELERR *err = hdf_init(&scratch);
    char node[48], full[kFullSize];
    for (size_t i = 0; err == nullptr && i < ed->load_paths.size(); i++) {
      load_path_node(static_cast<int>(i), node, sizeof node);
      err = hdf_set_value(scratch, node, ed->load_paths[i]);
    }
    if (err == nullptr)
      err = hdf_search_path(scratch, path, full);
    hdf_destroy(&scratch);
    if (err == nullptr && !set_text(&found, full))
      return no_memory();
    if (err != nullptr && !verr_handle(&err, VERR_NOT_FOUND))
      return verr_pass(err);
  }
  struct stat st;
  bool seen = vel_io_lstat(found.data(), &st) == 0;
  // Unseen, a link would be replaced by the new file, its target left.
  if (!seen && errno != ENOENT)
    return system_failure(VERR_SYSTEM, "%s", path);
  if (seen && S_ISLNK(st.st_mode)) {
    char *real = realpath(found.data(), nullptr);
    if (real == nullptr)
      return system_failure(VERR_SYSTEM, "%s", path);
    bool kept = set_text(&found, real);
    free(real);
    if (!kept)
      return no_memory();
  }
  if (vel_io_stat(found.data(), &st) == 0 && !S_ISREG(st.st_mode))
    return verr_raise(VERR_IO, "%s: not a regular file", path);
  std::string_view name = view(found);
  size_t slash = name.rfind('/');
  Buf dir;
  if (!set_text(&dir, slash == std::string_view::npos
                          ? std::string_view(".")
                          : _hdf_view(name, 0, slash + 1)))
    return no_memory();
  if (vel_io_stat(dir.data(), &st) != 0)
    return system_failure(VERR_SYSTEM, "%s", path);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return system_failure(VERR_SYSTEM, "%s", path);
  }
  ed->target.clear();
  if (!append(&ed->target, view(found)) || !terminate(&ed->target))
    return no_memory();
  return nullptr;
}

// Whether the edit may edit its file as it stands: one that exists must be
// one the process could write in place (the effective ids, access lists
// included), although the commit replaces it: write access to the
// directory alone would let it replace a file it may not change.
VELERR *check_editable(HDF_EDIT *ed) {
  ed->exists = vel_io_stat(ed->target.data(), &ed->st) == 0;
  if (!ed->exists && errno != ENOENT)
    return system_failure(VERR_SYSTEM, "%s", ed->name.data());
  if (ed->exists &&
      faccessat(AT_FDCWD, ed->target.data(), W_OK, AT_EACCESS) != 0)
    return system_failure(VERR_IO,
                          "%s: only a file that could be written in place "
                          "is edited",
                          ed->name.data());
  return nullptr;
}

// FNV-1a: a short tag that tells long names apart in their lock's name.
uint32_t name_tag(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The name of target's lock file: target and ".lock", or, for a file name
// too long for that, its first bytes, a hash of the whole name and ".lock".
bool lock_name(std::string_view target, Buf *out) {
  size_t slash = target.rfind('/');
  size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  out->clear();
  if (target.size() - base + sizeof kLockSuffix - 1 <= NAME_MAX)
    return append(out, target) && append(out, kLockSuffix) && terminate(out);
  char tag[16];
  snprintf(tag, sizeof tag, ".%08x", name_tag(_hdf_view(target, base)));
  size_t keep = NAME_MAX - strlen(tag) - (sizeof kLockSuffix - 1);
  while (keep > 0 &&
         (static_cast<unsigned char>(target[base + keep]) & 0xC0) == 0x80)
    keep--;  // not in the middle of a character
  return append(out, _hdf_view(target, 0, base + keep)) && append(out, tag) &&
         append(out, kLockSuffix) && terminate(out);
}

// Gives the lock file fd the owner and group of the file where the process
// may, the file's access list (so that the users it lets write the file may
// take the lock) and the file's mode bits for the owner and the group; a
// lock file of another group than the file's gets no group bits.
void follow_file(int fd, const struct stat &lock, const char *target,
                 const struct stat &file) {
  if (lock.st_uid != file.st_uid && vel_io_fchown(fd, file.st_uid, -1) != 0 &&
      errno != EPERM)
    return;
  bool same_group =
      lock.st_gid == file.st_gid || vel_io_fchown(fd, -1, file.st_gid) == 0;
  static const char kAcl[] = "system.posix_acl_access";
  ssize_t size = vel_io_getxattr(target, kAcl, nullptr, 0);
  if (size > 0 && same_group) {
    char *acl = static_cast<char *>(vel_malloc(static_cast<size_t>(size)));
    if (acl != nullptr) {
      size = vel_io_getxattr(target, kAcl, acl, static_cast<size_t>(size));
      if (size > 0)
        (void)vel_io_fsetxattr(fd, kAcl, acl, static_cast<size_t>(size), 0);
      vel_free(acl);
    }
  }
  mode_t mode = file.st_mode & (same_group ? 0660 : 0600);
  if ((lock.st_mode & 07777) != mode)
    (void)vel_io_fchmod(fd, mode);
}

VELERR *open_lock(HDF_EDIT *ed, const char *path) {
  constexpr int kFlags =
      O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  const char *file = ed->name.data();
  const struct stat *file_st = ed->exists ? &ed->st : nullptr;
  // Made private, then given the file's owner, group and mode.
  mode_t create_mode = file_st != nullptr ? file_st->st_mode & 0600 : 0660;
  bool created = false;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; attempt++) {
    fd = vel_io_open(path, kFlags | O_CREAT | O_EXCL, create_mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
      fd = vel_io_open(path, kFlags);
    if (fd < 0 && errno != ENOENT)
      break;  // ENOENT: removed between the two opens
  }
  struct stat st;
  if (fd < 0) {
    int error = errno;
    if (vel_io_lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
      return verr_raise(VERR_LOCK,
                        "%s: the lock file %s is a symbolic link, which is "
                        "not followed",
                        file, path);
    errno = error;
    return system_failure(VERR_LOCK, "%s: cannot open the lock file %s", file,
                          path);
  }
  ed->lock_fd = fd;
  if (vel_io_fstat(fd, &st) != 0)
    return system_failure(VERR_LOCK, "%s: %s", file, path);
  if (!S_ISREG(st.st_mode))
    return verr_raise(VERR_LOCK, "%s: the lock file %s is not a regular file",
                      file, path);
  if (st.st_nlink == 0)
    return verr_raise(VERR_LOCK,
                      "%s: the lock file %s was removed as it was opened, "
                      "and is not used",
                      file, path);
  if (st.st_nlink != 1)
    return verr_raise(VERR_LOCK,
                      "%s: the lock file %s has other names (hard links), "
                      "and is not used",
                      file, path);
  if (file_st != nullptr &&
      (created || st.st_uid == geteuid() || geteuid() == 0)) {
    follow_file(fd, st, ed->target.data(), *file_st);
    if (vel_io_fstat(fd, &st) != 0)
      return system_failure(VERR_LOCK, "%s: %s", file, path);
  }
  bool group_may_write_file =
      file_st == nullptr ||
      (file_st->st_gid == st.st_gid && (file_st->st_mode & S_IWGRP) != 0);
  if ((st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && !group_may_write_file))
    return verr_raise(VERR_LOCK,
                      "%s: the lock file %s may be written by users who may "
                      "not write %s (any of them could hold the lock), and "
                      "is not used",
                      file, path, file);
  return nullptr;
}

double seconds_since(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

VELERR *wait_lock(HDF_EDIT *ed, const char *path,
                  const HDF_EDIT_OPTIONS &options) {
  const char *file = ed->name.data();
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(ed->lock_fd, F_OFD_SETLK, &whole) == 0)
    return nullptr;
  if (errno != EAGAIN && errno != EACCES)
    return system_failure(VERR_LOCK, "%s: cannot lock %s", file, path);
  double limit = options.wait_seconds;
  // Tried again at every tick: a library may not take a signal over to be
  // woken from a blocking wait.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool said = false;
  VELERR *err = nullptr;
  while (true) {
    double waited = seconds_since(start);
    if (!said && waited >= kLockPatience &&
        (limit < 0 || limit >= kLockPatience)) {
      if (options.waiting != nullptr)
        options.waiting(options.waiting_ctx, path);
      said = true;
    }
    if (limit >= 0 && waited >= limit) {
      err = verr_raise(VERR_LOCK,
                       "%s: gave up waiting for the lock %s after %g seconds "
                       "(another edit holds it); %s left unchanged",
                       file, path, limit, file);
      break;
    }
    struct timespec tick = {0, kLockTickUs * 1000};
    nanosleep(&tick, nullptr);
    if (fcntl(ed->lock_fd, F_OFD_SETLK, &whole) == 0)
      break;
    if (errno != EAGAIN && errno != EACCES) {
      err = system_failure(VERR_LOCK, "%s: cannot lock %s", file, path);
      break;
    }
  }
  return err;
}

VELERR *refuse_irregular(const char *path) {
  return verr_raise(VERR_IO,
                    "File %s is not a regular file (edits read no pipes, "
                    "FIFOs or devices)",
                    path);
}

// Reads the regular file at path whole into *text, and its status into
// *st, without blocking. A missing file is VERR_NOT_FOUND.
VELERR *load_regular(const char *path, Buf *text, struct stat *st) {
  text->clear();
  struct stat before;
  if (vel_io_stat(path, &before) != 0) {
    if (errno == ENOENT)
      return verr_raise(VERR_NOT_FOUND, "File %s not found", path);
    return verr_raise_errno(VERR_SYSTEM, "Unable to stat file %s", path);
  }
  if (!S_ISREG(before.st_mode))
    return refuse_irregular(path);
  int fd = vel_io_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return verr_raise(VERR_NOT_FOUND, "File %s not found", path);
    return verr_raise_errno(VERR_SYSTEM, "Unable to open file %s", path);
  }
  struct stat now;
  VELERR *err = nullptr;
  if (vel_io_fstat(fd, &now) != 0) {
    err = verr_raise_errno(VERR_SYSTEM, "Unable to stat file %s", path);
  } else if (!S_ISREG(now.st_mode)) {
    err = refuse_irregular(path);
  } else if (now.st_size >= INT_MAX) {
    errno = EFBIG;
    err = verr_raise_errno(VERR_SYSTEM, "Unable to read file %s", path);
  }
  if (err == nullptr) {
    // The size seen now, or less when the file shrinks meanwhile.
    size_t size = static_cast<size_t>(now.st_size);
    char *into = text->grow_by(size);
    if (into == nullptr)
      err = no_memory();
    size_t done = 0;
    while (err == nullptr && done < size) {
      ssize_t got = vel_io_read(fd, into + done, size - done);
      if (got == 0)
        break;
      if (got < 0) {
        if (errno == EINTR)
          continue;
        err = verr_raise_errno(VERR_SYSTEM, "Unable to read file %s", path);
        break;
      }
      done += static_cast<size_t>(got);
    }
    text->truncate(err == nullptr ? done : 0);
    if (err == nullptr && !terminate(text))
      err = no_memory();
  }
  vel_io_close(fd);
  if (err != nullptr)
    return err;
  *st = now;
  return nullptr;
}

}  // namespace

namespace {

// The name an edit of a string goes by in messages.
constexpr const char kStringName[] = "<text>";

template <typename T>
T *make() {
  void *room = vel_malloc(sizeof(T));
  return room != nullptr ? new (room) T() : nullptr;
}

// A plan of text for ed: the text scanned and read. VERR_PARSE when the
// text breaks the reader's rules.
VELERR *make_plan(HDF_EDIT *ed, std::string_view text, Plan **out) {
  *out = nullptr;
  Plan *plan = make<Plan>();
  if (plan == nullptr || !set_text(&plan->text, text)) {
    drop(&plan);
    return no_memory();
  }
  std::string_view held = view(plan->text);
  // Read first: what the reader refuses, it refuses in its own words.
  VELERR *err = ed->read(held, &plan->old);
  if (err != nullptr)
    err = verr_pass(err);
  HdfScanStatus status = HdfScanStatus::kScanned;
  if (err == nullptr)
    status = _hdf_scan_text(held, &plan->scan);
  if (status == HdfScanStatus::kNoMemory)
    err = no_memory();
  else if (status == HdfScanStatus::kBroken)
    err = verr_raise(VERR_PARSE, "%s: cannot edit: line %d: %s",
                     ed->name.data(), plan->scan.lines, plan->scan.broken);
  if (err == nullptr && plan->planner.init(held, &plan->scan, plan->old) != kOk)
    err = no_memory();
  if (err != nullptr) {
    drop(&plan);
    return err;
  }
  *out = plan;
  return nullptr;
}

VELERR *open_edit(HDF_EDIT **ed, const char *path, const char *text,
                  const HDF_EDIT_OPTIONS *given) {
  static const HDF_EDIT_OPTIONS kNone = {};
  const HDF_EDIT_OPTIONS &options = given != nullptr ? *given : kNone;
  if (options.load_path_count > 0 && options.load_paths == nullptr)
    return verr_raise(VERR_ASSERT, "Invalid call: NULL load_paths");
  if (VELERR *err = verr_init())
    return err;
  HDF_EDIT *e = make<HDF_EDIT>();
  if (e == nullptr)
    return no_memory();
  e->flags = options.flags;
  e->loader.user = options.loader;
  e->loader.user_ctx = options.loader_ctx;
  VELERR *err = nullptr;
  if (!e->load_paths.reserve(size_t(options.load_path_count) + 1))
    err = no_memory();
  for (int i = 0; err == nullptr && i < options.load_path_count; i++) {
    char *copy = options.load_paths[i] != nullptr
                     ? vel_strdup(options.load_paths[i])
                     : nullptr;
    if (copy == nullptr)
      err = options.load_paths[i] == nullptr
                ? verr_raise(VERR_ASSERT, "Invalid call: NULL load path")
                : no_memory();
    else if (!e->load_paths.push_back(copy)) {
      vel_free(copy);
      err = no_memory();
    }
  }
  Buf loaded;
  std::string_view opened;
  if (err == nullptr && path != nullptr) {
    e->is_file = true;
    if (!set_text(&e->name, path))
      err = no_memory();
    if (err == nullptr && path[0] == '\0')
      err = verr_raise(VERR_ASSERT, "Invalid call: an empty file name");
    if (err == nullptr)
      err = find_target(e, path);
    if (err == nullptr)
      err = check_editable(e);
    Buf lock;
    if (err == nullptr && !lock_name(view(e->target), &lock))
      err = no_memory();
    if (err == nullptr)
      err = open_lock(e, lock.data());
    if (err == nullptr)
      err = wait_lock(e, lock.data(), options);
    if (err == nullptr) {
      // Read again under the lock: another edit may have replaced it.
      err = load_regular(e->target.data(), &loaded, &e->st);
      e->exists = err == nullptr;
      if (err != nullptr && verr_handle(&err, VERR_NOT_FOUND))
        err = nullptr;
    }
    opened = view(loaded);
  } else if (err == nullptr) {
    if (!set_text(&e->name, kStringName))
      err = no_memory();
    opened = text;
  }
  if (err == nullptr && !set_text(&e->loader.first_name,
                                  e->is_file ? view(e->target) : view(e->name)))
    err = no_memory();
  if (err == nullptr)
    err = make_plan(e, opened, &e->plan);
  if (err == nullptr)
    err = e->read(opened, &e->data);
  if (err == nullptr && !set_text(&e->edited, opened))
    err = no_memory();
  if (err != nullptr) {
    e->~_hdf_edit();
    vel_free(e);
    return verr_pass(err);
  }
  *ed = e;
  return nullptr;
}

// What the edited text reads as, anew, to be changed into the dataset
// asked for (a copy of the dataset would not keep its links).
VELERR *copy_data(HDF_EDIT *ed, HDF **out) {
  return verr_pass(ed->read(view(ed->edited), out));
}

// Whether the dotted path where lies in the subtree of path id.
bool lies_below(const PathTable &table, int id, std::string_view where,
                Buf *joined) {
  joined->clear();
  if (!table.join(id, 0, joined) || !terminate(joined))
    return false;
  std::string_view path = view(*joined);
  return where.substr(0, path.size()) == path &&
         (where.size() == path.size() || where[path.size()] == '.');
}

// Why an edit whose text reads back as another dataset than expected,
// first differing at where, cannot be made.
VELERR *refusal(HDF_EDIT *ed, std::string_view where) {
  const char *file = ed->name.data();
  const PathTable &table = ed->plan->planner.table();
  Buf joined;
  Vec<PlannedSet> &sets = ed->plan->planner.sets();
  Vec<int> &deleted = ed->plan->deleted;
  for (size_t i = 0; !where.empty() && i < sets.size() + deleted.size(); i++) {
    bool is_set = i < sets.size();
    int id = is_set ? sets[i].path : deleted[i - sets.size()];
    if (!lies_below(table, id, where, &joined))
      continue;
    if (is_set)
      return verr_raise(VERR_ASSERT,
                        "%s: cannot set %.*s: an include later in %s sets "
                        "it again wherever %s could; %s left unchanged",
                        file, static_cast<int>(where.size()), where.data(),
                        file, file, file);
    return verr_raise(VERR_ASSERT,
                      "%s: cannot delete %s: %.*s would remain (an included "
                      "file or a link defines it too); %s left unchanged",
                      file, joined.data(), static_cast<int>(where.size()),
                      where.data(), file);
  }
  if (where.empty())
    return verr_raise(VERR_ASSERT,
                      "%s: editing its text would change the root's own "
                      "value too (a copy or a link depends on what changed); "
                      "%s left unchanged",
                      file, file);
  return verr_raise(VERR_ASSERT,
                    "%s: editing its text would change %.*s too (a copy or "
                    "a link depends on what changed); %s left unchanged",
                    file, static_cast<int>(where.size()), where.data(), file);
}

// The failure of a read of the edited text: what the reader says, with the
// places it names, in the words of the edit of file.
VELERR *reads_back_not(HDF_EDIT *ed, VELERR *inner) {
  if (inner == VELERR_INTERNAL || verr_match(inner, VERR_NOMEM))
    return inner;
  STRING what;
  string_init(&what);
  verr_error_string(inner, &what);
  VELERR *err = nullptr;
  HDF_ERROR_LOCATION places[8];
  int count = hdf_error_locations(inner, places, 8);
  const char *message = hdf_error_message(inner);
  bool opened = false;
  for (int i = 0; err == nullptr && i < count && i < 8; i++) {
    char own[300];
    snprintf(own, sizeof own, "[%s:%d]", places[i].file, places[i].line);
    if (i == 0 && strncmp(message, own, strlen(own)) == 0)
      continue;
    err = string_appendf(&what, "%s%s:%d", opened ? ", " : " (at ",
                         places[i].file, places[i].line);
    opened = true;
  }
  if (err == nullptr && opened)
    err = string_append(&what, ")");
  verr_ignore(&inner);
  if (err != nullptr) {
    string_clear(&what);
    return err;
  }
  const char *file = ed->name.data();
  err = verr_raise(VERR_PARSE,
                   "%s: the edited text does not read back: %s; %s left "
                   "unchanged",
                   file, what.buffer != nullptr ? what.buffer : "", file);
  string_clear(&what);
  return err;
}

// Renders the plan until the text reads back as expected, moving each set
// whose value reads back otherwise to its next placement; refuses the edit
// when no set can move. On success ed takes expected's place by the
// dataset read and the text rendered; expected (unless it is ed's dataset)
// is released either way.
VELERR *verify(HDF_EDIT *ed, HDF *expected) {
  Planner &planner = ed->plan->planner;
  Buf rendered;
  VELERR *err = nullptr;
  while (err == nullptr) {
    if (planner.render(&rendered) != kOk) {
      err = no_memory();
      break;
    }
    HDF *fresh = nullptr;
    if ((err = ed->read(view(rendered), &fresh)) != nullptr) {
      err = reads_back_not(ed, err);
      break;
    }
    bool same = false;
    Buf where;
    if (same_dataset(expected, fresh, &same, &where) != kOk) {
      hdf_destroy(&fresh);
      err = no_memory();
      break;
    }
    if (same && !ed->edited.reserve(rendered.size() + 1)) {
      hdf_destroy(&fresh);
      err = no_memory();
      break;
    }
    if (same) {
      if (ed->data != expected)
        hdf_destroy(&ed->data);
      else
        hdf_destroy(&expected);
      ed->data = fresh;
      ed->edited.clear();
      ed->edited.append(rendered.data(), rendered.size() + 1);  // room made
      ed->edited.pop();
      break;
    }
    bool moved = false;
    bool oom = false;
    Vec<PlannedSet> &sets = planner.sets();
    for (size_t i = 0; i < sets.size(); i++) {
      PlannedSet &set = sets[i];
      if (same_value_at(expected, fresh, planner.table(), set.path, &oom) ||
          set.current + 1 >= set.place_count)
        continue;
      set.current++;
      moved = true;
    }
    hdf_destroy(&fresh);
    if (oom)
      err = no_memory();
    else if (!moved)
      err = refusal(ed, where.size() > 0 ? view(where) : std::string_view());
  }
  if (expected != ed->data)
    hdf_destroy(&expected);
  return err;
}

// What a set or del may change of the plan, to put back on failure.
struct Snapshot {
  Vec<PlannedSet> sets;
  size_t values = 0;
  size_t removed = 0;
  size_t deleted = 0;
  bool take(Plan *plan) {
    values = plan->planner.values_size();
    removed = plan->planner.removed_count();
    deleted = plan->deleted.size();
    Vec<PlannedSet> &now = plan->planner.sets();
    return sets.append(now.data(), now.size()) &&
           plan->deleted.reserve(deleted + 1);
  }
  void restore(Plan *plan) {
    plan->planner.restore_sets(sets);
    plan->planner.truncate_values(values);
    plan->planner.truncate_removed(removed);
    plan->deleted.truncate(deleted);
  }
};

}  // namespace

VELERR *hdf_edit_open(HDF_EDIT **ed, const char *path, unsigned flags) {
  VEL_REFUSE_NULL(ed);
  VEL_REFUSE_NULL(path);
  HDF_EDIT_OPTIONS options = {};
  options.flags = flags;
  *ed = nullptr;
  return verr_pass(open_edit(ed, path, nullptr, &options));
}

VELERR *hdf_edit_open_options(HDF_EDIT **ed, const char *path,
                              const HDF_EDIT_OPTIONS *options) {
  VEL_REFUSE_NULL(ed);
  VEL_REFUSE_NULL(path);
  *ed = nullptr;
  return verr_pass(open_edit(ed, path, nullptr, options));
}

VELERR *hdf_edit_open_string(HDF_EDIT **ed, const char *text, unsigned flags) {
  VEL_REFUSE_NULL(ed);
  VEL_REFUSE_NULL(text);
  HDF_EDIT_OPTIONS options = {};
  options.flags = flags;
  *ed = nullptr;
  return verr_pass(open_edit(ed, nullptr, text, &options));
}

VELERR *hdf_edit_open_string_options(HDF_EDIT **ed, const char *text,
                                     const HDF_EDIT_OPTIONS *options) {
  VEL_REFUSE_NULL(ed);
  VEL_REFUSE_NULL(text);
  *ed = nullptr;
  return verr_pass(open_edit(ed, nullptr, text, options));
}

void hdf_edit_close(HDF_EDIT **ed) {
  if (ed == nullptr || *ed == nullptr)
    return;
  (*ed)->~_hdf_edit();
  vel_free(*ed);
  *ed = nullptr;
}

HDF *hdf_edit_data(HDF_EDIT *ed) { return ed != nullptr ? ed->data : nullptr; }

VELERR *hdf_edit_text(HDF_EDIT *ed, char **text) {
  VEL_REFUSE_NULL(text);
  *text = nullptr;
  VEL_REFUSE_NULL(ed);
  if (ed->unchecked) {
    Buf rendered;
    if (ed->plan->planner.render(&rendered) != kOk)
      return no_memory();
    *text = vel_strndup(rendered.data(), rendered.size());
  } else {
    *text = vel_strndup(ed->edited.data(), ed->edited.size());
  }
  if (*text == nullptr)
    return no_memory();
  return nullptr;
}

VELERR *hdf_edit_set(HDF_EDIT *ed, const char *name, const char *value) {
  VEL_REFUSE_NULL(ed);
  VEL_REFUSE_NULL(name);
  VEL_REFUSE_NULL(value);
  Plan *plan = ed->plan;
  Components path;
  bool oom = false;
  if (!split_path(name, &path, &oom))
    return oom ? no_memory()
               : verr_raise(VERR_ASSERT, "Invalid path '%s'", name);
  Snapshot snapshot;
  if (!snapshot.take(plan))
    return no_memory();
  std::string_view text(value);
  const char *why = nullptr;
  int id = -1;
  VELERR *err = nullptr;
  Result planned = plan->planner.plan_set(path, text, &id, &why);
  if (planned == kNoMemory)
    err = no_memory();
  else if (planned != kOk && why == nullptr)
    err = verr_raise(VERR_ASSERT, "%s: cannot follow the links on %s",
                     ed->name.data(), name);
  else if (planned != kOk)
    err = verr_raise(VERR_ASSERT, "%s: no place to add %s: %s", ed->name.data(),
                     name, why);
  bool deferred = (ed->flags & HDF_EDIT_DEFER_CHECKS) != 0;
  HDF *expected = deferred ? ed->data : nullptr;
  if (err == nullptr && !deferred)
    err = copy_data(ed, &expected);
  Buf stored;
  if (err == nullptr &&
      (!append(&stored, text) ||
       (_hdf_stored_adds_lf(text) && !append_char(&stored, '\n')) ||
       !terminate(&stored)))
    err = no_memory();
  if (err == nullptr)
    err = hdf_set_value(expected, name, stored.data());
  if (err != nullptr) {
    if (!deferred)
      hdf_destroy(&expected);
    snapshot.restore(plan);
    return err;
  }
  if (deferred) {
    ed->unchecked = true;
    return nullptr;
  }
  err = verify(ed, expected);
  if (err != nullptr) {
    snapshot.restore(plan);
    return verr_pass(err);
  }
  return nullptr;
}

VELERR *hdf_edit_del(HDF_EDIT *ed, const char *name) {
  VEL_REFUSE_NULL(ed);
  VEL_REFUSE_NULL(name);
  Plan *plan = ed->plan;
  Components path;
  bool oom = false;
  if (!split_path(name, &path, &oom))
    return oom ? no_memory()
               : verr_raise(VERR_ASSERT, "Invalid path '%s'", name);
  const char *file = ed->name.data();
  int id = -1;
  HDF *node = nullptr;
  Result r = plan->planner.resolve(path, &id, &node);
  if (r == kNoMemory)
    return no_memory();
  bool empty = true;
  if (r == kOk && node != nullptr && is_empty_node(node, &empty) != kOk)
    return no_memory();
  if (r != kOk || node == nullptr || empty)
    return verr_raise(VERR_NOT_FOUND, "%s: %s not found", file, name);
  Snapshot snapshot;
  if (!snapshot.take(plan))
    return no_memory();
  r = plan->planner.plan_del(path);
  if (r != kOk) {
    snapshot.restore(plan);
    if (r == kNoMemory)
      return no_memory();
    return verr_raise(VERR_ASSERT,
                      "%s: cannot delete %s: %s does not define it itself (an "
                      "included file does); %s left unchanged",
                      file, name, file, file);
  }
  plan->deleted.push_back(id);
  bool deferred = (ed->flags & HDF_EDIT_DEFER_CHECKS) != 0;
  HDF *expected = deferred ? ed->data : nullptr;
  VELERR *err = deferred ? nullptr : copy_data(ed, &expected);
  // Where the deletion lands in the dataset asked for so far.
  Resolver resolver;
  int where = -1;
  HDF *at = nullptr;
  if (err == nullptr && !resolver.init(expected))
    err = no_memory();
  if (err == nullptr) {
    r = resolver.resolve(PathTable::kRoot, expected, path, false, &where, &at);
    if (r == kNoMemory)
      err = no_memory();
  }
  Buf joined;
  if (err == nullptr && r == kOk) {
    if (!resolver.table().join(where, 0, &joined) || !terminate(&joined))
      err = no_memory();
    else
      err = hdf_remove_tree(expected, joined.data());
  }
  if (err != nullptr) {
    if (!deferred)
      hdf_destroy(&expected);
    snapshot.restore(plan);
    return verr_pass(err);
  }
  if (deferred) {
    ed->unchecked = true;
    return nullptr;
  }
  err = verify(ed, expected);
  if (err != nullptr) {
    snapshot.restore(plan);
    return verr_pass(err);
  }
  return nullptr;
}

namespace {

// The new text, and what a commit may change of the file it replaces.
struct NewText {
  std::string_view text;
  bool allow_owner_change;
  const char *file;
  bool refused;  // check_owner refused the new file
};

VELERR *write_new_text(void *ctx, FILE *fp) {
  auto *text = static_cast<NewText *>(ctx);
  fwrite(text->text.data(), 1, text->text.size(), fp);
  return nullptr;
}

// The name of user uid (its number when it has none), into buf.
const char *user_name(uid_t uid, char *buf, size_t size) {
  struct passwd pw, *found = nullptr;
  char room[1024];
  if (getpwuid_r(uid, &pw, room, sizeof room, &found) == 0 && found != nullptr)
    snprintf(buf, size, "%s", found->pw_name);
  else
    snprintf(buf, size, "%ld", static_cast<long>(uid));
  return buf;
}

const char *group_name(gid_t gid, char *buf, size_t size) {
  struct group gr, *found = nullptr;
  char room[1024];
  if (getgrgid_r(gid, &gr, room, sizeof room, &found) == 0 && found != nullptr)
    snprintf(buf, size, "%s", found->gr_name);
  else
    snprintf(buf, size, "%ld", static_cast<long>(gid));
  return buf;
}

// Refuses a new file whose owner or group the process could not keep.
VELERR *check_owner(void *ctx, const struct stat *old,
                    const struct stat *made) {
  auto *text = static_cast<NewText *>(ctx);
  if (text->allow_owner_change ||
      (made->st_uid == old->st_uid && made->st_gid == old->st_gid))
    return nullptr;
  char what[600] = "";
  char a[128], b[128];
  if (made->st_uid != old->st_uid)
    snprintf(what, sizeof what, "its owner from %s to %s",
             user_name(old->st_uid, a, sizeof a),
             user_name(made->st_uid, b, sizeof b));
  if (made->st_gid != old->st_gid) {
    size_t used = strlen(what);
    snprintf(what + used, sizeof what - used, "%s from %s to %s",
             used > 0 ? " and its group" : "its group",
             group_name(old->st_gid, a, sizeof a),
             group_name(made->st_gid, b, sizeof b));
  }
  text->refused = true;
  return verr_raise(VERR_IO,
                    "%s: replacing it would change %s (the process may not "
                    "keep them; HDF_EDIT_ALLOW_OWNER_CHANGE allows that); %s "
                    "left unchanged",
                    text->file, what, text->file);
}

}  // namespace

VELERR *hdf_edit_commit(HDF_EDIT *ed) {
  VEL_REFUSE_NULL(ed);
  if (ed->unchecked) {
    Snapshot snapshot;
    if (!snapshot.take(ed->plan))
      return no_memory();
    if (VELERR *err = verify(ed, ed->data)) {
      snapshot.restore(ed->plan);
      return verr_pass(err);
    }
    ed->unchecked = false;
  }
  if (!ed->is_file)
    return nullptr;
  std::string_view edited = view(ed->edited);
  if (ed->exists && edited == view(ed->plan->text))
    return nullptr;
  // The text read once more, which the edit goes on from once written.
  Plan *next = nullptr;
  if (VELERR *err = make_plan(ed, edited, &next))
    return verr_pass(err);
  if (next == nullptr)
    return no_memory();  // make_plan gives a plan whenever it succeeds
  bool same = false;
  Buf where;
  if (same_dataset(ed->data, next->old, &same, &where) != kOk) {
    drop(&next);
    return no_memory();
  }
  if (!same) {
    drop(&next);
    return verr_raise(VERR_ASSERT,
                      "%s: the edited text no longer reads as the edit asked "
                      "(at %s)",
                      ed->name.data(), where.size() > 0 ? where.data() : "");
  }
  NewText text{edited, (ed->flags & HDF_EDIT_ALLOW_OWNER_CHANGE) != 0,
               ed->name.data(), false};
  VELERR *err =
      _hdf_write_atomic(ed->target.data(), write_new_text, &text, check_owner);
  if (err != nullptr) {
    drop(&next);
    return verr_pass(err);
  }
  drop(&ed->plan);
  ed->plan = next;
  ed->exists = true;
  return nullptr;
}
