// Dataset tree operations: sorting a level, removing and copying subtrees.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <vel_util/vel_hdf.h>

#include <string>
#include <vector>

#include "fault.h"
#include "hdf_check.h"
#include "vel_hdf_priv.h"

namespace {

// Comparator in the form of qsort: the elements being sorted are HDF pointers, so each argument
// points to such a pointer and needs two steps to reach the name. Names compare as bytes, which
// puts "c10" before "c2".
int by_name(const void *a, const void *b) {
  return strcmp((*static_cast<HDF *const *>(a))->name,
                (*static_cast<HDF *const *>(b))->name);
}

int by_name_reversed(const void *a, const void *b) { return by_name(b, a); }

// Gives each test an empty dataset and checks the consistency of the whole tree at its end, so a
// test that damages the structure fails even if its own checks pass.
class HdfTreeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hdf_init(&hdf_), nullptr); }
  void TearDown() override {
    EXPECT_TRUE(HdfConsistent(hdf_));
    hdf_destroy(&hdf_);
  }
  void set(const std::string &name, const char *value) {
    ASSERT_EQ(TakeError(hdf_set_value(hdf_, name.c_str(), value)), "ok")
        << name;
  }
  const char *get(const std::string &name) {
    return hdf_get_value(hdf_, name.c_str(), nullptr);
  }
  HDF *obj(const std::string &name) { return hdf_get_obj(hdf_, name.c_str()); }
  HDF *hdf_ = nullptr;
};

// ---- Sorting ----

TEST_F(HdfTreeTest, SortSmallLevels) {
  EXPECT_EQ(hdf_sort_obj(nullptr, by_name), nullptr);
  EXPECT_EQ(hdf_sort_obj(hdf_, by_name), nullptr);
  set("one.x", "1");
  HDF *one = obj("one");
  ASSERT_EQ(hdf_sort_obj(one, by_name), nullptr);
  EXPECT_EQ(one->child, one->last_child);
  EXPECT_STREQ(one->child->name, "x");

  for (const char *name : {"s.c", "s.a", "s.b"})
    set(name, name);
  HDF *s = obj("s");
  ASSERT_EQ(hdf_sort_obj(s, by_name), nullptr);
  EXPECT_EQ(child_names(s), "a,b,c");
  // The nodes were added as c, a, b, so the last child was b. Sorting has to move that pointer to
  // c as well: the next set appends behind it, and with b still there the new d0 would replace c
  // in the chain.
  EXPECT_STREQ(s->last_child->name, "c");
  set("s.d0", "new");
  EXPECT_EQ(child_names(s), "a,b,c,d0");
  for (const char *name : {"s.a", "s.b", "s.c", "s.d0"})
    EXPECT_NE(obj(name), nullptr) << name;
}

TEST_F(HdfTreeTest, SortIndexedLevelKeepsLookupsWorking) {
  for (int i = 0; i < 20; i++)
    set("p.c" + std::to_string(i), std::to_string(i).c_str());
  HDF *p = obj("p");
  ASSERT_NE(p->hash, nullptr);
  set("p.c5", "cached");  // leaves a cache entry that sorting invalidates
  ASSERT_EQ(hdf_sort_obj(p, by_name_reversed), nullptr);
  // Reversed string order starts with c9, c8, c7, c6 (11 characters), goes on to c2, then from c19
  // down to c10, and ends with c1 and c0, so c0 is last.
  EXPECT_EQ(child_names(p).substr(0, 11), "c9,c8,c7,c6");
  EXPECT_STREQ(p->last_child->name, "c0");
  EXPECT_TRUE(HdfConsistent(hdf_));
  for (int i = 0; i < 20; i++) {
    std::string name = "p.c" + std::to_string(i);
    set(name, "again");  // through the cache, where it still validates
    EXPECT_STREQ(get(name), "again") << name;
  }
  set("p.new", "v");
  EXPECT_STREQ(p->last_child->name, "new");
  EXPECT_EQ(p->hash->entry_count, 21u);
}

TEST_F(HdfTreeTest, SortLinkSortsItsOwnChildren) {
  for (const char *name : {"t.b", "t.a"})
    set(name, "v");
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "t"), nullptr);
  // The link was added last, so last_child is the link node itself, not its target. It has no
  // children of its own, and t keeps the order b, a.
  ASSERT_EQ(hdf_sort_obj(hdf_->last_child, by_name), nullptr);
  EXPECT_EQ(child_names(obj("t")), "b,a");
}

// ---- Removal ----

TEST_F(HdfTreeTest, RemoveSubtree) {
  for (const char *name : {"a.x", "a.b.c.d", "a.b.e", "a.y", "t.v"})
    set(name, "v");
  ASSERT_EQ(hdf_set_symlink(hdf_, "a.l", "t"), nullptr);
  // The rows build on each other: each removal leaves a's children as the next row finds them. A
  // path that is missing, empty, malformed or below a link is no error and removes nothing.
  struct Row {
    int line;
    const char *path;
    const char *children_of_a;  // afterwards
  } rows[] = {
      {__LINE__, "a.b", "x,y,l"},   {__LINE__, "a.missing", "x,y,l"},
      {__LINE__, "a.l.v", "x,y,l"},  // below a link: nothing
      {__LINE__, "", "x,y,l"},      {__LINE__, "a..x", "x,y,l"},
      {__LINE__, "a.l", "x,y"},  // the link only
      {__LINE__, "a.y", "x"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.path);
    EXPECT_EQ(hdf_remove_tree(hdf_, row.path), nullptr);
    EXPECT_EQ(child_names(obj("a")), row.children_of_a);
    EXPECT_TRUE(HdfConsistent(hdf_));
  }
  EXPECT_STREQ(get("t.v"), "v");
  EXPECT_EQ(obj("a.b.c.d"), nullptr);
  // A link that kept a child of its own from before it became a link: the
  // path still continues below a link, so nothing is removed.
  set("k.y", "own");
  // Turning k into a link does not drop its child y, but a path through k now continues at the
  // target, so the test looks at the link node directly to see that y is still there.
  ASSERT_EQ(hdf_set_symlink(hdf_, "k", "t"), nullptr);
  HDF *k = hdf_->last_child;
  EXPECT_EQ(hdf_remove_tree(hdf_, "k.y"), nullptr);
  EXPECT_EQ(child_names(k), "y");
  EXPECT_STREQ(get("t.v"), "v");
  EXPECT_EQ(hdf_remove_tree(nullptr, "a"), nullptr);
  EXPECT_EQ(hdf_remove_tree(obj("a.x"), "q"), nullptr);
}

TEST_F(HdfTreeTest, AppendsAfterRemovingLastOrOnlyChild) {
  for (const char *name : {"a.x", "a.y", "a.z"})
    set(name, "v");
  // z was the last child. Taking it out must set last_child back to y, or the following append of
  // w would link behind a removed node.
  ASSERT_EQ(hdf_remove_tree(hdf_, "a.z"), nullptr);
  set("a.w", "v");
  EXPECT_EQ(child_names(obj("a")), "x,y,w");
  ASSERT_EQ(hdf_remove_tree(hdf_, "a.x"), nullptr);
  ASSERT_EQ(hdf_remove_tree(hdf_, "a.y"), nullptr);
  ASSERT_EQ(hdf_remove_tree(hdf_, "a.w"), nullptr);
  HDF *a = obj("a");
  // Once the level is empty both ends must be null; then the next child becomes first and last at
  // once, as checked for n.
  EXPECT_EQ(a->child, nullptr);
  EXPECT_EQ(a->last_child, nullptr);
  set("a.n", "v");
  EXPECT_EQ(a->child, a->last_child);
  EXPECT_STREQ(a->child->name, "n");
}

// The lookup cache of a level and its index must never hand out a node
// that was removed (the sanitizer build catches any use of one).
TEST_F(HdfTreeTest, RemovedNodesLeaveNoStaleCache) {
  set("a.b.x", "1");
  // The set before this may have left a cached pointer to b. The next set must not use it but
  // build a new b, which therefore holds y alone.
  ASSERT_EQ(hdf_remove_tree(hdf_, "a.b"), nullptr);
  set("a.b.y", "2");
  EXPECT_EQ(get("a.b.x"), nullptr);
  EXPECT_STREQ(get("a.b.y"), "2");
  EXPECT_EQ(child_names(obj("a.b")), "y");
}

TEST_F(HdfTreeTest, RemoveFromIndexedLevelAndStoreAgain) {
  for (int i = 0; i < 15; i++) {
    std::string name = "p.c" + std::to_string(i);
    set(name + ".sub", "below");
    set(name, "old");
    ASSERT_EQ(hdf_set_attr(hdf_, name.c_str(), "k", "v"), nullptr);
  }
  HDF *p = obj("p");
  ASSERT_NE(p->hash, nullptr);
  for (const char *name : {"c0", "c7", "c14"}) {
    std::string path = std::string("p.") + name;
    set(path, "cached");  // the cache now points at the node to go
    ASSERT_EQ(hdf_remove_tree(hdf_, path.c_str()), nullptr);
    EXPECT_EQ(obj(path), nullptr);
    EXPECT_TRUE(HdfConsistent(hdf_));
  }
  // 15 - 3 = 12: removed nodes have to leave the index too, or a lookup could still reach them.
  EXPECT_EQ(p->hash->entry_count, 12u);
  // Stored again in another order, each name must get a new node at the end of the level, with
  // neither the attribute nor the child of the one removed.
  for (const char *name : {"c7", "c0", "c14"}) {
    std::string path = std::string("p.") + name;
    set(path, "fresh");
    HDF *node = obj(path);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(p->last_child, node);
    EXPECT_EQ(node->attrs, nullptr);
    EXPECT_EQ(node->child, nullptr);
  }
  EXPECT_EQ(child_names(p).substr(child_names(p).size() - 9), "c7,c0,c14");
  for (int i = 0; i < 15; i++)
    EXPECT_NE(obj("p.c" + std::to_string(i)), nullptr) << i;
}

// ---- Copying ----

TEST_F(HdfTreeTest, CopyCreatesDestinationAndMerges) {
  set("src.a", "1");
  set("src.b.c", "2");
  set("src.novalue.x", "3");
  ASSERT_EQ(hdf_set_attr(hdf_, "src.a", "k", "new"), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "src.a", "m", "m"), nullptr);
  // The copy of a link is a plain node whose value is the link's target path, so fresh.dest.l
  // holds the text "src.b" and does not lead back into the source.
  ASSERT_EQ(hdf_set_symlink(hdf_, "src.l", "src.b"), nullptr);
  set("src", "own value, not copied");

  ASSERT_EQ(hdf_copy(hdf_, "fresh.dest", obj("src")), nullptr);
  EXPECT_EQ(obj("fresh.dest")->value, nullptr);
  EXPECT_EQ(child_names(obj("fresh.dest")), "a,b,novalue,l");
  EXPECT_STREQ(get("fresh.dest.b.c"), "2");
  HDF *l = obj("fresh.dest.l");
  EXPECT_EQ(l->is_link, 0);
  EXPECT_STREQ(l->value, "src.b");
  EXPECT_EQ(attr_text(obj("fresh.dest.a")->attrs), "k=new,m=m");

  // Onto existing nodes: values replaced or cleared, attributes merged,
  // children the source lacks kept.
  set("d.a", "old");
  // The destination has k and z, the source k and m: k takes the new value in its old position, z
  // stays, and m is added at the end.
  ASSERT_EQ(hdf_set_attr(hdf_, "d.a", "k", "old"), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "d.a", "z", "z"), nullptr);
  set("d.novalue", "old");
  set("d.keep", "kept");
  ASSERT_EQ(hdf_copy(hdf_, "d", obj("src")), nullptr);
  EXPECT_STREQ(get("d.a"), "1");
  EXPECT_EQ(attr_text(obj("d.a")->attrs), "k=new,z=z,m=m");
  EXPECT_EQ(obj("d.novalue")->value, nullptr);
  EXPECT_STREQ(get("d.novalue.x"), "3");
  EXPECT_STREQ(get("d.keep"), "kept");
  // Existing children keep their places (a, novalue, keep); those missing from d come after them
  // in source order (b, l).
  EXPECT_EQ(child_names(obj("d")), "a,novalue,keep,b,l");
  // The copies are the destination's own.
  set("src.a", "changed");
  EXPECT_STREQ(get("d.a"), "1");
}

TEST_F(HdfTreeTest, CopyBetweenDatasetsSurvivesTheSource) {
  HDF *other = nullptr;
  ASSERT_EQ(hdf_init(&other), nullptr);
  ASSERT_EQ(hdf_set_value(other, "x.y.z", "deep"), nullptr);
  ASSERT_EQ(hdf_set_attr(other, "x.y", "k", "v"), nullptr);
  ASSERT_EQ(hdf_copy(hdf_, "in", other), nullptr);
  // The source goes before the checks, so a copy that shared a name, value or attribute with it
  // would read released memory.
  hdf_destroy(&other);
  EXPECT_STREQ(get("in.x.y.z"), "deep");
  EXPECT_EQ(attr_text(obj("in.x.y")->attrs), "k=v");
  EXPECT_EQ(obj("in.x.y.z")->top, hdf_);
}

TEST_F(HdfTreeTest, CopyIntoItsOwnSubtreeIsRefused) {
  set("a.b.c", "1");
  set("a.q", "2");
  struct Row {
    int line;
    const char *dest;
    const char *src;
  } rows[] = {
      {__LINE__, "a.b", "a"},
      {__LINE__, "a.new", "a"},  // created first, inside a
      {__LINE__, "a", "a"},
      {__LINE__, "x", ""},  // the root holds everything
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    EXPECT_EQ(
        TakeError(hdf_copy(hdf_, row.dest, obj(row.src))),
        ErrorText(VERR_ASSERT, std::string("Unable to copy into ") + row.dest +
                                   ": it lies inside the source"));
  }
  EXPECT_EQ(child_names(obj("a.b")), "c");
  // Through a link the check sees the node really reached.
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "a.b"), nullptr);
  EXPECT_EQ(TakeError(hdf_copy(hdf_, "l", obj("a"))).substr(0, 2),
            std::to_string(VERR_ASSERT) + " ");
  // Copying up to an ancestor is fine.
  ASSERT_EQ(hdf_copy(hdf_, "a", obj("a.b")), nullptr);
  EXPECT_STREQ(get("a.c"), "1");
}

// Into an ancestor of the source, the copy meets children that it adds to
// the source's own levels, and copies them as it goes: the copy of b into
// a.b gives a.b.q, which is then a child of the source and copied to a.q.
TEST_F(HdfTreeTest, CopyIntoAnAncestorReachesWhatItAdds) {
  set("a.b.b", "bb");
  set("a.b.b.q", "qq");
  ASSERT_EQ(hdf_copy(hdf_, "a", obj("a.b")), nullptr);
  EXPECT_EQ(child_names(obj("a")), "b,q");
  EXPECT_EQ(child_names(obj("a.b")), "b,q");
  EXPECT_STREQ(get("a.b"), "bb");
  EXPECT_STREQ(get("a.b.q"), "qq");
  EXPECT_STREQ(get("a.q"), "qq");
  EXPECT_STREQ(get("a.b.b.q"), "qq");
  EXPECT_EQ(child_names(obj("a.q")), "");
}

// A chain a.a.a... whose level k also holds xk: copied into the root, each
// level of the chain receives the x of every level below it, d^2 / 2 nodes
// from 2d. A copy whose result holds up to a million nodes completes; a
// longer chain stops once the copy has stored 8 nodes per source node (plus
// a million), keeping what it copied.
TEST_F(HdfTreeTest, CopyFeedingOnItsSourceIsBounded) {
  // Counts the nodes below root, not root itself. The pending list takes the place of recursion,
  // so the depth of a chain costs no call stack.
  auto count = [](HDF *root) {
    size_t n = 0;
    std::vector<HDF *> pending{root};
    while (!pending.empty()) {
      HDF *node = pending.back();
      pending.pop_back();
      for (HDF *c = node->child; c != nullptr; c = c->next, ++n)
        pending.push_back(c);
    }
    return n;
  };
  // For depth 10, the ten chain nodes, x0 to x9 at the root, and 10 + 9 + ... + 1 = 55 nodes on
  // the levels of the chain make 75. For depth 1000 it is 1000 + 1000 + 500500 = 502500.
  struct Row {
    int line;
    int depth;
    size_t nodes;  // after the copy; 0: refused
  } rows[] = {
      {__LINE__, 10, 75},  // level k of the chain: x_k ... x_9
      {__LINE__, 1000, 502500},
      {__LINE__, 1500, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *h = nullptr;
    ASSERT_EQ(hdf_init(&h), nullptr);
    std::string path = "a";
    for (int k = 0; k < row.depth; ++k, path += ".a")
      ASSERT_EQ(
          hdf_set_value(h, (path + ".x" + std::to_string(k)).c_str(), "v"),
          nullptr);
    // Counted before the copy, which enlarges the source. Without the node a itself this is 2 *
    // depth - 1, so 19 for depth 10.
    size_t source = count(hdf_get_obj(h, "a"));
    // An empty destination name means the root, so the copy of a.a lands on a, the source itself.
    // The gap before the colon in the message below comes from that empty name.
    VELERR *err = hdf_copy(h, "", hdf_get_obj(h, "a"));
    if (row.nodes != 0) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(count(h), row.nodes);
    } else {
      EXPECT_EQ(TakeError(err),
                ErrorText(VERR_OUTOFRANGE,
                          "Unable to copy into : the copy keeps adding to its "
                          "own source"));
      // The limit on stored nodes, plus room for those that were there already: these are source +
      // 1 with the node a, which 2 * source covers.
      EXPECT_LE(count(h),
                2 * source + kHdfCopyGrowth * source + kHdfCopyGrowthFloor);
    }
    if (row.depth == 10) {
      // Level 7: its own x7, the chain, then the x of the levels below.
      EXPECT_EQ(child_names(hdf_get_obj(h, "a.a.a.a.a.a.a.a")), "x7,a,x8,x9");
    }
    EXPECT_TRUE(HdfConsistent(h));
    hdf_destroy(&h);
  }
}

// A short chain b...b a...a copied into the root from its first node: the
// copy of 83 nodes grows to 1,805, and completes.
TEST_F(HdfTreeTest, SmallCopyFeedingOnItsSourceCompletes) {
  // The chain is 42 nodes b followed by 41 nodes a. The copy passes the tail of a nodes up level
  // by level, until the root and the upper 41 b nodes have one too: 83 + 42 * 41 = 1805.
  std::string path;
  for (int k = 0; k < 83; ++k)
    path += std::string(k == 0 ? "" : ".") + (k < 42 ? "b" : "a");
  set(path, "v");
  ASSERT_EQ(TakeError(hdf_copy(hdf_, "", obj("b"))), "ok");
  size_t n = 0;
  std::vector<HDF *> pending{hdf_};
  while (!pending.empty()) {
    HDF *node = pending.back();
    pending.pop_back();
    for (HDF *c = node->child; c != nullptr; c = c->next, ++n)
      pending.push_back(c);
  }
  EXPECT_EQ(n, 1805u);
}

TEST(HdfCopyAttr, DeepCopy) {
  // The pointer starts with a value that is not null, so the check shows that copying an empty
  // list really stores null.
  HDF_ATTR *copy = reinterpret_cast<HDF_ATTR *>(1);
  ASSERT_EQ(_copy_attr(&copy, nullptr), nullptr);
  EXPECT_EQ(copy, nullptr);
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "n", "v"), nullptr);
  for (const char *key : {"a", "b", "c"})
    ASSERT_EQ(hdf_set_attr(hdf, "n", key, key), nullptr);
  // The list is copied on its own, apart from any node; the dataset is destroyed before the copy
  // is read, and the test has to release the copy itself.
  ASSERT_EQ(_copy_attr(&copy, hdf_get_attr(hdf, "n")), nullptr);
  hdf_destroy(&hdf);
  EXPECT_EQ(attr_text(copy), "a=a,b=b,c=c");
  _dealloc_hdf_attr(&copy);
}

// ---- Deep and wide trees ----

TEST(HdfTreeLarge, MillionLevelsSortCopyRemove) {
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  // One call frame for each of a million levels would exhaust an ordinary stack, so this test
  // crashes if sorting, copying, removing or destroying goes down the tree by recursion.
  const int depth = 1000000;
  std::string path = "d";
  for (int i = 1; i < depth; i++)
    path += ".n";
  ASSERT_EQ(hdf_set_value(hdf, (path + ".b").c_str(), "b"), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, (path + ".a").c_str(), "a"), nullptr);
  HDF *bottom = hdf_get_obj(hdf, path.c_str());
  ASSERT_EQ(hdf_sort_obj(bottom, by_name), nullptr);
  EXPECT_EQ(child_names(bottom), "a,b");

  ASSERT_EQ(hdf_copy(hdf, "copy", hdf_get_obj(hdf, "d")), nullptr);
  std::string copied = "copy" + path.substr(1);
  EXPECT_STREQ(hdf_get_value(hdf, (copied + ".b").c_str(), nullptr), "b");
  EXPECT_TRUE(HdfConsistent(hdf));

  ASSERT_EQ(hdf_remove_tree(hdf, path.c_str()), nullptr);  // the deepest node
  ASSERT_EQ(hdf_remove_tree(hdf, "d"), nullptr);
  EXPECT_EQ(child_names(hdf), "copy");
  EXPECT_TRUE(HdfConsistent(hdf));
  hdf_destroy(&hdf);
}

TEST(HdfTreeLarge, MillionSiblingsSortCopyRemove) {
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  const int width = 1000000;
  char name[32];
  for (int i = 0; i < width; i++) {
    // Seven digits with leading zeros make the byte order of the names equal to the number order,
    // so reversed sorting starts at 0999999. The value stored is the name without "w.".
    snprintf(name, sizeof name, "w.c%07d", i);
    ASSERT_EQ(hdf_set_value(hdf, name, name + 2), nullptr);
  }
  HDF *w = hdf_get_obj(hdf, "w");
  ASSERT_EQ(hdf_sort_obj(w, by_name_reversed), nullptr);
  EXPECT_STREQ(w->child->name, "c0999999");
  EXPECT_STREQ(w->last_child->name, "c0000000");

  ASSERT_EQ(hdf_copy(hdf, "copy", w), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, "copy.c0500000", nullptr), "c0500000");
  EXPECT_STREQ(hdf_get_obj(hdf, "copy")->last_child->name, "c0000000");
  ASSERT_EQ(hdf_remove_tree(hdf, "w.c0500000"), nullptr);
  EXPECT_EQ(hdf_get_obj(hdf, "w.c0500000"), nullptr);
  EXPECT_TRUE(HdfConsistent(hdf));
  ASSERT_EQ(hdf_remove_tree(hdf, "w"), nullptr);
  EXPECT_EQ(child_names(hdf), "copy");
  hdf_destroy(&hdf);
}

// ---- Allocation failures ----

class HdfTreeFaultTest : public testing::Test {
 protected:
  // Runs before a test arms its fault, so that setting up the error types is not among the
  // allocations made to fail.
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

TEST_F(HdfTreeFaultTest, SortSweepKeepsOrder) {
  VEL_REQUIRE_FAULTS();
  // Each round builds its dataset anew and arms a fault only around the sort; its return value
  // says whether the fault struck. A round without one checks the normal result.
  int failed = fault_sweep([](int n) {
    HDF *hdf = nullptr;
    EXPECT_EQ(hdf_init(&hdf), nullptr);
    for (int i = 60; i > 0; i--)  // more than the list's first 40 slots
      EXPECT_EQ(hdf_set_value(hdf, ("c" + std::to_string(i)).c_str(), "v"),
                nullptr);
    std::string before = child_names(hdf);
    bool fired;
    VELERR *err =
        RunArmed(n, &fired, [&] { return hdf_sort_obj(hdf, by_name); });
    if (fired) {
      EXPECT_TRUE(verr_match(err, VERR_NOMEM));
      verr_ignore(&err);
      // A sort that runs out of memory must not have relinked a single node, so the old order is
      // compared in full.
      EXPECT_EQ(child_names(hdf), before);
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(child_names(hdf).substr(0, 11), "c1,c10,c11,");
    }
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
    return fired;
  });
  EXPECT_GT(failed, 0);
}

// A copy that fails stops where it failed; what was copied stays, the tree
// is consistent and nothing leaks.
TEST_F(HdfTreeFaultTest, CopySweep) {
  VEL_REQUIRE_FAULTS();
  int failed = fault_sweep([](int n) {
    HDF *src = nullptr;
    HDF *dest = nullptr;
    EXPECT_EQ(hdf_init(&src), nullptr);
    EXPECT_EQ(hdf_init(&dest), nullptr);
    for (const char *path : {"a.x", "a.y.z", "b", "c.d.e"})
      EXPECT_EQ(hdf_set_value(src, path, path), nullptr);
    // Twelve children make w an indexed level, so the copy also has to build an index in the
    // destination, as the check on hash shows.
    for (int i = 0; i < 12; i++)
      EXPECT_EQ(hdf_set_value(src, ("w.c" + std::to_string(i)).c_str(), "v"),
                nullptr);
    EXPECT_EQ(hdf_set_attr(src, "a.y", "k1", "v1"), nullptr);
    EXPECT_EQ(hdf_set_attr(src, "a.y", "k2", "v2"), nullptr);
    EXPECT_EQ(hdf_set_value(dest, "to.a.y", "old"), nullptr);
    EXPECT_EQ(hdf_set_attr(dest, "to.a.y", "k1", "old"), nullptr);
    bool fired;
    VELERR *err =
        RunArmed(n, &fired, [&] { return hdf_copy(dest, "to", src); });
    if (fired) {
      EXPECT_TRUE(verr_match(err, VERR_NOMEM));
      verr_ignore(&err);
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_STREQ(hdf_get_value(dest, "to.c.d.e", nullptr), "c.d.e");
      EXPECT_EQ(attr_text(hdf_get_attr(dest, "to.a.y")), "k1=v1,k2=v2");
      EXPECT_NE(hdf_get_obj(dest, "to.w")->hash, nullptr);
    }
    EXPECT_TRUE(HdfConsistent(dest));
    hdf_destroy(&src);
    hdf_destroy(&dest);
    return fired;
  });
  EXPECT_GT(failed, 0);
}

TEST_F(HdfTreeFaultTest, CopyAttrSweep) {
  VEL_REQUIRE_FAULTS();
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "n", "v"), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf, "n", "a", "1"), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf, "n", "b", "2"), nullptr);
  int failed = fault_sweep([&](int n) {
    HDF_ATTR *copy = nullptr;
    bool fired;
    VELERR *err = RunArmed(
        n, &fired, [&] { return _copy_attr(&copy, hdf_get_attr(hdf, "n")); });
    if (fired) {
      EXPECT_EQ(TakeError(err),
                ErrorText(VERR_NOMEM, "Unable to allocate copy of HDF_ATTR"));
      // A failure part of the way must hand back null, not a list with only the entries made so
      // far.
      EXPECT_EQ(copy, nullptr);
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(attr_text(copy), "a=1,b=2");
    }
    _dealloc_hdf_attr(&copy);
    return fired;
  });
  // Pins the number of allocations for two attributes; a copy that allocates more or less often
  // has to change it.
  EXPECT_EQ(failed, 6);
  hdf_destroy(&hdf);
}

}  // namespace
