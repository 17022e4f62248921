// vel_hdf_store.cc: every store into the dataset: the general store, which
// walks a path creating what is missing and follows links, and the cursor
// through which the reader stores a block's statements. Calls the node
// blocks and the walk of vel_hdf_core_priv.h; the vocabulary is in
// HACKING.md.
#include "vel_hdf.h"

#include <string.h>

#include <atomic>

#include "vel_hdf_core_priv.h"

using namespace hdf_core;

namespace {

// Where a dotted store through the cursor begins its walk: at node, the
// node that the walk of the name's first depth components would reach,
// with the component that starts at bytes into the name.
struct Resume {
  HDF *node;
  int depth;
  size_t at;
};

// What a dotted store through the cursor learns on its way, for the memo
// of the statement after.
struct PathSeen {
  HDF *reached;    // the node of the last component but one, when no link
                   // was followed; else null
  int count;       // the components before the last
  HDF *made_at;    // the level where the store made its first node above
                   // the last level; null: it made none
  int made_depth;  // that node's component
  HDF *made_prev;  // the predecessor it was given
};

// The whole of a name that ends with a NUL, for messages.
constexpr size_t kWholeName = SIZE_MAX;

// A length as the precision of a "%.*s" (a longer text ends at its NUL).
inline int shown(size_t len) {
  return len < size_t(INT_MAX) ? int(len) : INT_MAX;
}

// One store: what is stored, and how far it has come.
struct Store {
  const char *value;
  HdfOwn own;
  HdfAs as;
  HDF_ATTR *attr;
  bool handed_over;  // attr (and a taken value) now belong to the dataset
  int links_left = kHdfLinkBudget;
  size_t value_len = kLengthUnknown;  // strlen(value), when the caller knows
  size_t name_len = kWholeName;       // the bytes of the name messages show
  bool direct = true;                 // no link followed
  // A dotted store through the reader's cursor (null for any other): the
  // cursor's memo records the walk's nodes, its path fill the last level.
  HdfCursor *cursor = nullptr;
  PathSeen *seen = nullptr;      // set with cursor
  const Resume *from = nullptr;  // the walk begins there (null: at the top)
};

// A component of a path: its bytes, and their name_hash.
struct Comp {
  const char *text;
  size_t len;
  uint32_t hash;
};

// Where a look-up left a level: the predecessor of the match, or the last
// child when there is none (where a new child goes), and the children a
// scan passed over (which tell whether the level wants its index).
struct Place {
  HDF *prev;
  int count;
};

// What the cursor knows of a level it has just come to.
inline HdfLevelFill level_fill(const HDF *level) {
  return HdfLevelFill{level->child == nullptr, 0, nullptr, 0};
}

// The bit of a name in HdfLevelFill::names.
uint64_t fill_bit(uint32_t hash) { return uint64_t(1) << (hash & 63); }

// fill (may be null) when it still describes the level of parent, else
// null; a fill that no longer does never will again. The fill's road pays
// on small levels, where a new name's look-up would pass every child.
// Measured (100,000 leaves, ns/leaf, on against off): blocks layout 48.7
// against 50.5, with ten keys a level 30.1 against 31.5, with three 43.0
// against 44.6; paths layout with ten keys a level 35.9 against 37.5.
HdfLevelFill *fill_holding(HdfLevelFill *fill, const HDF *parent) {
  if (fill == nullptr || !fill->known || !_hdf_road_on(kHdfRoadLevelFill))
    return nullptr;
  if (parent->last_child == fill->last && parent->hash == nullptr)
    return fill;
  fill->known = false;
  return nullptr;
}

// A new child of the level that fill (null: none) describes is its last.
void fill_add(HdfLevelFill *fill, HDF *child, uint32_t hash) {
  if (fill == nullptr)
    return;
  fill->count++;
  fill->last = child;
  fill->names |= fill_bit(hash);
}

// One component looked up at current for a store through the index or a
// scan, the lookup cache neither read nor written; *place is where it left
// the level.
__attribute__((always_inline)) inline HDF *find_for_store(HDF *current,
                                                          const Comp &comp,
                                                          Place *place) {
  place->count = 0;
  if (current->hash != nullptr) {
    place->prev = current->last_child;
    return index_lookup(current, comp.text, comp.len);
  }
  HDF *before = nullptr;
  for (HDF *c = current->child; c != nullptr; c = c->next) {
    if (name_is(c, comp.text, comp.len, comp.hash)) {
      place->prev = before;
      return c;
    }
    before = c;
    ++place->count;
  }
  place->prev = before;
  return nullptr;
}

// The child that the lookup cache of current holds, when it is comp and
// still sits where it was found; else null.
__attribute__((always_inline)) inline HDF *cached_for_store(HDF *current,
                                                            const Comp &comp,
                                                            Place *place) {
  HDF *cached = current->cached_child;
  if (cached == nullptr || !name_is(cached, comp.text, comp.len, comp.hash))
    return nullptr;
  HDF *cached_prev = current->cached_prev;
  if (cached_prev == nullptr ? current->child != cached
                             : cached_prev->next != cached)
    return nullptr;
  place->count = 0;
  place->prev = cached_prev;
  return cached;
}

// find_for_store through the lookup cache, which a match found otherwise
// then holds.
HDF *lookup_for_store(HDF *current, const Comp &comp, Place *place) {
  VEL_HDF_WORK(kHdfWorkLookup);
  if (HDF *cached = cached_for_store(current, comp, place))
    return cached;
  HDF *found = find_for_store(current, comp, place);
  if (found != nullptr) {
    current->cached_child = found;
    current->cached_prev = place->prev;
  }
  return found;
}

// lookup_for_store, the cache read but not written.
HDF *peek_for_store(HDF *current, const Comp &comp, Place *place) {
  VEL_HDF_WORK(kHdfWorkLookup);
  if (HDF *cached = cached_for_store(current, comp, place))
    return cached;
  return find_for_store(current, comp, place);
}

#ifdef VEL_INTERNAL_CHECKS
constexpr int kFillCheckedUpTo = 256;
#endif

// The look-up of a store in a level that fill (null: none) describes, a
// fill that holds (fill_holding): when the name's bit is not in it, the
// name is certainly not in the level, and the look-up would pass every
// child and find nothing (the cache cannot name one of them, and a miss
// writes none), so *place is what it would have given. cached: through the
// lookup cache, else without it.
inline HDF *lookup_in_fill(HDF *current, const Comp &comp,
                           const HdfLevelFill *fill, bool cached,
                           Place *place) {
  if (fill != nullptr && (fill->names & fill_bit(comp.hash)) == 0) {
    VEL_HDF_ROAD_USED(kHdfRoadLevelFill);
#ifdef VEL_INTERNAL_CHECKS
    // The plain look-up, on levels small enough to keep the check linear.
    Place plain;
    VEL_HDF_ASSERT(fill->count > kFillCheckedUpTo ||
                       (find_for_store(current, comp, &plain) == nullptr &&
                        plain.prev == fill->last && plain.count == fill->count),
                   "a level fill took a name for new that is not");
#endif
    *place = Place{fill->last, fill->count};
    return nullptr;
  }
  return cached ? lookup_for_store(current, comp, place)
                : find_for_store(current, comp, place);
}

// A merge scans the list for each entry it brings while that costs less
// than this many comparisons in all; a longer one looks the keys up in a
// table (one allocation), so that it costs the entries, not their product.
constexpr size_t kAttrScanWork = 256;

size_t list_length(const HDF_ATTR *a) {
  size_t n = 0;
  for (; a != nullptr; a = a->next)
    ++n;
  return n;
}

// The entries of a merge by key, in open addressing: at most half full, the
// first entry of each key (a list may hold a key twice; the scan finds the
// first), a null key apart.
struct AttrTable {
  HDF_ATTR **slots = nullptr;  // null: the merge scans
  size_t mask = 0;
  HDF_ATTR *null_key = nullptr;
  IndexKey key;
};

// A table for merging src into dest when scanning would cost too much and
// memory can be had; else none (slots null), and the merge scans.
void attr_table(const HDF_ATTR *dest, const HDF_ATTR *src, AttrTable *table) {
  size_t m = list_length(src);
  if (m <= 1)
    return;
  size_t n = list_length(dest) + m;
  if (n <= kAttrScanWork / m || n > SIZE_MAX / 4 / sizeof(HDF_ATTR *))
    return;
  size_t cap = 16;
  while (cap < 2 * n)
    cap *= 2;
  table->slots = static_cast<HDF_ATTR **>(vel_calloc(cap, sizeof(HDF_ATTR *)));
  table->mask = cap - 1;
  table->key = draw_index_key();
}

// The slot of key: the entry that holds it, or the empty slot it would take.
HDF_ATTR **attr_slot(AttrTable &table, const char *key) {
  if (key == nullptr)
    return &table.null_key;
  size_t at = keyed_hash(table.key, key, strlen(key)) & table.mask;
  for (;; at = (at + 1) & table.mask) {
    HDF_ATTR **slot = &table.slots[at];
    if (*slot == nullptr)
      return slot;
    VEL_HDF_WORK(kHdfWorkAttrKey);
    if ((*slot)->key != nullptr && strcmp((*slot)->key, key) == 0)
      return slot;
  }
}

// The first entry of dest (and of what was added to it) with the key of
// incoming, or null, scanning from dest; *last becomes dest's last entry.
HDF_ATTR *scan_key(HDF_ATTR *dest, const HDF_ATTR *incoming, HDF_ATTR **last) {
  for (HDF_ATTR *entry = dest;; entry = entry->next) {
    VEL_HDF_WORK(kHdfWorkAttrKey);
    if (same_key(entry->key, incoming->key))
      return entry;
    if (entry->next == nullptr) {
      *last = entry;
      return nullptr;
    }
  }
}

// _merge_attr through table, which is released.
void merge_attr(HDF_ATTR *dest, HDF_ATTR *src, AttrTable &table) {
  HDF_ATTR *last = dest;
  if (table.slots != nullptr) {
    for (HDF_ATTR *entry = dest; entry != nullptr; entry = entry->next) {
      HDF_ATTR **slot = attr_slot(table, entry->key);
      if (*slot == nullptr)
        *slot = entry;
      last = entry;
    }
  }
  while (src != nullptr) {
    HDF_ATTR *incoming = src;
    src = src->next;
    incoming->next = nullptr;
    HDF_ATTR **slot = nullptr;
    HDF_ATTR *entry;
    if (table.slots != nullptr) {
      slot = attr_slot(table, incoming->key);
      entry = *slot;
    } else {
      entry = scan_key(dest, incoming, &last);
    }
    if (entry != nullptr) {
      vel_free(entry->value);
      entry->value = incoming->value;
      vel_free(incoming->key);
      vel_free(incoming);
      continue;
    }
    last->next = incoming;
    last = incoming;
    if (slot != nullptr)
      *slot = incoming;
  }
  vel_free(table.slots);
}

// The value, attributes and (when set_link) link flag of a store applied to
// the node n. The new value is copied first: when that fails, n keeps all it
// had and the attribute list handed over is released.
VELERR *apply_update(HDF *n, const char *name, Store &s, bool set_link) {
  s.handed_over = true;
  char *value = const_cast<char *>(s.value);
  bool same = s.value == n->value;
  if (!same && value != nullptr && s.own == HdfOwn::kCopy) {
    value = s.value_len != kLengthUnknown ? vel_strndup(s.value, s.value_len)
                                          : vel_strdup(s.value);
    if (value == nullptr) {
      _dealloc_hdf_attr(&s.attr);
      return VEL_RAISE_AS(
          kSetValue, VERR_NOMEM, "Unable to duplicate value %.*s for %.*s",
          shown(s.value_len), s.value, shown(s.name_len), text_or_null(name));
    }
  }
  if (n->attrs == nullptr)
    n->attrs = s.attr;
  else
    _merge_attr(n->attrs, s.attr);
  s.attr = nullptr;
  if (n->is_link || (set_link && s.as == HdfAs::kLink))
    reshape(n);
  if (set_link)
    n->is_link = s.as == HdfAs::kLink ? 1 : 0;
  if (!same) {
    drop_value(n);
    n->value = value;
    n->owns_value = value != nullptr && s.own != HdfOwn::kBorrow;
    value_stored(n);
  }
  note_parts(n);
  return nullptr;
}

// Adds the unlinked node hn to the index of current, building the index
// first when the level has just grown past the threshold. On failure the
// index holds exactly the children it held before, or is gone.
__attribute__((always_inline)) inline VELERR *index_new_child(HDF *current,
                                                              HDF *hn,
                                                              int count) {
  if (current->hash == nullptr) {
    if (count <= kHdfIndexThreshold)
      return nullptr;
    VELERR *err = _hdf_hash_level(current);
    if (err != nullptr)
      return VEL_PASS_AS(kSetValue, err);
  }
  uint32_t passed = chain_passed(current);
  VELERR *err = ve_hash_insert(current->hash, hn, hn);
  index_inserted(current, passed);
  if (err == nullptr)
    return nullptr;
  // A failed growth keeps the entry; the node will not be linked.
  ve_hash_remove(current->hash, hn);
  return VEL_PASS_AS(kSetValue, err);
}

// Creates the child comp of current and links it at the end of the level,
// where the look-up left it (place). The last component gets the store's
// value, link flag and attributes. On failure nothing of the node remains.
// (Inline in the short roads, where it is most of a line's work.)
__attribute__((always_inline)) inline VELERR *new_child(HDF *current,
                                                        const Comp &comp,
                                                        const Place &place,
                                                        bool last, Store &s,
                                                        HDF **out) {
  *out = nullptr;
  HDF *hn = nullptr;
  VELERR *err =
      last ? alloc_hdf(&hn,
                       NodeSpec{comp.text, comp.len, comp.hash, s.value,
                                s.value_len, s.own},
                       current->top)
           : alloc_hdf(&hn,
                       NodeSpec{comp.text, comp.len, comp.hash, nullptr,
                                kLengthUnknown, HdfOwn::kBorrow},
                       current->top);
  if (err != nullptr)
    return VEL_PASS_AS(kSetValue, err);
  err = index_new_child(current, hn, place.count);
  if (err != nullptr) {
    if (s.own != HdfOwn::kCopy) {
      hn->value = nullptr;  // still the caller's
      hn->owns_value = 0;
    }
    free_node(hn);
    return err;
  }
  if (current->child == nullptr)
    current->child = hn;
  else
    place.prev->next = hn;
  current->last_child = hn;
  if (last) {
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): no error, a node
    hn->is_link = s.as == HdfAs::kLink ? 1 : 0;
    hn->attrs = s.attr;
    s.handed_over = true;
    if (hn->attrs != nullptr)
      hold(hn);
    if (hn->value != nullptr)
      value_stored(hn);
  }
  *out = hn;
  return nullptr;
}

// new_child for the general store, kept out of its loop.
__attribute__((noinline)) VELERR *create_child(HDF *current, const Comp &comp,
                                               const Place &place, bool last,
                                               Store &s, HDF **out) {
  return new_child(current, comp, place, last, s, out);
}

// Room on the held list for what one store may add to it before it follows
// a link (which is a store of its own): the node stored into and a level
// that gets its index on the way. Made before the store changes anything.
// A failure names the first len bytes of name (all of it when len is
// kWholeName), which need not end there.
VELERR *make_room(HDF *hdf, const char *name, size_t len = kWholeName) {
  if (reserve_held(root_block(hdf), 2))
    return nullptr;
  return VEL_RAISE_AS(kSetValue, VERR_NOMEM,
                      "Unable to allocate memory to set %.*s", shown(len),
                      text_or_null(name));
}

// The store of name from hdf; whole is the name the caller gave (null: name
// itself), which messages show.
VELERR *store(HDF *hdf, const char *name, Store &s, HDF **out_node, int depth,
              const char *whole = nullptr);

// The slot of link's memo.
inline LinkMemo &memo_of(RootBlock *root, const HDF *link) {
  uint64_t at = uint64_t(reinterpret_cast<uintptr_t>(link));
  return root->link_memos[(at * 0x9E3779B97F4A7C15u) >> 61];
}

// The node that a store through link goes on from, as the walk resolves
// the link one level deeper than depth: its target path walked from the
// root, nodes missing on the way made without values and links on the way
// followed (each one level deeper again); the root for a link made without
// a target path. *deep is how far below depth the links it followed
// nested. rest, the path that follows, is for the message of a target with
// an empty component. The memo of the link spares the walk of a target
// found before, which a store through the same link again and again would
// otherwise repeat for each store; the links are counted as the walk would
// have counted them.
VELERR *follow(HDF *link, Store &s, int depth, const char *rest,
               const char *whole, HDF **out, int *deep) {
  *out = nullptr;
  *deep = 0;
  if (depth >= kHdfLinkDepth || s.links_left <= 0)
    return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                        "Too many links followed to set %s", whole);
  --s.links_left;
  s.direct = false;
  HDF *top = link->top;
  const char *path = link->value;
  if (path == nullptr) {
    *out = top;
    return nullptr;
  }
  if (*path == '\0')
    return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                        "Unable to set Empty component .%s", rest);
  RootBlock *root = root_block(top);
  LinkMemo &memo = memo_of(root, link);
  if (memo.link == link && memo.shape == root->shape &&
      depth + memo.deep < kHdfLinkDepth && s.links_left >= memo.links) {
    s.links_left -= memo.links;
    *deep = memo.deep;
    *out = memo.target;
    return nullptr;
  }
  if (VELERR *room = make_room(top, whole))
    return room;
  int left = s.links_left;
  HDF *current = top;
  for (const char *comp = path;;) {
    const char *next;
    size_t len = component(comp, &next);
    if (len == 0)
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s.%s", path, rest);
    // The caches are read but not written: a store that finds the target
    // in the memo leaves them as this walk does.
    Comp c{comp, len, name_hash(comp, len)};
    Place place;
    HDF *node = peek_for_store(current, c, &place);
    if (node == nullptr) {
      VELERR *err = create_child(current, c, place, false, s, &node);
      if (err != nullptr)
        return err;
    } else if (node->is_link) {
      int below;
      VELERR *err = follow(node, s, depth + 1, next != nullptr ? next : rest,
                           whole, &node, &below);
      if (err != nullptr)
        return VEL_PASS_AS(kSetValue, err);
      if (below + 1 > *deep)
        *deep = below + 1;
    }
    current = node;
    if (next == nullptr)
      break;
    comp = next;
  }
  memo = LinkMemo{link, current, root->shape, left - s.links_left, *deep};
  *out = current;
  return nullptr;
}

// Continues a store on the target side of link, from the node that the
// link stands for (follow) with the path rest: links one after another in
// a path are followed in turn, each as deep as the first, as the walk does.
VELERR *store_through(HDF *link, const char *rest, Store &s, HDF **out_node,
                      int depth, const char *whole) {
  HDF *target;
  int deep;
  if (VELERR *err = follow(link, s, depth, rest, whole, &target, &deep))
    return VEL_PASS_AS(kSetValue, err);
  if (*rest == '\0')  // "link." must not store into the target itself
    return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                        "Unable to set Empty component %s", whole);
  return VEL_PASS_AS(kSetValue, store(target, rest, s, out_node, depth, whole));
}

// The store's step at the last component, comp (len bytes, the at-th of
// name) in current: the node is created or updated there. Through the
// cursor's path fill when s.cursor is given, which it keeps up to date, and
// s.seen learns where the store came (reached, when no link was followed).
// (Inline in the reader's road for a leaf under the memo's node, where it
// is most of the work.)
__attribute__((always_inline)) inline VELERR *store_last(
    HDF *current, const Comp &comp, int at, const char *name, Store &s,
    HDF **out_node) {
  HdfLevelFill *fill = nullptr;
  if (s.cursor != nullptr) {
    if (s.direct) {
      s.seen->reached = current;
      s.seen->count = at;
    }
    if (s.cursor->path_level != current) {
      s.cursor->path_level = current;
      s.cursor->path_fill = level_fill(current);
    }
    fill = &s.cursor->path_fill;
  }
  Place place;
  fill = fill_holding(fill, current);
  HDF *node = lookup_in_fill(current, comp, fill, true, &place);
  if (node == nullptr) {
    VELERR *err = new_child(current, comp, place, true, s, &node);
    if (err != nullptr)
      return err;
    fill_add(fill, node, comp.hash);
  } else {
    VELERR *err = apply_update(node, name, s, true);
    if (err != nullptr)
      return err;
  }
  if (out_node != nullptr)
    *out_node = node;
  return nullptr;
}

// Resuming at the memo (from): the statement before shared the name's first
// from.depth components, came to their nodes with no link
// followed and succeeded, and nothing else has been stored since. The walk
// of those components then meets levels that have not changed since that
// store's walk (new nodes aside, below): it changed only the level of its
// last component but one (its new or updated child, its index, its cache),
// which is none of the levels above from.node in a tree without links. A
// cache that validated then validates now and is left alone; one written
// by a scan (match and its true predecessor) now validates; one written
// after an index look-up (match and last child, which never validates)
// would be written again with the same pair. So walking again would find
// the same nodes and leave every cache as it is.
// When the statement before created nodes above from.node (the first of
// them, made, a child of memo.made_at), the walk would find them and write
// the caches
// that their creation did not: at made_at, whose cache named another child
// (or did not validate) and still does, made and its predecessor, or made
// and the last child (made) after an index look-up; at each new node above
// from.node, its one child found first by a scan. Nodes it created at
// from.node or below lie on levels that this store walks itself.
// The name's first component is not empty and hdf is no link (the
// statement before began there too), so the store begins as the general
// one would after those checks: with room on the held list.
void catch_up(const HdfMemo &memo, const Resume &from) {
  HDF *level = memo.made_at;
  if (level == nullptr || memo.made_depth >= from.depth)
    return;
  HDF *made = level->last_child;
  level->cached_child = made;
  level->cached_prev = level->hash != nullptr ? made : memo.made_prev;
  for (HDF *n = made; n != from.node; n = n->child) {
    n->cached_child = n->child;
    n->cached_prev = nullptr;
  }
}

VELERR *store(HDF *hdf, const char *name, Store &s, HDF **out_node, int depth,
              const char *whole) {
  if (out_node != nullptr)
    *out_node = nullptr;
  if (whole == nullptr)
    whole = name;
  if (hdf == nullptr)
    return VEL_RAISE_AS(kSetValue, VERR_ASSERT, "Unable to set %s on NULL hdf",
                        text_or_null(whole));
  HDF *current = hdf;
  const char *comp = name;
  const char *rest;
  size_t len;
  int at = 0;  // the component's position in the name
  if (s.from != nullptr) {
    VELERR *room = make_room(hdf, whole);
    if (room != nullptr)
      return room;
    // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker): from is
    catch_up(s.cursor->memo, *s.from);  // given only with the cursor
    current = s.from->node;
    at = s.from->depth;
    comp = name + s.from->at;
    s.from = nullptr;  // a link met below goes the general way
    len = component(comp, &rest);
    if (len == 0)
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s", whole);
  } else {
    if (is_empty(name)) {
      VELERR *err = make_room(hdf, whole);
      if (err == nullptr)
        err = apply_update(hdf, whole, s, false);
      if (err != nullptr)
        return err;
      if (out_node != nullptr)
        *out_node = hdf;
      return nullptr;
    }
    len = component(comp, &rest);
    if (len == 0)
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s", whole);
    if (hdf->is_link)
      return store_through(hdf, name, s, out_node, depth, whole);
    VELERR *room = make_room(hdf, whole);
    if (room != nullptr)
      return room;
  }
  for (;;) {
    Comp c{comp, len, name_hash(comp, len)};
    if (rest == nullptr)
      return store_last(current, c, at, whole, s, out_node);
    Place place;
    HDF *node = lookup_for_store(current, c, &place);
    if (node == nullptr) {
      VELERR *err = create_child(current, c, place, false, s, &node);
      if (err != nullptr)
        return err;
      if (s.cursor != nullptr && s.seen->made_at == nullptr) {
        s.seen->made_at = current;
        s.seen->made_depth = at;
        s.seen->made_prev = place.prev;
      }
    } else if (node->is_link) {
      return store_through(node, rest, s, out_node, depth, whole);
    }
    if (s.cursor != nullptr && at < kHdfPathNodes) {
      s.cursor->memo.nodes[at] = node;
      s.cursor->memo.ends[at] = size_t(comp + len - name);
    }
    ++at;
    current = node;
    comp = rest;
    len = component(comp, &rest);
    if (len == 0)
      return VEL_RAISE_AS(kSetValue, VERR_ASSERT,
                          "Unable to set Empty component %s", whole);
  }
}

}  // namespace

VELERR *_hdf_store(HDF *hdf, const char *name, const char *value, HdfOwn own,
                   HdfAs as, HDF_ATTR *attr, HDF **out_node, bool *attr_taken) {
  Store s{value, own, as, attr, false};
  VELERR *err = store(hdf, name, s, out_node, 0);
  if (attr_taken != nullptr)
    *attr_taken = s.handed_over;
  return err;
}

VELERR *_set_value(HDF *hdf, const char *name, const char *value, int dup,
                   int take, int link, HDF_ATTR *attr, HDF **out_node) {
  HdfOwn own = dup ? HdfOwn::kCopy : take ? HdfOwn::kTake : HdfOwn::kBorrow;
  return _hdf_store(hdf, name, value, own, link ? HdfAs::kLink : HdfAs::kValue,
                    attr, out_node);
}

unsigned _hdf_read_roads = kHdfRoadsAll;

#ifdef VEL_FAULT_INJECTION
namespace {

// Counts of the fault-injection build, relaxed: readers may run at once.
// Zero at load, with no constructor to run.
template <size_t kCount>
class Counts {
 public:
  void add(size_t i) { n_[i].fetch_add(1, std::memory_order_relaxed); }
  unsigned long get(size_t i) const {
    return n_[i].load(std::memory_order_relaxed);
  }
  void reset() {
    for (auto &n : n_)
      n.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<unsigned long> n_[kCount];
};

Counts<kHdfRoadCount> road_uses;
Counts<kHdfWorkCount> work_done;

}  // namespace

void _hdf_road_used(HdfRoad road) { road_uses.add(road); }
unsigned long _hdf_road_uses(HdfRoad road) { return road_uses.get(road); }
void _hdf_road_reset(void) { road_uses.reset(); }

void _hdf_work_done(HdfWork work) { work_done.add(work); }
unsigned long _hdf_work(HdfWork work) { return work_done.get(work); }
void _hdf_work_reset(void) { work_done.reset(); }
#endif

// ---- The store cursor ----

namespace {

// The number of bytes that begin both a and b, of the first limit.
inline size_t common_length(const char *a, const char *b, size_t limit) {
  size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      return i + size_t(__builtin_clzll(x ^ y)) / 8;
#else
      return i + size_t(__builtin_ctzll(x ^ y)) / 8;
#endif
    }
  }
  while (i < limit && a[i] == b[i])
    ++i;
  return i;
}

// Where a dotted statement whose last "." is at prefix begins, given the
// memo (memo.node, which the statement has taken, is memo_node): at the node
// of the components but the last when they are those of the statement
// before (same), else at the node of the longest run of leading components
// the two share; nowhere (node null) when they share none.
Resume resume_at(const HdfMemo &memo, HDF *memo_node, const char *text,
                 size_t prefix, bool same) {
  if (same)
    return Resume{memo_node, memo.depth, prefix + 1};
  // A component is shared when its bytes and the "." after it are.
  size_t limit = (prefix < memo.len ? prefix : memo.len) + 1;
  size_t shared = common_length(text, memo.text, limit);
  int known = memo.depth < kHdfPathNodes ? memo.depth : kHdfPathNodes;
  int k = 0;
  while (k < known && memo.ends[k] < shared)
    ++k;
  if (k == 0)
    return Resume{nullptr, 0, 0};
  return Resume{memo.nodes[k - 1], k, memo.ends[k - 1] + 1};
}

#ifdef VEL_INTERNAL_CHECKS
// Whether the walk of name's components before at (name[at - 1] is the "."
// after them) from base, with no link followed, reaches node at depth, as
// a resumed store takes for granted; the caches are neither read nor
// written.
bool resumes_at(HDF *base, const char *name, const Resume &from) {
  HDF *current = base;
  int depth = 0;
  for (size_t i = 0; i + 1 < from.at; ++depth) {
    const char *comp = name + i;
    size_t len = 0;
    while (i + len < from.at - 1 && comp[len] != '.')
      ++len;
    Place place;
    current =
        find_for_store(current, Comp{comp, len, name_hash(comp, len)}, &place);
    if (current == nullptr || current->is_link)
      return false;
    i += len + 1;
  }
  return current == from.node && depth == from.depth;
}
#endif

// A one-component child of parent, up to the update of an existing child,
// which is left to the caller (*found; null when the child was created or
// the store failed). name need not end with a NUL: messages take its len
// bytes.
__attribute__((always_inline)) inline VELERR *set_new_child(
    HDF *parent, const char *name, size_t len, Store &s, HdfLevelFill *fill,
    HDF **found) {
  *found = nullptr;
  if (VELERR *err = make_room(parent, name, len))
    return err;
  Comp comp{name, len, name_hash(name, len)};
  Place place;
  fill = fill_holding(fill, parent);
  HDF *node = lookup_in_fill(parent, comp, fill, true, &place);
  if (node != nullptr) {
    *found = node;
    return nullptr;
  }
  VELERR *err = new_child(parent, comp, place, true, s, &node);
  if (err == nullptr)
    fill_add(fill, node, comp.hash);
  return err;
}

}  // namespace

HdfCursor::HdfCursor(HDF *block, const int *read_includes)
    : node(block),
      includes(read_includes),
      includes_seen(*read_includes),
      fill(level_fill(block)),
      path_level(nullptr),
      path_fill{false, 0, nullptr, 0} {
  // A block opens for every few statements: the memo's nodes and ends are
  // written before they are read, and stay unset.
  memo.node = nullptr;
  memo.made_at = nullptr;
}

// A file loader may have changed anything since the cursor last looked:
// then it knows nothing any more.
void HdfCursor::lose_track() {
  includes_seen = *includes;
  fill.known = false;
  path_level = nullptr;
  memo.node = nullptr;
}

VELERR *HdfCursor::set_child(const char *name, size_t len, const char *value,
                             size_t value_len) {
  // One component: no path to take apart, and the block's own level filled
  // in order. Measured (100,000 leaves, blocks layout, ns/leaf): 48.7
  // against 60.3 without, 30.1 against 45.1 with ten keys a level.
  if (!_hdf_road_on(kHdfRoadPlainChild))
    return _hdf_store(node, name, value, HdfOwn::kCopy, HdfAs::kValue, nullptr,
                      nullptr);
  VEL_HDF_ROAD_USED(kHdfRoadPlainChild);
  Store s{value, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  s.value_len = value_len;
  HDF *found;
  VELERR *err = set_new_child(node, name, len, s, &fill, &found);
  if (found != nullptr)
    return apply_update(found, name, s, true);
  return err;
}

VELERR *HdfCursor::set_path(const char *name, const char *text, size_t len,
                            bool same, const char *value, size_t value_len) {
  HDF *memo_node = memo.node;
  memo.node = nullptr;
  Store s{value, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  s.value_len = value_len;
  // A dotted name: the walk records its nodes for the memo, and the level
  // of its last component is filled in order. Measured (100,000 leaves,
  // paths layout, ns/leaf, without the memo): 169.6 against 175.3 without,
  // 68.5 against 82.9 with ten keys a level.
  if (!_hdf_road_on(kHdfRoadPath))
    return _hdf_store(node, name, value, HdfOwn::kCopy, HdfAs::kValue, nullptr,
                      nullptr);
  VEL_HDF_ROAD_USED(kHdfRoadPath);
  size_t prefix = same ? memo.len : len - 1;  // the last "."
  while (text[prefix] != '.')
    --prefix;
  // The memo: begin below the components the statement before shared.
  // Measured (100,000 leaves, paths layout, ns/leaf): 134.7 against 169.6
  // without; a read over existing nodes 69.1 against 104.7.
  Resume from{nullptr, 0, 0};
  if (memo_node != nullptr && prefix + 1 < len &&
      _hdf_road_on(kHdfRoadMemoResume)) {
    from = resume_at(memo, memo_node, text, prefix, same);
    if (from.node != nullptr)
      VEL_HDF_ROAD_USED(kHdfRoadMemoResume);
    VEL_HDF_ASSERT(from.node == nullptr || resumes_at(node, name, from),
                   "the memo resumes where a walk would not come");
  }
  PathSeen seen{nullptr, 0, nullptr, 0, nullptr};
  s.cursor = this;
  s.seen = &seen;
  VELERR *err;
  if (from.node == nullptr) {
    err = store(node, name, s, nullptr, 0);
  } else if (from.at != prefix + 1) {
    s.from = &from;
    err = store(node, name, s, nullptr, 0);
  } else {
    // Every component but the last is the memo's: the store begins as the
    // general one would there (see catch_up), without the walk.
    err = make_room(node, name);
    if (err == nullptr) {
      catch_up(memo, from);
      const char *leaf = name + from.at;
      err = store_last(
          from.node, Comp{leaf, len - from.at, name_hash(leaf, len - from.at)},
          from.depth, name, s, nullptr);
    }
  }
  if (err == nullptr && seen.reached != nullptr) {
    memo.node = seen.reached;
    memo.made_at = seen.made_at;  // none when same
    if (!same) {  // else the memo's bytes, in the text still, are these
      memo.text = text;
      memo.len = prefix;
      memo.depth = seen.count;
      memo.made_depth = seen.made_depth;
      memo.made_prev = seen.made_prev;
    }
  }
  return err;
}

bool HdfCursor::set_in_place(const char *name, size_t len, size_t head,
                             const char *value, size_t value_len,
                             VELERR **err) {
  // The line needs no copy. Measured (100,000 leaves, paths layout,
  // ns/leaf): 127.6 against 134.7 when copied, 35.9 against 41.7 with ten
  // keys a level; read again over its own nodes, which it updates in place,
  // 45.5-50.0 against 73.7-78.6 when it declined them.
  if (!_hdf_road_on(kHdfRoadMemoInPlace))
    return false;
  check_includes();
  // A new node's value that does not fit its block is copied as a string
  // (a copy that needs the NUL); declined before anything is done.
  if (memo.node == nullptr ||
      !value_fits(len - head + 1 + loc_slot_bytes(node), value_len))
    return false;
  *err = make_room(node, name, len);
  if (*err == nullptr) {
    Resume from{memo.node, memo.depth, head};
    VEL_HDF_ASSERT(resumes_at(node, name, from),
                   "the memo resumes where a walk would not come");
    catch_up(memo, from);
    PathSeen seen{nullptr, 0, nullptr, 0, nullptr};
    Store s{value, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
    s.value_len = value_len;
    s.name_len = len;
    s.cursor = this;
    s.seen = &seen;
    const char *leaf = name + head;
    *err = store_last(memo.node,
                      Comp{leaf, len - head, name_hash(leaf, len - head)},
                      memo.depth, name, s, nullptr);
    memo.node = *err == nullptr ? seen.reached : nullptr;
  } else {
    memo.node = nullptr;
  }
  VEL_HDF_ROAD_USED(kHdfRoadMemoInPlace);
  // As set leaves it after the same statement: no node made above the last
  // level, the memo's text, length and depth as they are.
  memo.made_at = nullptr;
  return true;
}

VELERR *HdfCursor::open(const char *name, size_t len, HDF **child) {
  check_includes();
  memo.node = nullptr;
  *child = nullptr;
  // The block's node without the general store's walk and second look-up.
  // Measured (100,000 leaves, blocks layout, ns/leaf): 39.3 against 44.0
  // without, three keys a level; 27.6 against 29.8 with ten; no change with
  // a hundred (one block for every hundred leaves).
  if (!_hdf_road_on(kHdfRoadOpenChild))
    return nullptr;
  VEL_HDF_ROAD_USED(kHdfRoadOpenChild);
  VELERR *err = make_room(node, name, len);
  if (err != nullptr)
    return err;
  // The look-up of the store, without its cache: a miss there neither reads
  // a match from the cache nor writes one, and a hit must not write it.
  Comp comp{name, len, name_hash(name, len)};
  Place place;
  HdfLevelFill *known = fill_holding(&fill, node);
  *child = lookup_in_fill(node, comp, known, false, &place);
  if (*child != nullptr)
    return nullptr;
  Store s{nullptr, HdfOwn::kCopy, HdfAs::kValue, nullptr, false};
  err = new_child(node, comp, place, true, s, child);
  if (err == nullptr)
    fill_add(known, *child, comp.hash);
  return err;
}

void _merge_attr(HDF_ATTR *dest, HDF_ATTR *src) {
  AttrTable table;
  attr_table(dest, src, &table);  // without one, the merge scans
  merge_attr(dest, src, table);
}
