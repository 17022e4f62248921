// vel_hdf_path.cc: resolving a dotted path: the walk down the levels,
// through the level index or a scan, following links within their bounds;
// and the level index itself. Calls nothing that changes the dataset but
// the index it builds; the vocabulary is in HACKING.md.
#include "vel_hdf.h"

#include <string.h>

#include "vel_hdf_core_priv.h"

namespace hdf_core {

// The node that the link resolves to, or -1: past the nesting bound, which
// every cycle of links reaches, and once the resolution as a whole has
// followed its budget of links (*left), which bounds the work of links whose
// targets lead through further links, each of them more than once.
static int resolve_link(HDF *link, HDF **target, int depth, int *left) {
  *target = nullptr;
  if (depth >= kHdfLinkDepth || *left <= 0)
    return -1;
  --*left;
  return walk(link->top, link->value, target, depth + 1, left);
}

int walk(HDF *hdf, const char *name, HDF **node, int depth, int *left) {
  *node = nullptr;
  if (hdf == nullptr)
    return -1;
  if (is_empty(name)) {
    *node = hdf;
    return 0;
  }
  HDF *parent = hdf;
  if (hdf->is_link && resolve_link(hdf, &parent, depth, left) != 0)
    return -1;
  const char *end = name + strlen(name);
  const char *comp = name;
  for (;;) {
    uint32_t hash;
    size_t len;
    HDF *found = nullptr;
    if (parent->hash != nullptr) {
      len = __builtin_expect(!index_keyed(parent->hash), 1)
                ? measure<Hashed::kCrc>(comp, name, end, &hash, nullptr)
                : measure<Hashed::kKeyed>(comp, name, end, &hash,
                                          &index_key_of(parent));
      if (len != 0)
        found = index_find(parent->hash, comp, len, hash);
    } else {
      len = measure<Hashed::kName>(comp, name, end, &hash, nullptr);
      if (len != 0)
        found = scan_find(parent->child, comp, len, hash);
    }
    if (found == nullptr)
      return -1;
    comp += len;
    if (comp == end) {
      if (found->is_link)
        return resolve_link(found, node, depth, left);
      *node = found;
      return 0;
    }
    ++comp;  // the '.'
    if (found->is_link) {
      if (resolve_link(found, &parent, depth, left) != 0)
        return -1;
    } else {
      parent = found;
    }
  }
}

}  // namespace hdf_core

using namespace hdf_core;

int _walk_hdf(HDF *hdf, const char *name, HDF **node) {
  int left = kHdfLinkBudget;
  return walk(hdf, name, node, 0, &left);
}

// ---- Level index and attributes ----

uint32_t hash_hdf_hash(const void *node) {
  const HDF *n = static_cast<const HDF *>(node);
  return ve_crc(reinterpret_cast<const unsigned char *>(n->name),
                static_cast<unsigned int>(n->name_len));
}

uint32_t hash_hdf_keyed(const void *node) {
  HDF *n = static_cast<HDF *>(const_cast<void *>(node));
  return keyed_hash(index_key_of(n), n->name, static_cast<size_t>(n->name_len));
}

int hash_hdf_comp(const void *a, const void *b) {
  const HDF *x = static_cast<const HDF *>(a);
  const HDF *y = static_cast<const HDF *>(b);
  ++reinterpret_cast<RootBlock *>(y->top)->chain_passed;
  return x->name_len == y->name_len &&
         memcmp(x->name, y->name, static_cast<size_t>(x->name_len)) == 0;
}

namespace hdf_core {

HDF *keyed_lookup(HDF *parent, const char *comp, size_t len) {
  return index_find(parent->hash, comp, len,
                    keyed_hash(index_key_of(parent), comp, len));
}

void key_index(HDF *level) {
  // Most datasets never need the key: it is drawn here, not with the root.
  RootBlock *root = root_block(level);
  if (root->index_key.mul == 0)
    root->index_key = draw_index_key();
  VE_HASH *index = level->hash;
  // Every entry hashed again and put at the head of its new chain, as the
  // table's growth moves them: no allocation.
  VE_HASHNODE *all = nullptr;
  for (uint32_t b = 0; b < index->bucket_count; ++b) {
    while (VE_HASHNODE *e = index->buckets[b]) {
      index->buckets[b] = e->next;
      e->next = all;
      all = e;
    }
  }
  index->hash_fn = hash_hdf_keyed;
  while (VE_HASHNODE *e = all) {
    all = e->next;
    e->hash_value = hash_hdf_keyed(e->key);
    VE_HASHNODE **head =
        &index->buckets[e->hash_value & (index->bucket_count - 1)];
    e->next = *head;
    *head = e;
  }
}

}  // namespace hdf_core

VELERR *_hdf_hash_level(HDF *hdf) {
  VEL_REFUSE_NULL(hdf);
  ve_hash_destroy(&hdf->hash);
  if (!reserve_held(root_block(hdf), 1))
    return verr_raise(VERR_NOMEM, "Unable to allocate memory to index %s",
                      text_or_null(hdf->name));
  VELERR *err = ve_hash_init(&hdf->hash, hash_hdf_hash, hash_hdf_comp);
  if (err != nullptr) {
    hdf->hash = nullptr;
    return verr_pass(err);
  }
  for (HDF *c = hdf->child; c != nullptr; c = c->next) {
    uint32_t passed = chain_passed(hdf);
    err = ve_hash_insert(hdf->hash, c, c);
    if (err != nullptr) {
      // A partial index would hide children from lookups.
      ve_hash_destroy(&hdf->hash);
      return verr_pass(err);
    }
    index_inserted(hdf, passed);
  }
  hold(hdf);
  return nullptr;
}
