// Tests of reads with flags: where each value was read from (plain and
// included texts, replaced and forgotten places, physical lines), the flags
// refused, and the typed getters' messages that name the place.
#include <vel_util/vel_hdf.h>

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "hdf_check.h"

namespace {

// "FILE:LINE" of the node at path (a link at its end not followed), "-"
// when it has no location, "absent" when there is no node.
std::string where(HDF *hdf, const char *path) {
  std::string p = path;
  size_t dot = p.rfind('.');
  HDF *node = dot == std::string::npos
                  ? hdf
                  : hdf_get_obj(hdf, p.substr(0, dot).c_str());
  std::string last = dot == std::string::npos ? p : p.substr(dot + 1);
  node = hdf_obj_child(node);
  while (node != nullptr && last != hdf_obj_name(node))
    node = hdf_obj_next(node);
  if (node == nullptr)
    return "absent";
  const char *file = nullptr;
  int line = 0;
  if (hdf_obj_location(node, &file, &line) == 0)
    return "-";
  return std::string(file) + ":" + std::to_string(line);
}

std::string places(const VELERR *err) {
  HDF_ERROR_LOCATION locs[8];
  int n = hdf_error_locations(err, locs, 8);
  std::string text;
  for (int i = 0; i < n && i < 8; ++i)
    text += (i ? " < " : "") +
            std::string(locs[i].file, size_t(locs[i].file_len)) + ":" +
            std::to_string(locs[i].line);
  return text;
}

class Locations : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hdf_init(&hdf_), nullptr);
    hdf_register_fileload(hdf_, &files_, LoadFromMap);
  }
  void TearDown() override {
    EXPECT_TRUE(HdfConsistent(hdf_));
    hdf_destroy(&hdf_);
  }
  std::string read(const char *text, unsigned flags = HDF_READ_LOCATIONS) {
    return TakeError(hdf_read_string_opts(hdf_, text, flags));
  }
  std::string read_file(const char *name, unsigned flags = HDF_READ_LOCATIONS) {
    return TakeError(hdf_read_file_opts(hdf_, name, flags));
  }
  HDF *hdf_ = nullptr;
  FileTexts files_;
};

// A line of a multi-line value longer than the pieces the reader takes it
// in, which its counter counts as several lines.
const std::string kLong(300, 'x');

TEST_F(Locations, EachStoredValueNamesItsFileAndPhysicalLine) {
  files_ = {
      {"main", "a = 1\n#include inc\nb {\n  c = 3\n}\n"},
      {"inc", "\n# comment\ns.t = 2\ns.u << E\nx\nE\n"},
      {"long", "m << E\n" + kLong + "\n" + kLong + "\nE\nafter = 1\n"},
      // The terminator's line padded past a piece: the rest is read as a
      // statement of the same physical line.
      {"pad", "m << E\nE" + std::string(200, ' ') + "pad = on\nnext = 1\n"},
  };
  const struct {
    int line;
    const char *file;  // read as a file, else text as a string
    std::string text;
    std::string path;
    const char *want;
  } rows[] = {
      {__LINE__, nullptr, "a = 1\n", "a", "<string>:1"},
      {__LINE__, nullptr, "\n\n  a.b.c = 1\n", "a.b.c", "<string>:3"},
      // Nodes a path made on the way, and a block's node, hold no value.
      {__LINE__, nullptr, "a.b.c = 1\n", "a.b", "-"},
      {__LINE__, nullptr, "x {\n  y = 1\n}\n", "x", "-"},
      {__LINE__, nullptr, "x {\n  y = 1\n}\n", "x.y", "<string>:2"},
      {__LINE__, nullptr, "x [k=1] = 2\n", "x", "<string>:1"},
      {__LINE__, nullptr, "x [k=1] {\n}\n", "x", "-"},
      {__LINE__, nullptr, "a = 1\nb := a\n", "b", "<string>:2"},
      {__LINE__, nullptr, "a = 1\nl : a\n", "l", "<string>:2"},
      {__LINE__, nullptr, "m << E\nx\ny\nE\nn = 1\n", "m", "<string>:1"},
      {__LINE__, nullptr, "m << E\nx\ny\nE\nn = 1\n", "n", "<string>:5"},
      // Dotted leaves under the statement before's node, read in place.
      {__LINE__, nullptr, "p.q.r = 1\np.q.s = 2\np.q.t = 3\n", "p.q.t",
       "<string>:3"},
      // The same name twice: the later statement's place.
      {__LINE__, nullptr, "a = 1\na = 2\n", "a", "<string>:2"},
      // A block of its own (a long name), a value of its own (a long one).
      {__LINE__, nullptr, std::string(1100, 'n') + " = v\n",
       std::string(1100, 'n'), "<string>:1"},
      {__LINE__, nullptr, "big = " + std::string(2000, 'v') + "\n", "big",
       "<string>:1"},
      {__LINE__, "main", "", "a", "main:1"},
      {__LINE__, "main", "", "s.t", "inc:3"},
      {__LINE__, "main", "", "s.u", "inc:4"},
      {__LINE__, "main", "", "b.c", "main:4"},
      {__LINE__, "long", "", "after", "long:5"},
      {__LINE__, "pad", "", "pad", "pad:2"},
      {__LINE__, "pad", "", "next", "pad:3"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    hdf_register_fileload(hdf, &files_, LoadFromMap);
    VELERR *err =
        row.file != nullptr
            ? hdf_read_file_opts(hdf, row.file, HDF_READ_LOCATIONS)
            : hdf_read_string_opts(hdf, row.text.c_str(), HDF_READ_LOCATIONS);
    EXPECT_EQ(TakeError(err), "ok");
    EXPECT_EQ(where(hdf, row.path.c_str()), row.want);
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
  }
}

TEST_F(Locations, TheReadersCounterStaysAsItWas) {
  // The forgiving reader's messages count the pieces of a long line.
  std::string text = "m << E\n" + kLong + "\nE\nbad\n";
  VELERR *err = hdf_read_string_opts(hdf_, text.c_str(), HDF_READ_LOCATIONS);
  ASSERT_NE(err, nullptr);
  VELERR *plain = hdf_read_string(hdf_, text.c_str());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(places(err), places(plain));
  EXPECT_STREQ(err->message, plain->message);
  verr_ignore(&err);
  verr_ignore(&plain);
}

TEST_F(Locations, StoresAfterTheReadReplaceOrForget) {
  files_ = {{"one", "a = 1\nb = 2\n"}, {"two", "\nb = 3\n"}};
  ASSERT_EQ(read_file("one"), "ok");
  ASSERT_EQ(where(hdf_, "a"), "one:1");
  ASSERT_EQ(read_file("two"), "ok");
  EXPECT_EQ(where(hdf_, "b"), "two:2");  // replaced, in a node one made
  EXPECT_EQ(where(hdf_, "a"), "one:1");
  ASSERT_EQ(read("a = 9\n"), "ok");
  EXPECT_EQ(where(hdf_, "a"), "<string>:1");

  const struct {
    int line;
    const char *path;
    VELERR *(*store)(HDF *);
  } setters[] = {
      {__LINE__, "a", [](HDF *h) { return hdf_set_value(h, "a", "x"); }},
      {__LINE__, "a", [](HDF *h) { return hdf_set_value(h, "a", nullptr); }},
      {__LINE__, "a", [](HDF *h) { return hdf_set_int_value(h, "a", 5); }},
      {__LINE__, "a", [](HDF *h) { return hdf_set_copy(h, "a", "b"); }},
      {__LINE__, "a", [](HDF *h) { return hdf_set_symlink(h, "a", "b"); }},
      {__LINE__, "a", [](HDF *h) { return hdf_set_valuef(h, "a=%d", 1); }},
      {__LINE__, "a",
       [](HDF *h) { return hdf_read_string(h, "x = 1\n\na = 2\n"); }},
      {__LINE__, "a",
       [](HDF *h) { return hdf_read_string_opts(h, "a = 2\n", 0); }},
  };
  for (const auto &row : setters) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    ASSERT_EQ(read("\na = 1\nb = 2\n"), "ok");
    ASSERT_EQ(where(hdf_, row.path), "<string>:2");
    ASSERT_EQ(TakeError(row.store(hdf_)), "ok");
    EXPECT_EQ(where(hdf_, row.path), "-");
    EXPECT_EQ(where(hdf_, "b"), "<string>:3");
    EXPECT_TRUE(HdfConsistent(hdf_));
  }

  // What keeps the place: an attribute set, a sort, a copy's source.
  ASSERT_EQ(read("\na = 1\nb = 2\n"), "ok");
  ASSERT_EQ(hdf_set_attr(hdf_, "a", "k", "v"), nullptr);
  ASSERT_EQ(hdf_sort_obj(hdf_,
                         [](const void *x, const void *y) {
                           return -strcmp(
                               (*static_cast<HDF *const *>(x))->name,
                               (*static_cast<HDF *const *>(y))->name);
                         }),
            nullptr);
  HDF *other = nullptr;
  ASSERT_EQ(hdf_init(&other), nullptr);
  ASSERT_EQ(hdf_copy(other, "copy", hdf_), nullptr);
  EXPECT_EQ(where(hdf_, "a"), "<string>:2");
  EXPECT_EQ(where(other, "copy.a"), "-");
  hdf_destroy(&other);
}

TEST_F(Locations, RemovedNodesTakeTheirPlacesAlong) {
  // Nodes of a plain read, given places by a read with locations (the
  // root's table), removed and made again by plain stores at the same
  // addresses and by new reads.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    for (int i = 0; i < 50; ++i)
      text += "k" + std::to_string(i) + " = v\n";
    ASSERT_EQ(TakeError(hdf_read_string(hdf_, text.c_str())), "ok");
    ASSERT_EQ(read(text.c_str()), "ok");
    EXPECT_EQ(where(hdf_, "k49"), "<string>:50");
    ASSERT_EQ(hdf_remove_tree(hdf_, "k10"), nullptr);
    ASSERT_EQ(hdf_set_value(hdf_, "n", "1"), nullptr);
    EXPECT_EQ(where(hdf_, "n"), "-");
    for (int i = 0; i < 50; ++i)
      ASSERT_EQ(hdf_remove_tree(hdf_, ("k" + std::to_string(i)).c_str()),
                nullptr);
    EXPECT_TRUE(HdfConsistent(hdf_));
  }
  // A read into a node below the root.
  ASSERT_EQ(hdf_read_string_opts(hdf_get_obj(hdf_, "n"), "z = 1\n",
                                 HDF_READ_LOCATIONS),
            nullptr);
  EXPECT_EQ(where(hdf_, "n.z"), "<string>:1");
}

TEST_F(Locations, FlagsAreCheckedAndZeroReadsAsBefore) {
  EXPECT_EQ(hdf_obj_location(nullptr, nullptr, nullptr), 0);
  const struct {
    int line;
    unsigned flags;
    const char *want;
  } rows[] = {
      {__LINE__, 0x4u, "Unknown read flags 0x4"},
      {__LINE__, 0x80000000u | HDF_READ_LOCATIONS,
       "Unknown read flags 0x80000000"},
      {__LINE__, 0x8u | HDF_READ_STRICT, "Unknown read flags 0x8"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    EXPECT_EQ(read("a = 1\n", row.flags), ErrorText(VERR_ASSERT, row.want));
    EXPECT_EQ(read_file("a", row.flags), ErrorText(VERR_ASSERT, row.want));
    EXPECT_EQ(hdf_get_obj(hdf_, "a"), nullptr);
  }
  // Null arguments, refused in the plain reads' words.
  EXPECT_EQ(TakeError(hdf_read_string_opts(hdf_, nullptr, HDF_READ_LOCATIONS)),
            TakeError(hdf_read_string(hdf_, nullptr)));
  EXPECT_EQ(TakeError(hdf_read_string_opts(nullptr, "", HDF_READ_LOCATIONS)),
            TakeError(hdf_read_string(nullptr, "")));
  EXPECT_EQ(TakeError(hdf_read_file_opts(hdf_, nullptr, HDF_READ_LOCATIONS)),
            TakeError(hdf_read_file(hdf_, nullptr)));
  EXPECT_EQ(TakeError(hdf_read_file_opts(nullptr, "a", HDF_READ_LOCATIONS)),
            TakeError(hdf_read_file(nullptr, "a")));

  // Flags 0, and locations, read what the plain read reads, and fail as it
  // does.
  files_ = {{"f", "a = 1\n#include g\nb {\n c << E\nx\nE\n}\n"},
            {"g", "s.t [k=v] = 2\nl : s.t\n"},
            {"bad", "a = 1\n#include g\nb {\n c\n}\n"}};
  for (const char *name : {"f", "bad"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> got;
    for (unsigned flags : {~0u, 0u, HDF_READ_LOCATIONS}) {
      HDF *h = nullptr;
      ASSERT_EQ(hdf_init(&h), nullptr);
      hdf_register_fileload(h, &files_, LoadFromMap);
      VELERR *err = flags == ~0u ? hdf_read_file(h, name)
                                 : hdf_read_file_opts(h, name, flags);
      std::string where_failed = places(err);
      char *text = nullptr;
      EXPECT_EQ(hdf_write_string(h, &text), nullptr);
      got.push_back(TakeError(err) + " at " + where_failed + "\n" + text);
      free(text);
      hdf_destroy(&h);
    }
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(got[2], got[0]);
  }
}

TEST_F(Locations, AFileLoadersOwnStoresHaveNoPlace) {
  struct Loader {
    static VELERR *load(void *, HDF *hdf, const char *, char **text) {
      VELERR *err = hdf_set_value(hdf_obj_top(hdf), "loaded", "1");
      if (err != nullptr)
        return err;
      *text = strdup("a = 1\n");
      return nullptr;
    }
  };
  hdf_register_fileload(hdf_, nullptr, Loader::load);
  ASSERT_EQ(read_file("x"), "ok");
  EXPECT_EQ(where(hdf_, "a"), "x:1");
  EXPECT_EQ(where(hdf_, "loaded"), "-");
  ASSERT_EQ(hdf_set_value(hdf_, "after", "1"), nullptr);
  EXPECT_EQ(where(hdf_, "after"), "-");
}

TEST_F(Locations, TypedGettersNameThePlace) {
  files_ = {{"service.hdf",
             "service {\n  name = web\n\n\n\n  port = 80x80\n"
             "  big = 99999999999999999999\n  on = maybe\n"
             "  ratio = 1.5.2\n  alias : service.port\n}\n"}};
  ASSERT_EQ(read_file("service.hdf"), "ok");
  ASSERT_EQ(hdf_set_value(hdf_, "unplaced", "x"), nullptr);
  int64_t i = 0;
  double d = 0;
  int b = 0;
  const struct {
    int line;
    VELERR *err;
    int type;
    const char *message;
    const char *places;
  } rows[] = {
      {__LINE__, hdf_get_int64(hdf_, "service.port", 0, &i), VERR_PARSE,
       "service.hdf:6: service.port: \"80x80\" is not an integer",
       "service.hdf:6"},
      // A link names where its target's value came from.
      {__LINE__, hdf_get_int64(hdf_, "service.alias", 0, &i), VERR_PARSE,
       "service.hdf:6: service.alias: \"80x80\" is not an integer",
       "service.hdf:6"},
      {__LINE__, hdf_get_int64(hdf_obj_child(hdf_), "big", 0, &i),
       VERR_OUTOFRANGE,
       "service.hdf:7: big: \"99999999999999999999\" is out of range for "
       "int64_t",
       "service.hdf:7"},
      {__LINE__, hdf_get_bool(hdf_, "service.on", 0, &b), VERR_PARSE,
       "service.hdf:8: service.on: \"maybe\" is not a boolean",
       "service.hdf:8"},
      {__LINE__, hdf_get_double(hdf_, "service.ratio", 0, &d), VERR_PARSE,
       "service.hdf:9: service.ratio: \"1.5.2\" is not a number",
       "service.hdf:9"},
      {__LINE__, hdf_get_double(hdf_, "service.name", 0, &d), VERR_PARSE,
       "service.hdf:2: service.name: \"web\" is not a number", "service.hdf:2"},
      {__LINE__, hdf_get_int64(hdf_, "unplaced", 0, &i), VERR_PARSE,
       "unplaced: \"x\" is not an integer", ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    ASSERT_NE(row.err, nullptr);
    EXPECT_EQ(RaiseRecord(row.err)->type, row.type);
    EXPECT_STREQ(RaiseRecord(row.err)->message, row.message);
    EXPECT_EQ(places(row.err), row.places);
    const char *text = strstr(row.message, ": ");
    EXPECT_STREQ(hdf_error_message(row.err),
                 *row.places != '\0' ? text + 2 : row.message);
    VELERR *err = row.err;
    verr_ignore(&err);
  }
}

}  // namespace
