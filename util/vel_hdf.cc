// vel_hdf.cc: the dataset's public getters, setters, navigation and tree
// operations. Reads through _walk_hdf and stores through _hdf_store;
// attributes and the tree operations reach into vel_hdf_core_priv.h only
// for the held list and the lookup cache.
#include "vel_hdf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ulist.h"
#include "vel_hdf_core_priv.h"
#include "vel_small_vec_priv.h"
#include "vel_str.h"

using namespace hdf_core;

// ---- Getters ----

char *hdf_get_value(HDF *hdf, const char *name, const char *defval) {
  HDF *node;
  if (_walk_hdf(hdf, name, &node) == 0 && node->value != nullptr)
    return node->value;
  // The caller's own pointer comes back with its const removed, so a result that may be the
  // default must not be written to or freed.
  return const_cast<char *>(defval);
}

int hdf_get_int_value(HDF *hdf, const char *name, int defval) {
  HDF *node;
  if (_walk_hdf(hdf, name, &node) != 0 || node->value == nullptr)
    return defval;
  char *end;
  long value = strtol(node->value, &end, 10);
  // strtol leaves end at the start when no digit converts, so "abc" and an empty value give
  // defval, while "12abc" gives 12.
  if (end == node->value)
    return defval;
  return static_cast<int>(value);
}

char *hdf_get_valuevf(HDF *hdf, const char *namefmt, va_list ap) {
  if (namefmt == nullptr)
    return nullptr;
  char *name = vsprintf_alloc(namefmt, ap);
  if (name == nullptr)
    return nullptr;
  HDF *node;
  int found = _walk_hdf(hdf, name, &node);
  // The formatted path is needed only for the walk; the value returned belongs to the node, so
  // releasing the path does not affect it.
  vel_free(name);
  return found == 0 ? node->value : nullptr;
}

char *hdf_get_valuef(HDF *hdf, const char *namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  char *value = hdf_get_valuevf(hdf, namefmt, ap);
  va_end(ap);
  return value;
}

VELERR *hdf_get_copy(HDF *hdf, const char *name, char **value,
                     const char *defval) {
  VEL_REFUSE_NULL(value);
  *value = nullptr;
  HDF *node;
  const char *source = defval;
  // A node without a value counts as missing here, so defval is copied for it as well.
  if (_walk_hdf(hdf, name, &node) == 0 && node->value != nullptr)
    source = node->value;
  if (source == nullptr)
    return nullptr;
  *value = vel_strdup(source);
  if (*value == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to allocate copy of %s",
                      text_or_null(name));
  return nullptr;
}

HDF *hdf_get_obj(HDF *hdf, const char *name) {
  HDF *node;
  // The result of the walk is not tested: this relies on _walk_hdf leaving node null when nothing
  // is found.
  _walk_hdf(hdf, name, &node);
  return node;
}

HDF *hdf_get_child(HDF *hdf, const char *name) {
  HDF *node;
  return _walk_hdf(hdf, name, &node) == 0 ? node->child : nullptr;
}

HDF_ATTR *hdf_get_attr(HDF *hdf, const char *name) {
  HDF *node;
  return _walk_hdf(hdf, name, &node) == 0 ? node->attrs : nullptr;
}

VELERR *hdf_get_node(HDF *hdf, const char *name, HDF **ret) {
  VEL_REFUSE_NULL(ret);
  // Looking first keeps an existing node, and the value it holds, away from the store below, which
  // passes a null value and serves only to create what is missing.
  if (_walk_hdf(hdf, name, ret) == 0)
    return nullptr;
  return verr_pass(_hdf_store(hdf, name, nullptr, HdfOwn::kTake, HdfAs::kValue,
                              nullptr, ret));
}

// ---- Navigation ----

HDF *hdf_obj_child(HDF *hdf) {
  if (hdf == nullptr)
    return nullptr;
  if (!hdf->is_link)
    return hdf->child;
  HDF *target;
  // A link's value is a path from the root, so the walk starts at top, not at the link or its
  // parent.
  return _walk_hdf(hdf->top, hdf->value, &target) == 0 ? target->child
                                                       : nullptr;
}

HDF *hdf_obj_next(HDF *hdf) { return hdf != nullptr ? hdf->next : nullptr; }
HDF *hdf_obj_top(HDF *hdf) { return hdf != nullptr ? hdf->top : nullptr; }
HDF_ATTR *hdf_obj_attr(HDF *hdf) {
  return hdf != nullptr ? hdf->attrs : nullptr;
}
char *hdf_obj_name(HDF *hdf) { return hdf != nullptr ? hdf->name : nullptr; }

char *hdf_obj_value(HDF *hdf) {
  if (hdf == nullptr)
    return nullptr;
  if (!hdf->is_link)
    return hdf->value;
  // One walk is enough: it follows links to the end, and a target path
  // that is empty names the root, which is never a link.
  int left = kHdfLinkBudget;
  HDF *target;
  // left is the allowance of links for this one walk, so links that form a cycle end in null
  // instead of being followed for ever.
  if (walk(hdf->top, hdf->value, &target, 0, &left) != 0)
    return nullptr;
  return target->value;
}

// ---- Setters ----

VELERR *hdf_set_value(HDF *hdf, const char *name, const char *value) {
  return verr_pass(_hdf_store(hdf, name, value, HdfOwn::kCopy, HdfAs::kValue,
                              nullptr, nullptr));
}

VELERR *hdf_set_value_attr(HDF *hdf, const char *name, const char *value,
                           HDF_ATTR *attr) {
  return verr_pass(_hdf_store(hdf, name, value, HdfOwn::kCopy, HdfAs::kValue,
                              attr, nullptr));
}

VELERR *hdf_set_symlink(HDF *hdf, const char *src, const char *dest) {
  return verr_pass(_hdf_store(hdf, src, dest, HdfOwn::kCopy, HdfAs::kLink,
                              nullptr, nullptr));
}

VELERR *hdf_set_int_value(HDF *hdf, const char *name, int value) {
  char buf[256];
  // The text lives on the stack, which is why the store has to copy it.
  snprintf(buf, sizeof buf, "%d", value);
  return verr_pass(_hdf_store(hdf, name, buf, HdfOwn::kCopy, HdfAs::kValue,
                              nullptr, nullptr));
}

VELERR *hdf_set_buf(HDF *hdf, const char *name, char *value) {
  return verr_pass(_hdf_store(hdf, name, value, HdfOwn::kTake, HdfAs::kValue,
                              nullptr, nullptr));
}

VELERR *hdf_set_copy(HDF *hdf, const char *dest, const char *src) {
  HDF *node;
  if (_walk_hdf(hdf, src, &node) != 0 || node->value == nullptr)
    return verr_raise(VERR_NOT_FOUND, "Unable to find %s", text_or_null(src));
  // The source is a pointer into the dataset itself. When dest and src name the same node, the
  // store depends on the copy being made before the old value is released.
  return verr_pass(_hdf_store(hdf, dest, node->value, HdfOwn::kCopy,
                              HdfAs::kValue, nullptr, nullptr));
}

VELERR *hdf_set_valuevf(HDF *hdf, const char *fmt, va_list ap) {
  VEL_REFUSE_NULL(fmt);
  char *text = vsprintf_alloc(fmt, ap);
  if (text == nullptr)
    return verr_raise(VERR_NOMEM,
                      "Unable to allocate memory for format string");
  // The first equals sign divides the text: "a.b=c=d" stores "c=d" at a.b. An equals sign inside a
  // formatted path argument would therefore cut the path short.
  char *equals = strchr(text, '=');
  if (equals == nullptr) {
    // The message quotes text, so the error is raised before text is released.
    VELERR *err = verr_raise(VERR_ASSERT, "No equals found: %s", text);
    vel_free(text);
    return err;
  }
  *equals = '\0';
  // The sign was overwritten with a NUL, so text now ends after the path and the value starts one
  // byte further on. Blanks on either side of the sign are kept.
  VELERR *err = hdf_set_value(hdf, text, equals + 1);
  vel_free(text);
  return verr_pass(err);
}

VELERR *hdf_set_valuef(HDF *hdf, const char *fmt, ...) {
  VEL_REFUSE_NULL(fmt);
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = hdf_set_valuevf(hdf, fmt, ap);
  va_end(ap);
  return verr_pass(err);
}

VELERR *hdf_set_attr(HDF *hdf, const char *name, const char *key,
                     const char *value) {
  HDF *node;
  if (_walk_hdf(hdf, name, &node) != 0)
    return verr_raise(VERR_ASSERT,
                      "Unable to set attribute on none existant node");
  // link is the address of the pointer that leads to the entry, or of the list's final null
  // pointer. The same variable thus serves to unhook a found entry and to append a new one at the
  // end.
  HDF_ATTR **link = &node->attrs;
  while (*link != nullptr && !same_key((*link)->key, key))
    link = &(*link)->next;
  HDF_ATTR *entry = *link;
  if (entry != nullptr && value == nullptr) {
    *link = entry->next;
    vel_free(entry->key);
    vel_free(entry->value);
    vel_free(entry);
    return nullptr;
  }
  // Removing a key that is not in the list is a success, and so is a null key with a null value;
  // only a real value requires a key.
  if (value == nullptr)
    return nullptr;
  if (key == nullptr)
    return verr_raise(VERR_ASSERT, "Unable to set attr %s to %s", "(null)",
                      value);
  // The place in the held list is reserved before anything is changed, because hold(node) at the
  // end has no way to report a failure once the attribute is linked in.
  if (node->attrs == nullptr && !reserve_held(root_block(node), 1))
    return verr_raise(VERR_NOMEM, "Unable to set attr %s to %s", key, value);
  // The new value is copied before the old one is released, so a shortage of memory leaves the
  // entry as it was.
  char *copy = vel_strdup(value);
  if (copy == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to set attr %s to %s", key, value);
  if (entry != nullptr) {
    vel_free(entry->value);
    entry->value = copy;
    return nullptr;
  }
  entry = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
  if (entry != nullptr)
    entry->key = vel_strdup(key);
  // If the record exists here its key is null, so only the record and the copied value need
  // releasing. Nothing has been linked into the node yet.
  if (entry == nullptr || entry->key == nullptr) {
    vel_free(entry);
    vel_free(copy);
    return verr_raise(VERR_NOMEM, "Unable to set attr %s to %s", key, value);
  }
  entry->value = copy;
  *link = entry;
  hold(node);
  return nullptr;
}

// ---- Tree operations ----

namespace {

// The stack of the iterative walks over a tree: its first levels need no
// allocation.
template <class T>
using Stack = SmallVec<T, 16>;

// Whether target is root or one of its descendants (plain children only);
// when it is not, *nodes is the number of root's descendants.
VELERR *subtree_holds(HDF *root, HDF *target, bool *holds, size_t *nodes) {
  *holds = root == target;
  *nodes = 0;
  Stack<HDF *> pending;
  if (*holds || root->child == nullptr)
    return nullptr;
  pending.push_back(root->child);  // inline: cannot fail
  // Each node popped pushes its next sibling and then its child, so the child's subtree is
  // finished first and siblings are never pushed all at once. For children a and b, with c below
  // a, the order is a, c, b and nodes ends at 3. Links are not followed, since only child pointers
  // are.
  while (!pending.empty()) {
    HDF *node = pending.back();
    pending.pop();
    if (node == target) {
      *holds = true;
      return nullptr;
    }
    ++*nodes;
    if ((node->next != nullptr && !pending.push_back(node->next)) ||
        (node->child != nullptr && !pending.push_back(node->child)))
      return verr_raise(VERR_NOMEM, "Unable to allocate memory to copy %s",
                        text_or_null(root->name));
  }
  return nullptr;
}

}  // namespace

VELERR *hdf_sort_obj(HDF *h, int (*compare)(const void *, const void *)) {
  VEL_REFUSE_NULL(compare);
  if (h == nullptr || h->child == nullptr)
    return nullptr;
  ULIST *list = nullptr;
  VELERR *err = uListInit(&list, 40, 0);
  if (err != nullptr)
    return verr_pass(err);
  for (HDF *c = h->child; c != nullptr; c = c->next) {
    err = uListAppend(list, c);
    if (err != nullptr) {
      // The zero flag releases the list alone: its items are nodes that still belong to the tree.
      uListDestroy(&list, 0);
      return verr_pass(err);
    }
  }
  err = uListSort(list, compare);
  if (err != nullptr) {
    uListDestroy(&list, 0);
    return verr_pass(err);
  }
  // The sibling chain is rewritten only now that nothing can fail, which is what keeps the old
  // order after an error. The level has at least one child, so the first and last items exist.
  // Children c, a, b sorted by name become a, b, c, with c's next cleared and last_child set to c.
  HDF **items = reinterpret_cast<HDF **>(list->items);
  h->child = items[0];
  for (int x = 1; x < list->count; ++x)
    items[x - 1]->next = items[x];
  items[list->count - 1]->next = nullptr;
  h->last_child = items[list->count - 1];
  uListDestroy(&list, 0);
  return nullptr;
}

VELERR *hdf_remove_tree(HDF *hdf, const char *name) {
  if (hdf == nullptr || hdf->child == nullptr || name == nullptr)
    return nullptr;
  HDF *parent = hdf;
  HDF *prev;
  HDF *node;
  const char *comp = name;
  // Each round resolves one component of the path among the children of parent. For "a.b.c" the
  // rounds look for a, b and c, and the loop is left with node at c, parent at b and prev at the
  // sibling before c.
  for (;;) {
    const char *rest;
    size_t len = component(comp, &rest);
    uint32_t hash = name_hash(comp, len);
    prev = nullptr;
    // The level is scanned even when it has an index, because unhooking the node needs the sibling
    // before it. An empty component matches nothing, so such a path removes nothing.
    for (node = parent->child; node != nullptr; node = node->next) {
      if (len != 0 && name_is(node, comp, len, hash))
        break;
      prev = node;
    }
    if (node == nullptr)
      return nullptr;
    // This test comes before the one for links, so a path that ends at a link removes the link
    // node itself.
    if (rest == nullptr)
      break;
    // Below a link lies its target, never to be reached from here, not the
    // children the link node may have kept.
    if (node->is_link)
      return nullptr;
    parent = node;
    comp = rest;
  }
  // The index is searched with the node as the key, so the entry must go while the node still
  // exists.
  if (parent->hash != nullptr)
    ve_hash_remove(parent->hash, node);
  if (prev == nullptr)
    parent->child = node->next;
  else
    prev->next = node->next;
  // When the node was the only child, prev is null and the level ends up with neither a first nor
  // a last child.
  if (parent->last_child == node)
    parent->last_child = prev;
  // The look-up cache may point at the node or at the sibling before it, so it is emptied before
  // the node is destroyed.
  parent->cached_child = nullptr;
  parent->cached_prev = nullptr;
  // Cutting the node off from its siblings leaves only its own subtree reachable from it when it
  // is destroyed.
  node->next = nullptr;
  reshape(parent);
  _dealloc_hdf(&node);
  trim_arena(parent);
  return nullptr;
}

// Copies the list in order. Each record is linked in before its strings are duplicated, so when an
// allocation fails, releasing the list from dest also covers the half-filled record, and *dest is
// not left with a partial copy. Null keys and values stay null.
VELERR *_copy_attr(HDF_ATTR **dest, HDF_ATTR *src) {
  *dest = nullptr;
  HDF_ATTR **tail = dest;
  for (; src != nullptr; src = src->next) {
    HDF_ATTR *entry = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
    if (entry != nullptr) {
      *tail = entry;
      tail = &entry->next;
      entry->key = src->key != nullptr ? vel_strdup(src->key) : nullptr;
      entry->value = src->value != nullptr ? vel_strdup(src->value) : nullptr;
    }
    if (entry == nullptr || (src->key != nullptr && entry->key == nullptr) ||
        (src->value != nullptr && entry->value == nullptr)) {
      _dealloc_hdf_attr(dest);
      return verr_raise(VERR_NOMEM, "Unable to allocate copy of HDF_ATTR");
    }
  }
  return nullptr;
}

namespace {

// Iterative over the depth of src: each frame holds the source child being
// copied and the node it is copied under. The sibling after a child is read
// only once the child's whole subtree is copied, as a recursive walk would:
// when dest is an ancestor of src, the copy adds children to levels of src
// that it has not finished, and those are copied too. Such a copy can feed
// on itself far beyond the source's size, so it stops (*over) after limit
// stores.
VELERR *copy_nodes(HDF *dest, HDF *src, size_t limit, bool *over) {
  struct Frame {
    HDF *src;
    HDF *dest;
  };
  *over = false;
  if (src == nullptr || src->child == nullptr)
    return nullptr;
  Stack<Frame> frames;
  frames.push_back(Frame{src->child, dest});  // inline: cannot fail
  *over = false;
  // The limit is tested only while work remains: with a limit of 3, a copy that needs exactly 3
  // stores completes, and one that needs a fourth stops before making it.
  for (size_t stores = 0; !frames.empty(); ++stores) {
    if (stores == limit) {
      *over = true;
      return nullptr;
    }
    HDF *c = frames.back().src;
    HDF_ATTR *attrs = nullptr;
    VELERR *err = _copy_attr(&attrs, c->attrs);
    if (err != nullptr)
      return verr_pass(err);
    HDF *copy = nullptr;
    bool taken = false;
    // The store merges into a child of the same name if there is one, and hands back the node
    // under which the children of c will go.
    err = _hdf_store(frames.back().dest, c->name, c->value, HdfOwn::kCopy,
                     HdfAs::kValue, attrs, &copy, &taken);
    if (err != nullptr) {
      // taken tells whether the store took the attributes over before it failed. Releasing them in
      // that case would free them twice, and not releasing them otherwise would leak them.
      if (!taken)
        _dealloc_hdf_attr(&attrs);
      return verr_pass(err);
    }
    if (c->child != nullptr) {
      // The frame of c stays on the stack below the new one, so its next sibling is read only when
      // the whole subtree has been copied.
      if (!frames.push_back(Frame{c->child, copy}))
        return verr_raise(VERR_NOMEM, "Unable to allocate memory to copy %s",
                          c->name);
      continue;
    }
    // c is done: on to its next sibling, leaving the levels that are done.
    while (!frames.empty()) {
      Frame &frame = frames.back();
      frame.src = frame.src->next;
      if (frame.src != nullptr)
        break;
      frames.pop();
    }
  }
  return nullptr;
}

}  // namespace

// Copies without a limit and without looking at how the two nodes are related, so the caller must
// know that neither lies inside the other.
VELERR *_copy_nodes(HDF *dest, HDF *src) {
  bool over;
  return copy_nodes(dest, src, SIZE_MAX, &over);
}

VELERR *hdf_copy(HDF *dest, const char *name, HDF *src) {
  HDF *node;
  if (_walk_hdf(dest, name, &node) != 0) {
    VELERR *err = _hdf_store(dest, name, nullptr, HdfOwn::kBorrow,
                             HdfAs::kValue, nullptr, &node);
    if (err != nullptr)
      return verr_pass(err);
  }
  // A null source is a success, but the destination node has been created by this point.
  if (src == nullptr)
    return nullptr;
  // Within one dataset the destination may be an ancestor of the source,
  // whose levels then receive copies that are copied again in turn.
  size_t limit = SIZE_MAX;
  // Nodes of different datasets cannot contain each other, so only a copy within one dataset pays
  // for the walk over the source and gets a limit.
  if (node->top == src->top) {
    bool inside;
    size_t nodes;
    VELERR *err = subtree_holds(src, node, &inside, &nodes);
    if (err != nullptr)
      return verr_pass(err);
    // A copy into its own source would keep meeting the nodes it has just added. The destination
    // was resolved or created before this test, so a node made for it stays after the refusal.
    if (inside)
      return verr_raise(VERR_ASSERT,
                        "Unable to copy into %s: it lies inside the source",
                        text_or_null(name));
    // nodes counts the descendants of src, without src itself: a source with 10 of them may make 8
    // * 10 + 1,000,000 = 1,000,080 stores.
    limit = kHdfCopyGrowth * nodes + kHdfCopyGrowthFloor;
  }
  bool over;
  VELERR *err = copy_nodes(node, src, limit, &over);
  if (err != nullptr)
    return verr_pass(err);
  // Reaching the limit is not an error inside copy_nodes, so it is turned into one here; the nodes
  // stored up to then remain.
  if (over)
    return verr_raise(VERR_OUTOFRANGE,
                      "Unable to copy into %s: the copy keeps adding to its "
                      "own source",
                      text_or_null(name));
  return nullptr;
}
