// The slabs that a dataset's nodes are carved from, alone and below a tree.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "hdf_check.h"
#include "vel_hdf_core_priv.h"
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
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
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

// The three carves, each on each of its roads, against the seam: the carve
// is one allocation point, a new slab is a second one, and a failure leaves
// the arena as it was, so that the carve made next gives the block the
// failed one would have.
enum class Carve { kCall, kInline, kRun };
enum class Road { kFreeList, kSlab, kNewChunk, kNewSlab };

struct CarveRow {
  int line;
  Carve carve;
  Road road;
};

const char *carve_name(Carve carve) {
  switch (carve) {
    case Carve::kCall: return "vel_slab_alloc";
    case Carve::kInline: return "vel_slab_alloc_inline";
    default: return "vel_slab_alloc_run";
  }
}

void *carve_by(Carve carve, VelSlabArena *arena, VelSlabRun *run, size_t size) {
  switch (carve) {
    case Carve::kCall: return vel_slab_alloc(arena, size);
    case Carve::kInline: return vel_slab_alloc_inline(arena, size);
    default: return vel_slab_alloc_run(arena, run, size);
  }
}

TEST(Slab, EveryCarveIsAnAllocationPointOnEveryRoad) {
  VEL_REQUIRE_FAULTS();
  const CarveRow rows[] = {
      {__LINE__, Carve::kCall, Road::kFreeList},
      {__LINE__, Carve::kCall, Road::kSlab},
      {__LINE__, Carve::kCall, Road::kNewSlab},
      {__LINE__, Carve::kInline, Road::kFreeList},
      {__LINE__, Carve::kInline, Road::kSlab},
      {__LINE__, Carve::kInline, Road::kNewSlab},
      {__LINE__, Carve::kRun, Road::kFreeList},
      {__LINE__, Carve::kRun, Road::kSlab},      // within the run's chunk
      {__LINE__, Carve::kRun, Road::kNewChunk},  // from the newest slab
      {__LINE__, Carve::kRun, Road::kNewSlab},
  };
  constexpr size_t kSize = 64;
  for (const CarveRow &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": "
                                    << carve_name(row.carve));
    Arena arena;
    VelSlabRun run = {};
    void *want = nullptr;  // the block the carve gives, when known
    switch (row.road) {
      case Road::kFreeList:
        want = carve_by(row.carve, arena.get(), &run, kSize);
        vel_slab_free(arena.get(), want, kSize);
        break;
      case Road::kSlab:
        ASSERT_NE(carve_by(row.carve, arena.get(), &run, kSize), nullptr);
        want = row.carve == Carve::kRun ? run.cur : arena->cur;
        break;
      case Road::kNewChunk:
        ASSERT_NE(vel_slab_alloc(arena.get(), kSize), nullptr);
        want = arena->cur;
        break;
      case Road::kNewSlab: break;
    }
    ASSERT_TRUE(row.road == Road::kNewSlab || want != nullptr);
    long points = row.road == Road::kNewSlab ? 2 : 1;
    for (long nth = 1; nth <= points; ++nth) {
      FaultArm arm(nth);
      EXPECT_EQ(carve_by(row.carve, arena.get(), &run, kSize), nullptr)
          << "allocation " << nth << " fails";
      EXPECT_TRUE(arm.fired());
      EXPECT_EQ(allocations(), nth);
    }
    if (row.road == Road::kNewSlab) {
      EXPECT_EQ(arena->slabs, nullptr);
    }
    FaultArm arm(points + 1);
    void *block = carve_by(row.carve, arena.get(), &run, kSize);
    EXPECT_FALSE(arm.fired());
    EXPECT_EQ(allocations(), points) << "allocations one carve makes";
    ASSERT_NE(block, nullptr);
    if (want != nullptr) {
      EXPECT_EQ(block, want);
    }
  }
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

// The inline carve and the call, made to carve and give back the same
// sizes in the same order, each in an arena of its own: each carve takes
// the same block (the same freed one, or the next bytes of the newest slab,
// or a new slab's first) and leaves the same room, and under
// AddressSanitizer the inline one opens exactly the bytes carved.
TEST(Slab, InlineCarveMatchesTheCall) {
  struct Side {
    Arena arena;
    std::vector<char *> blocks;  // every block carved, by number
    std::vector<size_t> live;    // numbers of the blocks in use
    std::vector<std::string> steps;
  };
  Side call, inl;
  auto carve = [](Side &side, bool inline_road, size_t size) {
    char *cur = side.arena->cur;
    const void *slab = side.arena->slabs;
    char *block = static_cast<char *>(
        inline_road ? vel_slab_alloc_inline(side.arena.get(), size)
                    : vel_slab_alloc(side.arena.get(), size));
    std::string step = "carve " + std::to_string(size) + ": ";
    size_t rounded = vel_slab_round(size);
    if (block == nullptr) {
      side.steps.push_back(step + "null");
      return;
    }
    memset(block, int(side.blocks.size()), rounded);
    size_t reused = std::find(side.blocks.begin(), side.blocks.end(), block) -
                    side.blocks.begin();
    if (reused < side.blocks.size())
      step += "block " + std::to_string(reused) + " again";
    else
      step += block == cur                ? "next bytes"
              : side.arena->slabs != slab ? "new slab"
                                          : "an old slab's end";
    step += ", room " + std::to_string(side.arena->end - side.arena->cur);
    side.steps.push_back(step);
    if (kAsan) {
      EXPECT_EQ(__asan_region_is_poisoned(block, rounded), nullptr) << step;
      if (side.arena->cur < side.arena->end) {
        EXPECT_TRUE(__asan_address_is_poisoned(side.arena->cur))
            << step << ": the room left stays poisoned";
      }
    }
    side.live.push_back(side.blocks.size());
    side.blocks.push_back(block);
  };
  auto give_back = [](Side &side, size_t pick, size_t size) {
    size_t number = side.live[pick % side.live.size()];
    char *block = side.blocks[number];
    size_t rounded = vel_slab_round(size);
    for (size_t i = 0; i < rounded; ++i)
      ASSERT_EQ(block[i], char(number)) << "block " << number << " overlapped";
    vel_slab_free(side.arena.get(), block, size);
    if (kAsan) {
      EXPECT_TRUE(__asan_address_is_poisoned(block));
      EXPECT_TRUE(__asan_address_is_poisoned(block + rounded - 1));
    }
    side.live.erase(std::find(side.live.begin(), side.live.end(), number));
    side.steps.push_back("give back block " + std::to_string(number));
  };
  // Mostly small sizes, as the nodes are, a few of the largest, the two
  // that no block carves, and every fourth step a block given back.
  uint32_t seed = 12345;
  std::vector<size_t> sizes;
  for (int i = 0; i < 6000; ++i) {
    seed = seed * 1103515245u + 12345u;
    uint32_t r = seed >> 8;
    sizes.push_back(r % 50 == 0   ? kSlabMaxBlock - r % 3
                    : r % 97 == 0 ? (r % 2 ? 0 : kSlabMaxBlock + 1)
                                  : 1 + r % 120);
  }
  std::vector<size_t> size_of;  // by block number, the same on both sides
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (i % 4 == 3 && !call.live.empty()) {
      size_t pick = sizes[i] * 7919;
      size_t number = call.live[pick % call.live.size()];
      give_back(call, pick, size_of[number]);
      give_back(inl, pick, size_of[number]);
    } else {
      carve(call, false, sizes[i]);
      carve(inl, true, sizes[i]);
      if (call.blocks.size() > size_of.size())
        size_of.push_back(sizes[i]);
    }
    ASSERT_EQ(inl.steps.back(), call.steps.back());
    if (HasFatalFailure())
      return;
  }
  size_t fresh = 0, reused = 0, slabs = 0;
  for (const std::string &step : call.steps) {
    fresh += step.find("next bytes") != std::string::npos;
    reused += step.find("again") != std::string::npos;
    slabs += step.find("new slab") != std::string::npos;
  }
  EXPECT_GT(fresh, 1000u);
  EXPECT_GT(reused, 500u);
  EXPECT_GT(slabs, 5u);
}

// A block given back (its link and the bytes after it), and the room of a
// slab not carved yet, are reported when touched, whichever carve made the
// block.
TEST(SlabDeathTest, UseOfABlockNotInUseIsReported) {
  REQUIRE_ASAN();
  for (Carve carve : {Carve::kCall, Carve::kInline, Carve::kRun}) {
    SCOPED_TRACE(carve_name(carve));
    Arena arena;
    VelSlabRun run = {};
    volatile char *kept =
        static_cast<char *>(carve_by(carve, arena.get(), &run, 24));
    volatile char *gone =
        static_cast<char *>(carve_by(carve, arena.get(), &run, 40));
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(gone, nullptr);
    vel_slab_free(arena.get(), const_cast<char *>(gone), 40);
    kept[0] = kept[23] = 'k';
    ASSERT_EQ(kept + 24, gone);
    EXPECT_DEATH(kept[24] = 'x', "use-after-poison");
    EXPECT_DEATH(gone[16] = 'x', "use-after-poison");
    ASSERT_EQ(gone + 40, carve == Carve::kRun ? run.cur : arena->cur);
    EXPECT_DEATH(gone[40] = 'x', "use-after-poison");
  }
}

// A run's blocks lie together while other blocks are carved between them,
// and the end of a chunk too short for the next carve becomes a free block.
TEST(Slab, RunBlocksLieTogetherAndTheirChunksTailIsKept) {
  Arena arena;
  VelSlabRun run = {};
  char *first = static_cast<char *>(vel_slab_alloc_run(arena.get(), &run, 100));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(vel_slab_alloc(arena.get(), 100), nullptr);
  char *second =
      static_cast<char *>(vel_slab_alloc_run(arena.get(), &run, 100));
  EXPECT_EQ(second, first + 104);
  // 512 bytes in the first chunk: 208 used, 296 more leave 8.
  char *third = static_cast<char *>(vel_slab_alloc_run(arena.get(), &run, 296));
  EXPECT_EQ(third, first + 208);
  char *next_chunk =
      static_cast<char *>(vel_slab_alloc_run(arena.get(), &run, 16));
  ASSERT_NE(next_chunk, nullptr);
  EXPECT_NE(next_chunk, first + 504);
  EXPECT_EQ(vel_slab_alloc(arena.get(), 8), first + 504) << "the chunk's tail";
}

// A trim gives back the slabs whose every block waits on a free list, and
// only those: the newest and one that still holds a block in use stay,
// with their bytes, and the lists then hand out no block of a slab given
// back (AddressSanitizer would see it).
TEST(Slab, TrimGivesBackTheSlabsWhoseBlocksAllWait) {
  Arena arena;
  const size_t kSize = 512;
  std::vector<char *> blocks;
  while (arena->slab_bytes < 4 * kSlabTrimStep)
    blocks.push_back(static_cast<char *>(vel_slab_alloc(arena.get(), kSize)));
  // The first block, in the first and smallest slab, stays in use; the
  // last one began the newest slab, whose room the arena still carves.
  char *kept = blocks[0];
  memset(kept, 'k', kSize);
  size_t newest_slab = size_t(arena->end - blocks.back());
  char *newest = blocks.back();
  blocks.pop_back();
  memset(newest, 'n', kSize);
  for (char *b : blocks)
    if (b != kept)
      vel_slab_free(arena.get(), b, kSize);
  size_t before = vel_slab_held(arena.get());
  ASSERT_TRUE(vel_slab_trim_due(arena.get()));
  vel_slab_trim(arena.get());
  EXPECT_LE(arena->slab_bytes, newest_slab + 4096)
      << "all but the newest slab and the first went back";
  EXPECT_LT(vel_slab_held(arena.get()), before * 2 / 3);
  EXPECT_FALSE(vel_slab_trim_due(arena.get()));
  EXPECT_EQ(kept[0], 'k');
  EXPECT_EQ(kept[kSize - 1], 'k');
  EXPECT_EQ(newest[kSize - 1], 'n');
  // What stays on the lists is carved again, and its bytes are the arena's.
  EXPECT_GT(arena->free_bytes, 0u) << "the first slab keeps its freed blocks";
  while (arena->free_blocks[kSize / kSlabGrain] != nullptr) {
    char *b = static_cast<char *>(vel_slab_alloc(arena.get(), kSize));
    ASSERT_NE(b, nullptr);
    memset(b, 'x', kSize);
  }
  EXPECT_EQ(kept[0], 'k');
}

// Blocks of their own, given back in every order: the list keeps the others,
// newest first, with their bytes, and a block made after takes its head.
std::vector<void *> own_blocks(VelSlabArena *arena) {
  static std::vector<void *> *seen;
  std::vector<void *> blocks;
  seen = &blocks;
  vel_slab_each_own(arena, [](void *block) { seen->push_back(block); });
  seen = nullptr;
  return blocks;
}

TEST(Slab, BlocksOfTheirOwnGoBackInAnyOrder) {
  std::vector<size_t> order = {0, 1, 2, 3};
  do {
    std::string name;
    for (size_t i : order)
      name += std::to_string(i);
    SCOPED_TRACE("given back in the order " + name);
    Arena arena;
    std::vector<void *> newest_first;
    for (size_t i = 0; i < order.size(); ++i) {
      void *block = vel_slab_alloc_own(arena.get(), 2000 + i);
      ASSERT_NE(block, nullptr);
      memset(block, int('a' + i), 2000 + i);
      newest_first.insert(newest_first.begin(), block);
    }
    std::vector<void *> made = newest_first;
    std::reverse(made.begin(), made.end());
    ASSERT_EQ(own_blocks(arena.get()), newest_first);
    for (size_t i : order) {
      vel_slab_free_own(arena.get(), made[i]);
      newest_first.erase(
          std::find(newest_first.begin(), newest_first.end(), made[i]));
      ASSERT_EQ(own_blocks(arena.get()), newest_first);
      for (size_t j = 0; j < made.size(); ++j) {
        bool still = std::find(newest_first.begin(), newest_first.end(),
                               made[j]) != newest_first.end();
        if (still) {
          ASSERT_EQ(static_cast<char *>(made[j])[1999 + j], char('a' + j));
        }
      }
      void *again = vel_slab_alloc_own(arena.get(), 16);
      ASSERT_NE(again, nullptr);
      newest_first.insert(newest_first.begin(), again);
      ASSERT_EQ(own_blocks(arena.get()), newest_first);
      vel_slab_free_own(arena.get(), again);
      newest_first.erase(newest_first.begin());
    }
    EXPECT_TRUE(own_blocks(arena.get()).empty());
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(Slab, BlockOfItsOwnThatCannotBeMadeChangesNothing) {
  Arena arena;
  void *kept = vel_slab_alloc_own(arena.get(), 8);
  ASSERT_NE(kept, nullptr);
  // Sizes whose header would wrap the allocation's size around.
  for (size_t size : {SIZE_MAX, SIZE_MAX - 15})
    EXPECT_EQ(vel_slab_alloc_own(arena.get(), size), nullptr) << size;
  EXPECT_EQ(own_blocks(arena.get()), std::vector<void *>{kept});
#ifdef VEL_FAULT_INJECTION
  FaultArm arm(1);
  EXPECT_EQ(vel_slab_alloc_own(arena.get(), 8), nullptr);
  EXPECT_TRUE(arm.fired());
  EXPECT_EQ(own_blocks(arena.get()), std::vector<void *>{kept});
#endif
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
      "abcdefgh",          "abcdefgi",  "abcdefgh1",
      "abcdefgh2",         "bbcdefgh1", "abcdefghijklmnop1",
      "abcdefghijklmnop2", "x",         "y"};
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
        case 0: ASSERT_EQ(hdf_set_buf(hdf, p, strdup("taken")), nullptr); break;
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
      ASSERT_EQ(
          hdf_set_value(hdf, (own + ".c" + std::to_string(i)).c_str(), "c"),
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

// Nodes replaced again and again while their values grow: each round
// needs blocks of a size that no block given back has, and the slabs of the
// round before go back, so that the memory held stays in proportion to the
// nodes in use (without the trims it grows by every round's nodes).
TEST(SlabTree, NodesReplacedWithGrowingValuesKeepMemoryInProportion) {
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  const int kNodes = 2000;
  const int kRounds = 120;
  size_t most = 0;
  size_t live = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string value(8 * size_t(round) + 8, 'v');
    for (int i = 0; i < kNodes; ++i) {
      std::string name = "n.c" + std::to_string(i);
      ASSERT_EQ(hdf_remove_tree(hdf, name.c_str()), nullptr);
      ASSERT_EQ(hdf_set_value(hdf, name.c_str(), value.c_str()), nullptr);
    }
    live = kNodes * vel_slab_round(sizeof(HDF) + 16 + value.size());
    most = std::max(most, vel_slab_held(hdf_core::arena_of(hdf)));
    if (round % 20 == 0) {
      EXPECT_TRUE(HdfConsistent(hdf)) << "round " << round;
    }
  }
  EXPECT_LE(most, 4 * live + (size_t(4) << 20))
      << "held at most " << most << " bytes for " << live << " in use";
  EXPECT_STREQ(hdf_get_value(hdf, "n.c1999", nullptr),
               std::string(8 * kRounds, 'v').c_str());
  EXPECT_TRUE(HdfConsistent(hdf));
  hdf_destroy(&hdf);
}

}  // namespace
