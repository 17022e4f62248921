// Tests of the checks against a schema: every rule passing and failing, the
// rules together (each with closed and required), links in the data, the
// order of the report, malformed schemas, and the walk's bounds (deep
// trees, links that lead to the same nodes many ways).
#include <vel_util/vel_hdf.h>
#include <vel_util/vel_str.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hdf_check.h"
#include "test_support.h"

namespace {

// Parses text into a new tree that the caller owns and must pass to hdf_destroy. The checks are
// EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a function
// that returns one. After a failed parse the test therefore goes on with whatever tree there is,
// and the message shows the text that was refused.
HDF *Read(const std::string &text) {
  HDF *hdf = nullptr;
  EXPECT_EQ(hdf_init(&hdf), nullptr);
  EXPECT_EQ(TakeError(hdf_read_string(hdf, text.c_str())), "ok") << text;
  return hdf;
}

// Both strings are copies, so a result can still be compared after the report buffer and both
// trees are gone. ValidateText depends on that.
struct Checked {
  std::string error;   // RaiseText of the result
  std::string report;  // what it appended
};

// Runs one validation with a report that already holds text, and hands back the error and the new
// part of the report. The trees stay the caller's, so a test may pass a subtree or use the same
// pair twice.
Checked Validate(HDF *data, HDF *schema) {
  STRING report;
  string_init(&report);
  // What was there before stays.
  EXPECT_EQ(string_append(&report, "before\n"), nullptr);
  Checked got;
  got.error = TakeError(hdf_validate(data, schema, &report));
  // Skips the 7 bytes of "before\n", leaving just what this validation added, or the empty string
  // when it added nothing. The copy has to be made before string_clear gives up the buffer.
  got.report = report.buffer + strlen("before\n");
  string_clear(&report);
  return got;
}

// For tests that need the trees for a single check only: it reads both texts, validates and
// destroys both trees, so the caller has nothing to free.
Checked ValidateText(const std::string &data, const std::string &schema) {
  HDF *d = Read(data);
  HDF *s = Read(schema);
  Checked got = Validate(d, s);
  hdf_destroy(&d);
  hdf_destroy(&s);
  return got;
}

// One row of a table test. The line field is filled with __LINE__ in the row itself, because a
// failure inside ExpectCases would otherwise point at the shared loop and not at the row.
struct Case {
  int line;
  const char *what;
  const char *schema;
  const char *data;
  const char *report;  // "" when the data conform
};

// Checks the report of each row in full, and works out the expected error from that same report,
// so rows need not state it. The checks are EXPECT, so one failing row does not keep the later
// ones from running.
void ExpectCases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << c.line << ": " << c.what << "\nschema:\n"
                 << c.schema << "data:\n"
                 << c.data);
    Checked got = ValidateText(c.data, c.schema);
    EXPECT_EQ(got.report, c.report);
    // The error must carry the first violation only, without its newline. For "a: is required\nc:
    // is required\n" strcspn gives 14, so first is "a: is required". For an empty report it gives
    // 0, first is empty and the expected error becomes "ok".
    std::string first(c.report, strcspn(c.report, "\n"));
    EXPECT_EQ(got.error, first.empty() ? "ok" : ErrorText(VERR_PARSE, first));
  }
}

// Shared by the rule tests and the link tests. The bounds are the smallest and largest values that
// still pass, so the rows can probe both sides of each: 0 fails and 1 passes, 65535 passes and
// 65536 fails.
const char kPort[] = "port [type=int, min=1, max=65535] = the port\n";

// Rules are tried one at a time, mostly as a conforming row next to a failing one that differs in
// a detail: 1.5e0 passes max=1.5 while 1.51 does not. A value rule says nothing about a node
// without a value, so "port.sub = 1" conforms to the int schema; only required complains about a
// missing value.
TEST(Schema, EachRulePassingAndFailing) {
  ExpectCases({
      {__LINE__, "int", kPort, "port = 8080\n", ""},
      {__LINE__, "int, as the getters read it", kPort, "port = 0x50\n", ""},
      {__LINE__, "int, trailing text", kPort, "port = 80x80\n",
       "port: \"80x80\" is not an integer\n"},
      {__LINE__, "int, beyond int64", kPort, "port = 99999999999999999999\n",
       "port: \"99999999999999999999\" is out of range for int64_t\n"},
      {__LINE__, "min is inclusive", kPort, "port = 1\n", ""},
      {__LINE__, "max is inclusive", kPort, "port = 65535\n", ""},
      {__LINE__, "below min", kPort, "port = 0\n",
       "port: \"0\" is less than the minimum 1\n"},
      {__LINE__, "above max", kPort, "port = 65536\n",
       "port: \"65536\" is greater than the maximum 65535\n"},
      {__LINE__, "double", "r [type=double, max=1.5] =\n", "r = 1.5e0\n", ""},
      {__LINE__, "double, bad", "r [type=double] =\n", "r = 1,5\n",
       "r: \"1,5\" is not a number\n"},
      {__LINE__, "double, above max", "r [type=double, max=1.5] =\n",
       "r = 1.51\n", "r: \"1.51\" is greater than the maximum 1.5\n"},
      {__LINE__, "bounds without a type read a number", "r [min=-0.5] =\n",
       "r = -0.25\n", ""},
      {__LINE__, "bounds without a type, not a number", "r [min=0] =\n",
       "r = many\n", "r: \"many\" is not a number\n"},
      {__LINE__, "bool", "b [type=bool] =\n", "b = Yes\n", ""},
      {__LINE__, "bool, bad", "b [type=bool] =\n", "b = maybe\n",
       "b: \"maybe\" is not a boolean\n"},
      {__LINE__, "string takes anything", "s [type=string] =\n", "s = 80x80\n",
       ""},
      {__LINE__, "a value rule needs a value only where there is one", kPort,
       "port.sub = 1\n", ""},
      {__LINE__, "no node, not required", kPort, "other = 1\n", ""},
      {__LINE__, "required, there", "host [required] =\n", "host = a\n", ""},
      {__LINE__, "required, missing", "host [required] =\n", "other = 1\n",
       "host: is required\n"},
      {__LINE__, "required, without a value", "host [required] =\n",
       "host.sub = 1\n", "host: is required to have a value\n"},
      {__LINE__, "required=false", "host [required=false] =\n", "", ""},
      {__LINE__, "a required section needs no value",
       "s [required] {\n  x =\n}\n", "s.y = 1\n", ""},
      {__LINE__, "a required section, missing", "s [required] {\n  x =\n}\n",
       "", "s: is required\n"},
      {__LINE__, "oneof", "mode [oneof=\"fast|safe\"] =\n", "mode = safe\n",
       ""},
      {__LINE__, "oneof, not a choice", "mode [oneof=\"fast|safe\"] =\n",
       "mode = saf\n", "mode: \"saf\" is not one of \"fast|safe\"\n"},
      {__LINE__, "oneof compares whole words", "mode [oneof=\"fast|safe\"] =\n",
       "mode = fast|safe\n",
       "mode: \"fast|safe\" is not one of \"fast|safe\"\n"},
      {__LINE__, "oneof, one word", "mode [oneof=fast] =\n", "mode = fast\n",
       ""},
      {__LINE__, "match", "host [match=\"*.example.com\"] =\n",
       "host = www.example.com\n", ""},
      {__LINE__, "match, not matching", "host [match=\"*.example.com\"] =\n",
       "host = example.com\n",
       "host: \"example.com\" does not match \"*.example.com\"\n"},
      {__LINE__, "closed", "server [closed] {\n  host =\n}\n",
       "server.host = a\n", ""},
      {__LINE__, "closed, a child it does not name",
       "server [closed] {\n  host =\n}\n", "server.host = a\nserver.hots = b\n",
       "server.hots: is not in the schema\n"},
      {__LINE__, "open: other children are let be", "server {\n  host =\n}\n",
       "server.hots = b\n", ""},
      {__LINE__, "values in the schema are free text",
       "mode [oneof=\"a|b\"] = anything at all\n", "mode = a\n", ""},
  });
}

// The rules of the issue's own example, with each and closed together.
const char kService[] =
    "server [closed] {\n"
    "  host [type=string, required] = the name to listen on\n"
    "  port [type=int, min=1, max=65535] = 8080 by default\n"
    "  mode [oneof=\"fast|safe\"] = safe\n"
    "}\n"
    "backends [each, closed] {\n"
    "  host [type=string, required] =\n"
    "  port [type=int, min=1, max=65535] =\n"
    "}\n";

// The rows that use kService set server.host, which satisfies the server half of the schema and
// leaves the report to backends alone. The rules inside an each node apply to every member
// separately: a port of 0 in member a does not hide the missing host in member b. With no members
// there is nothing to lack a host, so an empty backends conforms.
TEST(Schema, EachDescribesEveryMember) {
  ExpectCases({
      {__LINE__, "conforming", kService,
       "server.host = h\nbackends.a.host = x\nbackends.b.host = y\n"
       "backends.b.port = 81\n",
       ""},
      {__LINE__, "no members", kService, "server.host = h\nbackends {\n}\n",
       ""},
      {__LINE__, "each member on its own", kService,
       "server.host = h\n"
       "backends.a.host = x\nbackends.a.port = 0\n"
       "backends.b.port = 81\n"
       "backends.c.host = z\nbackends.c.extra = 1\n",
       "backends.a.port: \"0\" is less than the minimum 1\n"
       "backends.b.host: is required\n"
       "backends.c.extra: is not in the schema\n"},
      {__LINE__, "a member with a value and no children", kService,
       "server.host = h\nbackends.a = x\n", "backends.a.host: is required\n"},
      {__LINE__, "each without closed lets other children be",
       "b [each] {\n  port [type=int] =\n}\n", "b.a.port = 1\nb.a.weight = 2\n",
       ""},
      {__LINE__, "the each node's own rules apply to itself",
       "b [each, type=int] {\n  port =\n}\n", "b = x\nb.a.port = 1\n",
       "b: \"x\" is not an integer\n"},
      {__LINE__, "each members nested",
       "z [each] {\n  m [each] {\n    v [type=int] =\n  }\n}\n",
       "z.a.m.p.v = 1\nz.a.m.q.v = x\nz.b.m.r.v = y\n",
       "z.a.m.q.v: \"x\" is not an integer\nz.b.m.r.v: \"y\" is not an "
       "integer\n"},
  });
}

// The first row names backends before server, the reverse of the schema, to show that the data
// sets the order. Inside server the faults of mode, port and mode2 come in data order, and the
// missing host follows them. Newlines inside a value are escaped, which keeps each violation on
// one line; ExpectCases needs that to cut out the first.
TEST(Schema, ReportInTheDataOrder) {
  ExpectCases({
      // A node, its children, then what its level lacks; a value failing
      // two rules gives two lines.
      {__LINE__, "order", kService,
       "backends.z.port = 99999\n"
       "server {\n  mode = turbo\n  port = -1\n  mode2 = x\n}\n",
       "backends.z.port: \"99999\" is greater than the maximum 65535\n"
       "backends.z.host: is required\n"
       "server.mode: \"turbo\" is not one of \"fast|safe\"\n"
       "server.port: \"-1\" is less than the minimum 1\n"
       "server.mode2: is not in the schema\n"
       "server.host: is required\n"},
      {__LINE__, "two rules of one value",
       "v [oneof=\"ab|cd\", match=\"a*\"] =\n", "v = cx\n",
       "v: \"cx\" is not one of \"ab|cd\"\nv: \"cx\" does not match \"a*\"\n"},
      {__LINE__, "the missing in the schema's order",
       "a [required] =\nb [required] =\nc [required] =\n", "b = 1\n",
       "a: is required\nc: is required\n"},
      {__LINE__, "values shown quoted and escaped", "v [type=int] =\n",
       "v << E\n1\n2\nE\n", "v: \"1\\n2\\n\" is not an integer\n"},
  });
}

// Violations are named by the path that led to the node, not by the link's target: a value stored
// at real and reached through port is reported as port. The last row has a member linking back to
// its own parent. There a.y is checked as a member, so its children x and y are not in the closed
// level, and the walk goes no deeper.
TEST(Schema, LinksInTheDataAreFollowed) {
  ExpectCases({
      {__LINE__, "a link's target value", kPort, "real = 0\nport : real\n",
       "port: \"0\" is less than the minimum 1\n"},
      {__LINE__, "a link's target level", kService,
       "shared.port = 0\nserver : shared\n",
       "server.port: \"0\" is less than the minimum 1\n"
       "server.host: is required\n"},
      {__LINE__, "a member that is a link", kService,
       "server.host = h\nproto.host = p\nbackends.a : proto\n", ""},
      {__LINE__, "a link to nothing is there, without a value",
       "host [required] =\n", "host : nowhere\n",
       "host: is required to have a value\n"},
      {__LINE__, "a section that is a link to nothing lacks its children",
       kService, "server : nowhere\nbackends.a : nowhere\n",
       "server.host: is required\nbackends.a.host: is required\n"},
      {__LINE__, "a closed level met through a link", kService,
       "shared.host = h\nshared.x = 1\nserver : shared\n",
       "server.x: is not in the schema\n"},
      // Two members that lead to one node are one level to check: its
      // violations are reported once, on the first path.
      {__LINE__, "members that lead to one node", kService,
       "server.host = h\nproto.port = 0\nbackends.a : proto\n"
       "backends.b : proto\n",
       "backends.a.port: \"0\" is less than the minimum 1\n"
       "backends.a.host: is required\n"},
      {__LINE__, "a link to its own parent",
       "a [each, closed] {\n  v [type=int] =\n}\n", "a.x.v = q\na.y : a\n",
       "a.x.v: \"q\" is not an integer\na.y.x: is not in the schema\n"
       "a.y.y: is not in the schema\n"},
  });
}

// With the places of a read, each line begins FILE:LINE where the data has
// one to give.
TEST(Schema, ViolationsNameTheirPlaces) {
  // Stands in for the disk, with texts keyed by file name. The map is handed to the loader by
  // address, so it must stay alive while the tree reads from it.
  FileTexts files = {
      {"main.hdf",
       "server {\n  port = 0\n  extra {\n    a = 1\n  }\n}\n"
       "#include \"inc.hdf\"\nalias : shared\ntop {\n  sub = 1\n}\n"},
      {"inc.hdf", "backends.b.port = 99999\nshared.port = -1\n"}};
  HDF *data = nullptr;
  ASSERT_EQ(hdf_init(&data), nullptr);
  // Has to come before the read, because main.hdf and the inc.hdf it includes are both loaded
  // through this callback.
  hdf_register_fileload(data, &files, LoadFromMap);
  ASSERT_EQ(TakeError(hdf_read_file_opts(data, "main.hdf", HDF_READ_LOCATIONS)),
            "ok");
  // A value a setter stores has no place.
  ASSERT_EQ(hdf_set_value(data, "server.mode", "turbo"), nullptr);
  // Both host and name are required and absent from server, which shows that all missing nodes of
  // a level share that level's place. The node called first occurs nowhere in the data, so it
  // yields the line without a place.
  HDF *schema = Read(
      "server [closed] {\n  host [required] =\n  port [type=int, min=1] =\n"
      "  mode [oneof=\"fast|safe\"] =\n  name [required] =\n}\n"
      "backends [each] {\n  host [required] =\n"
      "  port [type=int, max=65535] =\n}\n"
      "alias {\n  port [type=int, min=1] =\n}\n"
      "top [required] =\nfirst [required] =\n");
  // The mode set after the read is the last child of server, so its violation comes after the one
  // for extra and before the missing nodes.
  Checked got = Validate(data, schema);
  EXPECT_EQ(got.report,
            // A value's own line.
            "main.hdf:2: server.port: \"0\" is less than the minimum 1\n"
            // A block's first line that holds a value.
            "main.hdf:4: server.extra: is not in the schema\n"
            "server.mode: \"turbo\" is not one of \"fast|safe\"\n"
            // What a level lacks, at its first line.
            "main.hdf:2: server.host: is required\n"
            "main.hdf:2: server.name: is required\n"
            // In an included file.
            "inc.hdf:1: backends.b.port: \"99999\" is greater than the "
            "maximum 65535\n"
            "inc.hdf:1: backends.b.host: is required\n"
            // Through a link: where the value was given.
            "inc.hdf:2: alias.port: \"-1\" is less than the minimum 1\n"
            "main.hdf:10: top: is required to have a value\n"
            // Missing at the top: no place.
            "first: is required\n");
  // The error repeats the first report line whole, with its place in front.
  EXPECT_EQ(
      got.error,
      ErrorText(VERR_PARSE,
                "main.hdf:2: server.port: \"0\" is less than the minimum 1"));
  hdf_destroy(&data);
  hdf_destroy(&schema);
}

// Each level is reached by two links that meet in one node, so the number of paths doubles per
// level while the number of nodes grows by a few.
TEST(Schema, LinksLeadingToOneNodeManyWaysCostOnce) {
  // Each level's two members lead to the next level: 2^40 paths, of
  // which one is checked.
  const int kLevels = 40;
  // With two levels in place of 40, the schema would be n [each] holding n [each] holding v. The
  // data would link n.x and n.y to m1, link m1.n.x and m1.n.y to m2, and set m2.v to bad. The
  // expected path would then be n.x.n.x.v.
  std::string schema, data, path;
  for (int i = 0; i < kLevels; i++)
    schema += std::string(size_t(2 * i), ' ') + "n [each] {\n";
  schema += std::string(size_t(2 * kLevels), ' ') + "v [type=int] =\n";
  for (int i = kLevels - 1; i >= 0; i--)
    schema += std::string(size_t(2 * i), ' ') + "}\n";
  data = "n.x : m1\nn.y : m1\n";
  // Starts at 1 because the links from the root to m1 are written above. The last round links m39
  // to m40, the node that gets the bad value below.
  for (int i = 1; i < kLevels; i++)
    data += "m" + std::to_string(i) + ".n.x : m" + std::to_string(i + 1) +
            "\nm" + std::to_string(i) + ".n.y : m" + std::to_string(i + 1) +
            "\n";
  data += "m" + std::to_string(kLevels) + ".v = bad\n";
  for (int i = 0; i < kLevels; i++)
    path += std::string(i > 0 ? "." : "") + "n.x";
  Checked got = ValidateText(data, schema);
  // One line is expected, on the path that takes x at every level, since x comes before y in the
  // data. A walk that forgot which nodes it had checked would have to follow all 2^40 paths and
  // would not finish in practical time.
  EXPECT_EQ(got.report, path + ".v: \"bad\" is not an integer\n");
}

// A chain 200000 nodes deep would be likely to exhaust the stack of a walk that calls itself once
// per level. Setting, validating and destroying the trees all have to cope with that depth for the
// test to pass.
TEST(Schema, DeepTreesWalkedWithoutRecursion) {
  const int kDepth = 200000;
  std::string path;
  // The finished path has 200000 names and 199999 dots, 399999 characters in all, so this
  // reservation spares the loop any regrowth.
  path.reserve(2 * kDepth);
  for (int i = 0; i < kDepth; i++)
    path += i > 0 ? ".a" : "a";
  HDF *data = nullptr, *schema = nullptr;
  ASSERT_EQ(hdf_init(&data), nullptr);
  ASSERT_EQ(hdf_init(&schema), nullptr);
  ASSERT_EQ(hdf_set_value(data, path.c_str(), "x"), nullptr);
  ASSERT_EQ(hdf_set_value(schema, path.c_str(), ""), nullptr);
  // Only the deepest node gets a rule, so the single violation proves that the walk reached the
  // bottom and could build the full path for it.
  ASSERT_EQ(hdf_set_attr(schema, path.c_str(), "type", "int"), nullptr);
  Checked got = Validate(data, schema);
  EXPECT_EQ(got.report, path + ": \"x\" is not an integer\n");
  hdf_destroy(&data);
  hdf_destroy(&schema);
}

// A faulty schema is a different failure from faulty data: it gives VERR_ASSERT with the path of
// the schema node, where a violation gives VERR_PARSE. Links are refused in a schema, although
// they are followed in the data.
TEST(Schema, MalformedSchemaRefusedNamingItsNode) {
  struct Bad {
    int line;
    const char *schema;
    const char *message;
  };
  const Bad rows[] = {
      {__LINE__, "server {\n  port [minimum=1] =\n}\n",
       "server.port: unknown attribute \"minimum\""},
      {__LINE__, "port [type=integer] =\n",
       "port: type=\"integer\" is none of string, int, double and bool"},
      {__LINE__, "port [type=int, min=1.5] =\n",
       "port: min=\"1.5\" is not an integer"},
      {__LINE__, "port [max=ten] =\n", "port: max=\"ten\" is not a number"},
      {__LINE__, "port [min=5, max=1] =\n", "port: min is greater than max"},
      {__LINE__, "s [type=string, min=1] =\n",
       "s: min and max bound numbers only"},
      {__LINE__, "s [required=maybe] =\n",
       "s: required=\"maybe\" is not a boolean"},
      {__LINE__, "s [oneof=\"\"] =\n", "s: oneof is empty"},
      {__LINE__, "s [match=\"\"] =\n", "s: match is empty"},
      {__LINE__, "a.b = 1\na.c : a.b\n", "a.c: a schema node cannot be a link"},
      // Found before any data is looked at, however deep.
      {__LINE__, "x [type=int] =\nz.y.x [each, closed, what] =\n",
       "z.y.x: unknown attribute \"what\""},
  };
  for (const Bad &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ":\n"
                                    << row.schema);
    // This data breaks the type=int rule for x in the last row. Still, the error names z.y.x and
    // the report stays empty, so the whole schema has to be checked before the first value is.
    Checked got = ValidateText("x = not a number\n", row.schema);
    EXPECT_EQ(got.error,
              ErrorText(VERR_ASSERT,
                        std::string("Invalid schema at ") + row.message));
    EXPECT_EQ(got.report, "");
  }
}

// The report is optional: with a null pointer the error alone still carries the first violation.
// The second check starts at the server nodes, so the path in its report begins below them, as
// port and not server.port.
TEST(Schema, WithoutReportAndOnASubtree) {
  HDF *data = Read("server.port = 0\nserver.host = h\n");
  HDF *schema = Read(kService);
  EXPECT_EQ(
      TakeError(hdf_validate(data, schema, nullptr)),
      ErrorText(VERR_PARSE, "server.port: \"0\" is less than the minimum 1"));
  // A schema node describes the data node it is given, paths below it.
  Checked got =
      Validate(hdf_get_obj(data, "server"), hdf_get_obj(schema, "server"));
  EXPECT_EQ(got.report, "port: \"0\" is less than the minimum 1\n");
  // hdf_get_obj gave nodes inside these trees, not copies, so only the two roots are destroyed,
  // and only after the last use of the subtrees.
  hdf_destroy(&data);
  hdf_destroy(&schema);
}

}  // namespace
