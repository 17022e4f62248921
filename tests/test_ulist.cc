/*
 * Checks the ULIST pointer list through its public calls, with item pointers that mostly lead into
 * one fixture array, so a list can be compared by the positions its pointers stand for. A test
 * builds its list with make, changes it, and reads it back through contents or the struct's own
 * fields. Calls report failure by returning an error record, which expect_error checks and then
 * gives up. The last tests force growth and allocation to fail and check that the list is left as
 * it was.
 */
#include <vel_util/ulist.h>

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fault.h"

namespace {

class ListTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
  // A test that destroyed its list itself has left ul_ null, and uListDestroy accepts that.
  void TearDown() override { uListDestroy(&ul_, 0); }

  // Appends the addresses of the first n elements of items_, so n may be at most 64. It overwrites
  // ul_, so a list from an earlier call has to be destroyed first.
  void make(int n) {
    ASSERT_EQ(uListInit(&ul_, 0, 0), nullptr);
    for (int i = 0; i < n; i++)
      ASSERT_EQ(uListAppend(ul_, &items_[i]), nullptr);
  }
  // Positions of the items, for comparing whole lists at once.
  std::vector<int> contents() const {
    // Subtracting the array's start turns a stored pointer back into its index: &items_[9] reads
    // as 9. This holds just for pointers into items_.
    std::vector<int> out;
    for (int i = 0; i < ul_->count; i++)
      out.push_back(
          static_cast<int>(static_cast<int *>(ul_->items[i]) - items_));
    return out;
  }
  // message null: any message.
  void expect_error(VELERR *err, int type, const char *message) {
    // A failed ASSERT leaves this helper but not the calling test. The pointer comes by value, so
    // the caller must not use its own copy once the record is given up below.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->type, type);
    if (message != nullptr) {
      EXPECT_STREQ(err->message, message);
    }
    EXPECT_EQ(err->next, nullptr);
    verr_ignore(&err);
  }

  ULIST *ul_ = nullptr;
  int items_[64] = {};
};

TEST_F(ListTest, GrowthDoublesAndKeepsItems) {
  // Ten items fill the starting capacity exactly, so the eleventh append is the one that has to
  // grow the list.
  make(10);
  EXPECT_EQ(ul_->capacity, 10);
  ASSERT_EQ(uListAppend(ul_, &items_[10]), nullptr);
  EXPECT_EQ(ul_->capacity, 20);
  EXPECT_EQ(contents(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ListTest, GetPositions) {
  make(3);
  // A negative position has the count added to it: with 3 items, -1 becomes 2 and -3 becomes 0.
  // The error text shows the sum, so -4 is reported as -1 and INT_MIN as -2147483645.
  struct Row {
    int x;
    int want;  // item index, or -1 for an error
    const char *message;
  } rows[] = {
      {0, 0, nullptr},
      {2, 2, nullptr},
      {-1, 2, nullptr},
      {-3, 0, nullptr},
      {-4, -1, "uListGet: past beginning (-1 < 0)"},
      {3, -1, "uListGet: past end (3 > 3)"},
      {INT_MIN, -1, "uListGet: past beginning (-2147483645 < 0)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.x);
    void *data = nullptr;
    VELERR *err = uListGet(ul_, row.x, &data);
    if (row.want < 0) {
      expect_error(err, VERR_OUTOFRANGE, row.message);
      EXPECT_EQ(data, nullptr);
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(data, &items_[row.want]);
    }
  }
}

TEST_F(ListTest, InsertDeleteSetPopAndTheirBounds) {
  make(0);
  // Insert needs an existing item to go in front of, so position 0 is already past the end of an
  // empty list.
  expect_error(uListInsert(ul_, 0, &items_[9]), VERR_OUTOFRANGE,
               "uListInsert: past end (0 > 0)");
  // A non-null marker shows that a failed pop leaves the caller's pointer alone.
  void *data = &items_[63];
  expect_error(uListPop(ul_, &data), VERR_OUTOFRANGE, "uListPop: empty list");
  EXPECT_EQ(data, &items_[63]);
  uListDestroy(&ul_, 0);

  make(3);
  // -1 plus the count of 3 is 2, so the new item lands in front of the last one, not after it.
  ASSERT_EQ(uListInsert(ul_, -1, &items_[9]), nullptr);
  EXPECT_EQ(contents(), (std::vector<int>{0, 1, 9, 2}));
  ASSERT_EQ(uListInsert(ul_, 0, &items_[8]), nullptr);
  EXPECT_EQ(contents(), (std::vector<int>{8, 0, 1, 9, 2}));
  expect_error(uListInsert(ul_, 5, &items_[7]), VERR_OUTOFRANGE,
               "uListInsert: past end (5 > 5)");
  // Positions still negative after adding count, and any negative position
  // for uListSet, are refused too.
  expect_error(uListInsert(ul_, -6, &items_[7]), VERR_OUTOFRANGE, nullptr);
  expect_error(uListDelete(ul_, -6, &data), VERR_OUTOFRANGE, nullptr);
  expect_error(uListSet(ul_, -1, &items_[7]), VERR_OUTOFRANGE, nullptr);
  expect_error(uListSet(ul_, 5, &items_[7]), VERR_OUTOFRANGE,
               "uListSet: past end (5 > 5)");
  expect_error(uListDelete(ul_, 5, nullptr), VERR_OUTOFRANGE,
               "uListDelete: past end (5 > 5)");
  // None of the refused calls above may have moved or replaced an item.
  EXPECT_EQ(contents(), (std::vector<int>{8, 0, 1, 9, 2}));

  // From {8, 0, 1, 9, 2}, deleting -1 removes the 2 and deleting 0 removes the 8. Setting position
  // 1 of {0, 1, 9} then gives {0, 5, 9}.
  ASSERT_EQ(uListDelete(ul_, -1, &data), nullptr);
  EXPECT_EQ(data, &items_[2]);
  ASSERT_EQ(uListDelete(ul_, 0, nullptr), nullptr);
  ASSERT_EQ(uListSet(ul_, 1, &items_[5]), nullptr);
  EXPECT_EQ(contents(), (std::vector<int>{0, 5, 9}));
  ASSERT_EQ(uListPop(ul_, &data), nullptr);
  EXPECT_EQ(data, &items_[9]);
  EXPECT_EQ(ul_->capacity, 10);
}

TEST_F(ListTest, Reverse) {
  for (int n : {0, 1, 2, 5}) {
    SCOPED_TRACE(n);
    make(n);
    std::vector<int> want = contents();
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(uListReverse(ul_), nullptr);
    EXPECT_EQ(contents(), want);
    uListDestroy(&ul_, 0);
  }
}

// Sorting passes the addresses of two slots, and a slot holds a pointer to an int, hence the two
// dereferences.
int compare_slots(const void *a, const void *b) {
  int x = **static_cast<int *const *>(a), y = **static_cast<int *const *>(b);
  // Gives -1, 0 or 1 without the overflow that x - y could run into.
  return (x > y) - (x < y);
}
// Unlike compare_slots, the first argument points straight at the key and just the second is a
// slot, so the arguments cannot be swapped.
int compare_key(const void *key, const void *slot) {
  int x = *static_cast<const int *>(key), y = **static_cast<int *const *>(slot);
  return (x > y) - (x < y);
}

TEST_F(ListTest, SortSearchInIndex) {
  make(6);
  int values[] = {5, 3, 9, 3, 1, 7};
  for (int i = 0; i < 6; i++)
    items_[i] = values[i];
  int three = 3, four = 4;
  // The list is still unsorted here, and of the two 3s at positions 1 and 3 the first is reported.
  EXPECT_EQ(uListIndex(ul_, &three, compare_key), 1);
  EXPECT_EQ(uListIndex(ul_, &four, compare_key), -1);
  EXPECT_EQ(uListIn(ul_, &three, compare_key), &ul_->items[1]);
  ASSERT_EQ(uListSort(ul_, compare_slots), nullptr);
  std::vector<int> sorted;
  for (int i = 0; i < 6; i++)
    sorted.push_back(*static_cast<int *>(ul_->items[i]));
  EXPECT_EQ(sorted, (std::vector<int>{1, 3, 3, 5, 7, 9}));
  void **slot = static_cast<void **>(uListSearch(ul_, &three, compare_key));
  ASSERT_NE(slot, nullptr);
  // After sorting, the 3s stand at positions 1 and 2 and either is a valid hit, so the value is
  // compared and not the slot.
  EXPECT_EQ(**reinterpret_cast<int **>(slot), 3);
  EXPECT_EQ(uListSearch(ul_, &four, compare_key), nullptr);
}

// The shortest lists: the search must look at a lone item.
TEST_F(ListTest, SearchOfShortLists) {
  struct Row {
    int line;
    std::vector<int> values;  // sorted
    int key;
    int want;  // the index found, or -1
  } rows[] = {
      {__LINE__, {}, 1, -1},     {__LINE__, {1}, 1, 0},
      {__LINE__, {1}, 0, -1},    {__LINE__, {1}, 2, -1},
      {__LINE__, {1, 2}, 1, 0},  {__LINE__, {1, 2}, 2, 1},
      {__LINE__, {1, 2}, 3, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    make(static_cast<int>(row.values.size()));
    for (size_t i = 0; i < row.values.size(); i++)
      items_[i] = row.values[i];
    void **slot = static_cast<void **>(uListSearch(ul_, &row.key, compare_key));
    // The search returns the address of a slot, so subtracting the start of the slots gives the
    // index.
    EXPECT_EQ(slot == nullptr ? -1 : static_cast<int>(slot - ul_->items),
              row.want);
    uListDestroy(&ul_, 0);
  }
}

TEST_F(ListTest, VInitAndDestroyVariants) {
  ASSERT_EQ(
      uListvInit(&ul_, &items_[0], &items_[1], &items_[2], (void *)nullptr),
      nullptr);
  EXPECT_EQ(contents(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ul_->capacity, 10);
  EXPECT_EQ(ul_->flags, 0);
  EXPECT_EQ(uListLength(ul_), 3);
  EXPECT_EQ(uListLength(nullptr), 0);
  uListDestroy(&ul_, 0);
  EXPECT_EQ(ul_, nullptr);
  EXPECT_EQ(uListDestroy(&ul_, 0), nullptr);

  // ULIST_FREE_ITEMS frees the items (LeakSanitizer would catch a leak).
  ASSERT_EQ(uListInit(&ul_, 1, 5), nullptr);
  EXPECT_EQ(ul_->flags, 5);  // kept as given, for the caller
  ASSERT_EQ(uListAppend(ul_, strdup("a")), nullptr);
  // A null item between two heap strings: freeing has to get past it to reach the second string.
  ASSERT_EQ(uListAppend(ul_, nullptr), nullptr);
  ASSERT_EQ(uListAppend(ul_, strdup("b")), nullptr);
  uListDestroy(&ul_, ULIST_FREE_ITEMS);
  EXPECT_EQ(ul_, nullptr);

  // Static, because a lambda passed as a plain function pointer cannot capture a local. It is
  // reset separately since a static is initialised once per process.
  static int destroyed;
  destroyed = 0;
  make(4);
  uListDestroyFunc(&ul_, [](void *) { destroyed++; });
  EXPECT_EQ(destroyed, 4);
}

TEST_F(ListTest, GrowthPastTheLargestCountFails) {
  void *slot = nullptr;
  // One real slot backs a claimed count of 1073741824, so both calls must fail before they move an
  // item. Doubling that capacity would give 2147483648, one more than an int holds, and the error
  // names 2147483647.
  ULIST huge = {0, &slot, INT_MAX / 2 + 1, INT_MAX / 2 + 1};
  // The record names the function the caller called.
  struct Row {
    const char *function;
    VELERR *err;
  } rows[] = {
      {"uListAppend", uListAppend(&huge, nullptr)},
      {"uListInsert", uListInsert(&huge, 0, nullptr)},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.function);
    ASSERT_NE(row.err, nullptr);
    EXPECT_STREQ(row.err->function, row.function);
    expect_error(row.err, VERR_NOMEM,
                 "Unable to resize ULIST to 2147483647: Out of memory");
  }
  EXPECT_EQ(huge.capacity, INT_MAX / 2 + 1);
  EXPECT_EQ(huge.items, &slot);
  expect_error(uListInit(&ul_, -1, 0), VERR_NOMEM,
               "Unable to create ULIST: Out of memory");
  EXPECT_EQ(ul_, nullptr);
}

TEST_F(ListTest, OutOfMemory) {
  VEL_REQUIRE_FAULTS();
  fault_sweep([&](int n) {
    // A non-null start value, so that null after a failure proves uListInit wrote it.
    ULIST *list = reinterpret_cast<ULIST *>(1);
    FaultArm arm(n);
    VELERR *err = uListInit(&list, 0, 0);
    if (!arm.fired()) {
      EXPECT_EQ(err, nullptr);
      uListDestroy(&list, 0);
      return false;
    }
    EXPECT_EQ(list, nullptr);
    expect_error(err, VERR_NOMEM, "Unable to create ULIST: Out of memory");
    return true;
  });

  // The list is exactly full, so the next append or insert must allocate. The braces confine each
  // armed fault to a single call.
  make(10);
  {
    FaultArm arm(1);
    expect_error(uListAppend(ul_, &items_[10]), VERR_NOMEM,
                 "Unable to resize ULIST to 20: Out of memory");
  }
  {
    FaultArm arm(1);
    expect_error(uListInsert(ul_, 0, &items_[10]), VERR_NOMEM,
                 "Unable to resize ULIST to 20: Out of memory");
  }
  EXPECT_EQ(ul_->capacity, 10);
  EXPECT_EQ(contents(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  uListDestroy(&ul_, 0);

  fault_sweep([&](int n) {
    ULIST *list = nullptr;
    VELERR *err;
    // Saved before arm goes out of scope, so the checks and the cleanup run with no fault armed.
    bool fired;
    {
      FaultArm arm(n);
      err = uListvInit(&list, &items_[0], &items_[1], (void *)nullptr);
      fired = arm.fired();
    }
    if (!fired) {
      EXPECT_EQ(err, nullptr);
      uListDestroy(&list, 0);
      return false;
    }
    // Whichever step failed, the caller must not be handed a partly filled list.
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(err != nullptr && verr_match(err, VERR_NOMEM));
    verr_ignore(&err);
    return true;
  });
}

}  // namespace
