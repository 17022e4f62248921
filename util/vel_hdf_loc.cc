// vel_hdf_loc.cc: where each value of a dataset was read from.
//
// A read that keeps locations points the root at where it stores now
// (HdfLocNow); each value stored meanwhile takes that place: in the slot
// that ends the node's block when the read made the node, else in the
// root's table, keyed by the node. The file names are kept once each, in
// the order the reads first named them, and go with the dataset. The words
// (block, tag, slot) are those of vel_hdf_core_priv.h.
#include "vel_hdf.h"

#include <stdint.h>
#include <string.h>

#include "vel_alloc_priv.h"
#include "vel_hdf_core_priv.h"
#include "vel_hdf_priv.h"

namespace hdf_core {

namespace {

struct LocEntry {
  const HDF *node;  // null: a free slot
  uint32_t file;
  int32_t line;
};

}  // namespace

struct Locations {
  char **files;  // file_count names, each a heap string
  uint32_t file_count;
  uint32_t file_cap;
  uint32_t *file_slots;  // file_slot_cap slots: a file's number + 1, 0 free
  size_t file_slot_cap;  // a power of two, twice file_cap
  LocEntry *entries;     // entry_cap slots, linear probing
  size_t entry_count;
  size_t entry_cap;  // a power of two, or 0
};

namespace {

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  return h;
}

size_t node_slot(const HDF *node, size_t cap) {
  return size_t(mix(reinterpret_cast<uintptr_t>(node))) & (cap - 1);
}

// FNV-1a with the finalizer, so that the low bits depend on every byte.
uint64_t name_key(const char *name) {
  uint64_t h = 0xcbf29ce484222325u;
  for (const char *p = name; *p != '\0'; ++p)
    h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3u;
  return mix(h);
}

Locations *locations_of(RootBlock *root) {
  if (root->locations == nullptr) {
    auto *made = static_cast<Locations *>(vel_calloc(1, sizeof(Locations)));
    root->locations = made;
  }
  return root->locations;
}

uint32_t *file_slot(Locations *l, const char *name) {
  size_t mask = l->file_slot_cap - 1;
  for (size_t i = size_t(name_key(name)) & mask;; i = (i + 1) & mask) {
    uint32_t at = l->file_slots[i];
    if (at == 0 || strcmp(l->files[at - 1], name) == 0)
      return &l->file_slots[i];
  }
}

bool grow_files(Locations *l) {
  uint32_t cap = l->file_cap == 0 ? 4 : l->file_cap * 2;
  auto *files =
      static_cast<char **>(vel_realloc(l->files, sizeof(char *) * cap));
  if (files == nullptr)
    return false;
  l->files = files;
  size_t slot_cap = size_t(cap) * 2;
  auto *slots = static_cast<uint32_t *>(vel_calloc(slot_cap, sizeof(uint32_t)));
  if (slots == nullptr)
    return false;
  vel_free(l->file_slots);
  l->file_slots = slots;
  l->file_slot_cap = slot_cap;
  l->file_cap = cap;
  for (uint32_t i = 0; i < l->file_count; ++i)
    *file_slot(l, l->files[i]) = i + 1;
  return true;
}

LocEntry *entry_slot(Locations *l, const HDF *node) {
  size_t mask = l->entry_cap - 1;
  for (size_t i = node_slot(node, l->entry_cap);; i = (i + 1) & mask)
    if (l->entries[i].node == nullptr || l->entries[i].node == node)
      return &l->entries[i];
}

LocEntry *find_entry(Locations *l, const HDF *node) {
  if (l == nullptr || l->entry_cap == 0)
    return nullptr;
  LocEntry *e = entry_slot(l, node);
  return e->node == node ? e : nullptr;
}

// Removes e by moving back the entries of its run that it would hide.
void remove_entry(Locations *l, LocEntry *e) {
  size_t mask = l->entry_cap - 1;
  size_t hole = size_t(e - l->entries);
  for (size_t i = (hole + 1) & mask; l->entries[i].node != nullptr;
       i = (i + 1) & mask) {
    size_t home = node_slot(l->entries[i].node, l->entry_cap);
    // The entry may fill the hole when its home lies outside (hole, i].
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      l->entries[hole] = l->entries[i];
      hole = i;
    }
  }
  l->entries[hole].node = nullptr;
  --l->entry_count;
}

}  // namespace

void relocate(HDF *node, RootBlock *root, uint32_t tag) {
  const HdfLocNow *now = root->recording;
  bool slot = (tag & kTagLocSlot) != 0;
  if (now == nullptr) {
    if (!slot)
      unlocate(node);
    set_block_tag(node, tag & ~kTagLocated);
    return;
  }
  if (slot) {
    *loc_slot(node, tag) = LocSlot{now->file, now->line};
  } else {
    Locations *l = root->locations;
    // _hdf_loc_room made the room before the store.
    VEL_HDF_ASSERT(l != nullptr && (l->entry_count + 1) * 4 <= l->entry_cap * 3,
                   "a location stored without room made for it");
    if (l == nullptr || (l->entry_count + 1) * 4 > l->entry_cap * 3)
      return;
    LocEntry *e = entry_slot(l, node);
    if (e->node == nullptr)
      ++l->entry_count;
    *e = LocEntry{node, now->file, now->line};
  }
  set_block_tag(node, tag | kTagLocated);
}

void unlocate(HDF *node) {
  Locations *l = root_block(node)->locations;
  LocEntry *e = find_entry(l, node);
  if (e != nullptr)
    remove_entry(l, e);
}

void free_locations(RootBlock *root) {
  Locations *l = root->locations;
  if (l == nullptr)
    return;
  for (uint32_t i = 0; i < l->file_count; ++i)
    vel_free(l->files[i]);
  vel_free(l->files);
  vel_free(l->file_slots);
  vel_free(l->entries);
  vel_free(l);
  root->locations = nullptr;
}

}  // namespace hdf_core

using namespace hdf_core;

bool _hdf_loc_file(HDF *hdf, const char *name, uint32_t *file) {
  Locations *l = locations_of(root_block(hdf));
  if (l == nullptr)
    return false;
  if (l->file_cap != 0) {
    uint32_t at = *file_slot(l, name);
    if (at != 0) {
      *file = at - 1;
      return true;
    }
  }
  if (l->file_count == l->file_cap && !grow_files(l))
    return false;
  char *copy = vel_strdup(name);
  if (copy == nullptr)
    return false;
  l->files[l->file_count] = copy;
  *file_slot(l, name) = l->file_count + 1;
  *file = l->file_count++;
  return true;
}

bool _hdf_loc_room(HDF *hdf) {
  Locations *l = locations_of(root_block(hdf));
  if (l == nullptr)
    return false;
  if ((l->entry_count + 1) * 4 <= l->entry_cap * 3)
    return true;
  size_t cap = l->entry_cap == 0 ? 16 : l->entry_cap * 2;
  auto *entries = static_cast<LocEntry *>(vel_calloc(cap, sizeof(LocEntry)));
  if (entries == nullptr)
    return false;
  LocEntry *old = l->entries;
  size_t old_cap = l->entry_cap;
  l->entries = entries;
  l->entry_cap = cap;
  for (size_t i = 0; i < old_cap; ++i)
    if (old[i].node != nullptr)
      *entry_slot(l, old[i].node) = old[i];
  vel_free(old);
  return true;
}

const HdfLocNow *_hdf_loc_record(HDF *hdf, const HdfLocNow *now) {
  RootBlock *root = root_block(hdf);
  const HdfLocNow *was = root->recording;
  root->recording = now;
  return was;
}

int hdf_obj_location(HDF *node, const char **file, int *line) {
  if (node == nullptr)
    return 0;
  uint32_t tag = block_tag(node);
  if ((tag & kTagLocated) == 0)
    return 0;
  RootBlock *root = root_block(node);
  LocSlot place;
  if ((tag & kTagLocSlot) != 0) {
    place = *loc_slot(node, tag);
  } else {
    LocEntry *e = find_entry(root->locations, node);
    if (e == nullptr)
      return 0;
    place = LocSlot{e->file, e->line};
  }
  if (file != nullptr)
    *file = root->locations->files[place.file];
  if (line != nullptr)
    *line = place.line;
  return 1;
}
