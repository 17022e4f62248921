/* ulist.h: ULIST, a growable array of untyped pointers.
 *
 * The list owns its record and its slot array, never what the items point to
 * unless it is destroyed with ULIST_FREE_ITEMS or a destroy function. Every
 * failure leaves the list as it was. Negative positions count back from the
 * end for get, insert and delete. Appending is amortised constant time.
 */
#ifndef VEL_ULIST_H
#define VEL_ULIST_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* ---- Record ---- */

/* A list of count items in a block of capacity slots. */
typedef struct _ulist {
  int flags;    /* as given to uListInit; consulted by no operation */
  void **items; /* capacity slots, the first count in use */
  int count;    /* items in use */
  int capacity; /* slots allocated */
} ULIST;

/* uListDestroy flag: free() every item before releasing the list. */
#define ULIST_FREE_ITEMS (1 << 1)

/* ---- Life cycle ---- */

/* New empty list of size slots (0 means 10); *ul is null on failure. */
VEL_MUST_CHECK
VEL_API VELERR *uListInit(ULIST **ul, int size, int flags);
/* New list of the pointers given, up to a closing null pointer. On failure
 * *ul is null and the items are untouched. */
VEL_MUST_CHECK
VEL_API VELERR *uListvInit(ULIST **ul, ...);
/* Release the list; with ULIST_FREE_ITEMS also free() every item. *ul
 * becomes null; a null ul or *ul is left alone. Always returns null, so
 * neither release carries VEL_MUST_CHECK. */
VEL_API VELERR *uListDestroy(ULIST **ul, int flags);
/* Release the list, calling destroy_item (if not null) on every item. */
VEL_API VELERR *uListDestroyFunc(ULIST **ul, void (*destroy_item)(void *));

/* ---- Queries ---- */

/* Item count; 0 for a null list. Cannot fail. */
VEL_API int uListLength(ULIST *ul);
/* *data: the item at x; a negative x counts from the end (-1 is the last).
 * VERR_OUTOFRANGE past either end, with *data untouched. */
VEL_MUST_CHECK
VEL_API VELERR *uListGet(ULIST *ul, int x, void **data);
/* Halving search of a list sorted by compare(key, slot address); returns
 * the address of a matching slot or null. */
VEL_API void *uListSearch(ULIST *ul, const void *key,
                          int (*compare)(const void *, const void *));
/* Linear search: the address of the first slot matching key, or null. */
VEL_API void *uListIn(ULIST *ul, const void *key,
                      int (*compare)(const void *, const void *));
/* Position of the first item matching key, or -1. */
VEL_API int uListIndex(ULIST *ul, const void *key,
                       int (*compare)(const void *, const void *));

/* ---- Changes ---- */

/* Adds data at the end, doubling the slots when they are full. On failure
 * (VERR_NOMEM) the list is unchanged. */
VEL_MUST_CHECK
VEL_API VELERR *uListAppend(ULIST *ul, void *data);
/* Removes the last item into *data; an empty list fails, *data untouched. */
VEL_MUST_CHECK
VEL_API VELERR *uListPop(ULIST *ul, void **data);
/* Inserts before position x, which must name an existing item. */
VEL_MUST_CHECK
VEL_API VELERR *uListInsert(ULIST *ul, int x, void *data);
/* Removes the item at x, storing it in *data when data is not null. */
VEL_MUST_CHECK
VEL_API VELERR *uListDelete(ULIST *ul, int x, void **data);
/* Replaces the item at x (0 <= x < count); the old item is not released. */
VEL_MUST_CHECK
VEL_API VELERR *uListSet(ULIST *ul, int x, void *data);
/* Reverses the order of the items in place. Fails only for a null list. */
VEL_MUST_CHECK
VEL_API VELERR *uListReverse(ULIST *ul);
/* qsort of the slots; compare receives two slot addresses. Not stable. */
VEL_MUST_CHECK
VEL_API VELERR *uListSort(ULIST *ul,
                          int (*compare)(const void *, const void *));

VEL_END_DECLS

#endif /* VEL_ULIST_H */
