// The slabs that a dataset's nodes are carved from, alone and below a tree.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "hdf_check.h"
#include "vel_hdf_priv.h"
#include "vel_slab_priv.h"

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#ifdef TEST_ASAN
#include <sanitizer/asan_interface.h>
#define REQUIRE_ASAN() \
  do {                 \
  } while (0)
#else
#define REQUIRE_ASAN() GTEST_SKIP() << "needs AddressSanitizer"
#define __asan_address_is_poisoned(p) ((void)(p), 0)
#define __asan_region_is_poisoned(p, n) ((void)(p), (void)(n), nullptr)
#endif

namespace {

class Arena {
 public:
  Arena() { vel_slab_init(&arena_); }
  ~Arena() { vel_slab_release(&arena_); }
  VelSlabArena *operator->() { return &arena_; }
  VelSlabArena *get() { return &arena_; }

 private:
  VelSlabArena arena_;
};

TEST(Slab, CarvesAlignedDistinctBlocksAcrossManySlabs) {
  Arena arena;
  std::vector<std::pair<char *, size_t>> blocks;
  for (size_t i = 0; i < 20000; ++i) {
    size_t size = 1 + (i * 37) % kSlabMaxBlock;
    char *block = static_cast<char *>(vel_slab_alloc(arena.get(), size));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % kSlabGrain, 0u);
    memset(block, int(i), size);  // every byte is the block's own
    blocks.push_back({block, size});
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    for (size_t j = 0; j < blocks[i].second; ++j)
      ASSERT_EQ(blocks[i].first[j], char(i)) << "block " << i << " overlapped";
  EXPECT_EQ(vel_slab_alloc(arena.get(), 0), nullptr);
  EXPECT_EQ(vel_slab_alloc(arena.get(), kSlabMaxBlock + 1), nullptr);
}

TEST(Slab, FreedBlocksServeCarvesOfTheirSizeOnly) {
  Arena arena;
  void *a = vel_slab_alloc(arena.get(), 130);
  void *b = vel_slab_alloc(arena.get(), 200);
  vel_slab_free(arena.get(), a, 130);
  vel_slab_free(arena.get(), b, 200);
  void *other = vel_slab_alloc(arena.get(), 300);
  EXPECT_NE(other, a);
  EXPECT_NE(other, b);
  EXPECT_EQ(vel_slab_alloc(arena.get(), 134), a);  // rounds to the same size
  EXPECT_EQ(vel_slab_alloc(arena.get(), 200), b);
  EXPECT_NE(vel_slab_alloc(arena.get(), 200), b);
}

TEST(Slab, EveryCarveIsAnAllocationPoint) {
  VEL_REQUIRE_FAULTS();
  Arena arena;
  void *warm = vel_slab_alloc(arena.get(), 64);
  vel_slab_free(arena.get(), warm, 64);
  // From the free list, from the current slab, and one that needs a slab.
  for (size_t size : {size_t(64), size_t(64), kSlabMaxBlock}) {
    FaultArm arm(1);
    EXPECT_EQ(vel_slab_alloc(arena.get(), size), nullptr) << size;
    EXPECT_TRUE(arm.fired());
  }
  EXPECT_EQ(vel_slab_alloc(arena.get(), 64), warm);
}

TEST(Slab, SanitizerSeesBlocksNotInUse) {
  REQUIRE_ASAN();
  Arena arena;
  char *a = static_cast<char *>(vel_slab_alloc(arena.get(), 40));
  EXPECT_EQ(__asan_region_is_poisoned(a, 40), nullptr);
  EXPECT_TRUE(__asan_address_is_poisoned(a + 40)) << "space not carved yet";
  vel_slab_free(arena.get(), a, 40);
  EXPECT_TRUE(__asan_address_is_poisoned(a));
  EXPECT_TRUE(__asan_address_is_poisoned(a + 39));
  EXPECT_EQ(vel_slab_alloc(arena.get(), 40), a);
  EXPECT_EQ(__asan_region_is_poisoned(a, 40), nullptr);
}

// ---- Below a dataset ----

TEST(SlabTree, RemovedNodesArePoisonedAndTheirBlocksReused) {
  REQUIRE_ASAN();
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "a.b", "12345"), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "keep", "1"), nullptr);
  HDF *b = hdf_get_obj(hdf, "a.b");
  ASSERT_EQ(hdf_remove_tree(hdf, "a.b"), nullptr);
  EXPECT_TRUE(__asan_address_is_poisoned(b));
  // A node of the same size takes the block back.
  ASSERT_EQ(hdf_set_value(hdf, "a.c", "67890"), nullptr);
  HDF *c = hdf_get_obj(hdf, "a.c");
  EXPECT_EQ(c, b);
  EXPECT_STREQ(c->value, "67890");
  EXPECT_TRUE(HdfConsistent(hdf));
  hdf_destroy(&hdf);
}

TEST(SlabTree, ValuesInAndOutsideTheNodeBlock) {
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  std::string big(3000, 'v');
  ASSERT_EQ(hdf_set_value(hdf, "small", "s"), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "big", big.c_str()), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, std::string(2000, 'n').c_str(), "long name"),
            nullptr);
  for (const char *path : {"small", "big"}) {
    HDF *node = hdf_get_obj(hdf, path);
    EXPECT_EQ(node->owns_value, 1) << path;
  }
  // Replacing a value that lies in the block, in every way a value comes.
  HDF *small = hdf_get_obj(hdf, "small");
  char *in_block = small->value;
  ASSERT_EQ(hdf_set_value(hdf, "small", in_block), nullptr);  // its own text
  EXPECT_EQ(small->value, in_block);
  ASSERT_EQ(hdf_set_value(hdf, "small", "a longer value than before"), nullptr);
  EXPECT_STREQ(small->value, "a longer value than before");
  EXPECT_STREQ(in_block, "s") << "the old value stays in the block";
  ASSERT_EQ(hdf_set_buf(hdf, "small", strdup("taken")), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, "small", nullptr), "taken");
  ASSERT_EQ(hdf_set_value(hdf, "small", nullptr), nullptr);
  EXPECT_EQ(small->owns_value, 0);
  ASSERT_EQ(hdf_set_buf(hdf, "big", strdup("taken too")), nullptr);
  // The copy of a value from the block outlives its source.
  HDF *other = nullptr;
  ASSERT_EQ(hdf_init(&other), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "src.x", "copied"), nullptr);
  ASSERT_EQ(hdf_copy(other, "dst", hdf_get_obj(hdf, "src")), nullptr);
  hdf_destroy(&hdf);
  EXPECT_STREQ(hdf_get_value(other, "dst.x", nullptr), "copied");
  EXPECT_TRUE(HdfConsistent(other));
  hdf_destroy(&other);  // LeakSanitizer: what was taken is freed once
}

// Names that share their length, or all but their last bytes, past the
// eight bytes a hash word takes: each look-up, update and removal meets only
// its own node, on a scanned level and on an indexed one.
TEST(SlabTree, NamesAlikeAreToldApart) {
  const std::vector<std::string> names = {
      "abcdefgh", "abcdefgi", "abcdefgh1", "abcdefgh2", "bbcdefgh1",
      "abcdefghijklmnop1", "abcdefghijklmnop2", "x", "y"};
  for (int extra : {0, 12}) {
    SCOPED_TRACE(extra ? "indexed level" : "scanned level");
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    for (int i = 0; i < extra; ++i)
      ASSERT_EQ(hdf_set_value(hdf, ("p.fill" + std::to_string(i)).c_str(), "f"),
                nullptr);
    for (const std::string &name : names)
      ASSERT_EQ(hdf_set_value(hdf, ("p." + name).c_str(), name.c_str()),
                nullptr);
    EXPECT_EQ(hdf_get_obj(hdf, "p")->hash != nullptr, extra != 0);
    for (const std::string &name : names) {
      std::string path = "p." + name;
      EXPECT_STREQ(hdf_get_value(hdf, path.c_str(), nullptr), name.c_str());
      ASSERT_EQ(hdf_set_value(hdf, path.c_str(), (name + "!").c_str()),
                nullptr);
    }
    for (const std::string &name : names)
      EXPECT_STREQ(hdf_get_value(hdf, ("p." + name).c_str(), nullptr),
                   (name + "!").c_str());
    ASSERT_EQ(hdf_remove_tree(hdf, "p.abcdefgh1"), nullptr);
    EXPECT_EQ(hdf_get_obj(hdf, "p.abcdefgh1"), nullptr);
    EXPECT_STREQ(hdf_get_value(hdf, "p.abcdefgh2", nullptr), "abcdefgh2!");
    EXPECT_STREQ(hdf_get_value(hdf, "p.abcdefgh", nullptr), "abcdefgh!");
    EXPECT_EQ(hdf_get_obj(hdf, "p.abcdefgh3"), nullptr);
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
  }
}

// What nodes hold outside their blocks (values of their own, attributes,
// level indexes) goes with the dataset exactly once: for more such nodes
// than the root first keeps room for, for nodes removed and made again in
// the same blocks, for a node in a block of its own, for copies and for
// what a read stores. LeakSanitizer and AddressSanitizer check the frees.
TEST(SlabTree, PartsOutsideTheBlocksGoOnce) {
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  const std::string long_value(2000, 'v');
  const std::string long_name(2000, 'n');
  const std::string own = "o." + long_name;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int i = 0; i < 16; ++i) {
      std::string path = "r.k" + std::to_string(10 + i);  // blocks of a size
      const char *p = path.c_str();
      switch (i % 4) {
        case 0:
          ASSERT_EQ(hdf_set_buf(hdf, p, strdup("taken")), nullptr);
          break;
        case 1:
          ASSERT_EQ(hdf_set_value(hdf, p, "v"), nullptr);
          ASSERT_EQ(hdf_set_attr(hdf, p, "k", "1"), nullptr);
          break;
        case 2:
          ASSERT_EQ(hdf_set_value(hdf, p, long_value.c_str()), nullptr);
          break;
        default:
          ASSERT_EQ(hdf_set_value(hdf, p, "first"), nullptr);
          ASSERT_EQ(hdf_set_value(hdf, p, "second"), nullptr);
      }
    }
    ASSERT_NE(hdf_get_obj(hdf, "r")->hash, nullptr);
    for (int i = 0; i < 12; ++i)
      ASSERT_EQ(hdf_set_value(hdf, (own + ".c" + std::to_string(i)).c_str(),
                              "c"),
                nullptr);
    ASSERT_EQ(hdf_set_attr(hdf, own.c_str(), "k", "1"), nullptr);
    ASSERT_EQ(hdf_set_value(hdf, own.c_str(), long_value.c_str()), nullptr);
    ASSERT_NE(hdf_get_obj(hdf, own.c_str())->hash, nullptr);
    ASSERT_EQ(hdf_copy(hdf, ("copy" + std::to_string(round % 2)).c_str(),
                       hdf_get_obj(hdf, "r")),
              nullptr);
    ASSERT_EQ(hdf_read_string(hdf, "t [a=1] << E\nx\nE\n"), nullptr);
    if (round % 3 != 2) {
      ASSERT_EQ(hdf_remove_tree(hdf, "r"), nullptr);
      ASSERT_EQ(hdf_remove_tree(hdf, own.c_str()), nullptr);
    }
  }
  EXPECT_STREQ(hdf_get_value(hdf, "r.k10", nullptr), "taken");
  EXPECT_STREQ(hdf_get_value(hdf, "copy1.k13", nullptr), "second");
  EXPECT_STREQ(hdf_get_value(hdf, (own + ".c11").c_str(), nullptr), "c");
  EXPECT_TRUE(HdfConsistent(hdf));
  hdf_destroy(&hdf);
}

}  // namespace
