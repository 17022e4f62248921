// Dataset core: nodes, paths, the store routine, the level index, links,
// attributes, and the public get/set interface.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <vel_util/vel_hdf.h>
#include <vel_util/vel_misc.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "fault.h"
#include "hdf_check.h"
#include "vel_hdf_core_priv.h"
#include "vel_hdf_priv.h"

namespace {

// Builds the list in the order of the pairs and keeps duplicate keys. tail points at the link to
// fill next, so an empty list needs no special case, and calloc leaves the last next null. The
// entries and strings come from the malloc family, and whoever receives the list has to release
// it.
HDF_ATTR *attr_list(std::vector<std::pair<const char *, const char *>> pairs) {
  HDF_ATTR *head = nullptr;
  HDF_ATTR **tail = &head;
  for (auto &p : pairs) {
    auto *entry = static_cast<HDF_ATTR *>(calloc(1, sizeof(HDF_ATTR)));
    entry->key = strdup(p.first);
    entry->value = strdup(p.second);
    *tail = entry;
    tail = &entry->next;
  }
  return head;
}

// Gives each test a fresh dataset root and checks the whole tree for consistency before destroying
// it, so a test that corrupts links or counters fails even if its own checks pass. A test that
// destroys hdf_ itself must set it to null.
class HdfTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hdf_init(&hdf_), nullptr); }
  void TearDown() override {
    if (hdf_ != nullptr) {
      EXPECT_TRUE(HdfConsistent(hdf_));
    }
    hdf_destroy(&hdf_);
  }
  // ASSERT_EQ leaves only this helper, not the calling test: a failed store is reported with its
  // path, and the test goes on.
  void set(const char *name, const char *value) {
    ASSERT_EQ(TakeError(hdf_set_value(hdf_, name, value)), "ok") << name;
  }
  const char *get(const char *name) {
    return hdf_get_value(hdf_, name, nullptr);
  }
  HDF *hdf_ = nullptr;
};

// ---- Life cycle ----

TEST_F(HdfTest, NewRootAndDestroyOnlyRoots) {
  EXPECT_EQ(hdf_->name, nullptr);
  EXPECT_EQ(hdf_->value, nullptr);
  EXPECT_EQ(hdf_->child, nullptr);
  EXPECT_EQ(hdf_->top, hdf_);
  EXPECT_EQ(hdf_->file_loader, nullptr);
  set("a.b", "1");
  HDF *a = hdf_get_obj(hdf_, "a");
  // Destroying a node that is not a root must change neither the caller's pointer nor the tree;
  // kept holds the old pointer for that comparison.
  HDF *kept = a;
  hdf_destroy(&a);
  EXPECT_EQ(a, kept);
  EXPECT_STREQ(get("a.b"), "1");
  HDF *none = nullptr;
  hdf_destroy(&none);
  hdf_destroy(nullptr);
  // hdf_destroy clears only the variable it is given. The fixture's copy still points at the freed
  // root until it is reset below, and TearDown would otherwise use it.
  HDF *root = hdf_;
  hdf_destroy(&root);
  EXPECT_EQ(root, nullptr);
  hdf_ = nullptr;
}

TEST(HdfDealloc, DestroysNodeSubtreeAndFollowingSiblings) {
  HDF *top = nullptr;
  ASSERT_EQ(hdf_init(&top), nullptr);
  for (const char *path : {"a.x.y", "a.x.z", "b", "c.d"})
    ASSERT_EQ(hdf_set_value(top, path, "v"), nullptr);
  HDF *a = top->child;
  // Both ends of the child list are cleared; otherwise top would still reach nodes that
  // _dealloc_hdf frees, and destroying top would visit them again.
  top->child = nullptr;  // a, b and c now belong to nobody but a
  top->last_child = nullptr;
  _dealloc_hdf(&a);  // LeakSanitizer checks that all went
  EXPECT_EQ(a, nullptr);
  hdf_destroy(&top);
}

// A root whose held list could not take every node is released by a walk
// of its tree: a node of a block of its own (a long name) goes with its
// parts too. LeakSanitizer checks that all went.
TEST(HdfDealloc, WalkedReleaseFreesBlocksOfTheirOwn) {
  HDF *top = nullptr;
  ASSERT_EQ(hdf_init(&top), nullptr);
  std::string long_name(2 * kSlabMaxBlock, 'n');
  for (const std::string &path :
       {long_name, "a." + long_name, std::string("a.b")})
    ASSERT_EQ(
        hdf_set_value_attr(top, path.c_str(), std::string(300, 'v').c_str(),
                           attr_list({{"k", "1"}})),
        nullptr);
  hdf_core::root_block(top)->walk_on_release = true;
  hdf_destroy(&top);
  EXPECT_EQ(top, nullptr);
}

// No call of the interface names a root; one named goes with its name.
TEST(HdfDealloc, NamedRootGoesWithItsName) {
  HDF *top = nullptr;
  ASSERT_EQ(_alloc_hdf(&top, "top", 3, nullptr, 0, 0, nullptr), nullptr);
  EXPECT_STREQ(top->name, "top");
  _dealloc_hdf(&top);
  EXPECT_EQ(top, nullptr);
}

// Room for more entries at once than doubling the list gives, and none
// made where the list has it already.
TEST(HdfHeld, RoomForManyEntriesAtOnce) {
  HDF *top = nullptr;
  ASSERT_EQ(hdf_init(&top), nullptr);
  hdf_core::RootBlock *root = hdf_core::root_block(top);
  const size_t inline_cap = root->held_cap;
  ASSERT_TRUE(hdf_core::grow_held(root, inline_cap));
  EXPECT_EQ(root->held_cap, inline_cap) << "the room was there";
  const size_t many = 5 * inline_cap;
  ASSERT_TRUE(hdf_core::reserve_held(root, many));
  EXPECT_GE(root->held_cap - root->held_count, many);
  ASSERT_EQ(hdf_set_value(top, "a.b", "v"), nullptr);
  EXPECT_TRUE(HdfConsistent(top));
  hdf_destroy(&top);
}

// ---- Paths and stores ----

TEST_F(HdfTest, StoreCreatesIntermediatesWithoutValues) {
  HDF *out = reinterpret_cast<HDF *>(1);
  ASSERT_EQ(_set_value(hdf_, "a.b.c", "v", 1, 0, 0, nullptr, &out), nullptr);
  HDF *a = hdf_get_obj(hdf_, "a");
  HDF *ab = hdf_get_obj(hdf_, "a.b");
  ASSERT_TRUE(a && ab);
  EXPECT_EQ(a->value, nullptr);
  EXPECT_EQ(a->owns_value, 0);
  EXPECT_EQ(ab->value, nullptr);
  EXPECT_STREQ(ab->name, "b");
  EXPECT_EQ(ab->name_len, 1);
  EXPECT_EQ(out, hdf_get_obj(hdf_, "a.b.c"));
  EXPECT_STREQ(out->value, "v");
  EXPECT_EQ(out->owns_value, 1);
  EXPECT_EQ(out->top, hdf_);
}

TEST_F(HdfTest, EmptyPathStoresIntoStartingNodeKeepingLinkFlag) {
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "t"), nullptr);
  HDF *l = hdf_->child;
  HDF *out = nullptr;
  for (const char *empty : {static_cast<const char *>(nullptr), ""}) {
    // An empty path stores into the starting node itself and does not follow its link, so "u"
    // replaces the link's target text. Each round needs a new attribute list because the store
    // keeps the one it gets; the second round merges k=1 into k=1, which is why one entry remains.
    ASSERT_EQ(_set_value(l, empty, "u", 1, 0, 0, attr_list({{"k", "1"}}), &out),
              nullptr);
    EXPECT_EQ(out, l);
    EXPECT_EQ(l->is_link, 1);
    EXPECT_STREQ(l->value, "u");
  }
  EXPECT_EQ(attr_text(l->attrs), "k=1");
  // The link argument is 1 here, yet the root stays a plain node: with an empty path the existing
  // flag wins over the argument.
  ASSERT_EQ(_set_value(hdf_, "", "r", 1, 0, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(hdf_->is_link, 0);
  EXPECT_STREQ(hdf_->value, "r");
}

TEST_F(HdfTest, EmptyComponents) {
  struct Row {
    int line;
    const char *path;
    const char *created;  // children of the root afterwards
  } rows[] = {
      {__LINE__, ".a", ""},
      {__LINE__, "a..b", "a"},
      {__LINE__, "a.", "a"},
      {__LINE__, "x.y..", "a,x"},
  };
  // The rows share one dataset, so created accumulates: a..b makes a before it meets the empty
  // component, and x.y.. adds x. Nodes made before the error stay.
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF_ATTR *attr = attr_list({{"k", "v"}});
    VELERR *err = _set_value(hdf_, row.path, "v", 1, 0, 0, attr, nullptr);
    EXPECT_EQ(
        TakeError(err),
        ErrorText(VERR_ASSERT,
                  std::string("Unable to set Empty component ") + row.path));
    _dealloc_hdf_attr(&attr);  // never reached a node: still ours
    EXPECT_EQ(child_names(hdf_), row.created);
    EXPECT_EQ(hdf_get_obj(hdf_, row.path), nullptr);
    EXPECT_TRUE(HdfConsistent(hdf_));
  }
  EXPECT_EQ(hdf_get_obj(hdf_, "a")->value, nullptr);
  EXPECT_EQ(TakeError(_set_value(nullptr, "p", "v", 1, 0, 0, nullptr, nullptr)),
            ErrorText(VERR_ASSERT, "Unable to set p on NULL hdf"));
}

TEST_F(HdfTest, ResolutionMatchesWholeComponentsOnly) {
  set("abc", "1");
  set("a.b", "2");
  set("Ab", "3");
  struct Row {
    int line;
    const char *path;
    const char *want;
  } rows[] = {
      {__LINE__, "abc", "1"},      {__LINE__, "a.b", "2"},
      {__LINE__, "ab", nullptr},   {__LINE__, "Ab", "3"},
      {__LINE__, "AB", nullptr},   {__LINE__, ".a", nullptr},
      {__LINE__, "a..b", nullptr}, {__LINE__, "a.", nullptr},
      {__LINE__, "a.b.", nullptr}, {__LINE__, "a.b.c", nullptr},
      {__LINE__, "abc.", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.path);
    // Each case starts with a nonnull marker, so that a failed walk is seen to clear its output as
    // well as return -1. The dataset holds abc but not ab, so a prefix of a name must not match.
    HDF *node = reinterpret_cast<HDF *>(1);
    int rc = _walk_hdf(hdf_, row.path, &node);
    if (row.want == nullptr) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(node->value, row.want);
    }
  }
  HDF *node;
  EXPECT_EQ(_walk_hdf(hdf_, "", &node), 0);
  EXPECT_EQ(node, hdf_);
  EXPECT_EQ(_walk_hdf(nullptr, "a", &node), -1);
}

// Components are measured eight bytes at a time: every length around the
// word size, first, inside and last in paths both shorter and longer than a
// word, in indexed and scanned levels, finds its node and not one whose name
// it begins or extends.
TEST_F(HdfTest, ComponentsOfEveryLengthResolve) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  // Each name is a prefix of all longer ones: name(3) is abc, name(4) is abcd. A length measured
  // wrongly by one byte would thus find a neighbour at the root instead of nothing, and the value
  // r3 or r4 would show it.
  auto name = [&](size_t len) { return letters.substr(0, len); };
  // Twenty names at the root pass the index threshold of twelve, while q and w take ten each and
  // stay scanned.
  const size_t kMax = 20;
  for (size_t len = 1; len <= kMax; len++) {
    std::string n = name(len);
    set(n.c_str(), ("r" + std::to_string(len)).c_str());  // indexed root
    set((n + "." + n).c_str(), "two");
    set((n + "." + n + "." + n).c_str(), "three");
    set(((len <= 10 ? "q." : "w.") + n).c_str(), "scanned");
  }
  ASSERT_NE(hdf_->hash, nullptr);
  ASSERT_EQ(hdf_get_obj(hdf_, "q")->hash, nullptr);
  for (size_t len = 1; len <= kMax; len++) {
    std::string n = name(len);
    std::string longer = name(len + 1);
    std::string group = len <= 10 ? "q." : "w.";
    struct Row {
      std::string path;
      const char *want;
    } rows[] = {
        {n, nullptr},
        {n + "." + n, "two"},
        {n + "." + n + "." + n, "three"},
        {group + n, "scanned"},
        {n + "." + longer, nullptr},
        {n + "." + n + "." + longer, nullptr},
        {group + n + "x", nullptr},
        {n + "." + n + ".", nullptr},
    };
    std::string own = "r" + std::to_string(len);
    rows[0].want = own.c_str();
    for (const Row &row : rows) {
      const char *got = get(row.path.c_str());
      if (row.want == nullptr)
        EXPECT_EQ(got, nullptr) << row.path;
      else
        EXPECT_STREQ(got, row.want) << row.path;
    }
  }
}

TEST_F(HdfTest, ChildrenKeepInsertionOrder) {
  for (const char *path : {"c", "a", "b", "a.z", "a.y", "c"})
    set(path, "v");
  // Storing c again finds the existing node and does not move it; a.z and a.y are ordered by their
  // first store, not by name.
  EXPECT_EQ(child_names(hdf_), "c,a,b");
  EXPECT_EQ(child_names(hdf_get_obj(hdf_, "a")), "z,y");
}

// ---- Level index ----

TEST_F(HdfTest, LevelIndexBuiltAtTwelfthChild) {
  // The index appears with the twelfth child: c0 to c10 make eleven, the repeated c3 adds none,
  // and c11 builds an index that holds all twelve, including those stored before it existed.
  for (int i = 0; i < 11; i++)
    set(("p.c" + std::to_string(i)).c_str(), "v");
  HDF *p = hdf_get_obj(hdf_, "p");
  EXPECT_EQ(p->hash, nullptr) << "11 children need no index";
  set("p.c3", "again");  // an existing child adds nothing
  EXPECT_EQ(p->hash, nullptr);
  set("p.c11", "v");
  ASSERT_NE(p->hash, nullptr);
  EXPECT_EQ(p->hash->entry_count, 12u);
  for (int i = 12; i < 40; i++)
    set(("p.c" + std::to_string(i)).c_str(), std::to_string(i).c_str());
  EXPECT_EQ(p->hash->entry_count, 40u);
  EXPECT_STREQ(p->last_child->name, "c39");
  // Every child is found the same way through the index and by a scan.
  VE_HASH *index = p->hash;
  for (int i = 0; i < 40; i++) {
    std::string path = "p.c" + std::to_string(i);
    HDF *indexed = hdf_get_obj(hdf_, path.c_str());
    // With hash set to null the lookup falls back to walking the sibling list. The index is put
    // back before the assertions, because a failing ASSERT returns at once and would leave p
    // without its index for TearDown.
    p->hash = nullptr;
    HDF *scanned = hdf_get_obj(hdf_, path.c_str());
    p->hash = index;
    ASSERT_NE(indexed, nullptr) << path;
    EXPECT_EQ(indexed, scanned) << path;
  }
  EXPECT_STREQ(get("p.c3"), "again");
  EXPECT_EQ(get("p.c40"), nullptr);
  EXPECT_TRUE(HdfConsistent(hdf_));
}

// Names of one length whose CRC-32 is one value (it is affine in the
// bytes: two blocks of five letters that give a name the same CRC give any
// name the same CRC, whatever the other blocks hold), 2^blocks of them.
std::vector<std::string> names_of_one_crc(int blocks) {
  const int kBlock = 5;
  const int len = blocks * kBlock;
  static const char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto crc = [](const std::string &s) {
    return ve_crc(reinterpret_cast<const unsigned char *>(s.data()),
                  static_cast<unsigned>(s.size()));
  };
  uint64_t state = 42;
  auto next = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return unsigned(state >> 33);
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int b = 0; b < blocks; b++) {
    std::unordered_map<uint32_t, std::string> seen;
    seen.reserve(1 << 17);
    std::string name(len, 'a');
    for (;;) {
      std::string block(kBlock, 'a');
      for (char &c : block)
        c = kLetters[next() % 62];
      name.replace(b * kBlock, kBlock, block);
      auto it = seen.emplace(crc(name), block).first;
      if (it->second != block) {
        pairs.push_back({it->second, block});
        break;
      }
    }
  }
  std::vector<std::string> names;
  for (int m = 0; m < 1 << blocks; m++) {
    std::string name;
    for (int b = 0; b < blocks; b++)
      name += (m >> b) & 1 ? pairs[b].second : pairs[b].first;
    names.push_back(name);
  }
  return names;
}

// Names chosen to share a CRC-32 do not share a chain of the level index:
// a read of them costs what a read of any names costs, and they keep the
// order and the values of the text.
TEST_F(HdfTest, NamesOfOneCrcSpreadOverTheLevelIndex) {
  std::vector<std::string> names = names_of_one_crc(12);
  std::string text = "p {\n";
  for (size_t i = 0; i < names.size(); i++)
    text += names[i] + " = " + std::to_string(i) + "\n";
  text += "}\n";
  ASSERT_EQ(hdf_read_string(hdf_, text.c_str()), nullptr);
  HDF *p = hdf_get_obj(hdf_, "p");
  ASSERT_NE(p->hash, nullptr);
  size_t longest = 0;
  for (uint32_t b = 0; b < p->hash->bucket_count; b++) {
    size_t chain = 0;
    for (VE_HASHNODE *e = p->hash->buckets[b]; e != nullptr; e = e->next)
      ++chain;
    longest = std::max(longest, chain);
  }
  EXPECT_LE(longest, 16u) << "of " << names.size() << " names";
  uint32_t crc =
      ve_crc(reinterpret_cast<const unsigned char *>(names[0].data()),
             static_cast<unsigned>(names[0].size()));
  HDF *c = p->child;
  for (size_t i = 0; i < names.size(); i++, c = c->next) {
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->name, names[i]);
    ASSERT_EQ(ve_crc(reinterpret_cast<const unsigned char *>(c->name),
                     static_cast<unsigned>(c->name_len)),
              crc);
    ASSERT_STREQ(hdf_get_value(hdf_, ("p." + names[i]).c_str(), nullptr),
                 std::to_string(i).c_str());
  }
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(hdf_set_value(hdf_, ("p." + names[7]).c_str(), "again"), nullptr);
  EXPECT_STREQ(hdf_get_value(p, names[7].c_str(), nullptr), "again");
  ASSERT_EQ(hdf_remove_tree(p, names[9].c_str()), nullptr);
  EXPECT_EQ(hdf_get_obj(p, names[9].c_str()), nullptr);
  EXPECT_EQ(p->hash->entry_count, names.size() - 1);
}

// ---- Lookup cache ----

TEST_F(HdfTest, LookupCacheIsValidatedBeforeUse) {
  set("a.b.x", "1");
  HDF *a = hdf_get_obj(hdf_, "a");
  set("a.b.y", "2");
  // A store remembers the child it went through at each level: here a at the root and b under a.
  EXPECT_EQ(hdf_->cached_child, a);
  EXPECT_EQ(a->cached_child, hdf_get_obj(hdf_, "a.b"));
  // A cache entry that no longer sits where it was found is not used: the
  // store scans and finds the node that is really there.
  set("z", "3");
  set("a.q", "4");
  HDF *z = hdf_get_obj(hdf_, "z");
  hdf_->cached_child = z;
  // cached_prev names the sibling before cached_child, and null claims that z comes first. The
  // children are a, z, so the claim fails; after the scan cached_prev is a.
  hdf_->cached_prev = nullptr;  // z is not the first child
  set("z", "5");
  EXPECT_EQ(hdf_->cached_prev, a);
  EXPECT_STREQ(get("z"), "5");
  EXPECT_EQ(child_names(hdf_), "a,z");
}

// ---- Links ----

TEST_F(HdfTest, StoresThroughLinksLandOnTheTargetSide) {
  // The link may point at a path that does not exist yet; the store through it creates p, p.q and
  // p.q.y, and the link node gets no children of its own.
  ASSERT_EQ(hdf_set_symlink(hdf_, "x", "p.q"), nullptr);
  set("x.y", "1");
  HDF *x = hdf_get_obj(hdf_, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_STREQ(get("p.q.y"), "1");
  HDF *xnode = hdf_->child;
  EXPECT_EQ(xnode->is_link, 1);
  EXPECT_EQ(xnode->child, nullptr);
  EXPECT_EQ(x, hdf_get_obj(hdf_, "p.q"));
  ASSERT_EQ(_set_value(xnode, "z", "2", 1, 0, 0, nullptr, nullptr), nullptr);
  EXPECT_STREQ(get("p.q.z"), "2");
  EXPECT_STREQ(get("x.z"), "2");
  set("x", "plain");
  // A link as the last component is not followed by a store: the link node itself takes the value
  // and becomes plain.
  EXPECT_EQ(xnode->is_link, 0);
  EXPECT_STREQ(get("x"), "plain");
}

TEST_F(HdfTest, ResolvingLinks) {
  set("t.v", "tv");
  set("w", "wv");
  ASSERT_EQ(hdf_set_symlink(hdf_, "l1", "t"), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "l2", "l1"), nullptr);  // a chain
  ASSERT_EQ(hdf_set_symlink(hdf_, "gone", "no.such"), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "root", ""), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "loop1", "loop2"), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "loop2", "loop1"), nullptr);
  // Following self leads to self.x, whose first component is self again, so the path never gets
  // shorter; resolution has to give up rather than loop.
  ASSERT_EQ(hdf_set_symlink(hdf_, "self", "self.x"), nullptr);
  struct Row {
    int line;
    const char *path;
    const char *want;  // name of the node found, null for none
  } rows[] = {
      {__LINE__, "l1.v", "v"},       {__LINE__, "l2.v", "v"},
      {__LINE__, "l2", "t"},         {__LINE__, "gone", nullptr},
      {__LINE__, "gone.x", nullptr}, {__LINE__, "root.w", "w"},
      {__LINE__, "loop1", nullptr},  {__LINE__, "loop1.x", nullptr},
      {__LINE__, "self", nullptr},   {__LINE__, "self.x", nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.path);
    HDF *node = hdf_get_obj(hdf_, row.path);
    if (row.want == nullptr) {
      EXPECT_EQ(node, nullptr);
    } else {
      ASSERT_NE(node, nullptr);
      EXPECT_STREQ(node->name, row.want);
      EXPECT_EQ(node->is_link, 0);
    }
  }
  EXPECT_EQ(hdf_get_obj(hdf_, "root"), hdf_);
  // A path lookup would follow the link, so the node is found by walking the siblings; the loop
  // relies on loop1 having been made above.
  HDF *loop1 = hdf_->child;
  while (strcmp(loop1->name, "loop1") != 0)
    loop1 = loop1->next;
  EXPECT_EQ(hdf_obj_value(loop1), nullptr);
  EXPECT_EQ(hdf_obj_child(loop1), nullptr);
}

TEST_F(HdfTest, StoresThroughLinkCyclesFail) {
  ASSERT_EQ(hdf_set_symlink(hdf_, "a", "b"), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "b", "a"), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "s", "s.t"), nullptr);
  for (const char *path : {"a.x", "s.x"}) {
    SCOPED_TRACE(path);
    HDF_ATTR *attr = attr_list({{"k", "v"}});
    bool taken = true;
    std::string text = TakeError(_hdf_store(
        hdf_, path, "v", HdfOwn::kCopy, HdfAs::kValue, attr, nullptr, &taken));
    EXPECT_EQ(text.rfind(
                  ErrorText(VERR_ASSERT, "Too many links followed to set "), 0),
              0u)
        << text;
    EXPECT_FALSE(taken);
    _dealloc_hdf_attr(&attr);
  }
  EXPECT_EQ(child_names(hdf_), "a,b,s");
}

// "L<depth> : <last>", then "Lk : L<k+1>.L<k+1>" for k = depth-1 ... 0.
// Resolving L0 follows each link twice per level below it: 2^(depth+1) - 2
// links in all, while they nest only depth deep.
std::string exponential_links(int depth, const std::string &last = "") {
  // exponential_links(2) yields L2 with the target last, then L1 : L2.L2 and L0 : L1.L1. L0
  // therefore becomes the last child of the dataset that reads the text, and resolving it follows
  // two L1 and four L2 links, six in all.
  std::string text = "L" + std::to_string(depth) + " : " + last + "\n";
  for (int k = depth - 1; k >= 0; --k) {
    std::string next = "L" + std::to_string(k + 1);
    text += "L" + std::to_string(k) + " : " + next + "." + next + "\n";
  }
  return text;
}

TEST_F(HdfTest, LinksFollowedInAllAreBounded) {
  // Every Lk stands for the root here. L0.v follows 2^(depth+1) - 1 links:
  // 511 at depth 8, 1023 at depth 9.
  for (int depth : {8, 9}) {
    SCOPED_TRACE(testing::Message() << "depth " << depth);
    HDF *h = nullptr;
    ASSERT_EQ(hdf_init(&h), nullptr);
    ASSERT_EQ(hdf_read_string(h, exponential_links(depth).c_str()), nullptr);
    ASSERT_EQ(hdf_set_value(h, "v", "found"), nullptr);
    // The expectation is computed from kHdfLinkBudget, so it moves with the constant. The shift
    // gives 2^(depth+1): at depth 8, 1 << 9 minus 1 is 511.
    bool within = (1 << (depth + 1)) - 1 <= kHdfLinkBudget;
    EXPECT_STREQ(hdf_get_value(h, "L0.v", "none"), within ? "found" : "none");
    hdf_destroy(&h);
  }

  // At depth 40 (2^41 links without the bound) every use finishes.
  ASSERT_EQ(hdf_read_string(hdf_, exponential_links(40).c_str()), nullptr);
  HDF *l0 = hdf_->last_child;
  ASSERT_STREQ(l0->name, "L0");
  EXPECT_EQ(get("L0.v"), nullptr);
  EXPECT_EQ(hdf_get_obj(hdf_, "L0"), nullptr);
  EXPECT_EQ(hdf_obj_value(l0), nullptr);
  EXPECT_EQ(hdf_obj_child(l0), nullptr);
  // The store rewrites its path once per link, up to L40's empty target.
  VELERR *err = hdf_set_value(hdf_, "L0.v", "1");
  // Joined to L40's empty target, the rest of the path begins with a dot, and a store rejects an
  // empty component.
  EXPECT_TRUE(verr_match(err, VERR_ASSERT));
  verr_ignore(&err);
  ASSERT_EQ(hdf_read_string(hdf_, "x := L0.v\n"), nullptr);
  EXPECT_STREQ(get("x"), "");
  std::string names;
  for (int k = 40; k >= 0; --k)
    names += "L" + std::to_string(k) + ",";
  EXPECT_EQ(child_names(hdf_), names + "x") << "the store created nothing";

  // With a real node at the end the store lands on its side.
  HDF *h = nullptr;
  ASSERT_EQ(hdf_init(&h), nullptr);
  ASSERT_EQ(hdf_read_string(h, exponential_links(40, "t").c_str()), nullptr);
  ASSERT_EQ(hdf_set_value(h, "L0.v", "1"), nullptr);
  // For depth 2 the path would be t.L2.L1.v: L2 stands for t, L1 : L2.L2 adds .L2, and L0 : L1.L1
  // adds .L1. The loop builds the same for 40 levels, from L40 down to L1.
  std::string landed = "t";
  for (int k = 40; k >= 1; --k)
    landed += ".L" + std::to_string(k);
  EXPECT_STREQ(hdf_get_value(h, (landed + ".v").c_str(), nullptr), "1");
  // Now that t.L40 ... exist, each link is followed once per level and the
  // path resolves to what was stored.
  EXPECT_STREQ(hdf_get_value(h, "L0.v", nullptr), "1");
  hdf_destroy(&h);
}

// Links one after another in a path are each followed as deep as the
// first, and a chain of links inside one another nests: a store and a
// look-up of the same path follow the same links, and stop at the same
// bounds.
TEST(HdfLinkBudget, StoresAndLookUpsFollowLinksAlike) {
  struct Row {
    int line;
    bool chained;  // l0 : l1, ..., l(n-1) : t; else a0 : t0, t0.a1 : t1, ...
    int links;
    bool followed;
    bool warm = false;  // a store through l1 first, which l0 leads through
  } rows[] = {
      {__LINE__, false, kHdfLinkDepth + 1, true},  // a store stopped at 100
      {__LINE__, false, kHdfLinkBudget, true},
      {__LINE__, false, kHdfLinkBudget + 1, false},
      {__LINE__, true, kHdfLinkDepth, true},
      {__LINE__, true, kHdfLinkDepth + 1, false},
      {__LINE__, true, kHdfLinkDepth, true, true},
      {__LINE__, true, kHdfLinkDepth + 1, false, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *h = nullptr;
    ASSERT_EQ(hdf_init(&h), nullptr);
    std::string path;
    std::string end;  // where the path leads
    for (int i = 0; i < row.links; i++) {
      std::string at = std::to_string(i);
      std::string next = std::to_string(i + 1);
      if (row.chained) {
        ASSERT_EQ(
            hdf_set_symlink(h, ("l" + at).c_str(),
                            i + 1 < row.links ? ("l" + next).c_str() : "t"),
            nullptr);
        continue;
      }
      std::string src = i == 0 ? "a0" : end + ".a" + at;
      ASSERT_EQ(hdf_set_symlink(h, src.c_str(), ("t" + at).c_str()), nullptr);
      path += (i == 0 ? "a" : ".a") + at;
      end = "t" + at;
    }
    if (row.chained) {
      path = "l0";
      end = "t";
    }
    ASSERT_EQ(hdf_set_value(h, (end + ".x").c_str(), "here"), nullptr);
    if (row.warm) {
      ASSERT_EQ(hdf_set_value(h, "l1.w", "1"), nullptr);
      ASSERT_STREQ(hdf_get_value(h, "t.w", nullptr), "1");
    }
    EXPECT_STREQ(hdf_get_value(h, (path + ".x").c_str(), "none"),
                 row.followed ? "here" : "none");
    std::string stored = path + ".y";
    std::string text = TakeError(hdf_set_value(h, stored.c_str(), "1"));
    if (row.followed) {
      EXPECT_EQ(text, "ok");
      EXPECT_STREQ(hdf_get_value(h, (end + ".y").c_str(), nullptr), "1");
    } else {
      // The message names the path stored (cut where records end).
      std::string want =
          ErrorText(VERR_ASSERT, "Too many links followed to set " + stored);
      EXPECT_EQ(want.rfind(text, 0), 0u) << text;
      EXPECT_GE(text.size(), std::min<size_t>(want.size(), 200)) << text;
      EXPECT_EQ(hdf_get_obj(h, (end + ".y").c_str()), nullptr);
    }
    EXPECT_TRUE(HdfConsistent(h));
    hdf_destroy(&h);
  }
}

#ifdef VEL_FAULT_INJECTION
// A link to a long path, then many statements through it: the store finds
// the link's target once, not once for every statement.
TEST(HdfLinkMemo, StoresThroughALinkWalkItsTargetOnce) {
  const int kTarget = 2000;  // components of the target path
  const int kStores = 2000;
  std::string text = "l : c0";
  for (int i = 1; i < kTarget; i++)
    text += ".c" + std::to_string(i);
  text += "\n";
  for (int i = 0; i < kStores; i++)
    text += "l.x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  HDF *h = nullptr;
  ASSERT_EQ(hdf_init(&h), nullptr);
  _hdf_work_reset();
  ASSERT_EQ(hdf_read_string(h, text.c_str()), nullptr);
  unsigned long lookups = _hdf_work(kHdfWorkLookup);
  EXPECT_LE(lookups, 4ul * (kTarget + kStores))
      << "a walk of the target for each store makes " << kTarget * kStores;
  HDF *target = hdf_get_obj(h, "l");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->name, "c" + std::to_string(kTarget - 1));
  EXPECT_STREQ(hdf_get_value(target, "x1999", nullptr), "1999");
  EXPECT_EQ(hdf_get_obj(target, "x0"), target->child);
  EXPECT_TRUE(HdfConsistent(h));
  hdf_destroy(&h);
}
// A chain of links as deep as a store may follow, l0 : l1, ... : t, or
// ending in a link with no target (the root): the memo records how deep
// the chain nests, so that stores through l0 after the first find the end
// there, not by walking the chain again.
TEST(HdfLinkMemo, StoresThroughAChainAtTheLimitWalkItOnce) {
  const int kStores = 200;
  struct Row {
    int line;
    const char *end;     // the chain's last link's target; null: none
    const char *landed;  // where l0.x0 is found
  } rows[] = {
      {__LINE__, "t", "t.x0"},
      {__LINE__, nullptr, "x0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *h = nullptr;
    ASSERT_EQ(hdf_init(&h), nullptr);
    for (int i = 0; i + 1 < kHdfLinkDepth; i++)
      ASSERT_EQ(hdf_set_symlink(h, ("l" + std::to_string(i)).c_str(),
                                ("l" + std::to_string(i + 1)).c_str()),
                nullptr);
    std::string last = "l" + std::to_string(kHdfLinkDepth - 1);
    ASSERT_EQ(hdf_set_symlink(h, last.c_str(), row.end), nullptr);
    _hdf_work_reset();
    for (int i = 0; i < kStores; i++)
      ASSERT_EQ(hdf_set_value(h, ("l0.x" + std::to_string(i)).c_str(), "v"),
                nullptr);
    unsigned long lookups = _hdf_work(kHdfWorkLookup);
    EXPECT_LE(lookups, 4ul * (kHdfLinkDepth + kStores))
        << "a walk of the chain for each store makes "
        << kHdfLinkDepth * kStores;
    EXPECT_STREQ(hdf_get_value(h, row.landed, nullptr), "v");
    EXPECT_TRUE(HdfConsistent(h));
    hdf_destroy(&h);
  }
}
#endif

// Walking a link's target, a store reads the lookup caches of the levels
// on the way but does not write them, so that a store that finds the
// target in the link's memo leaves every cache as one that walks does.
TEST(HdfLinkMemo, StoresThroughALinkLeaveTheTargetsCachesAlone) {
  HDF *h = nullptr;
  ASSERT_EQ(hdf_init(&h), nullptr);
  ASSERT_EQ(hdf_read_string(h, "a.b.c.v = 1\nl : a.b.c\n"), nullptr);
  // Found again (a node made is not cached): b's cache y, a's cache x.
  for (const char *path : {"a.b.y", "a.b.y", "a.x", "a.x"})
    ASSERT_EQ(hdf_set_value(h, path, "3"), nullptr);
  HDF *a = hdf_get_obj(h, "a");
  HDF *b = hdf_get_obj(h, "a.b");
  HDF *a_cache = a->cached_child;
  HDF *b_cache = b->cached_child;
  ASSERT_EQ(a_cache, hdf_get_obj(h, "a.x"));
  ASSERT_EQ(b_cache, hdf_get_obj(h, "a.b.y"));
  for (const char *path : {"l.p", "l.q"}) {  // the walk, then the memo
    SCOPED_TRACE(path);
    ASSERT_EQ(hdf_set_value(h, path, "v"), nullptr);
    EXPECT_EQ(a->cached_child, a_cache);
    EXPECT_EQ(b->cached_child, b_cache);
  }
  EXPECT_STREQ(hdf_get_value(h, "a.b.c.q", nullptr), "v");
  ASSERT_EQ(hdf_set_value(h, "a.b.c.r", "v"), nullptr);  // a store that walks
  EXPECT_EQ(a->cached_child, b);
  EXPECT_TRUE(HdfConsistent(h));
  hdf_destroy(&h);
}

// Where a store through a link found its target is not taken for granted
// once anything could make the link lead elsewhere: each row stores through
// l (l : a.b.c), changes the dataset, and stores through l again.
TEST(HdfLinkMemo, StoresThroughALinkSeeWhatChangedItsTarget) {
  struct Row {
    int line;
    const char *setup;  // besides l : a.b.c, read before the first store
    void (*change)(HDF *h);
    const char *landed;  // where the second store's value is found
  } rows[] = {
      {__LINE__, "", [](HDF *) {}, "a.b.c.y"},
      {__LINE__, "",
       [](HDF *h) { ASSERT_EQ(hdf_remove_tree(h, "a.b"), nullptr); },
       "a.b.c.y"},
      // The target removed and made again, perhaps in the same block.
      {__LINE__, "",
       [](HDF *h) {
         ASSERT_EQ(hdf_remove_tree(h, "a.b.c"), nullptr);
         ASSERT_EQ(hdf_set_value(h, "a.b.z.c", "1"), nullptr);
       },
       "a.b.c.y"},
      {__LINE__, "",
       [](HDF *h) { ASSERT_EQ(hdf_set_symlink(h, "l", "p"), nullptr); }, "p.y"},
      {__LINE__, "",
       [](HDF *h) { ASSERT_EQ(hdf_set_symlink(h, "a.b", "q"), nullptr); },
       "q.c.y"},
      {__LINE__, "",
       [](HDF *h) { ASSERT_EQ(hdf_set_value(h, "l", "plain"), nullptr); },
       "l.y"},
      // A link on the target's way made an ordinary node.
      {__LINE__, "l : k.c\nk : a.b\n",
       [](HDF *h) { ASSERT_EQ(hdf_set_value(h, "k", "plain"), nullptr); },
       "k.c.y"},
      {__LINE__, "l : k.c\nk : a.b\n",
       [](HDF *h) { ASSERT_EQ(hdf_set_symlink(h, "k", "m"), nullptr); },
       "m.c.y"},
      {__LINE__, "l : k.c\nk : a.b\n",
       [](HDF *h) { ASSERT_EQ(hdf_remove_tree(h, "k"), nullptr); }, "k.c.y"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *h = nullptr;
    ASSERT_EQ(hdf_init(&h), nullptr);
    ASSERT_EQ(hdf_read_string(h, ("l : a.b.c\n" + std::string(row.setup) +
                                  "l.x = 1\nl.x = 2\n")
                                     .c_str()),
              nullptr);
    row.change(h);
    ASSERT_EQ(hdf_set_value(h, "l.y", "2"), nullptr);
    EXPECT_STREQ(hdf_get_value(h, row.landed, nullptr), "2");
    EXPECT_STREQ(hdf_get_value(h, "l.y", nullptr), "2");
    EXPECT_TRUE(HdfConsistent(h));
    hdf_destroy(&h);
  }
}

// A link made with no target path stands for the root, as in resolution.
TEST_F(HdfTest, LinksWithoutTargetStandForTheRoot) {
  // A null value makes a link without a target, unlike the empty string that hdf_set_symlink
  // stores in the next test.
  ASSERT_EQ(_set_value(hdf_, "n", nullptr, 1, 0, 1, nullptr, nullptr), nullptr);
  set("n.a", "1");
  // Starting at the link node n also redirects to the root, so c becomes a child of the root and
  // not of n.
  ASSERT_EQ(_set_value(hdf_->child, "c", "3", 1, 0, 0, nullptr, nullptr),
            nullptr);
  EXPECT_STREQ(get("a"), "1");
  EXPECT_STREQ(get("c"), "3");
  EXPECT_STREQ(get("n.a"), "1");
  EXPECT_EQ(TakeError(hdf_set_value(hdf_, "n.", "root?")),
            ErrorText(VERR_ASSERT, "Unable to set Empty component n."));
  EXPECT_EQ(hdf_->value, nullptr);
}

// A link to the empty path resolves to the root, but a store through it
// joins the target, "." and the rest, whose first component is then empty.
TEST_F(HdfTest, StoresThroughALinkToTheEmptyPathFail) {
  set("a", "1");
  ASSERT_EQ(hdf_set_symlink(hdf_, "e", ""), nullptr);
  EXPECT_STREQ(get("e.a"), "1");
  HDF *e = hdf_->child->next;
  struct Row {
    int line;
    VELERR *(*call)(HDF *h, HDF *e);
    const char *want;
  } rows[] = {
      {__LINE__, [](HDF *h, HDF *) { return hdf_set_value(h, "e.x", "1"); },
       "hdf_set_value>_set_value>_set_value: "
       "Unable to set Empty component .x"},
      {__LINE__, [](HDF *h, HDF *) { return hdf_set_value(h, "e.x.y", "1"); },
       "hdf_set_value>_set_value>_set_value: "
       "Unable to set Empty component .x.y"},
      {__LINE__, [](HDF *h, HDF *) { return hdf_set_value(h, "e.", "1"); },
       "hdf_set_value>_set_value>_set_value: Unable to set Empty component ."},
      // The link as the starting node.
      {__LINE__,
       [](HDF *, HDF *e) {
         // Joining the empty target, a dot and x gives .x, the same path as in the first row, but
         // with one frame less, as hdf_set_value is not involved.
         return _set_value(e, "x", "1", 1, 1, 0, nullptr, nullptr);
       },
       "_set_value>_set_value: Unable to set Empty component .x"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    VELERR *err = row.call(hdf_, e);
    EXPECT_TRUE(verr_match(err, VERR_ASSERT));
    EXPECT_EQ(ChainText(err), row.want);
    EXPECT_EQ(child_names(hdf_), "a,e") << "nothing created";
    EXPECT_EQ(e->child, nullptr);
    EXPECT_EQ(hdf_->value, nullptr);
  }
}

// ---- Value ownership ----

TEST_F(HdfTest, ValueOwnershipModes) {
  // Static storage outlives the test body, as a borrowed value has to stay valid for as long as
  // the dataset may read it.
  static char borrowed[] = "borrowed";
  ASSERT_EQ(_set_value(hdf_, "b", borrowed, 0, 0, 0, nullptr, nullptr),
            nullptr);
  HDF *b = hdf_get_obj(hdf_, "b");
  EXPECT_EQ(b->value, borrowed);
  EXPECT_EQ(b->owns_value, 0);
  char *taken = strdup("taken");
  ASSERT_EQ(hdf_set_buf(hdf_, "b", taken), nullptr);
  EXPECT_EQ(b->value, taken);
  EXPECT_EQ(b->owns_value, 1);
  // Storing the pointer that is already there must not free the old value, because it is the new
  // value as well.
  ASSERT_EQ(hdf_set_buf(hdf_, "b", taken), nullptr);  // same pointer: no change
  EXPECT_EQ(b->value, taken);
  EXPECT_EQ(b->owns_value, 1);
  // The same pointer given as borrowed changes nothing either.
  ASSERT_EQ(_set_value(hdf_, "b", taken, 0, 0, 0, nullptr, nullptr), nullptr);
  // Dropping the flag here would leave nobody to free the block made by strdup.
  EXPECT_EQ(b->owns_value, 1);
  // A new value may come from inside the old one: it is copied first.
  ASSERT_EQ(hdf_set_value(hdf_, "b", b->value + 2), nullptr);
  // Two characters into "taken" lies "ken"; freeing the old value before copying would have read
  // released memory.
  EXPECT_STREQ(get("b"), "ken");
  set("b", nullptr);
  EXPECT_EQ(b->value, nullptr);
  EXPECT_EQ(b->owns_value, 0);
  char *later = strdup("freed by the dataset");
  ASSERT_EQ(hdf_set_buf(hdf_, "c.d", later), nullptr);
}

// ---- Attributes ----

TEST_F(HdfTest, MergeAttributes) {
  HDF_ATTR *dest = attr_list({{"a", "1"}, {"b", "2"}});
  // Existing keys keep their place and take the new value; unknown keys are appended in their own
  // order. The source list is handed over, so only dest is released here.
  _merge_attr(dest, attr_list({{"c", "3"}, {"a", "9"}, {"d", "4"}}));
  EXPECT_EQ(attr_text(dest), "a=9,b=2,c=3,d=4");
  _dealloc_hdf_attr(&dest);
  EXPECT_EQ(dest, nullptr);

  HDF_ATTR *dup = attr_list({{"x", "1"}, {"x", "2"}});
  // A node without attributes adopts the list as it is, even the duplicate x. The later merge
  // changes only the first x it finds, so the second keeps 2.
  ASSERT_EQ(hdf_set_value_attr(hdf_, "n", "v", dup), nullptr);
  EXPECT_EQ(hdf_get_attr(hdf_, "n"), dup) << "taken over unchanged";
  EXPECT_EQ(attr_text(dup), "x=1,x=2");
  ASSERT_EQ(
      hdf_set_value_attr(hdf_, "n", "w", attr_list({{"x", "3"}, {"y", "4"}})),
      nullptr);
  EXPECT_EQ(attr_text(hdf_get_attr(hdf_, "n")), "x=3,x=2,y=4");
}

// Long merges look the keys up where short ones scan; either way each
// incoming entry gives its value to the first entry of its key (in dest or
// added before it), or is added at the end, as a scan of the list would.
TEST(HdfAttrMerge, LongAndShortMergesAgreeWithAScan) {
  using List = std::vector<std::pair<std::string, std::string>>;
  auto make = [](const List &entries) {
    HDF_ATTR *head = nullptr;
    HDF_ATTR **tail = &head;
    for (const auto &e : entries) {
      auto *entry = static_cast<HDF_ATTR *>(calloc(1, sizeof(HDF_ATTR)));
      entry->key = e.first == "(null)" ? nullptr : strdup(e.first.c_str());
      entry->value = strdup(e.second.c_str());
      *tail = entry;
      tail = &entry->next;
    }
    return head;
  };
  auto text = [](const HDF_ATTR *a) {
    std::string t;
    for (; a != nullptr; a = a->next)
      t += std::string(a->key != nullptr ? a->key : "(null)") + "=" + a->value +
           ",";
    return t;
  };
  auto scanned = [](List dest, const List &src) {
    for (const auto &e : src) {
      auto it = std::find_if(dest.begin(), dest.end(),
                             [&](const auto &d) { return d.first == e.first; });
      if (it != dest.end())
        it->second = e.second;
      else
        dest.push_back(e);
    }
    std::string t;
    for (const auto &d : dest)
      t += d.first + "=" + d.second + ",";
    return t;
  };
  // Keys k0 ... k(n-1) from first on, each step apart, valued by tag.
  auto keys = [](int first, int n, int step, const char *tag) {
    List list;
    for (int i = 0; i < n; i++)
      list.push_back(
          {"k" + std::to_string(first + i * step), tag + std::to_string(i)});
    return list;
  };
  auto join = [](List a, const List &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Row {
    int line;
    List dest;
    List src;
  } rows[] = {
      {__LINE__, keys(0, 3, 1, "d"), keys(1, 3, 1, "s")},
      {__LINE__, keys(0, 500, 1, "d"), keys(0, 500, 1, "s")},
      {__LINE__, keys(0, 500, 1, "d"), keys(250, 500, 1, "s")},
      {__LINE__, keys(0, 40, 1, "d"), keys(0, 600, 3, "s")},
      // Keys twice in dest (the first takes the value) and in src (the
      // later one wins over the one added first).
      {__LINE__, join(keys(0, 300, 1, "d"), keys(0, 300, 1, "e")),
       join(keys(100, 300, 1, "s"), keys(100, 300, 2, "t"))},
      {__LINE__, join(keys(0, 200, 1, "d"), {{"(null)", "n"}}),
       join(keys(150, 200, 1, "s"), {{"(null)", "m"}, {"(null)", "o"}})},
      {__LINE__, {{"(null)", "n"}}, keys(0, 100, 1, "s")},
      // A table sized for fewer keys than dest and src hold fills up, and
      // the look-up of a new key never meets an empty slot: sizes at and
      // around the table's doublings, dest longer than src.
      {__LINE__, keys(0, 100, 1, "d"), keys(50, 90, 1, "s")},
      {__LINE__, keys(0, 40, 1, "d"), keys(40, 24, 1, "s")},
      {__LINE__, keys(0, 41, 1, "d"), keys(41, 24, 1, "s")},
      {__LINE__, keys(0, 70, 1, "d"), keys(70, 58, 1, "s")},
      {__LINE__, keys(0, 71, 1, "d"), keys(0, 58, 2, "s")},
      {__LINE__, keys(0, 300, 1, "d"), keys(290, 200, 1, "s")},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF_ATTR *dest = make(row.dest);
    _merge_attr(dest, make(row.src));
    EXPECT_EQ(text(dest), scanned(row.dest, row.src));
    _dealloc_hdf_attr(&dest);
  }
}

#ifdef VEL_FAULT_INJECTION
// Two statements giving one node the same keys: each key is compared a
// few times, not once for every key before it.
TEST(HdfAttrMerge, RepeatedKeysMergeInProportion) {
  const int kKeys = 20000;
  std::string list;
  for (int i = 0; i < kKeys; i++)
    list +=
        (i == 0 ? "k" : ", k") + std::to_string(i) + "=" + std::to_string(i);
  HDF *h = nullptr;
  ASSERT_EQ(hdf_init(&h), nullptr);
  ASSERT_EQ(hdf_read_string(h, ("a [" + list + "] = 1\n").c_str()), nullptr);
  _hdf_work_reset();
  ASSERT_EQ(hdf_read_string(h, ("a [" + list + ", new] = 2\n").c_str()),
            nullptr);
  EXPECT_LE(_hdf_work(kHdfWorkAttrKey), 8ul * kKeys)
      << "a scan of the list for each key compares " << kKeys * (kKeys / 2);
  const HDF_ATTR *a = hdf_get_attr(h, "a");
  for (int i = 0; i < kKeys; i++, a = a->next) {
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->key, "k" + std::to_string(i));
    ASSERT_EQ(a->value, std::to_string(i));
  }
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->key, "new");
  EXPECT_EQ(a->next, nullptr);
  EXPECT_TRUE(HdfConsistent(h));
  hdf_destroy(&h);
}
#endif

TEST_F(HdfTest, SetAttr) {
  set("n", "v");
  // A null value removes the attribute; removing one that does not exist is not an error and
  // leaves the list empty.
  EXPECT_EQ(TakeError(hdf_set_attr(hdf_, "n", "gone", nullptr)), "ok");
  EXPECT_EQ(hdf_get_attr(hdf_, "n"), nullptr);
  for (const char *key : {"a", "b", "c"})
    ASSERT_EQ(hdf_set_attr(hdf_, "n", key, key), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "n", "b", "B"), nullptr);
  EXPECT_EQ(attr_text(hdf_get_attr(hdf_, "n")), "a=a,b=B,c=c");
  ASSERT_EQ(hdf_set_attr(hdf_, "n", "zz", nullptr), nullptr);
  EXPECT_EQ(attr_text(hdf_get_attr(hdf_, "n")), "a=a,b=B,c=c");
  ASSERT_EQ(hdf_set_attr(hdf_, "n", "a", nullptr), nullptr);
  EXPECT_EQ(attr_text(hdf_get_attr(hdf_, "n")), "b=B,c=c");
  // Removes the tail and appends right after it, so d has to be linked behind b, the new last
  // entry.
  ASSERT_EQ(hdf_set_attr(hdf_, "n", "c", nullptr), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "n", "d", "D"), nullptr);
  EXPECT_EQ(attr_text(hdf_get_attr(hdf_, "n")), "b=B,d=D");

  EXPECT_EQ(
      TakeError(hdf_set_attr(hdf_, "m.x", "k", "v")),
      ErrorText(VERR_ASSERT, "Unable to set attribute on none existant node"));
  EXPECT_EQ(hdf_get_obj(hdf_, "m"), nullptr);
  // Through a link, the target's list changes.
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "n"), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "l", "e", "E"), nullptr);
  EXPECT_EQ(attr_text(hdf_get_attr(hdf_, "n")), "b=B,d=D,e=E");
  // hdf_get_obj with an empty path gives the root, whose second child is the link l. hdf_obj_attr
  // reads the node's own list and does not follow the link, so l has none.
  EXPECT_EQ(hdf_obj_attr(hdf_get_obj(hdf_, "")->child->next), nullptr);
}

// ---- Getters ----

TEST_F(HdfTest, GetValueReturnsDefaultPointer) {
  set("t", "tv");
  set("empty.sub", "x");
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "t"), nullptr);
  const char *def = "default";
  EXPECT_STREQ(hdf_get_value(hdf_, "l", def), "tv");
  EXPECT_EQ(hdf_get_value(hdf_, "missing", def), def);
  // The node exists as an intermediate but holds no value, which counts as missing. EXPECT_EQ
  // compares addresses here, so the default comes back as given and is not copied.
  EXPECT_EQ(hdf_get_value(hdf_, "empty", def), def);
  EXPECT_EQ(hdf_get_value(hdf_, "missing", nullptr), nullptr);
  EXPECT_EQ(hdf_get_value(nullptr, "t", def), def);
}

TEST_F(HdfTest, GetIntValue) {
  struct Row {
    int line;
    const char *value;  // null: no node
    int want;
  } rows[] = {
      {__LINE__, "12", 12},    {__LINE__, "12abc", 12}, {__LINE__, "+12", 12},
      {__LINE__, " 12", 12},   {__LINE__, "\t12", 12},  {__LINE__, "-5", -5},
      {__LINE__, "", 77},      {__LINE__, "abc", 77},   {__LINE__, "-", 77},
      {__LINE__, nullptr, 77}, {__LINE__, "0", 0},      {__LINE__, "0x1f", 0},
  };
  // Parsing takes the leading base-ten number and ignores the rest: 12abc gives 12 and 0x1f gives
  // 0, because it stops at x. Without a digit, as in "-" or "abc", the default 77 is returned,
  // which no row parses to.
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    // Removing n first gives the null row a dataset without the node. In the first round n does
    // not exist yet, so removing a missing node has to succeed.
    ASSERT_EQ(hdf_remove_tree(hdf_, "n"), nullptr);
    if (row.value != nullptr)
      set("n", row.value);
    EXPECT_EQ(hdf_get_int_value(hdf_, "n", 77), row.want);
  }
  set("novalue.child", "1");
  EXPECT_EQ(hdf_get_int_value(hdf_, "novalue", 77), 77);
}

TEST_F(HdfTest, GetValuefAndGetCopy) {
  set("a.3.b", "x");
  EXPECT_STREQ(hdf_get_valuef(hdf_, "a.%d.%s", 3, "b"), "x");
  EXPECT_EQ(hdf_get_valuef(hdf_, "a.%d", 3), nullptr);
  EXPECT_EQ(hdf_get_valuef(hdf_, "a.%d.b", 4), nullptr);

  char *copy = reinterpret_cast<char *>(1);
  ASSERT_EQ(hdf_get_copy(hdf_, "a.3.b", &copy, "d"), nullptr);
  EXPECT_STREQ(copy, "x");
  EXPECT_NE(copy, hdf_get_value(hdf_, "a.3.b", nullptr));
  free(copy);
  // A missing node without a default is not an error: copy is set to null, replacing the freed
  // pointer left from the call before.
  ASSERT_EQ(hdf_get_copy(hdf_, "missing", &copy, nullptr), nullptr);
  EXPECT_EQ(copy, nullptr);
  const char *def = "d";
  ASSERT_EQ(hdf_get_copy(hdf_, "missing", &copy, def), nullptr);
  EXPECT_STREQ(copy, "d");
  // Even the default is duplicated, so the caller may free whatever it receives.
  EXPECT_NE(copy, def);
  free(copy);
}

TEST_F(HdfTest, ObjectsChildrenAndNavigation) {
  set("t.c1", "1");
  set("t.c2", "2");
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "t"), nullptr);
  HDF *t = hdf_get_obj(hdf_, "t");
  HDF *l = t->next;
  EXPECT_EQ(hdf_get_obj(hdf_, "l"), t);
  EXPECT_EQ(hdf_get_child(hdf_, "l"), t->child);
  // With no path, hdf_get_child looks at the node it is given and does not resolve it, whereas a
  // path naming the link, or hdf_obj_child, goes to the target's children.
  EXPECT_EQ(hdf_get_child(l, nullptr), nullptr) << "the link's own children";
  EXPECT_EQ(hdf_obj_child(l), t->child);
  EXPECT_STREQ(hdf_obj_value(l), nullptr);
  EXPECT_STREQ(hdf_obj_name(l), "l");
  EXPECT_STREQ(hdf_obj_value(t->child), "1");
  EXPECT_EQ(hdf_obj_next(t->child), t->child->next);
  EXPECT_EQ(hdf_obj_top(t->child), hdf_);
  EXPECT_EQ(hdf_obj_name(hdf_), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "lv", "t.c2"), nullptr);
  EXPECT_STREQ(hdf_obj_value(l->next), "2");
  EXPECT_EQ(hdf_get_child(hdf_, "missing"), nullptr);
  EXPECT_EQ(hdf_obj_child(nullptr), nullptr);
  EXPECT_EQ(hdf_obj_next(nullptr), nullptr);
  EXPECT_EQ(hdf_obj_top(nullptr), nullptr);
  EXPECT_EQ(hdf_obj_attr(nullptr), nullptr);
  EXPECT_EQ(hdf_obj_name(nullptr), nullptr);
  EXPECT_EQ(hdf_obj_value(nullptr), nullptr);
}

TEST_F(HdfTest, GetNode) {
  set("a.b", "v");
  HDF *node = nullptr;
  ASSERT_EQ(hdf_get_node(hdf_, "a.b", &node), nullptr);
  EXPECT_EQ(node, hdf_get_obj(hdf_, "a.b"));
  EXPECT_EQ(child_names(hdf_get_obj(hdf_, "a")), "b");
  ASSERT_EQ(hdf_get_node(hdf_, "x.y.z", &node), nullptr);
  EXPECT_EQ(node, hdf_get_obj(hdf_, "x.y.z"));
  EXPECT_EQ(node->value, nullptr);
  EXPECT_EQ(hdf_get_obj(hdf_, "x.y")->value, nullptr);
  // A link whose target is missing turns into an ordinary empty node...
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "p.q"), nullptr);
  HDF *l = hdf_->last_child;
  ASSERT_EQ(hdf_get_node(hdf_, "l", &node), nullptr);
  // The last component is the link itself, so that node is reused as a plain one and its target
  // path is dropped.
  EXPECT_EQ(node, l);
  EXPECT_EQ(l->is_link, 0);
  EXPECT_EQ(l->value, nullptr);
  // ... while a path through it creates the nodes on the target side.
  ASSERT_EQ(hdf_set_symlink(hdf_, "m", "p.q"), nullptr);
  ASSERT_EQ(hdf_get_node(hdf_, "m.r", &node), nullptr);
  EXPECT_EQ(node, hdf_get_obj(hdf_, "p.q.r"));
  EXPECT_EQ(TakeError(hdf_get_node(hdf_, "a..b", &node)),
            ErrorText(VERR_ASSERT, "Unable to set Empty component a..b"));
  EXPECT_EQ(node, nullptr);
}

// ---- Setters ----

TEST_F(HdfTest, SetValuef) {
  struct Row {
    int line;
    const char *text;
    const char *path;  // where the value lands, null: fails
    const char *value;
  } rows[] = {
      {__LINE__, "a.b=c=d", "a.b", "c=d"}, {__LINE__, "x = 1", "x ", " 1"},
      {__LINE__, "=v", "", "v"},           {__LINE__, "e=", "e", ""},
      {__LINE__, "abc", nullptr, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.text);
    // The first equals sign splits path from value, and blanks are kept on both sides: "x = 1"
    // stores " 1" under "x ". An empty path, as in =v, addresses the root itself.
    std::string result = TakeError(hdf_set_valuef(hdf_, "%s", row.text));
    if (row.path == nullptr) {
      EXPECT_EQ(result, ErrorText(VERR_ASSERT,
                                  std::string("No equals found: ") + row.text));
      continue;
    }
    EXPECT_EQ(result, "ok");
    EXPECT_STREQ(get(row.path), row.value);
  }
  EXPECT_EQ(hdf_get_obj(hdf_, "abc"), nullptr);
  ASSERT_EQ(hdf_set_valuef(hdf_, "n.%d=%s", 5, "five"), nullptr);
  EXPECT_STREQ(get("n.5"), "five");
}

TEST_F(HdfTest, SetIntCopyAndSymlink) {
  ASSERT_EQ(hdf_set_int_value(hdf_, "i", -42), nullptr);
  EXPECT_STREQ(get("i"), "-42");
  set("a", "orig");
  // hdf_set_copy stores a copy of the text: neither changing nor removing a afterwards affects b.
  ASSERT_EQ(hdf_set_copy(hdf_, "b", "a"), nullptr);
  set("a", "changed");
  EXPECT_STREQ(get("b"), "orig");
  ASSERT_EQ(hdf_remove_tree(hdf_, "a"), nullptr);
  EXPECT_STREQ(get("b"), "orig");
  set("novalue.x", "1");
  // A source node without a value counts as not found, like one that does not exist, and in
  // neither case is the destination c created.
  EXPECT_EQ(TakeError(hdf_set_copy(hdf_, "c", "novalue")),
            ErrorText(VERR_NOT_FOUND, "Unable to find novalue"));
  EXPECT_EQ(TakeError(hdf_set_copy(hdf_, "c", "a")),
            ErrorText(VERR_NOT_FOUND, "Unable to find a"));
  EXPECT_EQ(hdf_get_obj(hdf_, "c"), nullptr);

  set("t", "tv");
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "t"), nullptr);
  HDF *l = hdf_->last_child;
  EXPECT_EQ(l->is_link, 1);
  EXPECT_STREQ(l->value, "t");
  EXPECT_STREQ(get("l"), "tv");
  EXPECT_STREQ(hdf_obj_value(l), "tv");
  EXPECT_STREQ(hdf_obj_name(l), "l");
  EXPECT_EQ(hdf_get_obj(hdf_, "l"), hdf_get_obj(hdf_, "t"));
}

TEST_F(HdfTest, FailuresReachCallersWithAPassFrame) {
  VELERR *err = hdf_set_value(hdf_, "a..b", "v");
  ASSERT_NE(err, nullptr);
  // The record at the head belongs to the outer call and only passes the error on; the type and
  // text of the cause are in the record behind it.
  EXPECT_EQ(err->type, VERR_PASS);
  EXPECT_STREQ(err->function, "hdf_set_value");
  ASSERT_NE(err->next, nullptr);
  EXPECT_STREQ(err->next->function, "_set_value");
  verr_ignore(&err);
}

TEST(HdfNull, NullDatasetGivesDefaultsOrErrors) {
  ASSERT_EQ(verr_init(), nullptr);
  const char *def = "d";
  EXPECT_EQ(hdf_get_value(nullptr, "a", def), def);
  EXPECT_EQ(hdf_get_int_value(nullptr, "a", 3), 3);
  EXPECT_EQ(hdf_get_valuef(nullptr, "%s", "a"), nullptr);
  EXPECT_EQ(hdf_get_obj(nullptr, "a"), nullptr);
  EXPECT_EQ(hdf_get_child(nullptr, "a"), nullptr);
  EXPECT_EQ(hdf_get_attr(nullptr, "a"), nullptr);
  char *copy = nullptr;
  EXPECT_EQ(hdf_get_copy(nullptr, "a", &copy, nullptr), nullptr);
  EXPECT_EQ(copy, nullptr);
  HDF *node = nullptr;
  const std::string null_hdf =
      ErrorText(VERR_ASSERT, "Unable to set a on NULL hdf");
  EXPECT_EQ(TakeError(hdf_get_node(nullptr, "a", &node)), null_hdf);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(TakeError(hdf_set_value(nullptr, "a", "v")), null_hdf);
  EXPECT_EQ(TakeError(hdf_set_int_value(nullptr, "a", 1)), null_hdf);
  EXPECT_EQ(TakeError(hdf_set_symlink(nullptr, "a", "b")), null_hdf);
  EXPECT_EQ(TakeError(hdf_set_valuef(nullptr, "a=%d", 1)), null_hdf);
  // The source is looked up before anything is stored, so a null dataset shows up as a missing b
  // and not as the NULL hdf message.
  EXPECT_EQ(TakeError(hdf_set_copy(nullptr, "a", "b")),
            ErrorText(VERR_NOT_FOUND, "Unable to find b"));
  EXPECT_EQ(
      TakeError(hdf_set_attr(nullptr, "a", "k", "v")),
      ErrorText(VERR_ASSERT, "Unable to set attribute on none existant node"));
}

// ---- Deep and wide trees ----

TEST(HdfLarge, MillionLevelsFromOnePath) {
  // A path of a million components is 1,999,999 characters long. Storing, lookup, the consistency
  // check and destruction would need a million nested calls if they recursed once per level.
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  const int depth = 1000000;
  std::string path;
  path.reserve(2 * depth);
  for (int i = 0; i < depth; i++)
    path += i ? ".n" : "n";
  ASSERT_EQ(hdf_set_value(hdf, path.c_str(), "deep"), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, path.c_str(), nullptr), "deep");
  ASSERT_EQ(hdf_set_value(hdf, (path + ".x").c_str(), "deeper"), nullptr);
  EXPECT_STREQ(hdf_get_value(hdf, (path + ".x").c_str(), nullptr), "deeper");
  EXPECT_TRUE(HdfConsistent(hdf));
  hdf_destroy(&hdf);
}

TEST(HdfLarge, MillionSiblings) {
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  const int width = 1000000;
  char name[32];
  // All children belong to one level. Scanning the siblings for every insertion would take about 5
  // * 10^11 steps, so this depends on the level index.
  for (int i = 0; i < width; i++) {
    snprintf(name, sizeof name, "w.c%d", i);
    ASSERT_EQ(hdf_set_int_value(hdf, name, i), nullptr);
  }
  for (int i = 0; i < width; i += 997) {
    snprintf(name, sizeof name, "w.c%d", i);
    ASSERT_EQ(hdf_get_int_value(hdf, name, -1), i);
  }
  EXPECT_EQ(hdf_get_int_value(hdf, "w.c999999", -1), 999999);
  EXPECT_STREQ(hdf_get_obj(hdf, "w")->last_child->name, "c999999");
  EXPECT_TRUE(HdfConsistent(hdf));
  hdf_destroy(&hdf);
}

// ---- Allocation failures ----

class HdfFaultTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

// A store that fails at any allocation reports VERR_NOMEM, keeps the nodes
// of earlier components, links no half-made node and leaks nothing.
TEST_F(HdfFaultTest, StoreSweep) {
  VEL_REQUIRE_FAULTS();
  // The sweep runs the body for n = 1, 2 and so on, failing the nth allocation, until a run ends
  // without a failure, which returning false reports. The result is the number of failures.
  int failed = fault_sweep([](int n) {
    HDF *hdf = nullptr;
    EXPECT_EQ(hdf_init(&hdf), nullptr);
    EXPECT_EQ(hdf_set_value(hdf, "a.x", "old"), nullptr);
    for (int i = 0; i < 11; i++)  // the next child of a builds its index
      EXPECT_EQ(hdf_set_value(hdf, ("a.c" + std::to_string(i)).c_str(), "v"),
                nullptr);
    HDF_ATTR *attr = attr_list({{"k", "v"}});
    bool taken = false;
    bool fired;
    VELERR *err = RunArmed(n, &fired, [&] {
      return _hdf_store(hdf, "a.new.leaf", "value", HdfOwn::kCopy,
                        HdfAs::kValue, attr, nullptr, &taken);
    });
    // taken decides who releases the list: freeing it after the node took it would be a double
    // free, and not freeing it otherwise a leak.
    if (!taken)
      _dealloc_hdf_attr(&attr);
    if (fired) {
      EXPECT_TRUE(verr_match(err, VERR_NOMEM));
      verr_ignore(&err);
      // The intermediate node may or may not exist, depending on n. If it does, it must not carry
      // the value meant for the leaf.
      HDF *made = hdf_get_obj(hdf, "a.new");
      if (made != nullptr) {
        EXPECT_EQ(made->value, nullptr);
      }
      HDF *leaf = hdf_get_obj(hdf, "a.new.leaf");
      // The leaf appears exactly when the attributes were taken: a failure after that point still
      // leaves a linked node that owns them.
      EXPECT_EQ(leaf != nullptr, taken != 0);
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_STREQ(hdf_get_value(hdf, "a.new.leaf", nullptr), "value");
      EXPECT_EQ(attr_text(hdf_get_attr(hdf, "a.new.leaf")), "k=v");
    }
    EXPECT_TRUE(HdfConsistent(hdf));
    // Whatever happened, the level still finds every child.
    for (int i = 0; i < 11; i++)
      EXPECT_NE(hdf_get_obj(hdf, ("a.c" + std::to_string(i)).c_str()), nullptr);
    EXPECT_EQ(hdf_set_value(hdf, "a.later", "v"), nullptr);
    EXPECT_NE(hdf_get_obj(hdf, "a")->hash, nullptr);
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
    return fired;
  });
  // Guards against a sweep in which no allocation ever failed, which would otherwise pass without
  // testing a failure.
  EXPECT_GT(failed, 0);
}

// Storing into existing nodes: a failed copy keeps the old value and the
// attributes handed over are released, not merged.
TEST_F(HdfFaultTest, UpdateAndRedirectSweep) {
  VEL_REQUIRE_FAULTS();
  int failed = fault_sweep([](int n) {
    HDF *hdf = nullptr;
    EXPECT_EQ(hdf_init(&hdf), nullptr);
    EXPECT_EQ(hdf_set_value(hdf, "t.v", "old"), nullptr);
    EXPECT_EQ(hdf_set_symlink(hdf, "l", "t"), nullptr);
    HDF_ATTR *attr = attr_list({{"k", "v"}});
    bool taken = false;
    bool fired;
    VELERR *err = RunArmed(n, &fired, [&] {
      // The store goes through the link l to t.v; besides the value copy it needs memory for the
      // joined path, so more than one step of the sweep fails.
      return _hdf_store(hdf, "l.v", "new", HdfOwn::kCopy, HdfAs::kValue, attr,
                        nullptr, &taken);
    });
    if (!taken)
      _dealloc_hdf_attr(&attr);
    const char *value = hdf_get_value(hdf, "t.v", nullptr);
    if (fired) {
      EXPECT_TRUE(verr_match(err, VERR_NOMEM));
      verr_ignore(&err);
      EXPECT_STREQ(value, "old");
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_STREQ(value, "new");
    }
    EXPECT_EQ(attr_text(hdf_get_attr(hdf, "t.v")), fired ? "" : "k=v");
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
    return fired;
  });
  EXPECT_GT(failed, 0);
}

// A store whose value copy fails leaves the node as it was: its value, its
// link flag and its attributes.
TEST_F(HdfFaultTest, FailedUpdateChangesNothing) {
  VEL_REQUIRE_FAULTS();
  // Puts what a store can change about one node into one text, so that before and after compare in
  // a single step: x starts as "plain old [k=1]" and l as "link t []".
  auto state_of = [](HDF *node) {
    return std::string(node->is_link ? "link " : "plain ") +
           (node->value ? node->value : "(none)") + " [" +
           attr_text(node->attrs) + "]";
  };
  struct Row {
    const char *what;
    const char *node;  // the root's child stored into
    VELERR *(*run)(HDF *);
    const char *after;  // when every allocation succeeds
  } rows[] = {
      {"plain node made a link", "x",
       [](HDF *h) { return hdf_set_symlink(h, "x", "t"); }, "link t [k=1]"},
      {"link made a plain node", "l",
       [](HDF *h) { return hdf_set_value(h, "l", "new"); }, "plain new []"},
      {"link given a new target", "l",
       [](HDF *h) { return hdf_set_symlink(h, "l", "u"); }, "link u []"},
      {"attributes handed over", "x",
       [](HDF *h) {
         // The list is handed over for good: nothing here frees it when the call fails, so
         // hdf_set_value_attr has to.
         return hdf_set_value_attr(h, "x", "new", attr_list({{"k", "2"}}));
       },
       "plain new [k=2]"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    int failed = fault_sweep([&](int n) {
      HDF *hdf = nullptr;
      EXPECT_EQ(hdf_init(&hdf), nullptr);
      EXPECT_EQ(hdf_set_value(hdf, "x", "old"), nullptr);
      EXPECT_EQ(hdf_set_attr(hdf, "x", "k", "1"), nullptr);
      EXPECT_EQ(hdf_set_value(hdf, "t.v", "tv"), nullptr);
      EXPECT_EQ(hdf_set_symlink(hdf, "l", "t"), nullptr);
      // Finds the node among the siblings, because hdf_get_obj would follow l and return t.
      HDF *node = hdf->child;
      while (strcmp(node->name, row.node) != 0)
        node = node->next;
      std::string before = state_of(node);
      bool fired;
      VELERR *err = RunArmed(n, &fired, [&] { return row.run(hdf); });
      if (fired) {
        EXPECT_TRUE(verr_match(err, VERR_NOMEM));
        verr_ignore(&err);
        EXPECT_EQ(state_of(node), before);
      } else {
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(state_of(node), row.after);
      }
      EXPECT_TRUE(HdfConsistent(hdf));
      hdf_destroy(&hdf);
      return fired;
    });
    EXPECT_GT(failed, 0);
  }
}

TEST_F(HdfFaultTest, AccessSweep) {
  VEL_REQUIRE_FAULTS();
  struct Op {
    const char *what;
    VELERR *(*run)(HDF *);
    // Null where the call has several allocations that fail with different messages; then only the
    // error type is checked.
    const char *message;  // of the innermost record when an allocation fails
  } ops[] = {
      {"hdf_set_attr new",
       [](HDF *h) { return hdf_set_attr(h, "n", "new", "1"); },
       "Unable to set attr new to 1"},
      {"hdf_set_attr replace",
       [](HDF *h) { return hdf_set_attr(h, "n", "k", "2"); },
       "Unable to set attr k to 2"},
      {"hdf_get_copy",
       [](HDF *h) {
         char *copy;
         VELERR *err = hdf_get_copy(h, "n", &copy, nullptr);
         free(copy);
         return err;
       },
       "Unable to allocate copy of n"},
      {"hdf_set_valuef",
       [](HDF *h) { return hdf_set_valuef(h, "%s=%d", "n", 5); }, nullptr},
      {"hdf_init",
       [](HDF *) {
         HDF *other = nullptr;
         VELERR *err = hdf_init(&other);
         hdf_destroy(&other);
         return err;
       },
       "Unable to allocate memory for hdf element"},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.what);
    int failed = fault_sweep([&](int n) {
      HDF *hdf = nullptr;
      EXPECT_EQ(hdf_init(&hdf), nullptr);
      EXPECT_EQ(hdf_set_value(hdf, "n", "v"), nullptr);
      EXPECT_EQ(hdf_set_attr(hdf, "n", "k", "1"), nullptr);
      bool fired;
      VELERR *err = RunArmed(n, &fired, [&] { return op.run(hdf); });
      if (fired) {
        // The type is checked first, because TakeError takes the error over and no verr_ignore
        // follows.
        EXPECT_TRUE(verr_match(err, VERR_NOMEM));
        std::string text = TakeError(err);
        if (op.message != nullptr) {
          EXPECT_EQ(text, ErrorText(VERR_NOMEM, op.message));
        }
        EXPECT_EQ(attr_text(hdf_get_attr(hdf, "n")), "k=1") << "list unchanged";
      } else {
        EXPECT_EQ(err, nullptr);
      }
      EXPECT_TRUE(HdfConsistent(hdf));
      hdf_destroy(&hdf);
      return fired;
    });
    EXPECT_GT(failed, 0);
  }
}

// The exact text and frames of each failure of a store or a setter. The
// nth allocation of the call fails; the fixture holds t.v = old and a
// link l to t.
TEST_F(HdfFaultTest, FailureTextsAndFrames) {
  VEL_REQUIRE_FAULTS();
  struct Row {
    int line;
    long nth;
    VELERR *(*call)(HDF *);
    const char *want;
  } rows[] = {
      {__LINE__, 1, [](HDF *h) { return hdf_set_value(h, "a.b", "v"); },
       "hdf_set_value>_set_value>_alloc_hdf: "
       "Unable to allocate memory for hdf element"},
      // A node's name, and a value given when it is made, lie in the
      // node's own block: the block of the second component fails here.
      {__LINE__, 2, [](HDF *h) { return hdf_set_value(h, "a.b", "v"); },
       "hdf_set_value>_set_value>_alloc_hdf: "
       "Unable to allocate memory for hdf element"},
      // A value too long for a node's block is copied on its own.
      {__LINE__, 2,
       [](HDF *h) {
         return hdf_set_value(h, "t.new", std::string(4000, 'x').c_str());
       },
       "hdf_set_value>_set_value>_alloc_hdf: "
       "Unable to allocate memory for hdf element new"},
      // Through the link: the store goes on from the target, and names the
      // path it was given.
      {__LINE__, 1, [](HDF *h) { return hdf_set_value(h, "l.v", "new"); },
       "hdf_set_value>_set_value>_set_value: "
       "Unable to duplicate value new for l.v"},
      {__LINE__, 1,
       [](HDF *h) { return hdf_set_valuef(h, "%s=%s", "t.v", "x"); },
       "hdf_set_valuef>hdf_set_valuevf: "
       "Unable to allocate memory for format string"},
      {__LINE__, 2,
       [](HDF *h) {
         HDF *node = nullptr;
         return hdf_get_node(h, "g.h", &node);
       },
       "hdf_get_node>_set_value>_alloc_hdf: "
       "Unable to allocate memory for hdf element"},
      {__LINE__, 1,
       [](HDF *) {
         HDF *other = nullptr;
         return hdf_init(&other);
       },
       "hdf_init>_alloc_hdf: Unable to allocate memory for hdf element"},
      {__LINE__, 1,
       [](HDF *h) {
         return hdf_sort_obj(h, [](const void *, const void *) { return 0; });
       },
       "hdf_sort_obj>uListInit: Unable to create ULIST: Out of memory"},
      // The reader's copy of a line longer than its buffer: the first
      // buffer, its growth for a first line, and for a later one.
      {__LINE__, 1,
       [](HDF *h) {
         return hdf_read_string(h, ("a = " + std::string(4000, 'x')).c_str());
       },
       "hdf_read_string>_hdf_read_string>_copy_line_advance>"
       "string_check_length: Unable to allocate render buf of size 256"},
      {__LINE__, 2,
       [](HDF *h) {
         return hdf_read_string(h, ("a = " + std::string(4000, 'x')).c_str());
       },
       "hdf_read_string>_hdf_read_string>_copy_line_advance>"
       "string_check_length: Unable to allocate STRING buf of size 4096"},
      {__LINE__, 3,
       [](HDF *h) {
         return hdf_read_string(
             h, ("b = 1\na = " + std::string(4000, 'x')).c_str());
       },
       "hdf_read_string>_hdf_read_string>_copy_line_advance>"
       "string_check_length: Unable to allocate STRING buf of size 4096"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    ASSERT_EQ(hdf_set_value(hdf, "t.v", "old"), nullptr);
    ASSERT_EQ(hdf_set_symlink(hdf, "l", "t"), nullptr);
    bool fired;
    VELERR *err = RunArmed(row.nth, &fired, [&] { return row.call(hdf); });
    EXPECT_TRUE(fired);
    EXPECT_EQ(ChainText(err), row.want);
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
  }
}

}  // namespace
