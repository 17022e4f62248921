// Tests of the editor support's sample (editors/tests/sample.hdf), read by
// the reader: what the vim syntax and the TextMate grammar show for the
// lines where a highlighter is most easily wrong (editors/tests/positions.tsv)
// is what the reader makes of them.
#include <vel_util/vel_hdf.h>

#include <gtest/gtest.h>

#include <string>

#include "hdf_check.h"

#ifndef VEL_EDITORS_TESTS
#error "VEL_EDITORS_TESTS must name editors/tests"
#endif

namespace {

class EditorsSample : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TakeError(hdf_init(&hdf_)), "ok");
    // The sample's includes are found on the root's load path.
    ASSERT_EQ(
        TakeError(hdf_set_value(hdf_, "hdf.loadpaths.0", VEL_EDITORS_TESTS)),
        "ok");
    // A tab after "#include" makes a comment: were it read as an include,
    // its missing file would fail the read.
    ASSERT_EQ(TakeError(hdf_read_file(hdf_, VEL_EDITORS_TESTS "/sample.hdf")),
              "ok");
    ASSERT_TRUE(HdfConsistent(hdf_));
  }
  void TearDown() override { hdf_destroy(&hdf_); }

  // The value at path, links followed; "<none>" for no node or no value.
  std::string value(const char *path) {
    const char *v = hdf_get_value(hdf_, path, nullptr);
    return v != nullptr ? v : "<none>";
  }

  HDF *hdf_ = nullptr;
};

struct ValueRow {
  int line;
  const char *path;
  const char *want;  // "<none>": no node or no value
};

TEST_F(EditorsSample, ValuesAreWhatTheHighlightingShows) {
  const ValueRow rows[] = {
      // "#include" and one space reads the file, at the top and in a block.
      {__LINE__, "from_include", "yes"},
      {__LINE__, "server.part.from_include", "yes"},
      // A value runs to the end of its line, '#', '<<' and brackets included.
      {__LINE__, "url", "http://example.org/#top"},
      {__LINE__, "note", "1 # not a comment: part of the value"},
      {__LINE__, "quoted", "\"kept as written\" << and no multi-line value"},
      {__LINE__, "brace", "{ } [x]"},
      {__LINE__, "empty", ""},
      // An empty name is the block's node; text after a brace is ignored.
      {__LINE__, "server", "main"},
      {__LINE__, "top", "level"},
      {__LINE__, "worker_2.threads", "4"},
      // ":=" copies, ":" links.
      {__LINE__, "copy", "8080"},
      {__LINE__, "alias.host", "example.org"},
      {__LINE__, "odd", "example.org"},
      // Every line up to the terminator line is the value; what looks like
      // a statement inside it is none.
      {__LINE__, "motd",
       "Welcome.\n"
       "name = looks like a statement\n"
       "# looks like a comment\n"
       "#include looks_like_an_include.hdf\n"
       "}\n"
       "  END OF TEXT is indented, so part of the value\n"
       "END OF TEXTS: not the word alone, so part of the value\n"},
      {__LINE__, "name", "<none>"},
      {__LINE__, "after", "1"},
      {__LINE__, "script", "echo \"EOM is not alone here\"\n"},
  };
  for (const ValueRow &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.path);
    EXPECT_EQ(value(row.path), row.want);
  }
}

struct AttrRow {
  int line;
  const char *path;
  const char *want;  // attr_text of the node's list
};

TEST_F(EditorsSample, AttributeListsAreWhatTheHighlightingShows) {
  const AttrRow rows[] = {
      {__LINE__, "logo", "type=image/png,alt=A \"quoted\" word,inline=1"},
      {__LINE__, "page", "lang=en,cache=300"},
      // A quoted value holds ']' and ','; escapes are decoded.
      {__LINE__, "odd", "title=a ] b, c,re=a\\d+,esc=a\tbA"},
      {__LINE__, "motd", "lang=en"},
      {__LINE__, "server.tls", "required=1"},
  };
  for (const AttrRow &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.path);
    EXPECT_EQ(attr_text(hdf_get_attr(hdf_, row.path)), row.want);
  }
}

}  // namespace
