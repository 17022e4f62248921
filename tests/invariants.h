// invariants.h: the invariants of a STRING, a ULIST and a VE_HASH, checked
// without a test framework, as hdf_invariants.h does for a dataset. Each
// check gives "" when the record is sound, else what is wrong.
#ifndef VEL_TESTS_INVARIANTS_H
#define VEL_TESTS_INVARIANTS_H

#include <vel_util/ulist.h>
#include <vel_util/vel_hash.h>
#include <vel_util/vel_str.h>

#include <string>

// Without a buffer: no text and no capacity. With one: the text and its
// NUL fit the capacity.
inline std::string string_inconsistency(const STRING &s) {
  if (s.buffer == nullptr)
    return s.length == 0 && s.capacity == 0
               ? ""
               : "no buffer, but length " + std::to_string(s.length) +
                     " and capacity " + std::to_string(s.capacity);
  if (s.length < 0 || s.length >= s.capacity)
    return "length " + std::to_string(s.length) + " for capacity " +
           std::to_string(s.capacity);
  if (s.buffer[s.length] != '\0')
    return "no NUL behind the text";
  return "";
}

// At least one slot, and the items in use within them.
inline std::string ulist_inconsistency(const ULIST *list) {
  if (list->capacity < 1 || list->items == nullptr)
    return "no slots: capacity " + std::to_string(list->capacity);
  if (list->count < 0 || list->count > list->capacity)
    return "count " + std::to_string(list->count) + " for capacity " +
           std::to_string(list->capacity);
  return "";
}

// A power of two of buckets; every entry in the bucket of its hash, which
// is the hash of its key; no key twice; entry_count the sum of the chains.
inline std::string hash_inconsistency(const VE_HASH *hash) {
  uint32_t n = hash->bucket_count;
  if (n == 0 || (n & (n - 1)) != 0 || hash->buckets == nullptr)
    return "bucket count " + std::to_string(n);
  uint32_t entries = 0;
  for (uint32_t b = 0; b < n; b++)
    for (const VE_HASHNODE *e = hash->buckets[b]; e != nullptr; e = e->next) {
      entries++;
      std::string where = " in bucket " + std::to_string(b);
      if ((e->hash_value & (n - 1)) != b)
        return "entry of hash " + std::to_string(e->hash_value) + where;
      if (e->hash_value != hash->hash_fn(e->key))
        return "stale hash " + std::to_string(e->hash_value) + where;
      for (const VE_HASHNODE *o = e->next; o != nullptr; o = o->next)
        if (o->hash_value == e->hash_value &&
            (hash->equal_fn != nullptr ? hash->equal_fn(o->key, e->key) != 0
                                       : o->key == e->key))
          return "a key twice" + where;
    }
  if (entries != hash->entry_count)
    return std::to_string(entries) + " entries, counted " +
           std::to_string(hash->entry_count);
  return "";
}

#endif  // VEL_TESTS_INVARIANTS_H
