// Tests of the dataset text reader: the format, attribute lists, multi-line
// values, blocks, includes, load paths, file loaders, limits, bad input and
// allocation failures.
#include <vel_util/vel_hdf.h>

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <vel_util/vel_str.h>

#include "fault.h"
#include "hdf_check.h"
#include "test_support.h"
#include "vel_hdf_priv.h"

namespace {

// ---- Helpers ----

std::string type_name(int type) {
  const struct {
    const int *code;
    const char *name;
  } names[] = {{&VERR_ASSERT, "AssertError"},
               {&VERR_NOT_FOUND, "NotFound"},
               {&VERR_NOMEM, "MemoryError"},
               {&VERR_PARSE, "ParseError"},
               {&VERR_OUTOFRANGE, "RangeError"},
               {&VERR_SYSTEM, "SystemError"},
               {&VERR_IO, "IOError"}};
  for (const auto &n : names)
    if (*n.code == type)
      return n.name;
  return "type " + std::to_string(type);
}

// A chain as one line, outermost first: pass frames by function (with their
// context in braces), the raise record as "Type: message".
std::string describe(const VELERR *err) {
  std::string out;
  for (; err != nullptr && err != VELERR_INTERNAL; err = err->next) {
    if (!out.empty())
      out += " / ";
    if (err->type == VERR_PASS) {
      out += err->function;
      if (err->message[0] != '\0')
        out += std::string("{") + err->message + "}";
    } else {
      out += type_name(err->type) + ": " + err->message;
    }
  }
  if (err == VELERR_INTERNAL)
    out += " / INTERNAL";
  return out;
}

// Consumes err: its description, or "" for success.
std::string take(VELERR *err) {
  std::string text = describe(err);
  verr_ignore(&err);
  return text;
}

// The attribute list at path, as attr_text writes it.
std::string attrs_at(HDF *hdf, const char *path) {
  return attr_text(hdf_get_attr(hdf, path));
}

// The child of hdf called name, links not followed.
HDF *own_child(HDF *hdf, const char *name) {
  for (HDF *n = hdf->child; n != nullptr; n = n->next)
    if (strcmp(n->name, name) == 0)
      return n;
  return nullptr;
}

// A value, or "<none>" when the path has no node or no value.
std::string value_at(HDF *hdf, const char *path) {
  const char *v = hdf_get_value(hdf, path, nullptr);
  return v == nullptr ? "<none>" : v;
}

class Read : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hdf_init(&hdf_), nullptr); }
  void TearDown() override { hdf_destroy(&hdf_); }
  std::string read(const std::string &text) {
    return take(hdf_read_string(hdf_, text.c_str()));
  }
  HDF *hdf_ = nullptr;
};

// Changes the working directory for the life of the guard.
class InDirectory {
 public:
  explicit InDirectory(const std::string &dir) {
    EXPECT_NE(getcwd(old_, sizeof old_), nullptr);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InDirectory() { EXPECT_EQ(chdir(old_), 0); }

 private:
  char old_[4096];
};

// ---- Statements ----

struct ValueRow {
  int line;
  const char *text;
  const char *path;
  const char *want;  // "<none>": no node or no value
};

TEST_F(Read, StatementsStoreWhatTheFormatSays) {
  const ValueRow rows[] = {
      {__LINE__, "a.b.c = hello world   \n", "a.b.c", "hello world"},
      {__LINE__, "a.b.c = v", "a.b", "<none>"},
      {__LINE__, "a =\n", "a", ""},
      {__LINE__, "a=1", "a", "1"},
      {__LINE__, "\t a \t=\t 1 \r\n", "a", "1"},
      // No comments at the end of a line; one-line values are literal.
      {__LINE__, "a = 1 # note", "a", "1 # note"},
      {__LINE__, "a = \"q\" [x] \\n", "a", "\"q\" [x] \\n"},
      {__LINE__, "  # a comment\na = 2", "a", "2"},
      {__LINE__, "#include\tfile\na = 3", "a", "3"},
      {__LINE__, "#include\na = 3", "a", "3"},
      {__LINE__, "\n\n   \n\ta = 4\n\n", "a", "4"},
      {__LINE__, "a_b.C9 = 5", "a_b.C9", "5"},
      {__LINE__, "a = 1\0b = 2", "b", "<none>"},
      // Copies resolve from the root, not from the current block.
      {__LINE__, "a = root\ns {\n a = inner\n x := a\n}", "s.x", "root"},
      {__LINE__, "x := missing", "x", ""},
      {__LINE__, "a = 1\nx := a\na = 2", "x", "1"},
      {__LINE__, "a.b = v\nl : a.b", "l", "v"},
      {__LINE__, "a = t\nl : = a", "l", "<none>"},
      // The empty name is the current node; a link flag does not apply.
      {__LINE__, "= v", "", "v"},
      {__LINE__, ": p", "", "p"},
      {__LINE__, "s {\n = inside\n}", "s", "inside"},
      // Blocks.
      {__LINE__, "s { text after the brace\n x = 1\n}", "s.x", "1"},
      {__LINE__, "{\n x = 1\n}", "x", "1"},
      {__LINE__, "s {\n t {\n  x = 1\n }\n y = 2\n}\nz = 3", "s.t.x", "1"},
      {__LINE__, "s {\n t {\n  x = 1\n }\n y = 2\n}\nz = 3", "s.y", "2"},
      {__LINE__, "s {\n t {\n  x = 1\n }\n y = 2\n}\nz = 3", "z", "3"},
      {__LINE__, "s {\n x = open at the end", "s.x", "open at the end"},
      {__LINE__, "a = 1\n}\nb = 2", "b", "<none>"},
      {__LINE__, "a = 1\n  }  \t\nb = 2", "a", "1"},
      {__LINE__, "s.t = v\ns {\n t {\n  u = w\n }\n}", "s.t", "v"},
      {__LINE__, "s.t = v\ns {\n t {\n  u = w\n }\n}", "s.t.u", "w"},
      // A block on a link opens its target.
      {__LINE__, "t.x = 1\nl : t\nl {\n y = 2\n}", "t.y", "2"},
      // Multi-line values.
      {__LINE__, "x << END\none\ntwo\nEND\n", "x", "one\ntwo\n"},
      {__LINE__, "x << END\nEND\n", "x", ""},
      {__LINE__, "x <<   END  \none\nEND\n", "x", "one\n"},
      {__LINE__, "x << END\none\nEND and more\nb = 1", "x", "one\n"},
      {__LINE__, "x << END\none\nEND and more\nb = 1", "b", "1"},
      {__LINE__, "x << END\none\nEND\tx\n", "x", "one\n"},
      {__LINE__, "x << END\none\n END\ntwo", "x", "one\n END\ntwo"},
      {__LINE__, "x << END\none\nENDING\nEND\n", "x", "one\nENDING\n"},
      {__LINE__, "x << END\na\nEND", "x", "a\nEND"},
      {__LINE__, "x << E\n# no comment\n}\n#include f\n  a = 1\nE\n", "x",
       "# no comment\n}\n#include f\n  a = 1\n"},
      {__LINE__, "x << E\n\n\nE\n", "x", "\n\n"},
      {__LINE__, "x << E\r\nv\r\nE\r\n", "x", "v\r\n"},
      {__LINE__, "t = 1\nx : t\nx << E\nv\nE\n", "x", "v\n"},
      {__LINE__, "t = 1\nx : t\nx << E\nv\nE\n", "t", "1"},
  };
  for (const ValueRow &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.text);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    EXPECT_EQ(take(hdf_read_string(hdf, row.text)), "");
    EXPECT_EQ(value_at(hdf, row.path), row.want);
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
  }
}

TEST_F(Read, LinksAndCopiesKeepTheirKind) {
  ASSERT_EQ(read("a.b = v\nl : a.b\nc := a.b\n: p\nm : = a.b\n"), "");
  HDF *l = hdf_get_obj(hdf_, "l");  // resolution follows the link
  ASSERT_NE(l, nullptr);
  EXPECT_STREQ(hdf_obj_name(l), "b");
  HDF *c = hdf_get_obj(hdf_, "c");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->is_link, 0);
  EXPECT_EQ(hdf_->is_link, 0);
  EXPECT_STREQ(hdf_->value, "p");
  HDF *own = own_child(hdf_, "l");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->is_link, 1);
  EXPECT_STREQ(own->value, "a.b");
  // ":" then a blank and "=" is a link whose target begins with "=".
  HDF *m = own_child(hdf_, "m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->is_link, 1);
  EXPECT_STREQ(m->value, "= a.b");
}

TEST_F(Read, MultiLineValueIsTakenOverByTheNode) {
  ASSERT_EQ(read("x << E\nv\nE\n"), "");
  HDF *x = hdf_get_obj(hdf_, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->owns_value, 1);
  EXPECT_STREQ(x->value, "v\n");
  // Replacing it releases the buffer (LeakSanitizer checks).
  ASSERT_EQ(read("x << E\nw\nE\n"), "");
  EXPECT_STREQ(hdf_get_value(hdf_, "x", nullptr), "w\n");
}

TEST_F(Read, ReadsIntoTheGivenNode) {
  HDF *s = nullptr;
  ASSERT_EQ(hdf_get_node(hdf_, "s", &s), nullptr);
  ASSERT_EQ(take(hdf_read_string(s, "a = 1\nb {\n c = 2\n}\nd := a\n")), "");
  EXPECT_EQ(value_at(hdf_, "s.a"), "1");
  EXPECT_EQ(value_at(hdf_, "s.b.c"), "2");
  EXPECT_EQ(value_at(hdf_, "s.d"), "");  // from the root, which has no a
}

TEST_F(Read, ReadingIsNotTransactional) {
  EXPECT_EQ(read("a = 1\ns {\n b = 2\n bad line\n c = 3\n}\nd = 4"),
            "hdf_read_string / _hdf_read_string{In file <string>:4} / "
            "ParseError: [<string>:4] Unable to parse line  bad line");
  EXPECT_EQ(value_at(hdf_, "a"), "1");
  EXPECT_EQ(value_at(hdf_, "s.b"), "2");
  EXPECT_EQ(value_at(hdf_, "s.c"), "<none>");
  EXPECT_EQ(value_at(hdf_, "d"), "<none>");
}

// ---- Failures ----

struct ErrorRow {
  int line;
  const char *text;
  const char *want;  // the chain, as describe() writes it
};

TEST_F(Read, ParseFailuresNameSourceAndLine) {
  const ErrorRow rows[] = {
      {__LINE__, "a", "ParseError: [<string>:1] Unable to parse line a"},
      {__LINE__, "a b = 1",
       "ParseError: [<string>:1] Unable to parse line a b = 1"},
      {__LINE__, "ok = 1\n  a-b = 1\t\n",
       "ParseError: [<string>:2] Unable to parse line   a-b = 1\t"},
      {__LINE__, "a [x=1] ? v",
       "ParseError: [<string>:1] Unable to parse line a [x=1] ? v"},
      {__LINE__, "a [x] < v",
       "ParseError: [<string>:1] Unable to parse line a [x] < v"},
      {__LINE__, "x <<\n",
       "ParseError: [<string>:1] No multi-assignment terminator given: x"},
      {__LINE__, "  x [a] <<  \t\n",
       "ParseError: [<string>:1] No multi-assignment terminator given:   x"},
      {__LINE__, "  }  x  \n",
       "ParseError: [<string>:1] Trailing garbage on line following }:   }  x"},
      {__LINE__, "s {\n}x\n",
       "_hdf_read_string{In file <string>:2} / "
       "ParseError: [<string>:2] Trailing garbage on line following }: }x"},
      {__LINE__, "a = 1\n#include foo",
       "ParseError: [2]: #include not supported in string parse"},
      // Blank lines, comments, block ends and plain lines are read where
      // they lie: they are counted, and the failing line is shown as it is.
      {__LINE__, "# note\n\n \t\r\ns {\n  long_name = a long value\n}  \t\nab",
       "ParseError: [<string>:7] Unable to parse line ab"},
      {__LINE__, "# c\n#include foo",
       "ParseError: [2]: #include not supported in string parse"},
      {__LINE__, "a..b = 1",
       "_hdf_read_string{In file <string>:1} / "
       "AssertError: Unable to set Empty component a..b"},
      {__LINE__, ".a {",
       "_hdf_read_string{In file <string>:1} / "
       "AssertError: Unable to set Empty component .a"},
      // A store through a link to the empty path: target, "." and the rest.
      {__LINE__, "l :\nl.x = 1",
       "_hdf_read_string{In file <string>:2} / _set_value / "
       "AssertError: Unable to set Empty component .x"},
      {__LINE__, "a [ x] = 1",
       "_hdf_read_string{In file <string>:1} / "
       "ParseError: Misformed attribute specification:  x] = 1"},
      // Value lines and the terminator line are counted.
      {__LINE__, "x << END\na\nb\nEND\nbad",
       "ParseError: [<string>:5] Unable to parse line bad"},
      // One context frame per enclosing block, all on the failing line.
      {__LINE__, "a {\n b {\n  c\n }\n}",
       "_hdf_read_string{In file <string>:3} / "
       "_hdf_read_string{In file <string>:3} / "
       "ParseError: [<string>:3] Unable to parse line   c"},
      {__LINE__, "a {\n #include x\n}",
       "_hdf_read_string{In file <string>:2} / "
       "ParseError: [2]: #include not supported in string parse"},
  };
  for (const ErrorRow &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.text);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    EXPECT_EQ(take(hdf_read_string(hdf, row.text)),
              std::string("hdf_read_string / ") + row.want);
    hdf_destroy(&hdf);
  }
}

TEST_F(Read, IncludeModesOfStringReads) {
  const char *text = "a = 1\n#include other.hdf\nb = 2\n";
  EXPECT_EQ(take(hdf_read_string_ignore(hdf_, text, 0)),
            "hdf_read_string_ignore / "
            "ParseError: [2]: #include not supported in string parse");
  EXPECT_EQ(value_at(hdf_, "b"), "<none>");
  for (int ignore : {1, 2, -1}) {
    SCOPED_TRACE(testing::Message() << "ignore " << ignore);
    ASSERT_EQ(hdf_set_value(hdf_, "b", nullptr), nullptr);
    EXPECT_EQ(take(hdf_read_string_ignore(hdf_, text, ignore)), "");
    EXPECT_EQ(value_at(hdf_, "b"), "2");
  }
}

TEST_F(Read, NullArgumentsAreRefused) {
  EXPECT_EQ(take(hdf_read_file(hdf_, nullptr)),
            "AssertError: Can't read NULL file");
  EXPECT_EQ(hdf_->child, nullptr);
  EXPECT_NE(take(hdf_read_string(nullptr, "a = 1")), "");
  EXPECT_NE(take(hdf_read_string(hdf_, nullptr)), "");
  EXPECT_NE(take(hdf_read_file(nullptr, "x")), "");
}

// ---- Attribute lists ----

struct AttrRow {
  int line;
  const char *list;  // the text between the brackets
  const char *want;  // as attr_text() writes it
};

TEST_F(Read, AttributeLists) {
  const AttrRow rows[] = {
      {__LINE__, "x=1, y=\"a\\\"b\", z", "x=1,y=a\"b,z=1"},
      {__LINE__, "", ""},
      {__LINE__, "x y", "x=1,y=1"},
      {__LINE__, "x,y", "x=1,y=1"},
      {__LINE__, "x ,\t y ", "x=1,y=1"},
      {__LINE__, "x = a ,y= b", "x=a,y=b"},
      {__LINE__, "x=", "x="},
      {__LINE__, "x=,y", "x=,y=1"},
      {__LINE__, "x=\"\"", "x="},
      {__LINE__, "x=a\tb", "x=a\tb"},  // a tab does not end the value
      {__LINE__, "x=a=b\"c", "x=a=b\"c"},
      {__LINE__, "x=1, x=2", "x=1,x=2"},  // duplicates stay, in order
      {__LINE__, "X9=1", "X9=1"},
      // Escapes: octal numbers of up to three decimal digits, modulo 256.
      {__LINE__, "x=\"\\101\\n\\9\"", "x=A\n\t"},
      {__LINE__, "x=\"\\1011\"", "x=A1"},
      {__LINE__, "x=\"\\999\"", "x=\x91"},
      {__LINE__, "x=\"\\t\\r\\\\\\q\"", "x=\t\r\\q"},
      {__LINE__, "x=\"a\\0b\"", "x=a"},  // a byte 0 ends the value
      {__LINE__, "x=\"\\200\\377\"", "x=\x80\xff"},
      {__LINE__, "x=\"a, b] c\"", "x=a, b] c"},
      {__LINE__, "x=\"a\"b", "x=a,b=1"},  // no separator needed after a quote
  };
  for (const AttrRow &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": [" << row.list << "]");
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    std::string text = std::string("n [") + row.list + "] = v";
    EXPECT_EQ(take(hdf_read_string(hdf, text.c_str())), "");
    EXPECT_EQ(attrs_at(hdf, "n"), row.want);
    EXPECT_EQ(value_at(hdf, "n"), "v");
    hdf_destroy(&hdf);
  }
}

TEST_F(Read, MalformedAttributeLists) {
  const char *lists[] = {
      " x] = 1",     "x_y] = 1",    "x-y] = 1", "x",          "x=1 = 1",
      "x=\"ab",      "x=\"ab] = 1", "x=\"ab\\", "x=\"ab\\\"", "x=ab",
      "x=1,,y] = 1", ",x] = 1",     "x y z=\"",
  };
  for (const char *list : lists) {
    SCOPED_TRACE(list);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    std::string text = std::string("n [") + list;
    EXPECT_EQ(take(hdf_read_string(hdf, text.c_str())),
              std::string("hdf_read_string / _hdf_read_string{In file "
                          "<string>:1} / ParseError: Misformed attribute "
                          "specification: ") +
                  list);
    EXPECT_EQ(hdf_get_obj(hdf, "n"), nullptr);
    hdf_destroy(&hdf);
  }
}

TEST_F(Read, AttributeListCutAtEveryByte) {
  const std::string full = "n [k1=1, k2=\"q\\\"\\101\" , k3 k4=x] = v";
  size_t open = full.find('[');
  size_t close = full.rfind(']');
  for (size_t cut = open + 1; cut <= close; ++cut) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut << " bytes");
    std::string text = full.substr(0, cut);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    VELERR *err = hdf_read_string(hdf, text.c_str());
    const VELERR *raise = RaiseRecord(err);
    ASSERT_NE(raise, nullptr);
    EXPECT_EQ(raise->type, VERR_PARSE);
    EXPECT_EQ(std::string(raise->message),
              "Misformed attribute specification: " + text.substr(open + 1));
    verr_ignore(&err);
    hdf_destroy(&hdf);
  }
}

TEST_F(Read, AttributesMergeIntoExistingNodes) {
  ASSERT_EQ(read("a [x=1, y=2] = 1\na [y=3, z] = 2\n"), "");
  EXPECT_EQ(attrs_at(hdf_, "a"), "x=1,y=3,z=1");
  EXPECT_EQ(value_at(hdf_, "a"), "2");
  ASSERT_EQ(read("s = v\ns [k] {\n}\nnew [m=\"1 2\"] {\n}\n"), "");
  EXPECT_EQ(value_at(hdf_, "s"), "v");
  EXPECT_EQ(attrs_at(hdf_, "s"), "k=1");
  EXPECT_EQ(attrs_at(hdf_, "new"), "m=1 2");
  ASSERT_EQ(read("m [q] << E\nv\nE\nl [w] : a\n"), "");
  EXPECT_EQ(attrs_at(hdf_, "m"), "q=1");
  EXPECT_EQ(value_at(hdf_, "m"), "v\n");
  EXPECT_EQ(attrs_at(hdf_, "a"), "x=1,y=3,z=1");  // l's own list is its own
  HDF *l = own_child(hdf_, "l");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->is_link, 1);
  ASSERT_NE(l->attrs, nullptr);
  EXPECT_STREQ(l->attrs->key, "w");
}

// ---- Multi-line reads in pieces ----

TEST_F(Read, LongValueLinesArriveInSeveralCountedReads) {
  // A 300-byte line is read as 127, 128 and 46 bytes: three counted reads.
  std::string text = "x << END\n" + std::string(300, 'a') + "\nEND\nbad";
  EXPECT_EQ(read(text),
            "hdf_read_string / ParseError: [<string>:6] Unable "
            "to parse line bad");
  EXPECT_EQ(value_at(hdf_, "x"), std::string(300, 'a') + "\n");
}

TEST_F(Read, TerminatorAtTheStartOfALaterReadEndsTheValue) {
  // The first read takes 127 bytes; the second starts with "END ".
  std::string text = "x << END\n" + std::string(127, 'a') + "END tail\nb = 2";
  EXPECT_EQ(read(text), "");
  EXPECT_EQ(value_at(hdf_, "x"), std::string(127, 'a'));
  EXPECT_EQ(value_at(hdf_, "b"), "2");
}

TEST_F(Read, RestOfALongTerminatorLineIsReadAsTheNextLine) {
  // With a 120-byte terminator the first read takes the terminator, a blank
  // and six more bytes; the rest of the line is the next line.
  std::string term(120, 'T');
  std::string text = "x << " + term + "\n" + term + " 123456k = 5\nbad";
  EXPECT_EQ(read(text),
            "hdf_read_string / ParseError: [<string>:4] Unable to parse "
            "line bad");
  EXPECT_EQ(value_at(hdf_, "x"), "");
  EXPECT_EQ(value_at(hdf_, "k"), "5");
}

TEST_F(Read, ShortTerminatorLinesAreConsumedWhole) {
  std::string term(100, 'T');
  std::string text = "x << " + term + "\nv\n" + term + " 12345678\nk = 5\n";
  EXPECT_EQ(read(text), "");
  EXPECT_EQ(value_at(hdf_, "x"), "v\n");
  EXPECT_EQ(value_at(hdf_, "k"), "5");
}

TEST_F(Read, TerminatorLineSplitWhenTheFreeSpaceIsLeast) {
  // Value lines leave exactly the terminator's length + 10 bytes free, so
  // the terminator read takes "E" and nine more bytes: the rest of that line
  // is read as the next line. The second row needs the buffer to have grown
  // by 128 bytes twice (to 384), not doubled.
  const struct {
    int line;
    std::string value;
    int bad_line;  // where the line "bad" is counted
  } rows[] = {
      {__LINE__, std::string(116, 'a') + "\n", 5},
      {__LINE__,
       std::string(116, 'a') + "\n" + std::string(116, 'b') + "\n" +
           std::string(116, 'c') + "\n" + std::string(21, 'd') + "\n",
       10},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    std::string text = "x << E\n" + row.value + "E 12345678k = 5\nbad\n";
    EXPECT_EQ(take(hdf_read_string(hdf, text.c_str())),
              "hdf_read_string / ParseError: [<string>:" +
                  std::to_string(row.bad_line) + "] Unable to parse line bad");
    EXPECT_EQ(value_at(hdf, "x"), row.value);
    EXPECT_EQ(value_at(hdf, "k"), "5");
    hdf_destroy(&hdf);
  }
}

// ---- Files, includes and load paths ----

class ReadFile : public Read {
 protected:
  void add_load_path(const char *key, const std::string &dir) {
    std::string path = std::string("hdf.loadpaths.") + key;
    ASSERT_EQ(hdf_set_value(hdf_, path.c_str(), dir.c_str()), nullptr);
  }
  TempDir dir_;
};

TEST_F(ReadFile, IncludeReadsIntoTheCurrentNode) {
  dir_.write("inc.hdf", "a = 1\nt {\n b = 2\n}\n");
  std::string main =
      dir_.write("main.hdf", "top = 0\ns {\n  #include \"" + dir_.path() +
                                 "/inc.hdf\"\n  after = 3\n}\n#include   " +
                                 dir_.path() + "/inc.hdf  \n");
  ASSERT_EQ(take(hdf_read_file(hdf_, main.c_str())), "");
  EXPECT_EQ(value_at(hdf_, "s.a"), "1");
  EXPECT_EQ(value_at(hdf_, "s.t.b"), "2");
  EXPECT_EQ(value_at(hdf_, "s.after"), "3");
  EXPECT_EQ(value_at(hdf_, "a"), "1");
  EXPECT_EQ(value_at(hdf_, "t.b"), "2");
}

TEST_F(ReadFile, MissingIncludeGivesTheDocumentedTraceback) {
  dir_.write("main", "a = 1\nb = 2\nc = 3\nd = 4\n#include missing.hdf\n");
  add_load_path("0", dir_.path());
  EXPECT_EQ(take(hdf_read_file(hdf_, "main")),
            "hdf_read_file / _hdf_read_string{In file " + dir_.path() +
                "/main:5} / hdf_read_file / NotFound: Path missing.hdf not "
                "found");
  EXPECT_EQ(value_at(hdf_, "d"), "4");

  // Named as written when found in the working directory.
  InDirectory in(dir_.path());
  HDF *other = nullptr;
  ASSERT_EQ(hdf_init(&other), nullptr);
  VELERR *err = hdf_read_file(other, "main");
  EXPECT_EQ(describe(err),
            "hdf_read_file / _hdf_read_string{In file main:5} / hdf_read_file "
            "/ NotFound: Path missing.hdf not found");
  ASSERT_NE(RaiseRecord(err), nullptr);
  EXPECT_STREQ(RaiseRecord(err)->function, "hdf_search_path");
  verr_ignore(&err);
  hdf_destroy(&other);
}

TEST_F(ReadFile, RelativeNamesWithoutLoadPathsUseTheWorkingDirectory) {
  dir_.write("main.hdf", "a = 1\nbad\n");
  InDirectory in(dir_.path());
  EXPECT_EQ(take(hdf_read_file(hdf_, "main.hdf")),
            "hdf_read_file / ParseError: [main.hdf:2] Unable to parse line "
            "bad");
  EXPECT_EQ(value_at(hdf_, "a"), "1");
  EXPECT_EQ(take(hdf_read_file(hdf_, "nope.hdf")),
            "hdf_read_file / NotFound: Path nope.hdf not found");
}

TEST_F(ReadFile, LoadPathsAreSearchedInOrder) {
  std::string a = dir_.mkdir("a");
  std::string b = dir_.mkdir("b");
  dir_.write("b/main", "x = from b\n\nbad\n");
  dir_.write("main", "x = from the working directory\n");
  HDF *novalue = nullptr;
  ASSERT_EQ(hdf_get_node(hdf_, "hdf.loadpaths.novalue", &novalue), nullptr);
  add_load_path("first", a);
  add_load_path("second", b);
  InDirectory in(dir_.path());
  EXPECT_EQ(take(hdf_read_file(hdf_, "main")),
            "hdf_read_file / ParseError: [" + b +
                "/main:3] Unable to parse line bad");
  EXPECT_EQ(value_at(hdf_, "x"), "from b");

  char full[256];
  ASSERT_EQ(hdf_search_path(hdf_, "main", full), nullptr);
  EXPECT_EQ(std::string(full), b + "/main");
  // Not under a load path: the working directory's a (a directory) is it.
  ASSERT_EQ(hdf_search_path(hdf_, "a", full), nullptr);
  EXPECT_STREQ(full, "a");
}

TEST_F(ReadFile, LoadPathsBelowTheNodeReadInto) {
  std::string sub = dir_.mkdir("sub");
  dir_.write("sub/inc", "x = 1\n");
  dir_.write("sub/main", "s {\n#include inc\n}\n");
  HDF *s = nullptr;
  ASSERT_EQ(hdf_get_node(hdf_, "s", &s), nullptr);
  ASSERT_EQ(hdf_set_value(s, "hdf.loadpaths.0", sub.c_str()), nullptr);
  // main is found through s's load paths; inc, read into s.s, is not.
  EXPECT_EQ(take(hdf_read_file(s, "main")),
            "hdf_read_file / _hdf_read_string{In file " + sub +
                "/main:2} / _hdf_read_string{In file " + sub +
                "/main:2} / hdf_read_file / NotFound: Path inc not found");
  ASSERT_EQ(hdf_set_value(s, "s.hdf.loadpaths.0", sub.c_str()), nullptr);
  EXPECT_EQ(take(hdf_read_file(s, "main")), "");
  EXPECT_EQ(value_at(hdf_, "s.s.x"), "1");
}

TEST_F(ReadFile, SearchFailures) {
  std::string file = dir_.write("plain", "");
  add_load_path("0", file);  // not a directory
  char full[256];
  VELERR *err = hdf_search_path(hdf_, "x", full);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_SYSTEM);
  EXPECT_EQ(std::string(err->message),
            "Stat of " + file + "/x failed: [20] Not a directory");
  verr_ignore(&err);

  // The same for the name itself, after the load paths.
  ASSERT_EQ(hdf_set_value(hdf_, "hdf.loadpaths.0", nullptr), nullptr);
  std::string through_file = file + "/x";
  err = hdf_search_path(hdf_, through_file.c_str(), full);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_SYSTEM);
  EXPECT_EQ(std::string(err->message),
            "Stat of " + through_file + " failed: [20] Not a directory");
  verr_ignore(&err);

  // Absolute names are not searched; a missing one fails in the loading.
  std::string missing = dir_.path() + "/missing";
  err = hdf_read_file(hdf_, missing.c_str());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_PASS);
  EXPECT_EQ(RaiseRecord(err)->type, VERR_NOT_FOUND);
  EXPECT_NE(std::string(RaiseRecord(err)->message).find(missing),
            std::string::npos);
  verr_ignore(&err);
}

TEST_F(ReadFile, NamesTooLongForTheBufferAreRefused) {
  char full[256];
  // Exactly 255 bytes fit; one more would have been cut.
  std::string fits(255, 'n');
  VELERR *err = hdf_search_path(hdf_, fits.c_str(), full);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_NOT_FOUND);
  EXPECT_EQ(std::string(full), fits);
  verr_ignore(&err);
  std::string longer(256, 'n');
  memset(full, 'x', sizeof full);
  EXPECT_EQ(take(hdf_search_path(hdf_, longer.c_str(), full)).substr(0, 30),
            "RangeError: Path nnnnnnnnnnnnn");
  EXPECT_STREQ(full, "") << "no name a caller could open";
  add_load_path("0", dir_.path());
  std::string name(255 - dir_.path().size(), 'f');  // joined: 256 bytes
  memset(full, 'x', sizeof full);
  err = hdf_search_path(hdf_, name.c_str(), full);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_OUTOFRANGE);
  EXPECT_STREQ(full, "");
  verr_ignore(&err);
  err = hdf_read_file(hdf_, name.c_str());
  EXPECT_EQ(RaiseRecord(err)->type, VERR_OUTOFRANGE);
  verr_ignore(&err);
}

TEST_F(ReadFile, IncludeCyclesAreRefused) {
  std::string a = dir_.path() + "/a.hdf";
  std::string b = dir_.path() + "/b.hdf";
  dir_.write("self.hdf", "x = 1\n#include " + dir_.path() + "/self.hdf\n");
  dir_.write("a.hdf", "a = 1\n#include " + b + "\n");
  dir_.write("b.hdf", "b = 1\n\n#include \"" + a + "\"\n");
  std::string self = dir_.path() + "/self.hdf";
  EXPECT_EQ(take(hdf_read_file(hdf_, self.c_str())),
            "hdf_read_file / _hdf_read_string{In file " + self +
                ":2} / ParseError: [" + self + ":2] Include cycle: " + self +
                " is already being read");
  EXPECT_EQ(take(hdf_read_file(hdf_, a.c_str())),
            "hdf_read_file / _hdf_read_string{In file " + a +
                ":2} / hdf_read_file / _hdf_read_string{In file " + b +
                ":3} / ParseError: [" + b + ":3] Include cycle: " + a +
                " is already being read");
  EXPECT_EQ(value_at(hdf_, "b"), "1");
  // The same file twice, not nested, is no cycle.
  dir_.write("twice.hdf", "#include " + b + "x\n#include " + b + "x\n");
  dir_.write("b.hdfx", "n = 1\n");
  std::string twice = dir_.path() + "/twice.hdf";
  EXPECT_EQ(take(hdf_read_file(hdf_, twice.c_str())), "");
}

// An include names a regular file: anything else is refused before it is
// opened, so that a read neither waits on a FIFO nobody writes nor reads a
// device without end (/dev/zero made the reader allocate 2 GB before it
// failed, and a FIFO held it for ever). The file a read begins with may
// still be a pipe, as for cat.
TEST_F(ReadFile, IncludesAreReadFromRegularFilesOnly) {
  std::string fifo = dir_.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string dir = dir_.mkdir("dir");
  dir_.write("real", "r = 1\n");
  ASSERT_EQ(symlink(dir_.file("real").c_str(), dir_.file("link").c_str()), 0);
  const struct {
    int line;
    std::string name;  // what the include line names
    bool refused;
  } rows[] = {
      {__LINE__, "/dev/zero", true},
      {__LINE__, "/dev/null", true},
      {__LINE__, fifo, true},  // nobody writes into it
      {__LINE__, dir, true},
      {__LINE__, dir_.file("link"), false},  // a link to a regular file
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.name);
    std::string main = dir_.write("main", "a = 1\n#include " + row.name + "\n");
    // In a child, which an alarm ends should the read wait.
    auto [status, got] = in_child([&](std::string &out) {
      alarm(20);
      HDF *hdf = nullptr;
      if (hdf_init(&hdf) != nullptr)
        return 2;
      VELERR *err = hdf_read_file(hdf, main.c_str());
      const VELERR *raise = RaiseRecord(err);
      out = raise == nullptr ? value_at(hdf, "r")
                             : type_name(raise->type) + ": " + raise->message;
      verr_ignore(&err);
      hdf_destroy(&hdf);
      return 0;
    });
    ASSERT_EQ(status, 0) << "the read did not end (status " << status << ")";
    EXPECT_EQ(got, row.refused
                       ? "IOError: File " + row.name + " is not a regular file"
                       : "1");
  }

  // The file read first may be a FIFO.
  std::thread writer([&] { WriteFile(fifo, "f = 1\n"); });
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  EXPECT_EQ(take(hdf_read_file(hdf, fifo.c_str())), "");
  writer.join();
  EXPECT_EQ(value_at(hdf, "f"), "1");
  hdf_destroy(&hdf);
}

// Load paths that each hold nothing, then as many includes: every include
// looked along every load path, with a status query each (N^2 of them; 578
// KB took 39 s). A read looks below a load path whose directory it found
// missing no more.
TEST_F(ReadFile, MissingLoadPathsAreLookedAtOncePerRead) {
  const int kPaths = 1000;
  std::string text;
  for (int i = 0; i < kPaths; ++i)
    text += "hdf.loadpaths.p" + std::to_string(i) + " = " + dir_.path() +
            "/missing" + std::to_string(i) + "\n";
  dir_.mkdir("present");  // holds none of the files
  text += "hdf.loadpaths.q = " + dir_.path() + "/present\n";
  for (int i = 0; i < kPaths; ++i)
    text += "#include inc\nx" + std::to_string(i) + " := x\n";
  dir_.write("main", text);
  dir_.write("inc", "x = 1\n");
  InDirectory in(dir_.path());
#ifdef VEL_FAULT_INJECTION
  unsigned long before = _hdf_search_stats();
#endif
  ASSERT_EQ(take(hdf_read_file(hdf_, "main")), "");
  EXPECT_EQ(value_at(hdf_, "x999"), "1");  // inc, from the working directory
#ifdef VEL_FAULT_INJECTION
  // The first include looks at every load path, the rest at the present
  // one and the working directory only (before: a million queries).
  unsigned long queries = _hdf_search_stats() - before;
  EXPECT_LE(queries, 10ul * kPaths) << queries;
#endif
}

// The load paths of a read stay exact but for what it found missing: a
// load path given another value between two includes is seen, and the
// includes of one read look at no more than 1,000,000 load paths and 16
// per byte read.
TEST_F(ReadFile, LoadPathsOfARead) {
  dir_.mkdir("one");
  dir_.mkdir("two");
  dir_.write("one/inc", "v = 1\nfrom_one = 1\n");
  dir_.write("two/inc", "v = 2\n");
  std::string main = dir_.write(
      "main", "hdf.loadpaths.a = " + dir_.path() + "/one\n#include inc\n" +
                  "hdf.loadpaths.a = " + dir_.path() + "/two\n#include inc\n");
  ASSERT_EQ(take(hdf_read_file(hdf_, main.c_str())), "");
  EXPECT_EQ(value_at(hdf_, "v"), "2");
  EXPECT_EQ(value_at(hdf_, "from_one"), "1");

  // 2,000 includes along 2,000 missing load paths: 4,000,000 looks.
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "hdf.loadpaths.p" + std::to_string(i) + " = /missing/" +
            std::to_string(i) + "\n";
  for (int i = 0; i < 2000; ++i)
    text += "#include inc\n";
  std::string many = dir_.write("many", text);
  dir_.write("inc", "");
  InDirectory in(dir_.path());
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  VELERR *err = hdf_read_file(hdf, many.c_str());
  const VELERR *raise = RaiseRecord(err);
  ASSERT_NE(raise, nullptr);
  EXPECT_EQ(raise->type, VERR_PARSE);
  EXPECT_STREQ(raise->function, "hdf_search_path");
  std::string message = raise->message;
  EXPECT_EQ(message.substr(0, 10), "More than ");
  EXPECT_NE(message.find(" load paths looked at by the includes of one read "
                         "(16 per byte of the files read, and 1000000 "
                         "more) for inc"),
            std::string::npos)
      << message;
  HDF_ERROR_LOCATION where[1];
  EXPECT_EQ(hdf_error_locations(err, where, 1), 1);
  EXPECT_GT(where[0].line, 2000);
  EXPECT_LT(where[0].line, 4001);
  verr_ignore(&err);
  hdf_destroy(&hdf);
}

// A file loader that finds and loads includes as the reader does (velhdf's
// loaders do) shares what the read knows: a load path whose directory was
// missing at one include is not looked at by the later includes of that
// read, even once it is there; the next read sees it.
TEST_F(ReadFile, ALoaderSearchesWithinTheRead) {
  struct Loader {
    std::string dir;
    std::vector<std::string> found;
    static VELERR *load(void *ctx, HDF *hdf, const char *name, char **text) {
      auto *self = static_cast<Loader *>(ctx);
      if (strcmp(name, "main") == 0) {
        *text = vel_strdup("#include inc\n#include inc\n");
        return *text == nullptr ? verr_raise(VERR_NOMEM, "no memory") : nullptr;
      }
      char full[256];
      if (VELERR *err = _hdf_search_include(hdf, name, full))
        return err;
      self->found.push_back(full);
      if (self->found.size() == 1) {  // the directory appears meanwhile
        EXPECT_EQ(mkdir(self->dir.c_str(), 0777), 0);
        WriteFile(self->dir + "/inc", "from_dir = 1\n");
      }
      return _hdf_load_include(full, text, nullptr);
    }
  };
  dir_.write("inc", "from_cwd = 1\n");
  InDirectory in(dir_.path());
  Loader loader{dir_.path() + "/later", {}};
  add_load_path("later", loader.dir);
  hdf_register_fileload(hdf_, &loader, Loader::load);
  ASSERT_EQ(take(hdf_read_file(hdf_, "main")), "");
  EXPECT_EQ(loader.found, (std::vector<std::string>{"inc", "inc"}));
  EXPECT_EQ(value_at(hdf_, "from_dir"), "<none>");
  ASSERT_EQ(take(hdf_read_file(hdf_, "main")), "");
  EXPECT_EQ(loader.found.back(), loader.dir + "/inc");
  EXPECT_EQ(value_at(hdf_, "from_dir"), "1");
  // Outside a read it is hdf_search_path.
  char full[256];
  ASSERT_EQ(_hdf_search_include(hdf_, "inc", full), nullptr);
  EXPECT_EQ(full, loader.dir + "/inc");
}

// A file loader serving texts from a map, recording what it was asked.
struct Library {
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  std::vector<HDF *> nodes;
  bool give_nothing = false;
};

VELERR *load_from_library(void *ctx, HDF *hdf, const char *name,
                          char **contents) {
  Library *lib = static_cast<Library *>(ctx);
  lib->asked.push_back(name);
  lib->nodes.push_back(hdf);
  *contents = nullptr;
  if (lib->give_nothing)
    return nullptr;
  auto it = lib->files.find(name);
  if (it == lib->files.end())
    return verr_raise(VERR_NOT_FOUND, "no %s in the library", name);
  *contents = vel_strdup(it->second.c_str());
  return *contents == nullptr ? verr_raise(VERR_NOMEM, "no memory") : nullptr;
}

TEST_F(Read, FileLoaderSuppliesEveryFileByItsWrittenName) {
  Library lib;
  lib.files["/abs/main"] = "a = 1\ns {\n#include \"rel/inc\"\n}\n";
  lib.files["rel/inc"] = "b = 2\n";
  HDF *s = nullptr;
  ASSERT_EQ(hdf_get_node(hdf_, "deep.node", &s), nullptr);
  hdf_register_fileload(s, &lib, load_from_library);  // lands on the root
  EXPECT_EQ(hdf_->file_loader_ctx, &lib);
  EXPECT_EQ(s->file_loader, nullptr);
  ASSERT_EQ(take(hdf_read_file(hdf_, "/abs/main")), "");
  EXPECT_EQ(value_at(hdf_, "s.b"), "2");
  EXPECT_EQ(lib.asked, (std::vector<std::string>{"/abs/main", "rel/inc"}));
  ASSERT_EQ(lib.nodes.size(), 2u);
  EXPECT_EQ(lib.nodes[0], hdf_);
  EXPECT_EQ(lib.nodes[1], hdf_get_obj(hdf_, "s"));

  // Failures of the loader come back with a frame; parse messages name the
  // file as written.
  EXPECT_EQ(take(hdf_read_file(hdf_, "none")),
            "hdf_read_file / NotFound: no none in the library");
  lib.files["bad"] = "\nbad\n";
  EXPECT_EQ(take(hdf_read_file(hdf_, "bad")),
            "hdf_read_file / ParseError: [bad:2] Unable to parse line bad");
  lib.give_nothing = true;
  EXPECT_EQ(take(hdf_read_file(hdf_, "bad")),
            "AssertError: File loader gave no text for bad");

  // A null loader returns reads to the file system; a null node is ignored.
  hdf_register_fileload(hdf_, nullptr, nullptr);
  EXPECT_EQ(hdf_->file_loader, nullptr);
  hdf_register_fileload(nullptr, &lib, load_from_library);
  size_t asked = lib.asked.size();
  VELERR *err = hdf_read_file(hdf_, "/no/such/file/anywhere");
  ASSERT_NE(RaiseRecord(err), nullptr);
  EXPECT_EQ(RaiseRecord(err)->type, VERR_NOT_FOUND);
  verr_ignore(&err);
  EXPECT_EQ(lib.asked.size(), asked);
}

TEST_F(Read, IncludeLineNames) {
  // The name is the trimmed rest of the line; one enclosing pair of double
  // quotes is removed, a lone quote leaves the empty name.
  const struct {
    int line;
    const char *include;
    const char *asked;  // null: the line is a comment
  } rows[] = {
      {__LINE__, "#include \"a b\"", "a b"},
      {__LINE__, "#include   \"x\"  \t", "x"},
      {__LINE__, "  #include x  \r", "x"},
      {__LINE__, "#include \"x\" y\"", "x\" y"},
      {__LINE__, "#include \"\"", ""},
      {__LINE__, "#include \"", ""},
      {__LINE__, "#include \"x", "\"x"},
      {__LINE__, "#include x\"", "x\""},
      {__LINE__, "#include\tx", nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.include);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    Library lib;
    lib.files["main"] = row.include;
    if (row.asked != nullptr)
      lib.files[row.asked] = "hit = 1\n";
    hdf_register_fileload(hdf, &lib, load_from_library);
    EXPECT_EQ(take(hdf_read_file(hdf, "main")), "");
    std::vector<std::string> want = {"main"};
    if (row.asked != nullptr)
      want.push_back(row.asked);
    EXPECT_EQ(lib.asked, want);
    EXPECT_EQ(value_at(hdf, "hit"), row.asked != nullptr ? "1" : "<none>");
    hdf_destroy(&hdf);
  }
}

TEST_F(Read, BlockEndInAnIncludedFileEndsOnlyThatFile) {
  Library lib;
  lib.files["main"] = "s {\n#include inc\n b = 2\n}\nc = 3\n";
  lib.files["inc"] = "a = 1\n}\nlost = 1\n";
  hdf_register_fileload(hdf_, &lib, load_from_library);
  ASSERT_EQ(take(hdf_read_file(hdf_, "main")), "");
  EXPECT_EQ(value_at(hdf_, "s.a"), "1");
  EXPECT_EQ(value_at(hdf_, "s.lost"), "<none>");
  EXPECT_EQ(value_at(hdf_, "s.b"), "2");  // main's block is still open
  EXPECT_EQ(value_at(hdf_, "c"), "3");
}

// A level filled in order is stored into without a look-up while only new
// names arrive; whatever else changes it during the read must still be
// seen: nodes added through a link to it, or a file loader's changes.
TEST_F(Read, ALevelFilledInOrderSeesWhatElseChangedIt) {
  ASSERT_EQ(read("p {\n q : p\n a = 1\n q {\n  b = 2\n }\n b = 3\n c = 4\n"
                 " q.d = 5\n d = 6\n}\n"),
            "");
  std::string names;
  for (HDF *c = hdf_get_obj(hdf_, "p")->child; c != nullptr; c = c->next)
    names += std::string(c->name) + "=" + (c->is_link ? "@" : c->value) + " ";
  EXPECT_EQ(names, "q=@ a=1 b=3 c=4 d=6 ");

  // Likewise the level that dotted statements store into, here grown by a
  // block between two of them.
  ASSERT_EQ(read("t.a = 1\nt {\n b = 2\n}\nt.b = 3\nt.c = 4\n"), "");
  names.clear();
  for (HDF *c = hdf_get_obj(hdf_, "t")->child; c != nullptr; c = c->next)
    names += std::string(c->name) + "=" + c->value + " ";
  EXPECT_EQ(names, "a=1 b=3 c=4 ");

  // A dotted statement with the same components but the last as the one
  // before begins where that one stopped, unless something came between:
  // here a block that turns that node into a link.
  ASSERT_EQ(read("u.v.a = 1\nu.v.b = 2\nu {\n v : w\n}\nu.v.c = 3\n"), "");
  EXPECT_EQ(value_at(hdf_, "w.c"), "3");
  names.clear();
  for (HDF *c = hdf_get_obj(hdf_, "u")->child->child; c != nullptr; c = c->next)
    names += std::string(c->name) + "=" + c->value + " ";
  EXPECT_EQ(names, "a=1 b=2 ");

  // The block's own node turns into a link while the block is read (a link
  // to its parent stores over it): the lines after that go through it.
  ASSERT_EQ(read("m {\n n {\n  p : m\n  p.n : z\n  k = 3\n  j {\n   i = 1\n"
                 "  }\n }\n}\n"),
            "");
  EXPECT_EQ(value_at(hdf_, "z.k"), "3");
  EXPECT_EQ(value_at(hdf_, "z.j.i"), "1");
  EXPECT_EQ(child_names(hdf_get_obj(hdf_, "m")->child), "p");

  // The loader takes a child out of the middle of the open level: the level
  // has 11 children at the end, one short of its index.
  struct Remover {
    static VELERR *load(void *, HDF *hdf, const char *name, char **text) {
      if (strcmp(name, "main") == 0) {
        std::string main = "s {\n";
        for (char c = 'a'; c <= 'j'; ++c)
          main += std::string(" ") + c + " = 1\n";
        main += "#include x\n k = 1\n l = 1\n}\n";
        *text = vel_strdup(main.c_str());
      } else {
        VELERR *err = hdf_remove_tree(hdf, "b");
        if (err != nullptr)
          return err;
        *text = vel_strdup("");
      }
      return *text == nullptr ? verr_raise(VERR_NOMEM, "no memory") : nullptr;
    }
  };
  hdf_register_fileload(hdf_, nullptr, Remover::load);
  ASSERT_EQ(take(hdf_read_file(hdf_, "main")), "");
  HDF *s = hdf_get_obj(hdf_, "s");
  int children = 0;
  for (HDF *c = s->child; c != nullptr; c = c->next)
    ++children;
  EXPECT_EQ(children, kHdfIndexThreshold + 1);
  EXPECT_EQ(s->hash, nullptr);
  ASSERT_EQ(read("s.m = 1\n"), "");
  EXPECT_NE(s->hash, nullptr);
}

TEST_F(Read, IncludeDepthIsBounded) {
  Library lib;
  for (int i = 0; i < 100; ++i)
    lib.files["f" + std::to_string(i)] =
        "v" + std::to_string(i) + " = 1\n#include f" + std::to_string(i + 1);
  hdf_register_fileload(hdf_, &lib, load_from_library);
  VELERR *err = hdf_read_file(hdf_, "f0");
  const VELERR *raise = RaiseRecord(err);
  ASSERT_NE(raise, nullptr);
  EXPECT_EQ(raise->type, VERR_PARSE);
  EXPECT_STREQ(raise->message,
               "[f63:2] Includes nested deeper than 64 files at f64");
  verr_ignore(&err);
  EXPECT_EQ(value_at(hdf_, "v63"), "1");
  EXPECT_EQ(value_at(hdf_, "v64"), "<none>");
  // The loader's name is what a cycle is told by.
  lib.files["loop"] = "#include loop";
  EXPECT_EQ(take(hdf_read_file(hdf_, "loop")),
            "hdf_read_file / _hdf_read_string{In file loop:1} / ParseError: "
            "[loop:1] Include cycle: loop is already being read");
}

// A loader of small texts that only counts what it is asked for.
struct Counted {
  std::map<std::string, std::string> files;
  long asked = 0;
};

VELERR *load_counted(void *ctx, HDF *, const char *name, char **contents) {
  Counted *lib = static_cast<Counted *>(ctx);
  lib->asked++;
  auto it = lib->files.find(name);
  *contents = it == lib->files.end() ? nullptr : vel_strdup(it->second.c_str());
  return *contents == nullptr ? verr_raise(VERR_NOT_FOUND, "no %s", name)
                              : nullptr;
}

TEST_F(Read, IncludesPerReadAreBounded) {
  // A flat configuration of many small files reads whole.
  {
    Counted lib;
    std::string main;
    for (int i = 0; i < 50000; ++i) {
      std::string name = "part" + std::to_string(i);
      main += "#include " + name + "\n";
      lib.files[name] = "k" + std::to_string(i) + " = 1\n";
    }
    lib.files["main"] = main;
    hdf_register_fileload(hdf_, &lib, load_counted);
    EXPECT_EQ(take(hdf_read_file(hdf_, "main")), "");
    EXPECT_EQ(lib.asked, 50001);
    EXPECT_EQ(value_at(hdf_, "k49999"), "1");
  }
  // One empty file included again and again: no text is read again, and
  // the count of files included ends the read.
  Counted lib;
  std::string main;
  for (int i = 0; i <= kHdfMaxIncludes; ++i)
    main += "#include e\n";
  lib.files["main"] = main + "after = 1\n";
  lib.files["e"] = "";
  hdf_register_fileload(hdf_, &lib, load_counted);
  VELERR *err = hdf_read_file(hdf_, "main");
  const VELERR *raise = RaiseRecord(err);
  ASSERT_NE(raise, nullptr);
  EXPECT_EQ(raise->type, VERR_PARSE);
  EXPECT_STREQ(raise->message,
               "[main:1000001] More than 1000000 files included in one read "
               "at e");
  verr_ignore(&err);
  EXPECT_EQ(lib.asked, 1000001);  // main, then the files included
  EXPECT_EQ(value_at(hdf_, "after"), "<none>");
  // A later read has a budget of its own.
  lib.files["main"] = "#include e\n";
  EXPECT_EQ(hdf_read_file(hdf_, "main"), nullptr);
}

// Text read again through includes is bounded against the text of the
// distinct files: 16 times that, and 1 MiB more.
TEST_F(Read, TextReadAgainThroughIncludesIsBounded) {
  const struct {
    int line;
    const char *what;
    std::function<void(Counted *)> files;  // main is the first file read
    long most_asked;    // files the loader may be asked for at most
    const char *fails;  // the raise record's message, from its start; null:
                        // the read succeeds
  } rows[] = {
      // Each level includes the next twice: 2^22 files read, 6 bytes of
      // values each, without the bound (the count of files stopped it at
      // 1,000,001, of 2^20 values before).
      {__LINE__, "two includes of each next level",
       [](Counted *lib) {
         for (int i = 0; i < 21; ++i) {
           std::string next = i == 20 ? "leaf" : "f" + std::to_string(i + 1);
           lib->files[i == 0 ? "main" : "f" + std::to_string(i)] =
               "a {\n#include " + next + "\n}\nb {\n#include " + next + "\n}\n";
         }
         lib->files["leaf"] = "x = 1\n";
       },
       100000, "[f"},
      // A template of 300 bytes included in 50,000 blocks: 15 MB read
      // again for the 1.1 MB of the file that includes it.
      {__LINE__, "a template in many blocks",
       [](Counted *lib) {
         std::string main;
         for (int i = 0; i < 50000; ++i)
           main += "b" + std::to_string(i) + " {\n#include t\n}\n";
         lib->files["main"] = main;
         std::string t;
         for (int i = 0; i < 30; ++i)
           t += "key" + std::to_string(i) + " = v\n";
         lib->files["t"] = t;
       },
       50001, nullptr},
      // 1,000,000 leaves in one file, included once.
      {__LINE__, "a large file included once",
       [](Counted *lib) {
         std::string big;
         for (int i = 0; i < 1000000; ++i)
           big += "s" + std::to_string(i % 1000) + ".k" + std::to_string(i) +
                  " = 1\n";
         lib->files["big"] = big;
         lib->files["main"] = "#include big\n";
       },
       2, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.what);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    Counted lib;
    row.files(&lib);
    hdf_register_fileload(hdf, &lib, load_counted);
    VELERR *err = hdf_read_file(hdf, "main");
    EXPECT_LE(lib.asked, row.most_asked);
    if (row.fails == nullptr) {
      EXPECT_EQ(take(err), "");
    } else {
      const VELERR *raise = RaiseRecord(err);
      ASSERT_NE(raise, nullptr);
      EXPECT_EQ(raise->type, VERR_PARSE);
      std::string message = raise->message;
      EXPECT_EQ(message.substr(0, strlen(row.fails)), row.fails);
      EXPECT_NE(message.find("] More than "), std::string::npos) << message;
      EXPECT_NE(message.find(" bytes of included files read again (16 times "
                             "the "),
                std::string::npos)
          << message;
      EXPECT_NE(message.find(" bytes of the distinct files read, and 1048576 "
                             "more) at f"),
                std::string::npos)
          << message;
      // The place is an include line, as for the other bounds of includes.
      HDF_ERROR_LOCATION where[1];
      EXPECT_GT(hdf_error_locations(err, where, 1), 1);
      EXPECT_TRUE(where[0].line == 2 || where[0].line == 5) << where[0].line;
      verr_ignore(&err);
    }
    hdf_destroy(&hdf);
  }
}

TEST_F(Read, BlockNestingIsBounded) {
  std::string deepest;
  for (int i = 0; i < 1000; ++i)
    deepest += "{\n";
  EXPECT_EQ(read(deepest + "x = 1"), "");
  EXPECT_EQ(value_at(hdf_, "x"), "1");
  std::string deeper;
  for (int i = 0; i < 1001; ++i)
    deeper += "s {\n";
  VELERR *err = hdf_read_string(hdf_, deeper.c_str());
  const VELERR *raise = RaiseRecord(err);
  ASSERT_NE(raise, nullptr);
  EXPECT_EQ(raise->type, VERR_PARSE);
  EXPECT_STREQ(raise->message,
               "[<string>:1001] Blocks nested deeper than 1000 levels");
  verr_ignore(&err);
}

// ---- What the writer writes reads back ----

// Every node below hdf, depth first: path, link flag, value and attributes.
void tree_text(HDF *hdf, const std::string &prefix, std::string *out) {
  for (HDF *c = hdf->child; c != nullptr; c = c->next) {
    std::string path = prefix + c->name;
    *out += path + (c->is_link ? " : " : " = ") +
            (c->value != nullptr ? "[" + std::string(c->value) + "]" : "-") +
            " {" + attr_text(c->attrs) + "}\n";
    tree_text(c, path + ".", out);
  }
}

TEST_F(Read, WhatTheWriterWritesReadsBackInEveryLayout) {
  const char *values[][2] = {
      {"a", "1"},
      {"b.k", "2"},
      {"b.d", "3"},
      {"e", "one\ntwo\n"},
      {"m", "holds\nEOM\nas a line\n"},   // written with another terminator
      {"m2", "and ends with it\nEOM\n"},  // same level: that one again
      {"p", "a value and children"},
      {"p.c", "x"},
      {"deep.er.and.deeper.still", "v"},
      {"bytes", "\x01\x80\xff \"quoted\" \\"},
  };
  for (const auto &v : values)
    ASSERT_EQ(hdf_set_value(hdf_, v[0], v[1]), nullptr);
  for (int i = 0; i < 20; ++i)  // a level with an index
    ASSERT_EQ(
        hdf_set_int_value(hdf_, ("wide.n" + std::to_string(i)).c_str(), i),
        nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "b.d", "x", "y"), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "b.d", "z", "1"), nullptr);
  ASSERT_EQ(hdf_set_attr(hdf_, "b.d", "q", "tab\tquote\"\\\x01\x80\xff\n"),
            nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "l", "b.k"), nullptr);
  std::string want;
  tree_text(hdf_, "", &want);

  for (int layout : {HDF_DUMP_PATHS, HDF_DUMP_BLOCKS, HDF_DUMP_INDENTED}) {
    SCOPED_TRACE(testing::Message() << "layout " << layout);
    STRING text;
    string_init(&text);
    ASSERT_EQ(hdf_dump_str(hdf_, nullptr, layout, &text), nullptr);
    HDF *back = nullptr;
    ASSERT_EQ(hdf_init(&back), nullptr);
    EXPECT_EQ(take(hdf_read_string(back, text.buffer)), "") << text.buffer;
    std::string got;
    tree_text(back, "", &got);
    EXPECT_EQ(got, want) << text.buffer;
    EXPECT_TRUE(HdfConsistent(back));
    hdf_destroy(&back);
    string_clear(&text);
  }
}

// ---- Bad input ----

// Success, or a chain of a type the reader documents for bad input.
void expect_sound(HDF *hdf, const std::string &text) {
  VELERR *err = hdf_read_string(hdf, text.c_str());
  const VELERR *raise = RaiseRecord(err);
  if (err != nullptr && raise != nullptr) {
    bool documented = raise->type == VERR_PARSE || raise->type == VERR_NOMEM ||
                      (raise->type == VERR_ASSERT &&
                       std::string(raise->message).find("Empty component") !=
                           std::string::npos);
    EXPECT_TRUE(documented) << describe(err);
  }
  verr_ignore(&err);
}

// ---- The store cursor's roads ----

// Everything a reading leaves that a short road could get wrong: names,
// values, flags, ownership, attributes, and each level's lookup cache, last
// child and index, by position.
std::string snapshot(HDF *root) {
  auto position = [](const HDF *parent, const HDF *node) {
    if (node == nullptr)
      return std::string("-");
    int i = 0;
    for (const HDF *c = parent->child; c != nullptr; c = c->next, ++i)
      if (c == node)
        return std::to_string(i);
    return std::string("?");
  };
  std::string out;
  std::vector<std::pair<HDF *, int>> pending{{root, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    out += std::string(size_t(depth), ' ') +
           (node->name != nullptr ? node->name : "(root)") + "=" +
           (node->value != nullptr ? node->value : "<none>") +
           (node->is_link ? " link" : "") + (node->owns_value ? " own" : "") +
           " [" + attr_text(node->attrs) + "] cache " +
           position(node, node->cached_child) + "/" +
           position(node, node->cached_prev) + " last " +
           position(node, node->last_child) +
           (node->hash != nullptr ? " indexed" : "") + "\n";
    std::vector<HDF *> children;
    for (HDF *c = node->child; c != nullptr; c = c->next)
      children.push_back(c);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      pending.push_back({*it, depth + 1});
  }
  return out;
}

// Sets the roads for the life of the guard.
class Roads {
 public:
  explicit Roads(unsigned roads) { _hdf_read_roads = roads; }
  ~Roads() { _hdf_read_roads = kHdfRoadsAll; }
};

// Texts that meet each road and each of its ways out: new and existing
// nodes, levels that grow otherwise, links, attributes, values too long
// for a node's block, failures.
const char *const kRoadTexts[] = {
    "a = 1\nb = 2\na = 3\n",
    "s {\n a = 1\n b {\n  c = 2\n }\n a = 4\n}\ns {\n d = 5\n}\n",
    "a.b.c = 1\na.b.d = 2\na.b.c = 3\na.e.f = 4\na.b.g = 5\nx.y = 6\n",
    "p.q.r.s = 1\np.q.r.t = 2\np.q.u = 3\np.q.r.v = 4\np.w = 5\n",
    // Two components share a prefix of bytes, not of components.
    "ab.cd.e = 1\nab.c.f = 2\nab.cd.g = 3\n",
    // A block between two dotted statements grows their level.
    "t.a = 1\nt {\n b = 2\n}\nt.b = 3\nt.c = 4\n",
    // Links: through one, to one, and a block of one.
    "t.x = 1\nl : t\nl.y = 2\nl.z = 3\nl {\n w = 4\n}\nt.v = 5\n",
    "u.v.a = 1\nu.v.b = 2\nu {\n v : w\n}\nu.v.c = 3\nu.v.d = 4\n",
    // Attributes and the other operators end the memo.
    "m.n.a = 1\nm.n.b [x=1] = 2\nm.n.c = 3\nm.n.d := m.n.a\nm.n.e = 5\n",
    "k.l.a = 1\nk.l.b << E\nv\nE\nk.l.c = 3\n# comment\nk.l.d = 4\n",
    // Indexed levels: more children than the index threshold (each text
    // on two lines).
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
    "i.a = 1\ni.b = 1\ni.c = 1\ni.d = 1\ni.e = 1\ni.f = 1\ni.g = 1\ni.h = 1\n"
    "i.j = 1\ni.k = 1\ni.l = 1\ni.m = 1\ni.a = 2\ni.n = 3\n",
    "a = 1\nb = 1\nc = 1\nd = 1\ne = 1\nf = 1\ng = 1\nh = 1\ni = 1\nj = 1\n"
    "k = 1\nl = 1\nm = 1\n",
    // Deeper than the memo keeps nodes for.
    "a.b.c.d.e.f.g.h.i.j.k = 1\na.b.c.d.e.f.g.h.i.j.l = 2\n"
    "a.b.c.d.e.f.g.h.i.x = 3\na.b.c.d.e.f.g.h.i.j.m = 4\n",
    // Failures on the way: an empty component, a parse error.
    "a.b.c = 1\na.b..d = 2\na.b.e = 3\n",
    "a.b.c = 1\na.b.d\na.b.e = 3\n",
};

// A text whose dotted leaf has a value too long for the node's block.
std::string long_value_text() {
  return "a.b.c = 1\na.b.d = " + std::string(1100, 'v') + "\na.b.e = 3\n";
}

std::vector<std::string> road_texts() {
  std::vector<std::string> texts(std::begin(kRoadTexts), std::end(kRoadTexts));
  texts.push_back(long_value_text());
  return texts;
}

// What reading text twice into a fresh dataset with the given roads leaves,
// and the failures, each reading checked for consistency.
std::string read_twice(const std::string &text, unsigned roads) {
  Roads guard(roads);
  HDF *hdf = nullptr;
  EXPECT_EQ(hdf_init(&hdf), nullptr);
  std::string out;
  for (int round = 0; round < 2; ++round) {
    out += take(hdf_read_string(hdf, text.c_str())) + "\n";
    EXPECT_TRUE(HdfConsistent(hdf));
    out += snapshot(hdf);
  }
  hdf_destroy(&hdf);
  return out;
}

TEST(ReadRoads, EveryRoadLeavesWhatTheGeneralStoreLeaves) {
  for (const std::string &text : road_texts()) {
    SCOPED_TRACE(testing::Message() << "text: " << text.substr(0, 120));
    std::string general = read_twice(text, 0);
    EXPECT_EQ(read_twice(text, kHdfRoadsAll), general);
    for (int road = 0; road < kHdfRoadCount; ++road) {
      SCOPED_TRACE(testing::Message() << "road " << road << " alone off");
      EXPECT_EQ(read_twice(text, kHdfRoadsAll & ~(1u << road)), general);
      SCOPED_TRACE(testing::Message() << "road " << road << " alone on");
      EXPECT_EQ(read_twice(text, 1u << road), general);
    }
  }
}

#ifdef VEL_FAULT_INJECTION
struct RoadRow {
  int line;
  std::string text;
  int again;  // read the text this many times first
  // Uses of each road, in the order of HdfRoad: plain child, open child,
  // level fill, path, memo resume, memo in place.
  std::vector<unsigned long> uses;
};

TEST(ReadRoads, EachRoadIsTakenWhereItShouldBeAndOnlyThere) {
  const RoadRow rows[] = {
      // A level filled in order: no name looked up; an existing one is.
      {__LINE__, "a = 1\nb = 2\na = 3\n", 0, {3, 0, 2, 0, 0, 0}},
      {__LINE__, "s {\n a = 1\n}\n", 0, {1, 1, 2, 0, 0, 0}},
      // A link opened as a block goes the general way after the look-up;
      // the block of its target is read through a cursor of its own.
      {__LINE__, "t = 1\nl : t\nl {\n y = 2\n}\n", 0, {2, 1, 2, 0, 0, 0}},
      // The memo's leaf read where it lies.
      {__LINE__, "a.b.c = 1\na.b.d = 2\n", 0, {0, 0, 2, 1, 0, 1}},
      // Read again: every node exists and is updated in place.
      {__LINE__, "a.b.c = 1\na.b.d = 2\n", 1, {0, 0, 0, 1, 0, 1}},
      // A shared run of leading components.
      {__LINE__, "a.b.c = 1\na.x.d = 2\n", 0, {0, 0, 2, 2, 1, 0}},
      // A value too long for the node's block is copied and resumed
      // through the memo (the road that once went dead unseen).
      {__LINE__, long_value_text(), 0, {0, 0, 3, 2, 1, 1}},
      // Attributes, links and other operators take none of the roads.
      {__LINE__,
       "a [x=1] = 2\nb : a\nc := a\nd << E\nv\nE\n",
       0,
       {0, 0, 0, 0, 0, 0}},
  };
  for (const RoadRow &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": "
                                    << row.text.substr(0, 80));
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    for (int i = 0; i < row.again; ++i)
      EXPECT_EQ(take(hdf_read_string(hdf, row.text.c_str())), "");
    _hdf_road_reset();
    EXPECT_EQ(take(hdf_read_string(hdf, row.text.c_str())), "");
    std::vector<unsigned long> uses;
    for (int road = 0; road < kHdfRoadCount; ++road)
      uses.push_back(_hdf_road_uses(HdfRoad(road)));
    EXPECT_EQ(uses, row.uses);
    // With its switch off, a road is never taken.
    for (int road = 0; road < kHdfRoadCount; ++road) {
      Roads guard(kHdfRoadsAll & ~(1u << road));
      _hdf_road_reset();
      EXPECT_EQ(take(hdf_read_string(hdf, row.text.c_str())), "");
      EXPECT_EQ(_hdf_road_uses(HdfRoad(road)), 0u) << "road " << road;
    }
    hdf_destroy(&hdf);
  }
}
#endif

TEST(ReadBadInput, NeverCrashesHangsOrLeaks) {
  std::string ten_mb(10 << 20, 'x');
  std::string braces;
  for (int i = 0; i < 100000; ++i)
    braces += "{\n";
  std::string closes;
  for (int i = 0; i < 100000; ++i)
    closes += "}\n";
  std::string deep_path = "a";
  for (int i = 0; i < 50000; ++i)
    deep_path += ".a";
  std::string binary;
  std::mt19937 gen(7);
  for (int i = 0; i < 1 << 16; ++i)
    binary += char(gen() % 255 + 1);
  const struct {
    int line;
    std::string text;
  } rows[] = {
      {__LINE__, binary},
      {__LINE__, std::string("a = 1\0\0\xff\x01", 8)},
      {__LINE__, "a = " + ten_mb},
      {__LINE__, ten_mb},
      {__LINE__, "x << E\n" + ten_mb + "\nE\n"},
      {__LINE__, "x << E\n" + ten_mb},
      {__LINE__, "a [k=\"" + ten_mb + "\"] = 1"},
      {__LINE__, braces},
      {__LINE__, closes},
      {__LINE__, "a [x=\"abc] = 1"},
      {__LINE__, "a [x=\"abc\\"},
      {__LINE__, "a [x=\"abc\n= 1\n"},
      {__LINE__, "x << E\nabc\nE"},
      {__LINE__, "\n\n\n \t \r\n"},
      {__LINE__, "..=1\n.\n[\n]\n<<\n:\n:=\n{\n}\n"},
      {__LINE__, deep_path + " = 1\n" + deep_path + " {\n" + deep_path},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    expect_sound(hdf, row.text);
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
  }
}

TEST(ReadBadInput, RandomTokenSoup) {
  const char *tokens[] = {"a",  "b.c", ".",   "=",  ":",    ":=",  "[",
                          "]",  "\"",  "\\",  "{",  "}",    "<<",  "E",
                          " ",  "\t",  ",",   "\n", "\n",   "#",   "#include ",
                          "x=", "1",   "\\1", "-",  "\xff", "\r\n"};
  std::mt19937 gen(11);
  for (int run = 0; run < 3000; ++run) {
    std::string text;
    int count = 1 + int(gen() % 60);
    for (int i = 0; i < count; ++i)
      text += tokens[gen() % (sizeof tokens / sizeof tokens[0])];
    SCOPED_TRACE(text);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    expect_sound(hdf, text);
    hdf_destroy(&hdf);
  }
}

// ---- Allocation failures ----

// Each failed allocation yields a memory error (or a chain that lost its
// record) and leaks nothing; the sweep ends with the complete read.
template <class ReadFn>
void sweep_read(ReadFn read, void (*check)(HDF *)) {
  int failures = fault_sweep([&](int n) {
    HDF *hdf = nullptr;
    EXPECT_EQ(hdf_init(&hdf), nullptr);
    VELERR *err;
    bool fired;
    {
      FaultArm arm(n);
      err = read(hdf);
      fired = arm.fired();
    }
    if (fired) {
      const VELERR *raise = RaiseRecord(err);
      EXPECT_NE(err, nullptr);
      if (raise != nullptr) {
        EXPECT_EQ(raise->type, VERR_NOMEM) << describe(err);
      }
    } else {
      EXPECT_EQ(err, nullptr) << describe(err);
      check(hdf);
    }
    EXPECT_TRUE(HdfConsistent(hdf));
    verr_ignore(&err);
    hdf_destroy(&hdf);
    return fired;
  });
  EXPECT_GT(failures, 10);
}

const char kRepresentative[] =
    "top [a=1, b=\"two\\n\", c] = value\n"
    "s {\n"
    "  x << EOM\n"
    "line one\n"
    "line two\n"
    "EOM\n"
    "  t [k] {\n"
    "    u = 1\n"
    "  }\n"
    "  l : top\n"
    "  c := top\n"
    "}\n";

void check_representative(HDF *hdf) {
  EXPECT_EQ(attrs_at(hdf, "top"), "a=1,b=two\n,c=1");
  EXPECT_EQ(value_at(hdf, "s.x"), "line one\nline two\n");
  EXPECT_EQ(attrs_at(hdf, "s.t"), "k=1");
  EXPECT_EQ(value_at(hdf, "s.t.u"), "1");
  EXPECT_EQ(value_at(hdf, "s.l"), "value");
  EXPECT_EQ(value_at(hdf, "s.c"), "value");
}

TEST(ReadFaults, StringRead) {
  VEL_REQUIRE_FAULTS();
  sweep_read([](HDF *hdf) { return hdf_read_string(hdf, kRepresentative); },
             check_representative);
}

TEST(ReadFaults, FileReadWithInclude) {
  VEL_REQUIRE_FAULTS();
  TempDir dir;
  dir.write("inc.hdf", kRepresentative);
  static std::string main;
  // Links and copies inside n resolve from the root, which has a top too.
  main = dir.write("main.hdf", "first = 1\ntop = value\nn {\n#include " +
                                   dir.path() + "/inc.hdf\n}\nlast << E\n" +
                                   std::string(300, 'x') + "\nE\n");
  sweep_read([](HDF *hdf) { return hdf_read_file(hdf, main.c_str()); },
             [](HDF *hdf) {
               EXPECT_EQ(value_at(hdf, "first"), "1");
               check_representative(hdf_get_obj(hdf, "n"));
               EXPECT_EQ(value_at(hdf, "last"), std::string(300, 'x') + "\n");
             });
}

// What a read remembers of its files and load paths outgrows its inline
// room here: 12 files included, along 12 load paths that are missing.
TEST(ReadFaults, FileReadRemembersItsFilesAndLoadPaths) {
  VEL_REQUIRE_FAULTS();
  TempDir dir;
  std::string main;
  for (int i = 0; i < 12; ++i)
    main += "hdf.loadpaths.p" + std::to_string(i) + " = " + dir.path() +
            "/missing" + std::to_string(i) + "\n";
  for (int i = 0; i < 12; ++i) {
    main += "#include inc" + std::to_string(i) + "\n";
    dir.write("inc" + std::to_string(i), "k" + std::to_string(i) + " = 1\n");
  }
  dir.write("main", main);
  InDirectory in(dir.path());
  sweep_read([](HDF *hdf) { return hdf_read_file(hdf, "main"); },
             [](HDF *hdf) { EXPECT_EQ(value_at(hdf, "k11"), "1"); });
}

// A plain line is read from the text itself, where its name is not cut
// off: a failure there names the name alone, not the rest of the text.
TEST(ReadFaults, AFailedPlainLineNamesItsNameAlone) {
  VEL_REQUIRE_FAULTS();
  const struct {
    const char *lines;
    const char *name;
  } rows[] = {{"plain = 1\nnext = 2\n", "plain"},
              {"block {\n  x = 1\n}\n", "block"}};
  const std::string kSet = "Unable to allocate memory to set ";
  for (const auto &row : rows) {
    SCOPED_TRACE(row.lines);
    // Seven nodes with attributes take all but one entry of the room the
    // root keeps for such nodes, so that the plain line must make more.
    std::string text;
    for (int i = 0; i < 7; i++)
      text += "a" + std::to_string(i) + " [k=1] = v\n";
    text += row.lines;
    int named = 0;
    fault_sweep([&](int n) {
      HDF *hdf = nullptr;
      EXPECT_EQ(hdf_init(&hdf), nullptr);
      bool fired;
      VELERR *err = RunArmed(
          n, &fired, [&] { return hdf_read_string(hdf, text.c_str()); });
      const VELERR *raise = RaiseRecord(err);
      if (raise != nullptr && std::string(raise->message).rfind(kSet, 0) == 0) {
        std::string name = raise->message + kSet.size();
        EXPECT_TRUE(name == row.name || (name.size() == 2 && name[0] == 'a'))
            << name;
        named += name == row.name;
      }
      verr_ignore(&err);
      hdf_destroy(&hdf);
      return fired;
    });
    EXPECT_GT(named, 0);
  }
}

TEST(ReadFaults, MultiLineBufferFailuresAreReportedAsSuch) {
  VEL_REQUIRE_FAULTS();
  // A value of 40 lines of 50 bytes grows its buffer many times.
  static std::string text;
  text = "s {\n x << E\n";
  for (int i = 0; i < 40; ++i)
    // NOLINTNEXTLINE(bugprone-narrowing-conversions): 'a' to 'z'
    text += std::string(49, 'a' + i % 26) + "\n";
  text += "E\n}\n";
  const std::regex documented(
      R"(\[<string>:(\d+)\] Unable to allocate memory for multi-line )"
      R"(assignment to x(: size=(\d+))?)");
  int reported = 0;
  fault_sweep([&](int n) {
    HDF *hdf = nullptr;
    EXPECT_EQ(hdf_init(&hdf), nullptr);
    VELERR *err;
    bool fired;
    {
      FaultArm arm(n);
      err = hdf_read_string(hdf, text.c_str());
      fired = arm.fired();
    }
    const VELERR *raise = RaiseRecord(err);
    std::smatch m;
    std::string message = raise != nullptr ? raise->message : "";
    if (std::regex_match(message, m, documented)) {
      ++reported;
      // Raised on the line reached, with the block's context frame.
      EXPECT_EQ(describe(err),
                "hdf_read_string / _hdf_read_string{In file "
                "<string>:" +
                    m[1].str() + "} / MemoryError: " + message);
      EXPECT_EQ(hdf_get_value(hdf, "s.x", nullptr), nullptr);
      if (m[3].matched) {  // the size asked for grows in steps of 128
        EXPECT_EQ(std::stoi(m[3].str()) % 128, 0) << message;
        EXPECT_GT(std::stoi(m[3].str()), 128) << message;
      }
    } else if (!fired) {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(value_at(hdf, "s.x").size(), 40u * 50u);
    }
    verr_ignore(&err);
    hdf_destroy(&hdf);
    return fired;
  });
  EXPECT_GE(reported, 2);  // the first block and at least one enlargement
}

// ---- _strndup ----

TEST(Strndup, CopiesAtMostLenBytes) {
  EXPECT_EQ(_strndup(nullptr, 3), nullptr);
  EXPECT_EQ(_strndup("abc", -1), nullptr);
  const struct {
    const char *s;
    int len;
    const char *want;
  } rows[] = {{"abc", 2, "ab"},
              {"abc", 3, "abc"},
              {"abc", 10, "abc"},
              {"abc", 0, ""},
              {"a\0c", 3, "a"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.s << " " << row.len);
    char *copy = _strndup(row.s, row.len);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, row.want);
    vel_free(copy);
  }
}

}  // namespace
