// Tests of error rendering: verr_error_string and verr_error_traceback.
#include <vel_util/vel_err.h>
#include <vel_util/vel_str.h>

#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "fault.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A chain built from records on the stack, so that every field is known.
// The records are never released: rendering must not change them.
struct Chain {
  // Records are held by value and linked only in head(), because push_back may move them and would
  // leave earlier next pointers dangling.
  std::vector<VELERR> records;

  // Reads VERR_PASS when it is called, so verr_init must have run before; otherwise the frame
  // would get -1 and be rendered as an ordinary record.
  Chain &pass(const char *function, int line, const char *context = "") {
    return add(VERR_PASS, function, line, context);
  }
  Chain &raise(int type, const char *function, int line, const char *message) {
    return add(type, function, line, message);
  }
  // The head; `tail` ends the chain (null or VELERR_INTERNAL).
  VELERR *head(VELERR *tail = nullptr) {
    // Relinks the whole chain on each call. The pointers hold until a record is added or the Chain
    // is copied or destroyed, so head() has to be called on the object that is finally used.
    for (size_t i = 0; i < records.size(); ++i)
      records[i].next = i + 1 < records.size() ? &records[i + 1] : tail;
    return records.empty() ? tail : &records[0];
  }

 private:
  Chain &add(int type, const char *function, int line, const char *message) {
    VELERR record = {};
    record.type = type;
    // The message is copied and cut to the size of its array, whereas file and function are kept
    // as pointers, so the strings passed for them must outlive the chain.
    snprintf(record.message, sizeof record.message, "%s", message);
    record.file = "util/x.cc";
    record.function = function;
    record.line = line;
    records.push_back(record);
    return *this;
  }
};

// The text of str after rendering err behind prefix.
std::string render(void (*renderer)(VELERR *, STRING *), VELERR *err,
                   const char *prefix) {
  STRING str;
  string_init(&str);
  // Text already in the string shows that a renderer appends and does not overwrite.
  EXPECT_EQ(string_append(&str, prefix), nullptr);
  renderer(err, &str);
  std::string text(str.buffer, str.length);
  string_clear(&str);
  return text;
}

std::string summary(VELERR *err, const char *prefix = "") {
  return render(verr_error_string, err, prefix);
}

std::string traceback(VELERR *err, const char *prefix = "") {
  return render(verr_error_traceback, err, prefix);
}

// Stands once at the start of a traceback of records. Null and the bare marker are rendered
// without it.
const char kHeading[] = "Traceback (innermost last):\n";

class RenderTest : public testing::Test {
 protected:
  // The chains read the type globals while they are built, and the renderers look up names in the
  // registry, so both need verr_init first.
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

TEST_F(RenderTest, NullAndInternal) {
  EXPECT_EQ(summary(nullptr, "kept"), "kept");
  EXPECT_EQ(traceback(nullptr, "kept"), "kept");
  EXPECT_EQ(summary(VELERR_INTERNAL), "Internal error");
  EXPECT_EQ(traceback(VELERR_INTERNAL), "Internal error");
}

TEST_F(RenderTest, Chains) {
  // Each row owns its chain. Copying the row into the vector copies the records too, which is why
  // they are linked only in the loop below.
  struct Row {
    int line;
    Chain chain;
    VELERR *tail;
    std::string want_summary, want_traceback;
  };
  std::vector<Row> rows;
  rows.push_back({__LINE__, Chain().raise(VERR_NOT_FOUND, "find", 7, "M"),
                  nullptr, "NotFoundError: M",
                  std::string(kHeading) +
                      "  File \"util/x.cc\", line 7, in find()\n"
                      "NotFoundError: M\n"});
  // Pass frames never reach the summary; a context message is a second line.
  rows.push_back(
      {__LINE__,
       Chain().pass("r", 30, "K").pass("q", 20).raise(VERR_IO, "p", 10, "M"),
       nullptr, "IOError: M",
       std::string(kHeading) + "  File \"util/x.cc\", line 30, in r()\n"
                               "    K\n"
                               "  File \"util/x.cc\", line 20, in q()\n"
                               "  File \"util/x.cc\", line 10, in p()\n"
                               "IOError: M\n"});
  // Frames without a context give just their header line, with no empty line in the place of the
  // missing text.
  rows.push_back({__LINE__,
                  Chain().pass("a", 1).pass("b", 2).pass("c", 3).raise(
                      VERR_NOT_FOUND, "d", 4, "M"),
                  nullptr, "NotFoundError: M",
                  std::string(kHeading) +
                      "  File \"util/x.cc\", line 1, in a()\n"
                      "  File \"util/x.cc\", line 2, in b()\n"
                      "  File \"util/x.cc\", line 3, in c()\n"
                      "  File \"util/x.cc\", line 4, in d()\n"
                      "NotFoundError: M\n"});
  // No raise record is left to name the error, so the summary is empty and the traceback ends with
  // the last frame, without a type line.
  rows.push_back(
      {__LINE__, Chain().pass("a", 1), VELERR_INTERNAL, "",
       std::string(kHeading) + "  File \"util/x.cc\", line 1, in a()\n"});
  // Type 0, which a record gets when raised before verr_init, has a wording of its own and no
  // number, unlike other types without a name, such as the 99 below.
  rows.push_back(
      {__LINE__, Chain().raise(0, "f", 5, "M"), nullptr, "Unknown Error: M",
       std::string(kHeading) + "  File \"util/x.cc\", line 5, in f()\n"
                               "Unknown Error: M\n"});
  rows.push_back({__LINE__, Chain().raise(99, "f", 5, "M"), nullptr,
                  "Error 99: M",
                  std::string(kHeading) +
                      "  File \"util/x.cc\", line 5, in f()\nError 99: M\n"});
  // The smallest type: its position type - 1 once overflowed.
  rows.push_back({__LINE__, Chain().raise(INT_MIN, "f", 5, "M"), nullptr,
                  "Error -2147483648: M",
                  std::string(kHeading) +
                      "  File \"util/x.cc\", line 5, in f()\n"
                      "Error -2147483648: M\n"});
  // A pass frame made before verr_init (type -1) is an ordinary record now;
  // its position -2 counts back from the end of the twelve built-in names.
  rows.push_back({__LINE__, Chain().raise(-1, "f", 5, "M"), nullptr,
                  "DBError: M",
                  std::string(kHeading) +
                      "  File \"util/x.cc\", line 5, in f()\nDBError: M\n"});
  // An empty message still gives the separator and the line feed.
  rows.push_back({__LINE__, Chain().raise(VERR_IO, "f", 5, ""), nullptr,
                  "IOError: ",
                  std::string(kHeading) +
                      "  File \"util/x.cc\", line 5, in f()\nIOError: \n"});
  // The summary stops at the first record that is not a pass frame.
  rows.push_back({__LINE__,
                  Chain()
                      .raise(VERR_PARSE, "outer", 2, "first")
                      .raise(VERR_IO, "inner", 1, "second"),
                  nullptr, "ParseError: first",
                  std::string(kHeading) +
                      "  File \"util/x.cc\", line 2, in outer()\n"
                      "ParseError: first\n"
                      "  File \"util/x.cc\", line 1, in inner()\n"
                      "IOError: second\n"});
  for (Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    VELERR *err = row.chain.head(row.tail);
    EXPECT_EQ(summary(err), row.want_summary);
    EXPECT_EQ(traceback(err), row.want_traceback);
    // Rendering the same chain a second time behind a prefix also shows that the first pass left
    // the records unchanged.
    EXPECT_EQ(summary(err, "pre|"), "pre|" + row.want_summary);
    EXPECT_EQ(traceback(err, "pre|"), "pre|" + row.want_traceback);
  }
}

// The traceback is what verr_log_error writes for the same chain.
TEST_F(RenderTest, TracebackMatchesTheLog) {
  VELERR *err = verr_raise(VERR_IO, "cannot read %s", "x.hdf");
  err = verr_pass(err);
  err = verr_pass_ctx(err, "while loading %d", 3);
  CaptureStderr();
  verr_log_error(err);
  std::string logged = GetCapturedStderr();
  // The log of a chain has no time stamp, so the captured text can be compared as a whole.
  EXPECT_EQ(traceback(err), logged);
  EXPECT_EQ(summary(err), "IOError: cannot read x.hdf");
  verr_ignore(&err);
}

TEST_F(RenderTest, PiecesAreCutTo1023Bytes) {
  std::string file(2000, 'f');
  VELERR record = {};
  record.type = VERR_PASS;
  record.file = file.c_str();
  record.function = "g";
  record.line = 1;
  snprintf(record.message, sizeof record.message, "%s", "ctx");
  // The opening up to the quote takes 8 bytes, so 1015 of the 2000 letters fit. The line number,
  // the function and the line feed are cut away, and the context follows on the same line.
  EXPECT_EQ(traceback(&record),
            kHeading + ("  File \"" + file).substr(0, 1023) + "    ctx\n");
  record.type = VERR_IO;
  // For a raise record, the header and the line with type and message form a single piece, so the
  // long file name pushes the whole "IOError: ctx" out.
  EXPECT_EQ(traceback(&record),
            kHeading + ("  File \"" + file).substr(0, 1023));
  // The summary is not cut.
  std::string name(2000, 'n');
  record.function = name.c_str();
  EXPECT_EQ(summary(&record), "IOError: ctx");
}

// With any allocation failing, the pieces that could be appended stand in
// order and nothing leaks.
TEST_F(RenderTest, FailedAppendsLeavePiecesOut) {
  VEL_REQUIRE_FAULTS();
  std::string context(250, 'k');
  Chain chain;
  chain.pass("r", 30, context.c_str())
      .pass("q", 20)
      .raise(VERR_IO, "p", 10, "M");
  VELERR *err = chain.head();
  // These are the units that are appended or left out as a whole. The last one joins the innermost
  // header with the type line, so the two can only go missing together.
  const std::vector<std::string> pieces = {
      kHeading,
      "  File \"util/x.cc\", line 30, in r()\n",
      "    " + context + "\n",
      "  File \"util/x.cc\", line 20, in q()\n",
      "  File \"util/x.cc\", line 10, in p()\nIOError: M\n",
  };
  int runs = fault_sweep([&](long nth) {
    STRING str;
    string_init(&str);
    bool fired;
    {
      // Ends before the result is examined, so the strings made for the comparison are not the
      // allocations that fail.
      FaultArm arm(nth);
      verr_error_traceback(err, &str);
      fired = arm.fired();
    }
    // The buffer may still be null when appends failed, so it is tested before a std::string is
    // made from it.
    std::string got = str.buffer == nullptr
                          ? std::string()
                          : std::string(str.buffer, str.length);
    string_clear(&str);
    // The walk takes each piece found at the current position and skips the others. When the
    // second piece is lost, at stays at 28, the length of the heading, and the third matches
    // there. Ending exactly at got.size() rules out partial pieces and strays.
    size_t at = 0;
    int present = 0;
    for (const std::string &piece : pieces) {
      if (got.compare(at, piece.size(), piece) == 0) {
        at += piece.size();
        ++present;
      }
    }
    EXPECT_EQ(at, got.size()) << "got: " << got;
    // One failed allocation costs exactly one piece; those after it must still be appended.
    EXPECT_EQ(present, fired ? static_cast<int>(pieces.size()) - 1
                             : static_cast<int>(pieces.size()));
    return fired;
  });
  EXPECT_GT(runs, 0);
  runs = fault_sweep([&](long nth) {
    STRING str;
    string_init(&str);
    bool fired;
    {
      FaultArm arm(nth);
      verr_error_string(err, &str);
      fired = arm.fired();
    }
    // The summary "IOError: M" has 7 + 2 + 1 = 10 bytes and is appended as one piece, so it is
    // there whole or not at all.
    EXPECT_EQ(str.length, fired ? 0 : 10);
    string_clear(&str);
    return fired;
  });
  EXPECT_GT(runs, 0);
}

}  // namespace
