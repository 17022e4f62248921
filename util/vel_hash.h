/* vel_hash.h: VE_HASH, a chained hash table with the caller's hash and
 * equality functions.
 *
 * The table owns its record, buckets and entries, never the keys or values.
 * Buckets are a power of two (256 at first) and double when the entry count
 * reaches the bucket count. Look-up, removal and iteration cannot fail; a
 * failed insertion leaves the table unchanged, except that a failed growth
 * keeps the new entry and retries at the next insertion.
 */
#ifndef VEL_HASH_H
#define VEL_HASH_H

#include <stdint.h>

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* ---- Records ---- */

/* The hash of key; keys that compare equal must hash alike. */
typedef uint32_t (*VE_HASH_FN)(const void *key);
/* Stored key first, asked key second; non-zero when equal. A lookup, insert
 * or removal calls a caller's equality function once for each entry of the
 * key's bucket up to and including the match (for every entry of the bucket
 * when the key is absent), whatever their hashes; the ready-made
 * ve_hash_str_comp is called only for the entries of the same full hash.
 * Growing the table calls neither function. */
typedef int (*VE_EQUAL_FN)(const void *stored, const void *asked);

/* One entry; the table owns the entry, not its key or value. */
typedef struct _ve_hashnode {
  void *key;                 /* the caller's key */
  void *value;               /* the caller's value */
  uint32_t hash_value;       /* full hash of key, so growth never rehashes */
  struct _ve_hashnode *next; /* next entry of the bucket */
} VE_HASHNODE;

/* A chained hash table of the caller's keys and values. */
typedef struct _ve_hash {
  uint32_t bucket_count; /* a power of two */
  uint32_t entry_count;  /* entries in all the chains */
  VE_HASHNODE **buckets; /* bucket_count chains */
  VE_HASH_FN hash_fn;    /* the hash of the keys */
  VE_EQUAL_FN equal_fn;  /* null: keys equal only as the same pointer */
} VE_HASH;

/* ---- Life cycle ---- */

/* *hash is untouched on failure. */
VEL_MUST_CHECK
VEL_API VELERR *ve_hash_init(VE_HASH **hash, VE_HASH_FN hash_fn,
                             VE_EQUAL_FN equal_fn);
/* Releases the table (not keys or values); hash and *hash may be null. */
VEL_API void ve_hash_destroy(VE_HASH **hash);

/* ---- Queries (one hash_fn call each) ---- */

/* The value stored for key, or null when there is none. */
VEL_API void *ve_hash_lookup(VE_HASH *hash, void *key);
/* 1 when key is present (also with a null value), else 0. */
VEL_API int ve_hash_has_key(VE_HASH *hash, void *key);
/* Iteration: start with *key null; returns the next value (null at the end)
 * and sets *key to its key. Removing the current entry is allowed. */
VEL_API void *ve_hash_next(VE_HASH *hash, void **key);

/* ---- Changes ---- */

/* Replaces the value of a present key, keeping the stored key pointer. */
VEL_MUST_CHECK
VEL_API VELERR *ve_hash_insert(VE_HASH *hash, void *key, void *value);
/* Returns the removed entry's value, or null when there was none. */
VEL_API void *ve_hash_remove(VE_HASH *hash, void *key);

/* ---- Ready-made key functions ---- */

/* NUL-terminated string keys: their CRC-32 (ve_crc). */
VEL_API uint32_t ve_hash_str_hash(const void *key);
/* NUL-terminated string keys: 1 when equal byte for byte. */
VEL_API int ve_hash_str_comp(const void *a, const void *b);
/* Integer keys stored as pointers: the pointer's value. */
VEL_API uint32_t ve_hash_int_hash(const void *key);
/* Integer keys stored as pointers: 1 when the same. */
VEL_API int ve_hash_int_comp(const void *a, const void *b);

VEL_END_DECLS

#endif /* VEL_HASH_H */
