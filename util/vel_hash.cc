/*
 * Maps the caller's keys to values through an array of singly linked chains. Look-up, insertion
 * and removal share _hash_lookup_node, which hashes the key, picks a chain by the low bits of the
 * hash and returns the link that points at the entry, so an insertion can write to that link and a
 * removal can unhook the entry without a second walk. Insertion ends in _hash_resize, which splits
 * the chains by the hashes stored in the entries. Iteration keeps no state in the table:
 * ve_hash_next finds its place again from the key that the caller hands back.
 */
#include "vel_hash.h"

#include <stdint.h>
#include <string.h>

#include "vel_alloc_priv.h"
#include "vel_err_priv.h"
#include "vel_misc.h"

namespace {

constexpr uint32_t kInitialBuckets = 256;

// The link that points at the entry of key (hash h) in the chain that
// starts at link, or the chain's final null link. With check_hash, entries
// whose stored hash differs are passed over without comparing the keys; that
// is only done for the ready-made key functions, because a caller's equality
// function is called once for every entry before the match.
template <bool check_hash, typename Equal>
VE_HASHNODE **find_in_chain(VE_HASHNODE **link, uint32_t h, const void *key,
                            Equal equal) {
  for (; *link != nullptr; link = &(*link)->next) {
    const VE_HASHNODE *node = *link;
    // The stored hash is tested first, so with check_hash a key is read only after all 32 bits of
    // the hashes agree.
    if ((!check_hash || node->hash_value == h) && equal(node->key, key))
      break;
  }
  return link;
}

// The link that points at key's entry, or the final null link of its chain.
// The ready-made string functions are called directly, which saves two
// indirect calls on every look-up of a string table.
VE_HASHNODE **_hash_lookup_node(VE_HASH *hash, const void *key,
                                uint32_t *hash_out) {
  uint32_t h = hash->hash_fn == ve_hash_str_hash ? ve_hash_str_hash(key)
                                                 : hash->hash_fn(key);
  if (hash_out != nullptr)
    *hash_out = h;
  // The bucket count is a power of two, so the mask keeps the low bits: with 256 buckets, hash
  // 0x12345 selects bucket 0x45, which is 69.
  VE_HASHNODE **link = &hash->buckets[h & (hash->bucket_count - 1)];
  if (hash->equal_fn == nullptr)
    return find_in_chain<true>(
        link, h, key, [](const void *a, const void *b) { return a == b; });
  if (hash->equal_fn == ve_hash_str_comp)
    return find_in_chain<true>(link, h, key, [](const void *a, const void *b) {
      return ve_hash_str_comp(a, b) != 0;
    });
  VE_EQUAL_FN equal_fn = hash->equal_fn;
  return find_in_chain<false>(
      link, h, key,
      [equal_fn](const void *a, const void *b) { return equal_fn(a, b) != 0; });
}

// Does nothing while there are more buckets than entries: with 256 buckets, the insertion that
// brings the count to 256 doubles them to 512. On failure the old array and its count stay in use.
VELERR *_hash_resize(VE_HASH *hash) {
  if (hash->bucket_count > hash->entry_count)
    return nullptr;
  uint32_t old = hash->bucket_count;
  VE_HASHNODE **buckets = nullptr;
  // Both tests guard the doubling: the new count must fit uint32_t and the array's size in bytes
  // must fit size_t. If either fails, buckets stays null and the growth is reported as out of
  // memory.
  if (old <= UINT32_MAX / 2 &&
      2 * static_cast<size_t>(old) <= SIZE_MAX / sizeof(VE_HASHNODE *))
    buckets = static_cast<VE_HASHNODE **>(vel_realloc(
        hash->buckets, 2 * static_cast<size_t>(old) * sizeof(VE_HASHNODE *)));
  if (buckets == nullptr)
    return verr_raise(VERR_NOMEM,
                      "Unable to allocate memory to resize VE_HASH");
  hash->buckets = buckets;
  hash->bucket_count = 2 * old;
  // The new upper half has to be null before the split, because entries are pushed onto the front
  // of those chains.
  memset(&buckets[old], 0, old * sizeof(VE_HASHNODE *));
  uint32_t mask = hash->bucket_count - 1;
  for (uint32_t x = 0; x < old; x++) {
    VE_HASHNODE **link = &buckets[x];
    while (*link != nullptr) {
      VE_HASHNODE *node = *link;
      // The new mask has one bit more than the old, so an entry of chain x belongs either in x or
      // in x + old. With old at 256, hash 0x105 moves from chain 5 to chain 261. After a move,
      // link already points at the following entry and must not advance.
      if ((node->hash_value & mask) == x) {
        link = &node->next;
        continue;
      }
      *link = node->next;
      node->next = buckets[x + old];
      buckets[x + old] = node;
    }
  }
  return nullptr;
}

}  // namespace

VELERR *ve_hash_init(VE_HASH **hash, VE_HASH_FN hash_fn, VE_EQUAL_FN equal_fn) {
  VEL_REFUSE_NULL(hash);
  VE_HASH *table = static_cast<VE_HASH *>(vel_calloc(1, sizeof(VE_HASH)));
  if (table == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to allocate memory for VE_HASH");
  table->bucket_count = kInitialBuckets;
  table->entry_count = 0;
  table->hash_fn = hash_fn;
  table->equal_fn = equal_fn;
  table->buckets = static_cast<VE_HASHNODE **>(
      vel_calloc(kInitialBuckets, sizeof(VE_HASHNODE *)));
  if (table->buckets == nullptr) {
    vel_free(table);
    return verr_raise(VERR_NOMEM, "Unable to allocate memory for VE_HASHNODES");
  }
  *hash = table;
  return nullptr;
}

void ve_hash_destroy(VE_HASH **hash) {
  if (hash == nullptr || *hash == nullptr)
    return;
  VE_HASH *table = *hash;
  for (uint32_t x = 0; x < table->bucket_count; x++) {
    VE_HASHNODE *node = table->buckets[x];
    while (node != nullptr) {
      // The successor has to be read before the entry that holds it is released.
      VE_HASHNODE *next = node->next;
      vel_free(node);
      node = next;
    }
  }
  vel_free(table->buckets);
  vel_free(table);
  *hash = nullptr;
}

VELERR *ve_hash_insert(VE_HASH *hash, void *key, void *value) {
  VEL_REFUSE_NULL(hash);
  uint32_t h;
  VE_HASHNODE **link = _hash_lookup_node(hash, key, &h);
  if (*link != nullptr) {
    (*link)->value = value;
  } else {
    VE_HASHNODE *node =
        static_cast<VE_HASHNODE *>(vel_malloc(sizeof(VE_HASHNODE)));
    if (node == nullptr)
      return verr_raise(VERR_NOMEM, "Unable to allocate VE_HASHNODE");
    node->key = key;
    node->value = value;
    node->hash_value = h;
    node->next = nullptr;
    *link = node;
    hash->entry_count++;
  }
  // This also runs after a mere replacement, which retries a growth that failed earlier. A failure
  // here comes after the entry was stored, so on an error the caller must not assume that the
  // table has no pointer to key.
  return _hash_resize(hash);
}

void *ve_hash_lookup(VE_HASH *hash, void *key) {
  VE_HASHNODE *node = *_hash_lookup_node(hash, key, nullptr);
  return node ? node->value : nullptr;
}

int ve_hash_has_key(VE_HASH *hash, void *key) {
  return *_hash_lookup_node(hash, key, nullptr) != nullptr;
}

void *ve_hash_remove(VE_HASH *hash, void *key) {
  VE_HASHNODE **link = _hash_lookup_node(hash, key, nullptr);
  VE_HASHNODE *node = *link;
  if (node == nullptr)
    return nullptr;
  *link = node->next;
  // The value is saved before the entry goes; a null result may also mean that a null value was
  // stored.
  void *value = node->value;
  vel_free(node);
  hash->entry_count--;
  return value;
}

// The caller's key is hashed again on every call, so it must still be readable even when its entry
// was removed since the last one. An insertion between two calls may split the chains and show an
// entry twice.
void *ve_hash_next(VE_HASH *hash, void **key) {
  uint32_t mask = hash->bucket_count - 1;
  uint32_t start = 0;
  VE_HASHNODE *found = nullptr;
  if (*key != nullptr) {
    uint32_t h;
    VE_HASHNODE *node = *_hash_lookup_node(hash, *key, &h);
    if (node == nullptr)
      start = h & mask;
    else if (node->next != nullptr)
      found = node->next;
    else
      start = (node->hash_value & mask) + 1;
  }
  for (uint32_t x = start; found == nullptr && x < hash->bucket_count; x++)
    found = hash->buckets[x];
  if (found == nullptr)
    return nullptr;
  *key = found->key;
  return found->value;
}

uint32_t ve_hash_str_hash(const void *key) {
  const char *text = static_cast<const char *>(key);
  return ve_crc(reinterpret_cast<const unsigned char *>(text),
                static_cast<unsigned int>(strlen(text)));
}

int ve_hash_str_comp(const void *a, const void *b) {
  return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) ==
         0;
}

uint32_t ve_hash_int_hash(const void *key) {
  // Where pointers are wider than 32 bits the upper part is dropped; keys that differ only there
  // share a hash and are told apart by the equality function.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}

int ve_hash_int_comp(const void *a, const void *b) { return a == b; }
