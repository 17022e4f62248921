// test_vel_hdf_scan.cc: the scanner that cuts a dataset text into the
// reader's pieces (vel_hdf_scan_priv.h).
#include "vel_hdf_scan_priv.h"

#include <gtest/gtest.h>

#include <string>

#include "fault.h"

namespace {

const char *op_text(HdfOp op) {
  switch (op) {
    case HdfOp::kSet: return "=";
    case HdfOp::kCopy: return ":=";
    case HdfOp::kLink: return ":";
    case HdfOp::kBlock: return "{";
    case HdfOp::kMulti: return "<<";
    case HdfOp::kNone: break;
  }
  return "?";
}

// One token per item: "inc", "#", "}", "_" (blank) or name, operator and
// operand; blocks add "@" and their close item, items in a block "^" and
// their parent. Then the scan's end state.
std::string summary(std::string_view text, const HdfScan &scan) {
  std::string out;
  for (size_t i = 0; i < scan.items.size(); i++) {
    const HdfItem &item = scan.items[i];
    if (i > 0)
      out += ' ';
    switch (item.kind) {
      case HdfItemKind::kInclude: out += "inc"; break;
      case HdfItemKind::kComment: out += "#"; break;
      case HdfItemKind::kBlockEnd: out += "}"; break;
      case HdfItemKind::kBlank: out += "_"; break;
      case HdfItemKind::kStatement:
        out += std::string(item.name) + op_text(item.op) +
               std::string(text.substr(item.operand_begin,
                                       item.operand_end - item.operand_begin));
        break;
    }
    if (item.close >= 0)
      out += "@" + std::to_string(item.close);
    if (item.parent >= 0)
      out += "^" + std::to_string(item.parent);
    out += "/" + std::to_string(item.line);
  }
  out += " |";
  if (scan.stopped)
    out += " stopped";
  if (scan.open_value)
    out += " open-value";
  if (scan.open_at_end >= 0)
    out += " open@" + std::to_string(scan.open_at_end);
  out += " lines=" + std::to_string(scan.lines);
  if (scan.broken != nullptr)
    out += std::string(" broken: ") + scan.broken;
  return out;
}

TEST(HdfScan, CutsTextAsTheReaderReadsIt) {
  struct Row {
    int line;
    std::string text;
    const char *want;
  };
  const Row rows[] = {
      {__LINE__, "", " | lines=0"},
      {__LINE__, "a = 1\n  b.c:=a \n", "a=1/1 b.c:=a/2 | lines=2"},
      {__LINE__, "a [x=\"y]\", z] : b\n", "a:b/1 | lines=1"},
      {__LINE__, "#include \"x\"\n# note\n\n", "inc/1 #/2 _/3 | lines=3"},
      {__LINE__, "a {\n b = 2\n}\nc = 3",
       "a{@2/1 b=2^0/2 }^0/3 c=3/4 | lines=4"},
      {__LINE__, "a {\n b {\n", "a{/1 b{^0/2 | open@1 lines=2"},
      // The reader stops at a top-level "}": what follows is not read.
      {__LINE__, "a = 1\n}\nb = 2\n", "a=1/1 }/2 | stopped lines=2"},
      // A multi-line value counts each read, its terminator's included.
      {__LINE__, "v << EOM\nx\ny\nEOM\nw = 1\n", "v<<EOM/1 w=1/5 | lines=5"},
      {__LINE__, "v << EOM\nx\n", "v<<EOM/1 | open-value lines=2"},
      // The terminator must be followed by white space to end the value.
      {__LINE__, "v << E\nEx\nE\n", "v<<E/1 | lines=3"},
      {__LINE__, "a 1\n", " | lines=1 broken: no operator"},
      {__LINE__, "a = 1\n}x\n", "a=1/1 | lines=2 broken: text after \"}\""},
      {__LINE__, "a [x=\"y] = 1\n",
       " | lines=1 broken: malformed attribute list"},
      {__LINE__, "a <<\n", " | lines=1 broken: no terminator after \"<<\""},
      {__LINE__, std::string("a = 1\nb = \0\n", 12),
       " | lines=2 broken: holds a NUL byte"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE("row at line " + std::to_string(row.line) + ": " +
                 testing::PrintToString(row.text));
    HdfScan scan;
    HdfScanStatus status = _hdf_scan_text(row.text, &scan);
    EXPECT_EQ(status, scan.broken != nullptr ? HdfScanStatus::kBroken
                                             : HdfScanStatus::kScanned);
    EXPECT_EQ(summary(row.text, scan), row.want);
  }
}

// A long line reaches the reader in pieces, each tested for the terminator
// on its own: a piece that begins with it ends the value inside the line,
// and the rest of that line goes with the terminator.
TEST(HdfScan, MultiLineValueEndsWhereTheReaderEndsIt) {
  std::string filler(kHdfMultiLineStep - 1, 'x');
  std::string text = "v << T\n" + filler + "T rest\nw = 1\n";
  HdfScan scan;
  ASSERT_EQ(_hdf_scan_text(text, &scan), HdfScanStatus::kScanned);
  HdfMultiLine value = _hdf_read_multiline(text, 7, "T");
  EXPECT_TRUE(value.terminated);
  EXPECT_EQ(text.substr(7, value.value_end - 7), filler);
  EXPECT_EQ(value.end, 7 + filler.size() + 7);
  EXPECT_EQ(summary(text, scan), "v<<T/1 w=1/4 | lines=4");
}

TEST(HdfScan, ValuesThatNeedTheMultiLineForm) {
  struct Row {
    const char *value;
    bool multi;
    bool adds_lf;
  };
  const Row rows[] = {
      {"", false, false},  {"a b", false, false}, {" a", true, true},
      {"a\t", true, true}, {"a\nb", true, true},  {"a\n", true, false},
      {"a\r", true, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.value));
    EXPECT_EQ(_hdf_needs_multiline(row.value), row.multi);
    EXPECT_EQ(_hdf_stored_adds_lf(row.value), row.adds_lf);
  }
}

#ifdef VEL_FAULT_INJECTION
// Every allocation of a scan may fail: the scan then says so, and holds the
// items it could (the fault build's sanitizers catch a leak).
TEST(HdfScan, OutOfMemoryIsReported) {
  std::string text;
  for (int i = 0; i < 40; i++)
    text += "a" + std::to_string(i) + " {\n b = 1\n}\n";
  for (long nth = 1;; nth++) {
    HdfScan scan;
    vel_fault_arm(nth);
    HdfScanStatus status = _hdf_scan_text(text, &scan);
    bool fired = vel_fault_fired();
    vel_fault_disarm();
    if (!fired) {
      EXPECT_EQ(status, HdfScanStatus::kScanned);
      EXPECT_EQ(scan.items.size(), 120u);
      break;
    }
    EXPECT_EQ(status, HdfScanStatus::kNoMemory) << "allocation " << nth;
  }
}
#endif

}  // namespace
