// Tests of strict reads: each thing the checker finds fails the read, with
// its message, its file, its physical line and the include lines that led
// there; the dataset is left as it was. A text without findings reads as
// the plain read reads it.
#include <vel_util/vel_hdf.h>

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "hdf_check.h"

namespace {

// Joins the places of err, innermost first, as in "leaf:1 < mid:3 < main:2". The count that comes
// back can exceed the eight entries of room, so the loop is held to both. A file name comes with
// its length, and only that many bytes are taken.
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

// Gives the whole dataset as text, so that one string comparison covers names, values and order.
// The writer hands over an allocated buffer, which is freed here after copying; a null buffer
// reads as an empty text.
std::string written(HDF *hdf) {
  char *text = nullptr;
  EXPECT_EQ(hdf_write_string(hdf, &text), nullptr);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

TEST(StrictReads, EachFindingFailsTheRead) {
  // With these 200 blanks the line that starts with the terminator E is too long for one read of
  // the reader, so "debug = on" arrives as a statement of its own.
  const std::string pad(200, ' ');
  const std::string longline(300, 'x');
  FileTexts files = {
      {"open", "a = 1\nb {\n  c = 2\n"},
      {"stop", "a = 1\n}\nb = 2\n"},
      {"noterm", "a << END\none\nEND"},
      {"copy", "x := later\nlater = 1\n"},
      {"link", "l : nowhere\n"},
      {"twice", "a = 1\n\na = 2\n"},
      {"blockinc", "hdf.loadpaths.0 = /nowhere\ns {\n  #include in\n}\n"},
      {"in", "x = 1\n"},
      {"pad", "m << E\nE" + pad + "debug = on\n"},
      {"eye", "#INCLUDE in\n"},
      {"tab", "#include\tin\n"},
      {"hash", "port = 8080 # http\n"},
      {"main", "top = 1\n#include mid\n"},
      {"mid", "\ns {\n#include leaf\n}\n"},
      {"leaf", "v = 1 # one\n"},
      {"physical", "m << E\n" + longline + "\nE\nb = 1\nb = 2\n"},
  };
  const struct {
    int line;
    const char *file;
    const char *message;
    const char *places;
  } rows[] = {
      {__LINE__, "open",
       "block 'b' is never closed: it runs to the end of the file", "open:2"},
      {__LINE__, "stop",
       "this \"}\" closes no block and ends the reading: the 1 line(s) after "
       "it are ignored",
       "stop:2"},
      {__LINE__, "noterm",
       "the multi-line value of 'a' has no terminator line 'END': it takes "
       "the rest of the file",
       "noterm:1"},
      {__LINE__, "copy",
       "'x' copies 'later', which does not exist here: it gets the empty "
       "value",
       "copy:1"},
      {__LINE__, "link",
       "link 'l' leads to 'nowhere', which does not exist once the file is "
       "read",
       "link:1"},
      {__LINE__, "twice",
       "'a' is given a value again (first at line 1): the later one wins",
       "twice:3"},
      {__LINE__, "blockinc",
       "this include in a block is not looked up along the root's load "
       "paths, only along the block's own hdf.loadpaths (it has none)",
       "blockinc:3"},
      {__LINE__, "pad",
       "the terminator line of 'm' is longer than the reader reads at once: "
       "the rest of it, \"debug = on\", is read as a statement",
       "pad:2"},
      {__LINE__, "eye",
       "this line is a comment to the reader, not an include: an include "
       "line begins with \"#include\" in lower case and a space",
       "eye:1"},
      {__LINE__, "tab",
       "this line is a comment to the reader, not an include: an include "
       "line begins with \"#include\" in lower case and a space",
       "tab:1"},
      {__LINE__, "hash",
       "the value of 'port' holds \" # \": a line has no comment at its end, "
       "the value is \"8080 # http\"",
       "hash:1"},
      // In an included file: the include lines that led there.
      {__LINE__, "main",
       "the value of 'v' holds \" # \": a line has no comment at its end, the "
       "value is \"1 # one\"",
       "leaf:1 < mid:3 < main:2"},
      // The reader counts the long line as three; the finding names the
      // physical line.
      {__LINE__, "physical",
       "'b' is given a value again (first at line 4): the later one wins",
       "physical:5"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    hdf_register_fileload(hdf, &files, LoadFromMap);
    // The dataset holds a node before the read, so the later comparison with "kept = 1" shows both
    // a lost old node and anything left over from the refused file.
    ASSERT_EQ(hdf_set_value(hdf, "kept", "1"), nullptr);
    VELERR *err = hdf_read_file_opts(hdf, row.file, HDF_READ_STRICT);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(RaiseRecord(err)->type, VERR_PARSE);
    EXPECT_STREQ(hdf_error_message(err), row.message);
    EXPECT_EQ(places(err), row.places);
    verr_ignore(&err);
    EXPECT_EQ(written(hdf), "kept = 1\n");
    // The plain read takes the same text without a word.
    EXPECT_EQ(TakeError(hdf_read_file(hdf, row.file)), "ok");
    EXPECT_TRUE(HdfConsistent(hdf));
    hdf_destroy(&hdf);
  }
  // A file loader's text ends at its NUL; a file's goes on.
  TempDir dir;
  std::string nul =
      dir.write("nul.hdf", std::string("a = 1\nb = 2\0c = 3\n", 18));
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  VELERR *err = hdf_read_file_opts(hdf, nul.c_str(), HDF_READ_STRICT);
  EXPECT_STREQ(hdf_error_message(err),
               "a NUL byte ends the text here: the rest of the file (7 bytes) "
               "is not read");
  EXPECT_EQ(places(err), nul + ":2");
  verr_ignore(&err);
  // The dataset was empty before, so no child at all may remain, not even a or b, which stand
  // ahead of the NUL.
  EXPECT_EQ(hdf_obj_child(hdf), nullptr);
  hdf_destroy(&hdf);
}

TEST(StrictReads, WithoutFindingsReadAsThePlainRead) {
  FileTexts files = {
      {"f", "a [k=v] = 1\n#include g\nb {\n  c << E\nx\nE\n  d := a\n}\n"},
      {"g", "s.t = 2\nl : s.t\n"},
      {"bad", "a = 1\nb {\n  c\n}\n"},
  };
  for (const char *name : {"f", "bad"}) {
    SCOPED_TRACE(name);
    std::string got[2];
    // The first pass stores the plain result in got[0], the second the strict one in got[1]. Text
    // "f" reads through; "bad" has a line without an assignment, so both reads must fail alike and
    // leave the same dataset.
    for (int strict = 0; strict < 2; ++strict) {
      HDF *hdf = nullptr;
      ASSERT_EQ(hdf_init(&hdf), nullptr);
      hdf_register_fileload(hdf, &files, LoadFromMap);
      VELERR *err = hdf_read_file_opts(
          hdf, name, strict ? HDF_READ_STRICT | HDF_READ_LOCATIONS : 0);
      // Taken in a statement of its own, because TakeError consumes err and the operands of the
      // sum below have no order to rely on.
      std::string where = places(err);
      got[strict] = where + " " + TakeError(err) + "\n" + written(hdf);
      hdf_destroy(&hdf);
    }
    EXPECT_EQ(got[1], got[0]);
  }
  // A string: what the dataset holds counts, and includes stay refused.
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  // In a text read into an empty dataset "x := base" would be a finding; the node stored here
  // first makes it a valid copy, hence the 7 read back at the end.
  ASSERT_EQ(hdf_set_value(hdf, "base", "7"), nullptr);
  EXPECT_EQ(
      TakeError(hdf_read_string_opts(hdf, "x := base\n", HDF_READ_STRICT)),
      "ok");
  EXPECT_EQ(TakeError(hdf_read_string_opts(hdf_get_obj(hdf, "base"),
                                           "y = 1\ny = 2\n", HDF_READ_STRICT)),
            ErrorText(VERR_PARSE,
                      "[<string>:2] 'y' is given a value again (first at line "
                      "1): the later one wins"));
  EXPECT_EQ(
      TakeError(hdf_read_string_opts(hdf, "#include x\n", HDF_READ_STRICT)),
      TakeError(hdf_read_string(hdf, "#include x\n")));
  EXPECT_STREQ(hdf_get_value(hdf, "x", nullptr), "7");
  // Refusing the repeated y must also drop its first assignment, which by itself was valid.
  EXPECT_EQ(hdf_get_obj(hdf, "base.y"), nullptr);
  hdf_destroy(&hdf);
}

}  // namespace
