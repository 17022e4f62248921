/*
 * Keeps a growable array of untyped pointers, of which the first count slots out of capacity are
 * in use. Functions that add an item get room from check_resize before they touch the array, and
 * those that take a position pass it through check_index first. The list stores the pointers only:
 * removing an item hands it back or forgets it, and items are released only when a destroy call is
 * told how. Sorting and searching work on slots, so comparison functions see the address of a
 * stored pointer, not the pointer itself.
 */
#include "ulist.h"

#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "vel_alloc_priv.h"
#include "vel_err_priv.h"

namespace {

// Refuses an index outside the list, in the name of function, the caller's
// entry point.
VELERR *check_index(const ULIST *ul, int x, const char *function) {
  if (x >= ul->count)
    return VEL_RAISE_AS(function, VERR_OUTOFRANGE, "%s: past end (%d > %d)",
                        function, x, ul->count);
  if (x < 0)
    return VEL_RAISE_AS(function, VERR_OUTOFRANGE,
                        "%s: past beginning (%d < 0)", function, x);
  return nullptr;
}

// Makes room for one more item. Fails, leaving the list as it was, when the
// slot array cannot double or when doubling would pass INT_MAX slots; the
// failure is raised in the name of function, the caller's entry point.
VELERR *check_resize(ULIST *ul, const char *function) {
  // A full list doubles: with 10 of 10 slots used, the next item makes the capacity 20.
  if (ul->capacity >= ul->count + 1)
    return nullptr;
  // Past INT_MAX / 2 slots the doubled count no longer fits: fail as if the
  // reallocation had failed, never wrap around.
  bool fits = ul->capacity <= INT_MAX / 2;
  int doubled = fits ? ul->capacity * 2 : INT_MAX;
  // Kept apart from ul->items, which is replaced only once the larger array exists.
  void **items = nullptr;
  if (fits && doubled > ul->count)
    items = static_cast<void **>(
        vel_realloc(ul->items, static_cast<size_t>(doubled) * sizeof(void *)));
  if (items == nullptr)
    return VEL_RAISE_AS(function, VERR_NOMEM,
                        "Unable to resize ULIST to %d: Out of memory", doubled);
  ul->items = items;
  ul->capacity = doubled;
  return nullptr;
}

}  // namespace

VELERR *uListInit(ULIST **ul, int size, int flags) {
  VEL_REFUSE_NULL(ul);
  *ul = nullptr;
  if (size == 0)
    size = 10;
  ULIST *list = static_cast<ULIST *>(vel_calloc(1, sizeof(ULIST)));
  if (list == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to create ULIST: Out of memory");
  // A negative size skips the allocation, leaves items null from vel_calloc, and so ends in the
  // same error as a failed allocation.
  if (size > 0)
    list->items = static_cast<void **>(vel_calloc(size, sizeof(void *)));
  if (list->items == nullptr) {
    vel_free(list);
    return verr_raise(VERR_NOMEM, "Unable to create ULIST: Out of memory");
  }
  list->count = 0;
  list->capacity = size;
  list->flags = flags;
  *ul = list;
  return nullptr;
}

// The arguments after ul must end with a null pointer, which stops the loop and is not stored; a
// null item therefore cannot be passed here.
VELERR *uListvInit(ULIST **ul, ...) {
  VEL_REFUSE_NULL(ul);
  VELERR *err = uListInit(ul, 0, 0);
  if (err != nullptr)
    return verr_pass(err);
  va_list ap;
  va_start(ap, ul);
  for (void *item = va_arg(ap, void *); item != nullptr;
       item = va_arg(ap, void *)) {
    err = uListAppend(*ul, item);
    if (err != nullptr) {
      // Flags of 0 release the list but not the items, which stay the caller's; *ul is null again
      // afterwards.
      uListDestroy(ul, 0);
      break;
    }
  }
  va_end(ap);
  return err ? verr_pass(err) : nullptr;
}

int uListLength(ULIST *ul) { return ul == nullptr ? 0 : ul->count; }

VELERR *uListAppend(ULIST *ul, void *data) {
  VEL_REFUSE_NULL(ul);
  VELERR *err = check_resize(ul, __func__);
  if (err != nullptr)
    return err;
  ul->items[ul->count++] = data;
  return nullptr;
}

VELERR *uListPop(ULIST *ul, void **data) {
  VEL_REFUSE_NULL(ul);
  VEL_REFUSE_NULL(data);
  if (ul->count == 0)
    return verr_raise(VERR_OUTOFRANGE, "uListPop: empty list");
  *data = ul->items[--ul->count];
  return nullptr;
}

// The new item goes before the one at x, so x must name an existing item: x equal to count is
// refused, as is any insertion into an empty list. With 3 items, -1 becomes 2, and the former last
// item moves to slot 3.
VELERR *uListInsert(ULIST *ul, int x, void *data) {
  VEL_REFUSE_NULL(ul);
  if (x < 0)
    x += ul->count;
  VELERR *err = check_index(ul, x, __func__);
  if (err != nullptr)
    return err;
  // Must come before the memmove, which writes one slot past the current last item, and may move
  // the array.
  err = check_resize(ul, __func__);
  if (err != nullptr)
    return err;
  memmove(&ul->items[x + 1], &ul->items[x],
          static_cast<size_t>(ul->count - x) * sizeof(void *));
  ul->items[x] = data;
  ul->count++;
  return nullptr;
}

// With a null data the removed pointer is dropped without being freed.
VELERR *uListDelete(ULIST *ul, int x, void **data) {
  VEL_REFUSE_NULL(ul);
  if (x < 0)
    x += ul->count;
  VELERR *err = check_index(ul, x, __func__);
  if (err != nullptr)
    return err;
  if (data != nullptr)
    *data = ul->items[x];
  memmove(&ul->items[x], &ul->items[x + 1],
          static_cast<size_t>(ul->count - x - 1) * sizeof(void *));
  ul->count--;
  return nullptr;
}

VELERR *uListGet(ULIST *ul, int x, void **data) {
  VEL_REFUSE_NULL(ul);
  VEL_REFUSE_NULL(data);
  // Negative positions count from the end: with 3 items, -1 becomes 2, while -4 becomes -1 and is
  // refused, the error quoting -1.
  if (x < 0)
    x += ul->count;
  VELERR *err = check_index(ul, x, __func__);
  if (err != nullptr)
    return err;
  *data = ul->items[x];
  return nullptr;
}

// Unlike in uListGet, a negative x is not counted from the end but refused.
VELERR *uListSet(ULIST *ul, int x, void *data) {
  VEL_REFUSE_NULL(ul);
  VELERR *err = check_index(ul, x, __func__);
  if (err != nullptr)
    return err;
  ul->items[x] = data;
  return nullptr;
}

VELERR *uListReverse(ULIST *ul) {
  VEL_REFUSE_NULL(ul);
  // Swaps pairs from both ends inwards; with 5 items it makes 2 swaps and the middle one stays.
  for (int i = 0; i < ul->count / 2; i++) {
    void *item = ul->items[i];
    ul->items[i] = ul->items[ul->count - 1 - i];
    ul->items[ul->count - 1 - i] = item;
  }
  return nullptr;
}

VELERR *uListSort(ULIST *ul, int (*compare)(const void *, const void *)) {
  VEL_REFUSE_NULL(ul);
  VEL_REFUSE_NULL(compare);
  if (ul->count > 1)
    qsort(ul->items, static_cast<size_t>(ul->count), sizeof(void *), compare);
  return nullptr;
}

// Binary search: the list must already be in the order of compare. The result is the address of
// the matching slot, not the item; with several matches it may be any of them.
void *uListSearch(ULIST *ul, const void *key,
                  int (*compare)(const void *, const void *)) {
  if (ul->count == 0)
    return nullptr;
  return bsearch(key, ul->items, static_cast<size_t>(ul->count), sizeof(void *),
                 compare);
}

// Linear search in list order, so the list need not be sorted and the first match wins. It returns
// the slot's address, from which uListIndex computes the position.
void *uListIn(ULIST *ul, const void *key,
              int (*compare)(const void *, const void *)) {
  for (int i = 0; i < ul->count; i++)
    if (compare(key, &ul->items[i]) == 0)
      return &ul->items[i];
  return nullptr;
}

int uListIndex(ULIST *ul, const void *key,
               int (*compare)(const void *, const void *)) {
  void **slot = static_cast<void **>(uListIn(ul, key, compare));
  return slot == nullptr ? -1 : static_cast<int>(slot - ul->items);
}

// ULIST_FREE_ITEMS releases items with plain free, so they must come from malloc or its relatives;
// others need uListDestroyFunc with their own function.
VELERR *uListDestroy(ULIST **ul, int flags) {
  return uListDestroyFunc(ul, (flags & ULIST_FREE_ITEMS) ? free : nullptr);
}

VELERR *uListDestroyFunc(ULIST **ul, void (*destroy_item)(void *)) {
  if (ul == nullptr)
    return nullptr;  // as the other destroy functions: nothing to release
  ULIST *list = *ul;
  if (list == nullptr)
    return nullptr;
  // Items go first, while the array that holds their pointers still exists.
  if (destroy_item != nullptr)
    for (int i = 0; i < list->count; i++)
      destroy_item(list->items[i]);
  vel_free(list->items);
  vel_free(list);
  *ul = nullptr;
  return nullptr;
}
