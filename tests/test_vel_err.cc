/*
 * Checks how error records are raised, wrapped, matched, logged and rendered, before and after
 * verr_init assigns the type numbers. Many cases build a chain with verr_raise and verr_pass,
 * compare the log captured from stderr with text put together by header(), and release the chain
 * with verr_ignore. The type numbers are globals of the whole process, so the ErrorsBeforeInit
 * cases need a fresh process and their written order: the first expects zeros, which last until
 * verr_init first succeeds. The Errors fixture calls verr_init again before each of its tests, so
 * repeated calls have to succeed. Allocation failures come from FaultArm, and fault_sweep moves
 * the failing allocation along.
 */
#include <vel_util/vel_err.h>

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <vel_util/vel_misc.h>
#include <vel_util/vel_str.h>

#include "fault.h"
#include "vel_err_priv.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Covers exactly 17 characters: bracket, five of date, blank, eight of time, bracket, blank (1 + 5
// + 1 + 8 + 1 + 1). Warnings.LineFormat splits its output at that offset, so a change of the stamp
// has to be made in both places.
const std::string kStamp = R"(\[\d\d/\d\d \d\d:\d\d:\d\d\] )";

// Leaves err with the caller, who still has to release it. GoogleTest allows one stderr capture at
// a time, so this must not be called between a CaptureStderr and its GetCapturedStderr.
std::string logged(VELERR *err) {
  CaptureStderr();
  verr_log_error(err);
  return GetCapturedStderr();
}

// Takes file, line and function from the record itself, so the expected text stays right when code
// in this file moves; only the layout of the line is fixed here.
std::string header(const VELERR *e) {
  return "  File \"" + std::string(e->file) + "\", line " +
         std::to_string(e->line) + ", in " + e->function + "()\n";
}

// The tests below run in the order written: the first ones see the
// registry before verr_init.

TEST(ErrorsBeforeInit, RaiseAndLogWithoutRegistry) {
  // Pass frames have a number of their own even without a registry, which keeps them apart from
  // raised records, whose type is still 0.
  EXPECT_EQ(VERR_PASS, -1);
  const struct {
    const char *name;
    int type;
  } types[] = {
      {"VERR_ASSERT", VERR_ASSERT},       {"VERR_NOT_FOUND", VERR_NOT_FOUND},
      {"VERR_DUPLICATE", VERR_DUPLICATE}, {"VERR_NOMEM", VERR_NOMEM},
      {"VERR_PARSE", VERR_PARSE},         {"VERR_OUTOFRANGE", VERR_OUTOFRANGE},
      {"VERR_SYSTEM", VERR_SYSTEM},       {"VERR_IO", VERR_IO},
      {"VERR_LOCK", VERR_LOCK},           {"VERR_DB", VERR_DB},
      {"VERR_EXISTS", VERR_EXISTS}};
  for (const auto &t : types)
    EXPECT_EQ(t.type, 0) << t.name;
  // With every error type at 0, the record cannot say which one was meant: the log falls back to
  // "Unknown Error", while the message is still formatted in full.
  VELERR *err = verr_raise(VERR_NOMEM, "no %s", "memory");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, 0);
  EXPECT_STREQ(err->message, "no memory");
  EXPECT_EQ(logged(err), "Traceback (innermost last):\n" + header(err) +
                             "Unknown Error: no memory\n");
  // The new frame goes in front of err and takes it over, so releasing pass releases both records
  // and err must not be released separately.
  VELERR *pass = verr_pass(err);
  EXPECT_EQ(pass->type, -1);
  verr_ignore(&pass);

  // Registering needs the registry.
  int code = 77;
  // The value 77 serves as a marker: a failed registration must leave the caller's variable as it
  // was instead of storing a number that no registry knows.
  err = verr_register(&code, "EarlyError");
  EXPECT_NE(err, nullptr);
  EXPECT_EQ(code, 77);
  verr_ignore(&err);
}

TEST(ErrorsBeforeInit, InitFailsCleanlyWhenMemoryRunsOut) {
  VEL_REQUIRE_FAULTS();
  int failures = fault_sweep([](int n) {
    VELERR *err;
    bool fired;
    {
      // The arm lives only around verr_init, so the strings built by the checks below cannot meet
      // the injected failure. Whether it fired has to be read before the arm goes out of scope.
      FaultArm arm(n);
      err = verr_init();
      fired = arm.fired();
    }
    if (fired) {
      // verr_init's one frame, then the list's failure (through the frame
      // of verr_register when a registration failed); no helper frames.
      std::string frames;
      // VELERR_INTERNAL is a marker and not a record, so the walk must stop there before reading
      // its fields. A chain ends in it when the innermost record could not be allocated.
      const VELERR *inner = err;
      for (; inner != nullptr && inner != VELERR_INTERNAL; inner = inner->next)
        frames += std::string(frames.empty() ? "" : ">") + inner->function;
      EXPECT_TRUE(frames == "verr_init>uListInit" ||
                  frames.rfind("verr_init>verr_register>", 0) == 0)
          << frames;
      // The separators count the frames: "verr_init>uListInit" has one, and a failure below
      // verr_register has two. A further helper frame would raise the count.
      EXPECT_EQ(std::count(frames.begin(), frames.end(), '>'),
                frames.find("verr_register") == std::string::npos ? 1 : 2)
          << frames;
      // A failed verr_init has to put the globals back to their values from before the call, or
      // the next round of the sweep would start from a half-filled registry.
      EXPECT_EQ(VERR_PASS, -1);
      EXPECT_EQ(VERR_NOMEM, 0);
      verr_ignore(&err);
    } else {
      EXPECT_EQ(err, nullptr);
    }
    return fired;
  });
  // At least two separate allocations must have failed in turn. The 12 below shows that the last
  // round, in which no fault fired, left a complete registry behind.
  EXPECT_GE(failures, 2);
  EXPECT_EQ(VERR_EXISTS, 12);
}

TEST(ErrorsBeforeInit, ConcurrentInitThenRaiseAndRender) {
  std::vector<std::thread> threads;
  // Each thread writes only the slots with its own index, so the vectors need no lock. Starting
  // from VELERR_INTERNAL makes a thread that stored no result fail the null check after the join.
  std::vector<VELERR *> results(16, VELERR_INTERNAL);
  std::vector<std::string> summaries(16), tracebacks(16);
  for (int i = 0; i < 16; i++)
    threads.emplace_back([&, i] {
      results[i] = verr_init();
      for (int round = 0; round < 50; round++) {
        // Built from the inside out: the raise record is last in the chain, a plain frame stands
        // before it, and the context frame is the head.
        VELERR *err = verr_pass_ctx(
            verr_pass(verr_raise(VERR_NOT_FOUND, "thread %d", i)), "ctx %d", i);
        STRING summary, traceback;
        string_init(&summary);
        string_init(&traceback);
        verr_error_string(err, &summary);
        verr_error_traceback(err, &traceback);
        // A STRING to which nothing was appended may have a null buffer, from which a std::string
        // must not be built.
        summaries[i] = summary.buffer ? summary.buffer : "";
        tracebacks[i] = traceback.buffer ? traceback.buffer : "";
        string_clear(&summary);
        string_clear(&traceback);
        verr_ignore(&err);
      }
    });
  for (auto &t : threads)
    t.join();
  for (int i = 0; i < 16; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], nullptr);
    EXPECT_EQ(summaries[i], "NotFoundError: thread " + std::to_string(i));
    EXPECT_NE(tracebacks[i].find("    ctx " + std::to_string(i) + "\n"),
              std::string::npos);
  }
  // Listed in the order of registration, so entry i must hold i + 1: VERR_PASS is 1 and
  // VERR_EXISTS is 12, even though sixteen threads raced to assign them.
  const int *globals[] = {&VERR_PASS,       &VERR_ASSERT, &VERR_NOT_FOUND,
                          &VERR_DUPLICATE,  &VERR_NOMEM,  &VERR_PARSE,
                          &VERR_OUTOFRANGE, &VERR_SYSTEM, &VERR_IO,
                          &VERR_LOCK,       &VERR_DB,     &VERR_EXISTS};
  for (int i = 0; i < 12; i++)
    EXPECT_EQ(*globals[i], i + 1);
}

class Errors : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

TEST_F(Errors, RegistryNamesAndCallerTypes) {
  // The rows hold addresses because the numbers are assigned at run time; the loop reads each one
  // only after SetUp has made sure that verr_init ran.
  static const struct {
    int *type;
    const char *name;
  } rows[] = {
      {&VERR_PASS, "InternalPass"},
      {&VERR_ASSERT, "AssertError"},
      {&VERR_NOT_FOUND, "NotFoundError"},
      {&VERR_DUPLICATE, "DuplicateError"},
      {&VERR_NOMEM, "MemoryError"},
      {&VERR_PARSE, "ParseError"},
      {&VERR_OUTOFRANGE, "RangeError"},
      {&VERR_SYSTEM, "SystemError"},
      {&VERR_IO, "IOError"},
      {&VERR_LOCK, "LockError"},
      {&VERR_DB, "DBError"},
      {&VERR_EXISTS, "ExistsError"},
  };
  for (const auto &row : rows) {
    if (*row.type == VERR_PASS)
      continue;  // pass frames log without a type name
    SCOPED_TRACE(row.name);
    VELERR *err = verr_raise(*row.type, "m");
    EXPECT_EQ(logged(err), "Traceback (innermost last):\n" + header(err) +
                               row.name + ": m\n");
    verr_ignore(&err);
  }

  int mine = 0;
  ASSERT_EQ(verr_register(&mine, "CustomError"), nullptr);
  // The built-in types occupy 1 to 12, so 13 is the lowest number a caller can get. It may be
  // higher when something else was registered before in this process.
  EXPECT_GE(mine, 13);
  VELERR *err = verr_raise(mine, "x");
  EXPECT_NE(logged(err).find("CustomError: x\n"), std::string::npos);
  verr_ignore(&err);
  // Another verr_init with a caller's type present must neither fail nor renumber the built-in
  // types.
  EXPECT_EQ(verr_init(), nullptr);
  EXPECT_EQ(VERR_EXISTS, 12);

  // A number beyond the registry has no name to look up, so the log prints the number itself.
  err = verr_raise(99999, "odd");
  EXPECT_NE(logged(err).find("Error 99999: odd\n"), std::string::npos);
  verr_ignore(&err);
}

TEST_F(Errors, TracebackOfRaisePassAndContext) {
  VELERR *p = verr_raise(VERR_IO, "disk on fire");
  VELERR *q = verr_pass(p);
  VELERR *r = verr_pass_ctx(q, "while %s", "saving");
  // Each pass puts its frame in front of the chain it is given, so the traceback starts with the
  // outermost caller and ends with the record that was raised.
  ASSERT_EQ(r->next, q);
  ASSERT_EQ(q->next, p);
  EXPECT_STREQ(q->message, "");
  EXPECT_STREQ(r->function, "TestBody");
  EXPECT_EQ(logged(r), "Traceback (innermost last):\n" + header(r) +
                           "    while saving\n" + header(q) + header(p) +
                           "IOError: disk on fire\n");
  // One call on the head releases all three records and clears the caller's pointer.
  verr_ignore(&r);
  EXPECT_EQ(r, nullptr);
}

TEST_F(Errors, LogOfNullAndInternal) {
  EXPECT_EQ(logged(nullptr), "");
  // The bare marker gives one stamped line, whereas a chain of records gives a traceback without a
  // stamp.
  EXPECT_TRUE(std::regex_match(logged(VELERR_INTERNAL),
                               std::regex(kStamp + "Internal error\n")));
  // A pass frame in front of the marker logs its header only.
  VELERR *err = verr_pass(VELERR_INTERNAL);
  EXPECT_EQ(logged(err), "Traceback (innermost last):\n" + header(err));
  verr_ignore(&err);
  EXPECT_EQ(verr_pass(nullptr), nullptr);
  EXPECT_EQ(verr_pass_ctx(nullptr, "x %d", 1), nullptr);
}

TEST_F(Errors, MessagesAreCutTo255Bytes) {
  std::string long_text(300, 'x');
  VELERR *err = verr_raise(VERR_IO, "%s", long_text.c_str());
  EXPECT_EQ(std::string(err->message), long_text.substr(0, 255));
  verr_ignore(&err);

  errno = ENOENT;
  err = verr_raise_errno(VERR_IO, "%s", std::string(250, 'y').c_str());
  // The 250 bytes of text and the five of ": [2]" fill the 255 exactly, so the system's
  // description of the error is cut off completely. ENOENT is 2 on Linux.
  EXPECT_EQ(std::string(err->message), std::string(250, 'y') + ": [2]");
  EXPECT_EQ(errno, ENOENT);
  verr_ignore(&err);

  err = verr_pass_ctx(verr_raise(VERR_IO, "a"), "%s", long_text.c_str());
  EXPECT_EQ(strlen(err->message), 255u);
  verr_ignore(&err);
}

TEST_F(Errors, RecordsAtAPlaceKeepItWhole) {
  // The message is what one format of prefix and text would give, cut at
  // 255 bytes; the place's name and the text stay whole beside it.
  for (size_t len : {3u, 240u, 255u, 400u}) {
    SCOPED_TRACE(len);
    std::string name(len, 'n');
    std::string text = "text " + std::string(len, 't');
    std::string prefix = "[" + name + ":7] ";
    VerrPlace place = {name.data(), name.size(), 7};
    VELERR *err =
        verr_raise_at({"fn", "file.cc", 12}, VERR_PARSE, place, prefix.c_str(),
                      "text %s", std::string(len, 't').c_str());
    ASSERT_NE(err, VELERR_INTERNAL);
    // With a name of 240 bytes the prefix takes 245, which leaves 10 bytes for the text: "text
    // ttttt". From 255 bytes on, the prefix alone fills the message, and the text survives only in
    // verr_place_text, itself cut at 255.
    EXPECT_EQ(err->message, (prefix + text).substr(0, 255));
    EXPECT_STREQ(verr_place_text(err), text.substr(0, 255).c_str());
    err = verr_pass_ctx_at({"fn", "file.cc", 13}, err, place, "In %s", "ctx");
    EXPECT_STREQ(err->message, "In ctx");
    // A context frame carries the place but no separate text, and its message has no prefix. Null
    // is how a caller tells this from a record raised at a place.
    EXPECT_EQ(verr_place_text(err), nullptr);
    for (const VELERR *r = err; r != nullptr; r = r->next) {
      // Reset for each record, so that a verr_place that stored nothing could not pass with the
      // values of the record before.
      VerrPlace got = {nullptr, 0, 0};
      ASSERT_TRUE(verr_place(r, &got));
      EXPECT_EQ(std::string(got.name, got.name_len), name);
      EXPECT_EQ(got.line, 7);
      EXPECT_STREQ(r->function, "fn");
      EXPECT_STREQ(r->file, "file.cc");
    }
    EXPECT_EQ(err->line, 13);
    EXPECT_EQ(err->next->line, 12);
    verr_ignore(&err);
  }
  VerrPlace untouched = {"u", 1, 1};
  // The message only looks like one with a place in front. verr_place must report the place given
  // at the raise and not read it out of the text, and must leave its output alone when there is
  // none.
  VELERR *plain = verr_raise(VERR_IO, "[x:1] y");
  EXPECT_FALSE(verr_place(plain, &untouched));
  EXPECT_FALSE(verr_place(VELERR_INTERNAL, &untouched));
  EXPECT_STREQ(untouched.name, "u");
  EXPECT_EQ(verr_place_text(plain), nullptr);
  EXPECT_EQ(verr_pass_ctx_at({"fn", "f", 1}, nullptr, untouched, "x"), nullptr);
  verr_ignore(&plain);
}

TEST_F(Errors, RaiseErrnoReportsErrnoAtEntry) {
  errno = EACCES;
  VELERR *err = verr_raise_errno(VERR_SYSTEM, "open %s", "f");
  EXPECT_EQ(std::string(err->message),
            "open f: [" + std::to_string(EACCES) + "] " + strerror(EACCES));
  EXPECT_EQ(errno, EACCES);
  verr_ignore(&err);
}

TEST_F(Errors, HandleAndMatch) {
  // Each row makes a fresh chain through a function, called only when the loop reaches it. In the
  // table, type 1 is VERR_PASS, 3 is VERR_NOT_FOUND, and 0 asks about the end of the chain.
  struct Row {
    int line;
    const char *what;
    VELERR *(*make)();
    int type;
    int result;
    // Whether err is null after verr_handle. It is also true for the rows that start from null,
    // and false when type 0 matches a real chain: the result is then 1, but the chain stays with
    // the caller.
    bool released;
  };
  static const Row rows[] = {
      {__LINE__, "null, type 0", [] { return (VELERR *)nullptr; }, 0, 1, true},
      {__LINE__, "null, type 3", [] { return (VELERR *)nullptr; }, 3, 0, true},
      {__LINE__, "not found matches",
       [] { return verr_pass(verr_raise(VERR_NOT_FOUND, "m")); }, 3, 1, true},
      {__LINE__, "other type", [] { return verr_raise(VERR_IO, "m"); }, 3, 0,
       false},
      {__LINE__, "type 0 on a chain ending in null",
       [] { return verr_raise(VERR_IO, "m"); }, 0, 1, false},
      {__LINE__, "internal, type 1", [] { return VELERR_INTERNAL; }, 1, 1,
       true},
      {__LINE__, "internal, type 3", [] { return VELERR_INTERNAL; }, 3, 0,
       false},
      {__LINE__, "pass frame matches type 1",
       [] { return verr_pass(verr_raise(VERR_IO, "m")); }, 1, 1, true},
      {__LINE__, "raise in front of internal, type 1",
       [] {
         VELERR *e = verr_raise(VERR_IO, "m");
         e->next = VELERR_INTERNAL;
         return e;
       },
       1, 1, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.what);
    VELERR *err = row.make();
    // Asked first because it leaves the chain alone; verr_handle may release it, after which there
    // would be nothing left to match.
    EXPECT_EQ(verr_match(err, row.type), row.result);
    EXPECT_EQ(verr_handle(&err, row.type), row.result);
    EXPECT_EQ(err == nullptr, row.released);
    verr_ignore(&err);
  }
}

TEST_F(Errors, OutOfMemoryForRecords) {
  VEL_REQUIRE_FAULTS();
  VELERR *inner = verr_raise(VERR_IO, "inner");
  VELERR *raised, *passed, *ctx, *placed, *placed_ctx;
  const VerrPlace place = {"p", 1, 1};
  // The capture begins before the arm and is read after it, so that only the five calls in between
  // run without memory.
  CaptureStderr();
  {
    FaultArm arm(1, true);
    raised = verr_raise(VERR_IO, "lost");
    passed = verr_pass(inner);
    ctx = verr_pass_ctx(inner, "lost too");
    placed = verr_raise_at({"fn", "f", 1}, VERR_IO, place, "[p:1] ", "lost");
    placed_ctx = verr_pass_ctx_at({"fn", "f", 1}, inner, place, "lost");
  }
  std::string out = GetCapturedStderr();
  EXPECT_EQ(raised, VELERR_INTERNAL);
  // A pass that cannot allocate its frame returns the chain it was given. The error itself is
  // kept, inner is still a single record, and one release at the end is enough.
  EXPECT_EQ(passed, inner);
  EXPECT_EQ(ctx, inner);
  EXPECT_EQ(placed, VELERR_INTERNAL);
  EXPECT_EQ(placed_ctx, inner);
  const std::string line =
      kStamp + "INTERNAL ERROR: Unable to allocate memory for VELERR\n";
  EXPECT_TRUE(
      std::regex_match(out, std::regex(line + line + line + line + line)))
      << out;
  verr_ignore(&inner);
}

TEST(Warnings, LineFormat) {
  struct Row {
    int line;
    std::string text;
    // The line without its stamp and its closing line feed. Blanks at the end are dropped, those
    // inside stay, and 2000 bytes come out as 1023.
    std::string want;
  };
  const Row rows[] = {
      {__LINE__, "plain 42", "plain 42"},
      {__LINE__, "two newlines and blanks\n\n  ", "two newlines and blanks"},
      {__LINE__, " \t\r\v\f\n", ""},
      {__LINE__, "inner\nnewline kept", "inner\nnewline kept"},
      {__LINE__, std::string(2000, 'w'), std::string(1023, 'w')},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    CaptureStderr();
    ve_warn("%s", row.text.c_str());
    std::string out = GetCapturedStderr();
    ASSERT_TRUE(std::regex_match(out.substr(0, 17), std::regex(kStamp))) << out;
    EXPECT_EQ(out.substr(17), row.want + "\n");
  }
}

TEST(Warnings, LogLevelThreshold) {
  CaptureStderr();
  ve_log(1, "hidden");
  ve_log(0, "shown");
  ve_log(-5, "also shown");
  // A message appears when its level is not above the threshold: 0 and -5 pass the initial 0, and
  // 1 passes only after this call. The threshold is global, so it is set back to 0 below.
  ve_set_log(1);
  ve_log(1, "now shown");
  ve_log(2, "still hidden");
  ve_set_log(0);
  std::string out = GetCapturedStderr();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  // The bracket and blank in front are needed: "shown" also ends the two other visible lines, so
  // without them this check could pass on the wrong one.
  EXPECT_NE(out.find("] shown\n"), std::string::npos);
  EXPECT_NE(out.find("] also shown\n"), std::string::npos);
  EXPECT_NE(out.find("] now shown\n"), std::string::npos);
}

}  // namespace
