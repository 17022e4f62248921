/*
 * Tests a hash table with chained buckets, both through its calls and by reading its counters,
 * buckets and nodes directly. A test builds its table in the fixture's pointer, with the hash and
 * equality functions it needs, and the fixture destroys it afterwards. Integers dressed as
 * pointers serve as keys where a test has to choose the bucket. The checks cover growth,
 * replacement, removal, iteration, chain order and what the table holds after an allocation has
 * failed.
 */
#include <vel_util/vel_hash.h>

#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <vel_util/vel_misc.h>

#include "fault.h"
#include "invariants.h"

namespace {

// No memory lies behind such a pointer, so these keys suit only hash and equality functions that
// use the address itself.
void *as_key(uintptr_t n) { return reinterpret_cast<void *>(n); }

// Every entry sits in the bucket of its hash, keys are distinct, and
// entry_count is the sum of the chains.
void expect_consistent(VE_HASH *hash) {
  ASSERT_EQ(hash_inconsistency(hash), "");
}

class HashTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
  void TearDown() override { ve_hash_destroy(&hash_); }
  VE_HASH *hash_ = nullptr;
};

TEST_F(HashTest, NewTableAndGrowthAtOneEntryPerBucket) {
  ASSERT_EQ(ve_hash_init(&hash_, ve_hash_int_hash, ve_hash_int_comp), nullptr);
  EXPECT_EQ(hash_->bucket_count, 256u);
  EXPECT_EQ(hash_->entry_count, 0u);
  void *cursor = nullptr;
  EXPECT_EQ(ve_hash_next(hash_, &cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);

  // Growth comes when entry_count reaches bucket_count. Keys 1 to 255 stay one short of 256, key
  // 256 doubles the table to 512, and key 512 doubles it again to 1024.
  for (uintptr_t i = 1; i <= 255; i++)
    ASSERT_EQ(ve_hash_insert(hash_, as_key(i), as_key(i)), nullptr);
  EXPECT_EQ(hash_->bucket_count, 256u);
  // Replacing never grows the table.
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(ve_hash_insert(hash_, as_key(7), as_key(70)), nullptr);
  EXPECT_EQ(hash_->bucket_count, 256u);
  EXPECT_EQ(ve_hash_lookup(hash_, as_key(7)), as_key(70));
  ASSERT_EQ(ve_hash_insert(hash_, as_key(256), as_key(256)), nullptr);
  EXPECT_EQ(hash_->bucket_count, 512u);
  for (uintptr_t i = 257; i <= 512; i++)
    ASSERT_EQ(ve_hash_insert(hash_, as_key(i), as_key(i)), nullptr);
  EXPECT_EQ(hash_->bucket_count, 1024u);
  expect_consistent(hash_);
}

TEST_F(HashTest, StringKeysReplaceRemoveAndNullValues) {
  ASSERT_EQ(ve_hash_init(&hash_, ve_hash_str_hash, ve_hash_str_comp), nullptr);
  char first[] = "port", second[] = "port", other[] = "host";
  ASSERT_EQ(ve_hash_insert(hash_, first, as_key(1)), nullptr);
  ASSERT_EQ(ve_hash_insert(hash_, second, as_key(2)), nullptr);
  EXPECT_EQ(hash_->entry_count, 1u);
  void *cursor = nullptr;
  EXPECT_EQ(ve_hash_next(hash_, &cursor), as_key(2));
  EXPECT_EQ(cursor, first);  // the key stored first stays

  EXPECT_EQ(ve_hash_remove(hash_, other), nullptr);
  EXPECT_EQ(hash_->entry_count, 1u);
  // A stored null value and a missing key look alike to ve_hash_lookup; only ve_hash_has_key tells
  // them apart.
  ASSERT_EQ(ve_hash_insert(hash_, other, nullptr), nullptr);
  EXPECT_EQ(ve_hash_lookup(hash_, other), nullptr);
  EXPECT_EQ(ve_hash_has_key(hash_, other), 1);
  EXPECT_EQ(ve_hash_remove(hash_, second), as_key(2));
  EXPECT_EQ(ve_hash_lookup(hash_, first), nullptr);
  EXPECT_EQ(ve_hash_has_key(hash_, first), 0);
  EXPECT_EQ(ve_hash_str_hash("123456789"), 0xCBF43926u);
  expect_consistent(hash_);
}

TEST_F(HashTest, NullEqualityComparesPointers) {
  ASSERT_EQ(ve_hash_init(&hash_, ve_hash_str_hash, nullptr), nullptr);
  // Equal text gives both keys the same hash and so the same bucket, yet without an equality
  // function they remain two entries.
  char a[] = "same", b[] = "same";
  ASSERT_EQ(ve_hash_insert(hash_, a, as_key(1)), nullptr);
  ASSERT_EQ(ve_hash_insert(hash_, b, as_key(2)), nullptr);
  EXPECT_EQ(hash_->entry_count, 2u);
  EXPECT_EQ(ve_hash_lookup(hash_, a), as_key(1));
  EXPECT_EQ(ve_hash_lookup(hash_, b), as_key(2));
}

TEST_F(HashTest, IterationVisitsEachEntryOnceEvenWhileRemoving) {
  ASSERT_EQ(ve_hash_init(&hash_, ve_hash_int_hash, ve_hash_int_comp), nullptr);
  // Several keys per bucket, so chains are walked as well as buckets.
  std::set<uintptr_t> keys;
  for (uintptr_t i = 1; i <= 700; i++) {
    // Since 3 and 1024 share no factor, i up to 700 yields distinct remainders and no insert
    // replaces another; i = 1 gives 3 + 1 + 4096 = 4100. Adding 1 keeps the key, which is also the
    // value, from being zero.
    uintptr_t key = i * 3 % 1024 + 1 + (i % 3) * 4096;
    keys.insert(key);
    ASSERT_EQ(ve_hash_insert(hash_, as_key(key), as_key(key)), nullptr);
  }
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removing each visited entry" : "read only");
    std::multiset<uintptr_t> seen;
    void *cursor = nullptr;
    // A null value ends the loop, so this form works only because no stored value is null. The
    // cursor holds the key just returned; in the second pass that key is already gone when the
    // next call continues from it.
    while (void *value = ve_hash_next(hash_, &cursor)) {
      EXPECT_EQ(value, cursor);
      seen.insert(reinterpret_cast<uintptr_t>(cursor));
      if (remove)
        ve_hash_remove(hash_, cursor);
    }
    EXPECT_EQ(seen, std::multiset<uintptr_t>(keys.begin(), keys.end()));
  }
  EXPECT_EQ(hash_->entry_count, 0u);
}

TEST_F(HashTest, SplitMovesEntriesInReverseOrder) {
  ASSERT_EQ(ve_hash_init(&hash_, ve_hash_int_hash, ve_hash_int_comp), nullptr);
  // Bucket 5 holds 5 (stays), 261 and 773 (move to bucket 261 on growth).
  const uintptr_t chain[] = {261, 5, 773};
  for (uintptr_t key : chain)
    ASSERT_EQ(ve_hash_insert(hash_, as_key(key), nullptr), nullptr);
  // Fills up to 255 entries while leaving bucket 5 alone: with the three chain keys in place, it
  // adds 1000 to 1252 without 1029, whose low eight bits are 5. Key 2000 is therefore new and
  // triggers the split.
  for (uintptr_t i = 1000; hash_->entry_count < 255; i++)
    if ((i & 255) != 5) {
      ASSERT_EQ(ve_hash_insert(hash_, as_key(i), nullptr), nullptr);
    }
  EXPECT_EQ(hash_->bucket_count, 256u);
  ASSERT_EQ(ve_hash_insert(hash_, as_key(2000), nullptr), nullptr);
  ASSERT_EQ(hash_->bucket_count, 512u);
  std::vector<uintptr_t> stayed, moved;
  for (VE_HASHNODE *n = hash_->buckets[5]; n; n = n->next)
    stayed.push_back(reinterpret_cast<uintptr_t>(n->key));
  for (VE_HASHNODE *n = hash_->buckets[261]; n; n = n->next)
    moved.push_back(reinterpret_cast<uintptr_t>(n->key));
  EXPECT_EQ(stayed, (std::vector<uintptr_t>{5}));
  // With 512 buckets, 261 & 511 and 773 & 511 (773 - 512) both give 261. The chain held 261 before
  // 773, and the split turns them round.
  EXPECT_EQ(moved, (std::vector<uintptr_t>{773, 261}));
  expect_consistent(hash_);
}

// A caller's functions: hash_fn once per operation, equal_fn once for each
// entry of the chain before the match, even where the hashes differ.
int equal_calls, hash_calls;
uint32_t counting_hash(const void *key) {
  hash_calls++;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
}
int counting_equal(const void *a, const void *b) {
  equal_calls++;
  return a == b;
}

TEST_F(HashTest, CallsTheCallersFunctionsAsDocumented) {
  ASSERT_EQ(ve_hash_init(&hash_, counting_hash, counting_equal), nullptr);
  // One bucket, three entries with different hashes: 7, 263, 519.
  for (uintptr_t key : {7, 263, 519})
    ASSERT_EQ(ve_hash_insert(hash_, as_key(key), as_key(key)), nullptr);
  // Both counters are globals and the inserts above have raised them, so they are cleared before
  // each measured lookup. Key 775 also falls into bucket 7 (775 - 768), hence three comparisons
  // without a match.
  hash_calls = equal_calls = 0;
  EXPECT_EQ(ve_hash_lookup(hash_, as_key(519)), as_key(519));
  EXPECT_EQ(hash_calls, 1);
  EXPECT_EQ(equal_calls, 3);
  hash_calls = equal_calls = 0;
  EXPECT_EQ(ve_hash_lookup(hash_, as_key(775)), nullptr);
  EXPECT_EQ(hash_calls, 1);
  EXPECT_EQ(equal_calls, 3);
}

TEST_F(HashTest, DestroyNullIsHarmless) {
  ve_hash_destroy(nullptr);
  VE_HASH *none = nullptr;
  ve_hash_destroy(&none);
  EXPECT_EQ(none, nullptr);
}

TEST_F(HashTest, OutOfMemory) {
  VEL_REQUIRE_FAULTS();
  const char *messages[] = {"Unable to allocate memory for VE_HASH",
                            "Unable to allocate memory for VE_HASHNODES"};
  int failures = fault_sweep([&](int n) {
    // A marker address that is never dereferenced: if it is still there after a failure,
    // ve_hash_init has left its output alone.
    VE_HASH *table = reinterpret_cast<VE_HASH *>(8);
    VELERR *err;
    bool fired;
    {
      FaultArm arm(n);
      err = ve_hash_init(&table, ve_hash_str_hash, ve_hash_str_comp);
      fired = arm.fired();
    }
    if (!fired) {
      EXPECT_EQ(err, nullptr);
      ve_hash_destroy(&table);
      return false;
    }
    EXPECT_EQ(table, reinterpret_cast<VE_HASH *>(8));
    EXPECT_EQ(err->type, VERR_NOMEM);
    EXPECT_STREQ(err->message, messages[n - 1]);
    verr_ignore(&err);
    return true;
  });
  EXPECT_EQ(failures, 2);

  ASSERT_EQ(ve_hash_init(&hash_, ve_hash_int_hash, ve_hash_int_comp), nullptr);
  for (uintptr_t i = 1; i <= 255; i++)
    ASSERT_EQ(ve_hash_insert(hash_, as_key(i), as_key(i)), nullptr);
  VELERR *err;
  {
    FaultArm arm(1);
    err = ve_hash_insert(hash_, as_key(300), as_key(300));
  }
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->message, "Unable to allocate VE_HASHNODE");
  verr_ignore(&err);
  EXPECT_EQ(hash_->entry_count, 255u);
  EXPECT_FALSE(ve_hash_has_key(hash_, as_key(300)));
  {
    FaultArm arm(2);  // the node is made, the growth fails
    err = ve_hash_insert(hash_, as_key(300), as_key(300));
  }
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->message, "Unable to allocate memory to resize VE_HASH");
  EXPECT_EQ(err->next, nullptr);
  verr_ignore(&err);
  // The insert reported an error although the entry is in the table, so a caller cannot take an
  // error to mean that nothing was stored.
  EXPECT_EQ(hash_->entry_count, 256u);
  EXPECT_EQ(hash_->bucket_count, 256u);
  EXPECT_EQ(ve_hash_lookup(hash_, as_key(300)), as_key(300));
  // The next insertion grows the table.
  ASSERT_EQ(ve_hash_insert(hash_, as_key(300), as_key(301)), nullptr);
  // That insert only replaced a value, but entry_count already equalled bucket_count at 256, so
  // the postponed growth was made then.
  EXPECT_EQ(hash_->bucket_count, 512u);
  expect_consistent(hash_);
}

}  // namespace
