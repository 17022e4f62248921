// Tests of the strings module: STRING, formatted allocation, string
// utilities and escaping.
#include <vel_util/vel_str.h>

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <wchar.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fault.h"
#include "invariants.h"
#include "test_support.h"
#include "vel_str_priv.h"

namespace {

// A STRING released when the test ends.
struct Str {
  // The tests reach into this member directly, because they check buffer, length and capacity as
  // well as the text.
  STRING s;
  Str() { string_init(&s); }
  ~Str() { string_clear(&s); }
  // A copy would share the buffer, and both destructors would then clear it.
  Str(const Str &) = delete;
  Str &operator=(const Str &) = delete;
  std::string text() const {
    // A std::string must not be built from a null pointer, which is what an unused STRING holds.
    // The explicit length keeps NUL bytes inside the text, where a plain C string conversion would
    // stop at the first.
    return s.buffer == nullptr ? std::string()
                               : std::string(s.buffer, s.length);
  }
};

// A heap block from the library, released when the test ends.
struct Block {
  // Null from the start, so a test whose call gave no block still ends cleanly: free ignores a
  // null pointer.
  char *p = nullptr;
  ~Block() { free(p); }
};

// The invariant of a STRING that holds a buffer.
void expect_valid(const STRING &s, int line) {
  // Without the trace a failure would point at this helper and not at the check in the test that
  // made the call.
  SCOPED_TRACE(testing::Message() << "string checked at line " << line);
  // A fatal check in a helper leaves the helper and not the test. It keeps string_inconsistency
  // from looking at a STRING without a block, but the calling test runs on.
  ASSERT_NE(s.buffer, nullptr);
  EXPECT_EQ(string_inconsistency(s), "");
}
// A macro, because __LINE__ has to expand where the check is written.
#define EXPECT_VALID(s) expect_valid(s, __LINE__)

// Fixture shared by the tests here. Its SetUp sets up the error module before the test body runs,
// since most bodies raise errors or look at their type.
class StrTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

/* ---- STRING growth ---- */

enum class Op { Append, AppendN };

// One growth case: a text of prefix_length bytes is built first, then op appends n more, and the
// capacity reached is compared. A prefix_length of 0 puts the operation on a string that has no
// block yet.
struct GrowthRow {
  int line;
  int prefix_length;  // text appended first, as "x" then the rest
  Op op;
  int n;  // bytes appended by the operation under test
  // The expected values follow two rules. A first block has ten times the bytes asked for, but at
  // least 256. A later one doubles the capacity until length plus the bytes asked for is below it.
  int want_capacity;
};

// Pins the exact capacities, so a change of the growth policy shows up here even when the text
// still comes out right.
TEST_F(StrTest, GrowthRule) {
  // Traces: string_appendn with 30 bytes asks for 31, giving 310, while string_append asks for 30,
  // giving 300. With 250 bytes held, 250 + 5 is below 256 and fits, but 250 + 6 is not, so the
  // block doubles to 512. From 200 bytes, 1000 more make 1200, and 256 doubles through 512 and
  // 1024 to 2048.
  const GrowthRow rows[] = {
      {__LINE__, 0, Op::Append, 3, 256},
      {__LINE__, 0, Op::AppendN, 30, 310},
      {__LINE__, 0, Op::Append, 30, 300},
      {__LINE__, 0, Op::Append, 25, 256},  // 10 x 25 is not more than 256
      {__LINE__, 0, Op::Append, 0, 256},
      // 255 bytes and the NUL fill the block exactly.
      {__LINE__, 250, Op::Append, 5, 256},
      // string_appendn asks for one byte more.
      {__LINE__, 250, Op::AppendN, 5, 512},
      {__LINE__, 200, Op::Append, 1000, 2048},
      {__LINE__, 255, Op::Append, 1, 512},
  };
  for (const GrowthRow &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    Str str;
    std::string want;
    if (row.prefix_length > 0) {
      // The single "x" fixes the first block at 256. Appending the whole prefix at once would fall
      // under the tenfold rule, and 250 bytes would make a block of 2500.
      ASSERT_EQ(string_append(&str.s, "x"), nullptr);
      std::string rest(row.prefix_length - 1, 'p');
      ASSERT_EQ(string_append(&str.s, rest.c_str()), nullptr);
      ASSERT_EQ(str.s.capacity, 256);
      want = "x" + rest;
    }
    // The piece has exactly n bytes, so string_append, which finds the length itself, and
    // string_appendn, which is told it, add the same text.
    std::string piece(row.n, 'a');
    VELERR *err = row.op == Op::Append
                      ? string_append(&str.s, piece.c_str())
                      : string_appendn(&str.s, piece.data(), row.n);
    ASSERT_EQ(TakeError(err), "ok");
    want += piece;
    EXPECT_VALID(str.s);
    EXPECT_EQ(str.s.capacity, row.want_capacity);
    // The length leaves out the closing NUL, so it equals the size of the std::string built
    // alongside.
    EXPECT_EQ(str.s.length, static_cast<int>(want.size()));
    EXPECT_EQ(str.text(), want);
  }
}

// Adds one byte at a time, so that the string crosses each doubling on the way and the text has to
// survive every move of the block.
TEST_F(StrTest, ManySmallAppendsKeepTheText) {
  Str str;
  std::string want;
  for (int i = 0; i < 5000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(string_append_char(&str.s, c), nullptr);
    want += c;
  }
  EXPECT_VALID(str.s);
  EXPECT_EQ(str.text(), want);
  // 5000 bytes and a NUL do not fit in 4096, and the next doubling from 256 is 8192.
  EXPECT_EQ(str.s.capacity, 8192);
}

// Length is kept as a count and not found by searching for a NUL. The appends after the embedded
// NULs must therefore land behind them: four bytes, then one NUL, then 'c' make six.
TEST_F(StrTest, NulBytesAreStoredAndCounted) {
  Str str;
  const char bytes[] = {'a', '\0', 'b', '\0'};
  ASSERT_EQ(string_appendn(&str.s, bytes, 4), nullptr);
  ASSERT_EQ(string_append_char(&str.s, '\0'), nullptr);
  ASSERT_EQ(string_append_char(&str.s, 'c'), nullptr);
  EXPECT_VALID(str.s);
  EXPECT_EQ(str.s.length, 6);
  EXPECT_EQ(str.text(), std::string("a\0b\0\0c", 6));
}

TEST_F(StrTest, SetReplacesTheTextAndKeepsTheBlock) {
  Str str;
  ASSERT_EQ(string_append(&str.s, "some longer text"), nullptr);
  // Remembered to show that string_set writes into the block already there. Both new texts are
  // shorter than its 256 bytes, so there is no reason to allocate.
  char *block = str.s.buffer;
  ASSERT_EQ(string_set(&str.s, "new"), nullptr);
  EXPECT_VALID(str.s);
  EXPECT_EQ(str.s.buffer, block);
  EXPECT_EQ(str.text(), "new");
  // An empty text leaves a valid string of length 0 with its buffer, which is a different state
  // from the null buffer after string_clear.
  ASSERT_EQ(string_set(&str.s, ""), nullptr);
  EXPECT_VALID(str.s);
  EXPECT_EQ(str.s.length, 0);
}

TEST_F(StrTest, ClearReleasesAndInitialises) {
  // A bare STRING and not a Str, since the test calls string_init and string_clear itself and
  // looks at the fields after each.
  STRING s;
  string_init(&s);
  string_clear(&s);  // never used: nothing to release
  EXPECT_EQ(s.buffer, nullptr);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.capacity, 0);
  ASSERT_EQ(string_append(&s, "abc"), nullptr);
  string_clear(&s);
  EXPECT_EQ(s.buffer, nullptr);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.capacity, 0);
  // A cleared string is an initialised one: it grows by the first rule.
  ASSERT_EQ(string_appendn(&s, "0123456789012345678901234567890", 30), nullptr);
  // 30 bytes and the one extra make 31, and ten times that is 310. Had the old capacity of 256
  // been left behind, the string would not have started over by the first-block rule.
  EXPECT_EQ(s.capacity, 310);
  string_clear(&s);
}

// A negative count gives an error of type VERR_ASSERT and leaves the text as it was, so the caller
// can go on using the string.
TEST_F(StrTest, NegativeLengthIsRefused) {
  Str str;
  ASSERT_EQ(string_append(&str.s, "abc"), nullptr);
  VELERR *err = string_appendn(&str.s, "abc", -1);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_ASSERT);
  // The test owns the error it was handed and has to dispose of it, since no TakeError call does
  // so here.
  verr_ignore(&err);
  EXPECT_EQ(str.text(), "abc");
}

// A string whose capacity is near the limit, over a small real block: the
// growth must fail before anything touches the block.
TEST_F(StrTest, GrowthPastTheLargestCapacityFails) {
  // Only 16 bytes lie behind a STRING that claims a gigabyte or more. A resize or copy on it would
  // hit this stack array, so the check of its text at the end shows that nothing was written.
  char block[16] = "unchanged";
  struct Row {
    int line;
    int length, capacity;
    int n;
  };
  // Each row needs a doubling that int cannot hold. In the first, (2^30 - 1) + 1 reaches the
  // capacity 2^30, and twice that is 2^31. In the last, 1500000005 is above 1500000000, and
  // doubling gives 3000000000.
  const Row rows[] = {
      {__LINE__, (1 << 30) - 1, 1 << 30, 1},  // doubling gives 2^31
      {__LINE__, 0, 1 << 30, INT_MAX},
      {__LINE__, 5, 1500000000, 1500000000},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    // Built by hand and not wrapped in a Str, whose destructor would try to free the stack array.
    STRING s = {block, row.length, row.capacity};
    // The size in the message is INT_MAX, the largest an int can state, and not the doubled value,
    // which would not fit.
    EXPECT_EQ(TakeError(string_check_length(&s, row.n)),
              ErrorText(VERR_NOMEM,
                        "Unable to allocate STRING buf of size 2147483647"));
    EXPECT_EQ(s.buffer, block);
    EXPECT_EQ(s.length, row.length);
    EXPECT_EQ(s.capacity, row.capacity);
  }
  // The same limit reached through the public appends. string_append asks for 1 byte and
  // string_appendn for 2, and from a length of 2^30 - 1 both reach the capacity.
  STRING s = {block, (1 << 30) - 1, 1 << 30};
  EXPECT_EQ(TakeError(string_append(&s, "x")),
            ErrorText(VERR_NOMEM,
                      "Unable to allocate STRING buf of size 2147483647"));
  EXPECT_EQ(TakeError(string_appendn(&s, block, 1)),
            ErrorText(VERR_NOMEM,
                      "Unable to allocate STRING buf of size 2147483647"));
  EXPECT_EQ(s.length, (1 << 30) - 1);
  EXPECT_STREQ(block, "unchanged");

  // No first block can hold INT_MAX bytes and a NUL.
  Str fresh;
  // The extra byte for the NUL would carry INT_MAX past the range of int. The call must also fail
  // before it reads from block, which has nowhere near that many bytes. A first block is named
  // "render buf" in the message, a resized one "STRING buf".
  EXPECT_EQ(TakeError(string_appendn(&fresh.s, block, INT_MAX)),
            ErrorText(VERR_NOMEM,
                      "Unable to allocate render buf of size 2147483647"));
  EXPECT_EQ(fresh.s.buffer, nullptr);
}

// Runs op with its first allocation failing; "TYPE message" of the result.
template <class Op>
std::string first_allocation_fails(Op op) {
  // The template parameter Op hides the enum of that name inside this function. The arm is set
  // before op runs and lasts until the result has been turned into text.
  FaultArm arm(1);
  return TakeError(op());
}

TEST_F(StrTest, FailedGrowthKeepsTheString) {
  VEL_REQUIRE_FAULTS();
  {
    // A string without a block must stay in its initial state when the first allocation fails, so
    // that it can be used again or cleared.
    Str str;
    EXPECT_EQ(
        first_allocation_fails([&] { return string_append(&str.s, "abc"); }),
        ErrorText(VERR_NOMEM, "Unable to allocate render buf of size 256"));
    EXPECT_EQ(str.s.buffer, nullptr);
    EXPECT_EQ(str.s.capacity, 0);
  }
  Str str;
  ASSERT_EQ(string_append(&str.s, "abc"), nullptr);
  char *block = str.s.buffer;
  // 3 bytes held and 300 more need a doubling from 256 to 512, which is the size named by the
  // messages below. The same string takes one failed append after another, so damage done by one
  // would show in the next.
  std::string big(300, 'b');
  EXPECT_EQ(first_allocation_fails(
                [&] { return string_append(&str.s, big.c_str()); }),
            ErrorText(VERR_NOMEM, "Unable to allocate STRING buf of size 512"));
  EXPECT_EQ(first_allocation_fails(
                [&] { return string_appendf(&str.s, "%s", big.c_str()); }),
            ErrorText(VERR_NOMEM, "Unable to allocate STRING buf of size 512"));
  EXPECT_EQ(first_allocation_fails(
                [&] { return string_appendn(&str.s, big.data(), 300); }),
            ErrorText(VERR_NOMEM, "Unable to allocate STRING buf of size 512"));
  // An unchanged pointer and capacity show that the old block was neither freed nor replaced when
  // the resize failed.
  EXPECT_EQ(str.s.buffer, block);
  EXPECT_EQ(str.s.capacity, 256);
  EXPECT_VALID(str.s);
  EXPECT_EQ(str.text(), "abc");
  // string_set empties the string even when the copy fails.
  EXPECT_EQ(
      first_allocation_fails([&] { return string_set(&str.s, big.c_str()); }),
      ErrorText(VERR_NOMEM, "Unable to allocate STRING buf of size 512"));
  // The string is empty but keeps its block and a closing NUL, so it remains valid. The old text
  // "abc" is gone, unlike after a failed append.
  EXPECT_VALID(str.s);
  EXPECT_EQ(str.s.length, 0);
}

/* ---- string_appendf ---- */

TEST_F(StrTest, AppendfOnBothSidesOfTheStackBuffer) {
  // The '>' adds a byte, so the formatted texts have from 1 to 20001 bytes. The small ones are
  // rendered on the stack and then appended, the large ones are rendered in the string's own
  // block.
  for (int n : {0, 1, 4095, 4096, 4097, 20000}) {
    SCOPED_TRACE(testing::Message() << "text of " << n << " bytes");
    Str str;
    // Text in front shows that the formatted part is put behind what is already there, whichever
    // way it was rendered.
    ASSERT_EQ(string_append(&str.s, "<"), nullptr);
    std::string body(n, 'f');
    ASSERT_EQ(string_appendf(&str.s, "%s%c", body.c_str(), '>'), nullptr);
    EXPECT_VALID(str.s);
    EXPECT_EQ(str.text(), "<" + body + ">");
  }
}

TEST_F(StrTest, AppendfFormatsLikePrintf) {
  Str str;
  ASSERT_EQ(string_appendf(&str.s, "%d-%s-%05.1f", 42, "x", 3.14159), nullptr);
  // The byte counts because the length comes from the formatter's result and not from a search for
  // a NUL: ten visible characters and this one make 11.
  ASSERT_EQ(string_appendf(&str.s, "%c", 0), nullptr);  // a NUL byte counts
  EXPECT_EQ(str.text(), std::string("42-x-003.1\0", 11));
}

// The one-pass route must not allocate beyond the string itself.
TEST_F(StrTest, ShortAppendfAllocatesOnlyTheString) {
  VEL_REQUIRE_FAULTS();
  Str str;
  // The number lies far beyond what the call allocates, so nothing fails and the arm serves to
  // count.
  FaultArm arm(1000000);
  // The width of 4000 gives 3999 zeros and a 7, a long text without a long argument. The one
  // allocation is the string's first block.
  ASSERT_EQ(string_appendf(&str.s, "%0*d", 4000, 7), nullptr);
  EXPECT_EQ(allocations(), 1);
  EXPECT_EQ(str.s.length, 4000);
}

TEST_F(StrTest, AppendfSweep) {
  VEL_REQUIRE_FAULTS();
  // 300 bytes take the route over the stack buffer and 5000 the one straight into the string. Both
  // outgrow the 256 bytes made by "keep", so each has an allocation that can fail.
  for (int n : {300, 5000}) {
    SCOPED_TRACE(testing::Message() << "text of " << n << " bytes");
    std::string body(n, 'q');
    int runs = fault_sweep([&](long nth) {
      Str str;
      EXPECT_EQ(string_append(&str.s, "keep"), nullptr);
      // Set after "keep" is in place, so the failure falls on string_appendf and there is text
      // that could be damaged.
      FaultArm arm(nth);
      VELERR *err = string_appendf(&str.s, "%s", body.c_str());
      EXPECT_VALID(str.s);
      if (err != nullptr) {
        EXPECT_EQ(RaiseRecord(err)->type, VERR_NOMEM);
        EXPECT_EQ(str.text(), "keep");
        verr_ignore(&err);
      } else {
        EXPECT_EQ(str.text(), "keep" + body);
      }
      // Tells the sweep whether its nth allocation was reached. Once nth is past the last
      // allocation the call succeeds and this is false.
      return arm.fired();
    });
    // With no failing run the checks of the error path would not have been made at all, and the
    // sweep would prove nothing.
    EXPECT_GT(runs, 0);
  }
}

/* ---- Formatted allocation ---- */

__attribute__((format(printf, 3, 4))) int nisprintf(char **buf, int start_size,
                                                    const char *fmt, ...) {
  // vnisprintf_alloc takes a va_list, so the tests need this variadic front to call it with plain
  // arguments. The format attribute lets the compiler check those against fmt.
  va_list ap;
  va_start(ap, fmt);
  int r = vnisprintf_alloc(buf, start_size, fmt, ap);
  va_end(ap);
  return r;
}

// The calls differ in how they report. sprintf_alloc and nsprintf_alloc return the block, null on
// failure. isprintf_alloc and vnisprintf_alloc return the length and hand the block out through
// their first argument.
TEST_F(StrTest, FormattedAllocation) {
  std::string long_text(5000, 'L');
  {
    Block b;
    b.p = sprintf_alloc("%s", "");
    ASSERT_NE(b.p, nullptr);
    EXPECT_STREQ(b.p, "");
  }
  {
    Block b;
    // A result of 0 does not tell an empty text from a failure. The block does: here it is not
    // null and holds just the NUL.
    EXPECT_EQ(isprintf_alloc(&b.p, "%s", ""), 0);
    ASSERT_NE(b.p, nullptr);
    EXPECT_STREQ(b.p, "");
  }
  {
    Block b;
    b.p = sprintf_alloc("%s=%d", "k", -7);
    EXPECT_STREQ(b.p, "k=-7");
  }
  {
    Block b;
    EXPECT_EQ(isprintf_alloc(&b.p, "%s", long_text.c_str()), 5000);
    EXPECT_EQ(b.p, long_text);
  }
  std::string hundred(100, 'h');
  // The start size is a first guess and must not show in the result. 4, 1 and 0 are too small for
  // 100 bytes, 101 fits them exactly with the NUL, and 1000 leaves room to spare.
  for (int start : {4, 1, 0, 101, 1000}) {
    SCOPED_TRACE(testing::Message() << "start size " << start);
    Block b;
    b.p = nsprintf_alloc(start, "%s", hundred.c_str());
    EXPECT_EQ(b.p, hundred);
  }
  // A negative start size is a block that cannot be allocated.
  for (int start : {-1, -5, INT_MIN}) {
    SCOPED_TRACE(testing::Message() << "start size " << start);
    Block a, b;
    a.p = nsprintf_alloc(start, "%s", hundred.c_str());
    EXPECT_EQ(a.p, nullptr);
    // Any non-null address would do to show the reset. This one is at hand and must not reach
    // free.
    b.p = reinterpret_cast<char *>(&b);  // must be reset
    EXPECT_EQ(nisprintf(&b.p, start, "%s", "x"), 0);
    EXPECT_EQ(b.p, nullptr);
    // If the check above failed, p would still point into the stack, and the destructor of Block
    // would pass that to free.
    b.p = nullptr;
  }
}

// A text cut at an embedded NUL keeps the full count, zero-filled behind.
TEST_F(StrTest, IsprintfAllocCountsPastAnEmbeddedNul) {
  Block b;
  // The five counted bytes are a, b, NUL, d and e. The d and e are not in the block: its six bytes
  // are "ab" and four zeros.
  EXPECT_EQ(isprintf_alloc(&b.p, "ab%cde", 0), 5);
  ASSERT_NE(b.p, nullptr);
  EXPECT_EQ(std::string(b.p, 6), std::string("ab\0\0\0\0", 6));
}

// The sizes of the blocks tell how often a text was formatted.
TEST_F(StrTest, FormattedAllocationSizing) {
  VEL_REQUIRE_FAULTS();
  std::string hundred(100, 'h');
  {
    Block b;
    FaultArm arm(1000000);
    b.p = nsprintf_alloc(4, "%s", hundred.c_str());
    EXPECT_EQ(allocations(), 2);  // 4 bytes, then 101
    EXPECT_EQ(b.p, hundred);
  }
  {
    Block b;
    FaultArm arm(1000000);
    // 100 bytes fit the block that sprintf_alloc begins with, so there is no second attempt as
    // there is from a start size of 4.
    b.p = sprintf_alloc("%s", hundred.c_str());
    EXPECT_EQ(allocations(), 1);
  }
  std::string long_text(5000, 'L');
  {
    Block b;
    FaultArm arm(1000000);
    EXPECT_EQ(isprintf_alloc(&b.p, "%s", long_text.c_str()), 5000);
    EXPECT_EQ(allocations(), 1);  // one block of 5001 bytes, never resized
  }
}

TEST_F(StrTest, FormattedAllocationSweep) {
  VEL_REQUIRE_FAULTS();
  std::string long_text(5000, 'L');
  int runs = fault_sweep([&](long nth) {
    // Three calls share one count, so a failure in an early one is followed by later ones that
    // should work. Each block has its own owner, whatever mix of them came back null.
    Block a, b, c;
    FaultArm arm(nth);
    int r = isprintf_alloc(&a.p, "%s", long_text.c_str());
    // Length and block must agree: a null block goes with 0, so a caller may test either one when
    // the text cannot be empty.
    EXPECT_EQ(r, a.p == nullptr ? 0 : 5000);
    b.p = nsprintf_alloc(4, "%s", long_text.c_str());
    if (b.p != nullptr) {
      EXPECT_EQ(b.p, long_text);
    }
    c.p = sprintf_alloc("%d", 12);
    if (c.p != nullptr) {
      EXPECT_STREQ(c.p, "12");
    }
    return arm.fired();
  });
  EXPECT_GT(runs, 0);
}

// A format that cannot be rendered (a wide character the C locale has no
// byte for) gives no block, and appending it fails without touching the text.
TEST_F(StrTest, FormattingErrors) {
  Block b;
  // The formatter itself returns an error here, with no allocation failing. The cast gives %lc the
  // wint_t it expects.
  EXPECT_EQ(isprintf_alloc(&b.p, "%lc", (wint_t)0xE9), 0);
  EXPECT_EQ(b.p, nullptr);
  Str str;
  ASSERT_EQ(string_append(&str.s, "keep"), nullptr);
  // string_appendf reports the unprintable character as VERR_NOMEM too, so the type alone does not
  // mean that memory ran out.
  EXPECT_EQ(
      TakeError(string_appendf(&str.s, "%lc", (wint_t)0xE9)),
      ErrorText(VERR_NOMEM, "Unable to allocate memory for formatted string"));
  EXPECT_EQ(str.text(), "keep");
}

/* ---- Trimming and lower case ---- */

TEST_F(StrTest, Strip) {
  struct Row {
    int line;
    const char *in;
    // vels_strip returns a pointer into the buffer it was given, moved past the leading white
    // space. This is the text seen from there.
    const char *want;    // the text returned
    // The end is cut in place by a NUL while the leading white space stays in the buffer. "  \tx y
    // \n" therefore becomes "  \tx y" from its start, though the returned text is "x y".
    const char *want_s;  // s afterwards, from its start
  };
  // A text of white space alone ends up empty from its start as well, because the cut at the end
  // runs back to the first byte. Bytes from 0x80 up, 0xA0 among them, are not taken for white
  // space.
  const Row rows[] = {
      {__LINE__, "  \tx y \n", "x y", "  \tx y"},
      {__LINE__, "", "", ""},
      {__LINE__, " \t\n\v\f\r", "", ""},
      {__LINE__, "abc", "abc", "abc"},
      {__LINE__, "\x80 a \xA0", "\x80 a \xA0", "\x80 a \xA0"},
      {__LINE__, "\xFF\t", "\xFF", "\xFF"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    std::string buf(row.in);
    char *s = &buf[0];
    char *got = vels_strip(s);
    // The result points into the same buffer, so a caller frees the original pointer and not this
    // one.
    EXPECT_GE(got, s);
    EXPECT_STREQ(got, row.want);
    EXPECT_STREQ(s, row.want_s);
    // A fresh copy, since vels_strip has already cut the first. vels_rstrip must leave the same
    // buffer behind and return its argument unmoved.
    std::string again(row.in);
    EXPECT_EQ(vels_rstrip(&again[0]), &again[0]);
    EXPECT_STREQ(again.c_str(), row.want_s);
  }
}

// Only the ASCII letters change. 0xC9 and 0xE9, a capital and a small letter in Latin-1, are both
// left alone.
TEST_F(StrTest, Lower) {
  char text[] = "ABC-Def\xC9\xE9zZ";
  vels_lower(text);
  EXPECT_STREQ(text, "abc-def\xC9\xE9zz");
}

/* ---- STRING_ARRAY ---- */

TEST_F(StrTest, StringArray) {
  STRING_ARRAY arr;
  // A leftover value, to show that string_array_init sets the field and does not rely on zeroed
  // memory.
  arr.capacity = 7;
  string_array_init(&arr);
  EXPECT_EQ(arr.entries, nullptr);
  EXPECT_EQ(arr.count, 0);
  EXPECT_EQ(arr.capacity, 0);
  string_array_clear(&arr);  // empty: nothing to release

  // Array and entries come from malloc and strdup because string_array_clear frees both. The null
  // entry in the middle must neither stop it nor upset it.
  arr.entries = static_cast<char **>(malloc(3 * sizeof(char *)));
  arr.entries[0] = strdup("a");
  arr.entries[1] = nullptr;
  arr.entries[2] = strdup("c");
  arr.count = 3;
  arr.capacity = 3;
  string_array_clear(&arr);
  EXPECT_EQ(arr.entries, nullptr);
  EXPECT_EQ(arr.count, 0);
  // Unlike string_clear, string_array_clear leaves the capacity alone. After it, capacity tells
  // nothing about a block, since entries is null.
  EXPECT_EQ(arr.capacity, 3);
}

/* ---- Splitting ---- */

// The pieces of a list made by string_array_split.
std::vector<std::string> pieces(ULIST *list) {
  // Copies the pieces out, so the vector stays usable after the list and its items are destroyed.
  std::vector<std::string> out;
  for (int i = 0; i < uListLength(list); ++i)
    out.push_back(static_cast<const char *>(list->items[i]));
  return out;
}

TEST_F(StrTest, Split) {
  using V = std::vector<std::string>;
  struct Row {
    int line;
    const char *s, *sep;
    // Counts the cuts and not the pieces: with 1, "a,b,c" gives "a" and "b,c". Zero or less makes
    // no cut and gives the whole text as one piece.
    int max;
    V want;
  };
  // Empty pieces are kept, so n separators give n + 1 pieces, and an empty text gives one empty
  // piece. The search goes on behind each separator found: "aaa" cut at "aa" gives "" and "a".
  const Row rows[] = {
      {__LINE__, "a,b,c", ",", 10, {"a", "b", "c"}},
      {__LINE__, "a,b,c", ",", 2, {"a", "b", "c"}},
      {__LINE__, "a,b,c", ",", 1, {"a", "b,c"}},
      {__LINE__, "a,b,c", ",", 0, {"a,b,c"}},
      {__LINE__, "a,b,c", ",", -1, {"a,b,c"}},
      {__LINE__, "a,,b", ",", 10, {"a", "", "b"}},
      {__LINE__, ",a,", ",", 10, {"", "a", ""}},
      {__LINE__, "", ",", 10, {""}},
      {__LINE__, "abc", ",", 10, {"abc"}},
      {__LINE__, "a::b::c", "::", 10, {"a", "b", "c"}},
      {__LINE__, "a:b::c", "::", 10, {"a:b", "c"}},
      {__LINE__, "aaa", "aa", 10, {"", "a"}},  // no overlapping occurrences
      {__LINE__, "aaaa", "aa", 10, {"", "", ""}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": \""
                                    << row.s << "\" at \"" << row.sep << "\"");
    // The call takes a char pointer that is not const, so it gets a copy. The comparison further
    // down shows that the split does not write into it.
    std::string s(row.s);
    ULIST *list = nullptr;
    ASSERT_EQ(TakeError(string_array_split(&list, &s[0], row.sep, row.max)),
              "ok");
    EXPECT_EQ(pieces(list), row.want);
    EXPECT_EQ(s, row.s);
    // The pieces are separate copies owned by the list, so they have to be freed with it.
    uListDestroy(&list, ULIST_FREE_ITEMS);
  }
}

TEST_F(StrTest, SplitRefusesAnEmptySeparator) {
  char s[] = "abc";
  // An address that is neither null nor a list. If list still holds it afterwards, the call
  // refused the separator before it touched the output.
  ULIST *untouched = reinterpret_cast<ULIST *>(&s);
  ULIST *list = untouched;
  EXPECT_EQ(TakeError(string_array_split(&list, s, "", 3)),
            ErrorText(VERR_ASSERT, "separator must be at least one character"));
  EXPECT_EQ(list, untouched);
}

TEST_F(StrTest, SplitSweep) {
  VEL_REQUIRE_FAULTS();
  // More than 10 pieces, so that the list grows too.
  std::string s = "p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11";
  int runs = fault_sweep([&](long nth) {
    // Starts as a value that is not null, so the null expected after a failure must have been set
    // by the call.
    ULIST *list = reinterpret_cast<ULIST *>(&s);
    VELERR *err;
    {
      // The arm lives in this inner block so that the checks after it run with allocation back to
      // normal.
      FaultArm arm(nth);
      err = string_array_split(&list, &s[0], ",", 100);
      if (!arm.fired()) {
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(pieces(list).size(), 12u);
        uListDestroy(&list, ULIST_FREE_ITEMS);
        // The sweep ends with the run in which nothing failed. That run also checks the full
        // result of 12 pieces.
        return false;
      }
    }
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(err, nullptr);
    // VELERR_INTERNAL is compared as a pointer value and kept away from RaiseRecord, so it needs
    // this test before the record is looked at.
    if (err != nullptr && err != VELERR_INTERNAL) {
      EXPECT_EQ(RaiseRecord(err)->type, VERR_NOMEM);
      // A piece that could not be copied names the whole input.
      if (strstr(RaiseRecord(err)->message, "split") != nullptr) {
        EXPECT_EQ(RaiseRecord(err)->message,
                  "Unable to allocate memory to split " + s);
      }
    }
    verr_ignore(&err);
    EXPECT_EQ(s, "p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11");
    return true;
  });
  // Each of the 12 pieces takes an allocation of its own, and the list itself needs more, so there
  // must be more than 12 failing runs.
  EXPECT_GT(runs, 12);
}

/* ---- Regular expressions ---- */

TEST_F(StrTest, RegSearch) {
  struct Row {
    int line;
    const char *re, *s;
    int want;
  };
  // The result is 1 if the pattern is found somewhere in the text, else 0. An empty pattern is
  // found in each text. "ab12c" fails the last but one row because only two digits stand together,
  // not three.
  const Row rows[] = {
      {__LINE__, "^ab", "ABc", 1},    // case is ignored
      {__LINE__, "b.d", "abcde", 1},  // not anchored
      {__LINE__, "^b", "abc", 0},
      {__LINE__, "x+$", "axx", 1},
      {__LINE__, "x+$", "axxa", 0},
      {__LINE__, "cat|dog", "hot DOG", 1},  // extended syntax
      {__LINE__, "(ab){2}", "xABaBy", 1},
      {__LINE__, "[[:digit:]]{3}", "ab12c", 0},
      {__LINE__, "", "anything", 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": /"
                                    << row.re << "/ on \"" << row.s << "\"");
    EXPECT_EQ(reg_search(row.re, row.s), row.want);
  }
}

// A pattern that does not compile returns 0 just like a text without a match, so the warning is
// the one sign of it.
TEST_F(StrTest, RegSearchWarnsOnABadPattern) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(reg_search("(ab", "ab"), 0);
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("] Unable to compile regex (ab: "), std::string::npos)
      << warned;
  // One newline in total, and the check after it finds it at the end: the warning is a single
  // complete line.
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << warned;
  EXPECT_EQ(warned.back(), '\n');
}

/* ---- Reading lines ---- */

// A read-only stream over the bytes of text.
class Stream {
 public:
  // fmemopen reads from the memory it is given, so the stream works on a copy of its own. text_
  // must stay unchanged and in place for as long as fp_ is open.
  explicit Stream(const std::string &text) : text_(text) {
    fp_ = fmemopen(&text_[0], text_.size(), "r");
  }
  ~Stream() {
    // fclose must not be given null, which fp_ holds if fmemopen failed. Closing in the destructor
    // body comes before text_ is destroyed.
    if (fp_ != nullptr)
      fclose(fp_);
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  FILE *get() const { return fp_; }

 private:
  std::string text_;
  FILE *fp_;
};

TEST_F(StrTest, ReadlineReadsLineByLine) {
  std::string longline(10000, 'l');
  struct Row {
    int line;
    std::string stream;
    // The texts add up, since each call appends its line to what is there. Where the last two are
    // equal, the second call met the end of the stream: it succeeds and adds nothing.
    std::vector<std::string> want;  // the text after each call
  };
  const Row rows[] = {
      {__LINE__, "one\ntwo\n", {"one\n", "one\ntwo\n", "one\ntwo\n"}},
      {__LINE__, "last", {"last", "last"}},
      {__LINE__, "\n\nx", {"\n", "\n\n", "\n\nx", "\n\nx"}},
      {__LINE__, longline + "\nz\n", {longline + "\n", longline + "\nz\n"}},
      {__LINE__, longline, {longline, longline}},
      {__LINE__, "", {""}},
      // A NUL cuts its line; the next line continues the text.
      {__LINE__, std::string("ab\0cd\nef\n", 9), {"abef\n", "abef\n"}},
      {__LINE__, std::string("\0xy\nzz\n", 7), {"zz\n", "zz\n"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    Stream in(row.stream);
    ASSERT_NE(in.get(), nullptr);
    Str str;
    // With "ab\0cd\nef\n" the first read leaves "ab", which does not end in a newline. The same
    // call therefore reads on and adds "ef\n", and "cd" is lost.
    for (const std::string &want : row.want) {
      ASSERT_EQ(TakeError(string_readline(&str.s, in.get())), "ok");
      EXPECT_VALID(str.s);
      EXPECT_EQ(str.text(), want);
    }
  }
}

// The line must go behind the three bytes counted in length, and not at the first NUL: three and
// five bytes make 8.
TEST_F(StrTest, ReadlineKeepsTheTextInFront) {
  Stream in("line\n");
  Str str;
  ASSERT_EQ(string_appendn(&str.s, "a\0b", 3), nullptr);
  ASSERT_EQ(string_readline(&str.s, in.get()), nullptr);
  EXPECT_VALID(str.s);
  EXPECT_EQ(str.text(), std::string("a\0bline\n", 8));
}

TEST_F(StrTest, ReadlineSweep) {
  VEL_REQUIRE_FAULTS();
  std::string longline(9000, 'r');
  int runs = fault_sweep([&](long nth) {
    Stream in("x\n" + longline + "\n");
    Str str;
    // This line is read before the arm is set. It gives the string its first block, so the
    // failures below hit a resize while the long line is being read.
    EXPECT_EQ(string_readline(&str.s, in.get()), nullptr);
    FaultArm arm(nth);
    VELERR *err = string_readline(&str.s, in.get());
    EXPECT_VALID(str.s);
    // A failed read is not undone: the part already read stays, as a valid string. The check takes
    // 2 from the length for the "x\n" in front to find how much of the long line arrived.
    if (err != nullptr) {
      EXPECT_EQ(RaiseRecord(err)->type, VERR_NOMEM);
      // What was read before the failure stays.
      EXPECT_EQ(str.text(), "x\n" + longline.substr(0, str.s.length - 2));
      verr_ignore(&err);
    } else {
      EXPECT_EQ(str.text(), "x\n" + longline + "\n");
    }
    return arm.fired();
  });
  EXPECT_GT(runs, 0);
}

/* ---- Escaping ---- */

// A row of a table of one-text conversions.
struct TextRow {
  int line;
  const char *in, *want;
};

// Runs an escaping call on a fresh out pointer; the result text (of `size`
// bytes when given) or "error: <message>".
template <class Call>
std::string escaped(Call call, size_t size = std::string::npos) {
  // Null at the start, so the check on failure also catches a call that hands out a block together
  // with an error.
  char *out = nullptr;
  VELERR *err = call(&out);
  if (err != nullptr) {
    EXPECT_EQ(out, nullptr);
    // Copied before verr_ignore disposes of the error that owns the message.
    std::string message = RaiseRecord(err)->message;
    verr_ignore(&err);
    return "error: " + message;
  }
  if (out == nullptr)
    return "null result";
  // With a size the result may hold NUL bytes, and callers pass one byte more than the text to
  // check the closing NUL as well.
  std::string text = size == std::string::npos ? out : std::string(out, size);
  free(out);
  return text;
}

TEST_F(StrTest, Escape) {
  struct Row {
    int line;
    std::string in;
    char marker;
    const char *specials;
    std::string want;
  };
  // An escaped byte becomes the marker and two upper-case hex digits, and the marker itself is
  // escaped without being listed. With '.' as marker and "a" special, "a.b" gives ".61.2Eb". The
  // last result is split into two literals because "\000" in one would be read as a single octal
  // escape.
  const Row rows[] = {
      {__LINE__, "a%b", '%', "", "a%25b"},
      {__LINE__, "a,b", '%', ",", "a%2Cb"},
      {__LINE__, "x\xE9y", '%', "\xE9", "x%E9y"},
      {__LINE__, "\xE9", '%', "", "\xE9"},
      {__LINE__, "", '%', ",", ""},
      {__LINE__, "a.b", '.', "a", ".61.2Eb"},
      // NUL bytes are copied unless NUL is the marker.
      {__LINE__, std::string("a\0b", 3), '%', "", std::string("a\0b", 3)},
      {__LINE__, std::string("a\0b", 3), '\0', "",
       std::string("a\0"
                   "00b",
                   5)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    EXPECT_EQ(escaped(
                  [&](char **out) {
                    return vels_escape(
                        reinterpret_cast<const unsigned char *>(row.in.data()),
                        static_cast<int>(row.in.size()), row.marker,
                        row.specials, out);
                  },
                  row.want.size() + 1),
              row.want + '\0');
  }
}

TEST_F(StrTest, Unescape) {
  struct Row {
    int line;
    std::string text;
    int len;           // -1: the whole text
    std::string want;  // the bytes up to and with the closing NUL
  };
  // A marker counts only with two hex digits behind it, and otherwise stays as it is. In "%%41"
  // the first is followed by "%4" and is kept, and the second gives 'A'. With a length of 2, "%41"
  // has lost its last digit and stays "%4".
  const Row rows[] = {
      {__LINE__, "a%2Cb", -1, std::string("a,b\0", 4)},
      {__LINE__, "%zz", -1, std::string("%zz\0", 4)},
      {__LINE__, "a%4", -1, std::string("a%4\0", 4)},
      {__LINE__, "%4a%4A", -1, std::string("JJ\0", 3)},
      {__LINE__, "%%41", -1, std::string("%A\0", 3)},
      {__LINE__, "%41%", -1, std::string("A%\0", 3)},
      {__LINE__, "a+b", -1, std::string("a+b\0", 4)},  // no other decoding
      {__LINE__, "%41", 2, std::string("%4\0", 3)},    // only len bytes count
      {__LINE__, "%00x", -1, std::string("\0x\0", 3)},
      {__LINE__, "%E9", -1, std::string("\xE9\0", 2)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": \"" << row.text << "\"");
    // The extra byte is room for the closing NUL, which goes to text[len] when nothing got
    // shorter.
    std::string buf = row.text + '\0';
    int len = row.len < 0 ? static_cast<int>(row.text.size()) : row.len;
    unsigned char *text = reinterpret_cast<unsigned char *>(&buf[0]);
    EXPECT_EQ(vels_unescape(text, len, '%'), text);
    // Only the front is compared. Decoding shrinks the text in place, so old bytes may remain
    // behind its NUL.
    EXPECT_EQ(buf.substr(0, row.want.size()), row.want);
  }
  // No NUL is written for an empty length; null gives null.
  char one[] = "x";
  EXPECT_EQ(vels_unescape(reinterpret_cast<unsigned char *>(one), 0, '%'),
            reinterpret_cast<unsigned char *>(one));
  EXPECT_STREQ(one, "x");
  EXPECT_EQ(vels_unescape(nullptr, 4, '%'), nullptr);
}

// A length near INT_MAX: the bound of the last two markers is worked out
// without overflow. The bytes before them are zero pages that are only read.
TEST_F(StrTest, UnescapeNearTheLargestLength) {
  // INT_MAX bytes of text and one for the NUL. On a target with 32-bit pointers this is more than
  // PTRDIFF_MAX, and the test is skipped.
  const size_t size = size_t{INT_MAX} + 1;
  if (size > PTRDIFF_MAX)
    GTEST_SKIP() << "no object has " << size << " bytes on this target";
  // With private anonymous memory and MAP_NORESERVE, the 2 GiB are mostly address space: pages
  // that are not written need no memory of their own.
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED)
    GTEST_SKIP() << "no room for a mapping of " << size << " bytes";
  unsigned char *text = static_cast<unsigned char *>(map);
  // For a marker at INT_MAX - 1, adding 2 to the index would leave the range of int. Neither
  // marker has two bytes left within the length, so both must stay.
  text[INT_MAX - 2] = '%';
  text[INT_MAX - 1] = '%';
  // A value other than zero, so that the NUL found here later must have been written by the call.
  text[INT_MAX] = 'x';
  EXPECT_EQ(vels_unescape(text, INT_MAX, '%'), text);
  EXPECT_EQ(text[INT_MAX - 2], '%');
  EXPECT_EQ(text[INT_MAX - 1], '%');
  EXPECT_EQ(text[INT_MAX], '\0');
  munmap(map, size);
}

// Every byte but NUL survives escaping and unescaping.
TEST_F(StrTest, EscapeRoundTrip) {
  std::string all;
  // NUL is left out because the escaped text is measured with strlen below.
  for (int c = 1; c < 256; ++c)
    all += static_cast<char>(c);
  const std::string specials = "\x01\x7F\x80\xFF ,";
  char *out = nullptr;
  ASSERT_EQ(
      vels_escape(reinterpret_cast<const unsigned char *>(all.data()),
                  static_cast<int>(all.size()), '%', specials.c_str(), &out),
      nullptr);
  std::string buf(out, strlen(out) + 1);
  free(out);
  // Each escaped byte grows from one to three. 255 bytes, 14 more for the seven escaped ones and
  // the closing NUL make 270.
  EXPECT_EQ(buf.size(), all.size() + 2 * 7 + 1);  // six specials and the marker
  EXPECT_EQ(buf.find_first_of(specials), std::string::npos);
  unsigned char *text = reinterpret_cast<unsigned char *>(&buf[0]);
  vels_unescape(text, static_cast<int>(buf.size() - 1), '%');
  // Compared as a C string, up to the NUL written by vels_unescape, since the buffer is longer
  // than the decoded text.
  EXPECT_EQ(std::string(buf.c_str()), all);
}

TEST_F(StrTest, Repr) {
  // A null pointer gives the bare word NULL, an empty string a pair of quotes, so the two can be
  // told apart. Other unprintable bytes get three octal digits: 0x7F is \177 and 0x01 is \001, so
  // a digit that follows cannot be read as part of the escape.
  const TextRow rows[] = {
      {__LINE__, nullptr, "NULL"},
      {__LINE__, "", "\"\""},
      {__LINE__, "abc ~", "\"abc ~\""},
      {__LINE__, "\t\"\x7F", "\"\\t\\\"\\177\""},
      {__LINE__, "\n\r\\", "\"\\n\\r\\\\\""},
      {__LINE__, "\xE9\x01\x1F", "\"\\351\\001\\037\""},
      {__LINE__, "\xFF\x80", "\"\\377\\200\""},
  };
  for (const TextRow &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    Block b;
    b.p = repr_string_alloc(row.in);
    ASSERT_NE(b.p, nullptr);
    EXPECT_STREQ(b.p, row.want);
  }
}

TEST_F(StrTest, JsEscape) {
  // Bytes below 0x20, quotes and the characters that matter to markup or script become \x and two
  // upper-case hex digits. 0x20 is the first control-free value and is copied, as are 0x7F and
  // 0xE9.
  const TextRow rows[] = {
      {__LINE__, "</script>", "\\x3C\\x2Fscript\\x3E"},
      {__LINE__, "\n", "\\x0A"},
      {__LINE__, "\x01\x1F\x20", "\\x01\\x1F "},
      {__LINE__, "a'b\"c;d&e\\", "a\\x27b\\x22c\\x3Bd\\x26e\\x5C"},
      {__LINE__, "\xE9\x7F", "\xE9\x7F"},  // copied
      {__LINE__, "", ""},
  };
  for (const TextRow &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    EXPECT_EQ(escaped([&](char **out) { return vels_js_escape(row.in, out); }),
              row.want);
  }
}

TEST_F(StrTest, UrlEscape) {
  struct Row {
    int line;
    const char *in, *extra, *want;
  };
  // A space becomes '+', so a real '+' has to be written as %2B. Characters in extra are escaped
  // on top of the fixed set: 'x' is 0x78 and gives "%78". A null extra adds none.
  const Row rows[] = {
      {__LINE__, "a b&c", nullptr, "a+b%26c"},
      {__LINE__, "~", nullptr, "%7E"},
      {__LINE__, "xyz", "x", "%78yz"},
      {__LINE__, "!()*-._", nullptr, "!()*-._"},
      {__LINE__, "AZaz09", nullptr, "AZaz09"},
      {__LINE__, "\x7F{|}\x01\xE9", nullptr, "%7F%7B%7C%7D%01%E9"},
      {__LINE__, "$&+,/:;=?@\"<>#%[]\\^`'", nullptr,
       "%24%26%2B%2C%2F%3A%3B%3D%3F%40%22%3C%3E%23%25%5B%5D%5C%5E%60%27"},
      {__LINE__, " ", " ", "+"},  // the space stays '+' even in extra
      {__LINE__, "", "abc", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    EXPECT_EQ(escaped([&](char **out) {
                return vels_url_escape(row.in, out, row.extra);
              }),
              row.want);
  }
}

TEST_F(StrTest, HtmlEscape) {
  struct Row {
    int line;
    std::string in;
    int len;  // -1: the whole text
    std::string want;
  };
  // A carriage return is dropped while the newline stays, so "\r\n" comes out as "\n". In the
  // longest NUL row, 8 bytes become 18: four NULs, "&gt;" with 4, "&#39;" and "&amp;" with 5 each,
  // and nothing for the carriage return.
  const Row rows[] = {
      {__LINE__, "a<b>\"c'd&e\r\n", -1, "a&lt;b&gt;&quot;c&#39;d&amp;e\n"},
      {__LINE__, "", -1, ""},
      {__LINE__, "plain", -1, "plain"},
      {__LINE__, "<<", -1, "&lt;&lt;"},
      {__LINE__, "\r", -1, ""},
      {__LINE__, "a<b", 1, "a"},
      {__LINE__, "a<b", 2, "a&lt;"},
      // A NUL is copied, and every byte after it escaped all the same.
      {__LINE__, std::string("a\0<b", 4), 4, std::string("a\0&lt;b", 7)},
      {__LINE__, std::string("\0\0>'\0\r&\0", 8), 8,
       std::string("\0\0&gt;&#39;\0&amp;\0", 18)},
      {__LINE__, std::string("<\0>", 3), 2, std::string("&lt;\0", 5)},
      {__LINE__, "abc", 0, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    int len = row.len < 0 ? static_cast<int>(row.in.size()) : row.len;
    // Exactly the len bytes, without a NUL behind them: a search past the
    // end would read outside the block.
    std::vector<char> exact(row.in.begin(), row.in.begin() + len);
    // data() of an empty vector may be null, so the empty case passes a real pointer with a length
    // of 0.
    const char *in = exact.empty() ? row.in.c_str() : exact.data();
    EXPECT_EQ(
        escaped([&](char **out) { return vels_html_escape(in, len, out); },
                row.want.size() + 1),
        row.want + '\0');
  }
  // A negative length is treated as an empty text and gives an empty result, not an error.
  EXPECT_EQ(escaped([](char **out) { return vels_html_escape("<", -3, out); }),
            "");
}

TEST_F(StrTest, UrlValidate) {
  // Fixes the order of the table as well as its entries, for code that uses them by index.
  EXPECT_STREQ(URL_PROTOCOLS[0], "http://");
  EXPECT_STREQ(URL_PROTOCOLS[1], "https://");
  EXPECT_STREQ(URL_PROTOCOLS[2], "ftp://");
  EXPECT_STREQ(URL_PROTOCOLS[3], "mailto:");

  // A colon ahead of the first slash makes the text count as having a scheme, which must match the
  // table exactly, case included. "/path:with:colons" has its slash first and passes. An accepted
  // URL comes back HTML-escaped, a refused one as "#" and without an error.
  const TextRow rows[] = {
      {__LINE__, "http://x/?a=1&b=2", "http://x/?a=1&amp;b=2"},
      {__LINE__, "https://a/\"b\"", "https://a/&quot;b&quot;"},
      {__LINE__, "ftp://f/x", "ftp://f/x"},
      {__LINE__, "mailto:a@b", "mailto:a@b"},
      {__LINE__, "/path:with:colons", "/path:with:colons"},
      {__LINE__, "//host/x", "//host/x"},
      {__LINE__, "rel<a>", "rel&lt;a&gt;"},
      {__LINE__, "", ""},
      {__LINE__, "data:x", "#"},
      {__LINE__, "HTTP://X", "#"},
      {__LINE__, "ftp:/x", "#"},
      {__LINE__, "javascript:alert(1)//", "#"},
      {__LINE__, "http:", "#"},
  };
  for (const TextRow &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.in);
    EXPECT_EQ(
        escaped([&](char **out) { return vels_url_validate(row.in, out); }),
        row.want);
  }
}

TEST_F(StrTest, VarEscape) {
  const char *in = "<a href='x'>&</a> b";
  struct Row {
    int line;
    int context;
    std::string want;
  };
  // Bits 2, 4 and 8 choose HTML, script and URL escaping, and the highest one set decides: 6 gives
  // the script form and 14 the URL form. The two named contexts copy the text. 0, 17 and 32 have
  // none of these bits and are refused.
  const Row rows[] = {
      {__LINE__, VELS_CONTEXT_NONE, in},
      {__LINE__, VELS_CONTEXT_RAW, in},
      {__LINE__, 2, "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt; b"},
      {__LINE__, 3, "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt; b"},
      {__LINE__, 4, "\\x3Ca href=\\x27x\\x27\\x3E\\x26\\x3C\\x2Fa\\x3E b"},
      {__LINE__, 6, "\\x3Ca href=\\x27x\\x27\\x3E\\x26\\x3C\\x2Fa\\x3E b"},
      {__LINE__, 8, "%3Ca+href%3D%27x%27%3E%26%3C%2Fa%3E+b"},
      {__LINE__, 14, "%3Ca+href%3D%27x%27%3E%26%3C%2Fa%3E+b"},
      {__LINE__, 0, "error: unknown escape context supplied: 0"},
      {__LINE__, 17, "error: unknown escape context supplied: 17"},
      {__LINE__, 32, "error: unknown escape context supplied: 32"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "context " << row.context);
    EXPECT_EQ(escaped([&](char **out) {
                return vels_var_escape(row.context, in, out);
              }),
              row.want);
  }
  // The helper above keeps only the message, so the call is repeated here to look at the error's
  // type.
  char *out = nullptr;
  VELERR *err = vels_var_escape(17, in, &out);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_ASSERT);
  verr_ignore(&err);
}

// Each escaping function, with any one allocation failing, fails with
// VERR_NOMEM, leaves no result and leaks nothing.
TEST_F(StrTest, EscapingSweep) {
  VEL_REQUIRE_FAULTS();
  // Longer than the 256 bytes of a first block, so the functions that build their result in a
  // STRING have to grow it and offer more than one allocation to fail. The tail makes them escape
  // something too.
  std::string in = std::string(300, 'x') + "<a b='c'>&";
  const char *text = in.c_str();
  struct Row {
    const char *name;
    // Where this is false, a failure must leave *out exactly as the caller had it.
    bool nulls_out;  // sets *out to null once it has begun
    std::function<VELERR *(char **)> call;
  };
  const Row rows[] = {
      {"vels_escape", false,
       [&](char **out) {
         return vels_escape(reinterpret_cast<const unsigned char *>(text),
                            static_cast<int>(in.size()), '%', "<>", out);
       }},
      {"vels_js_escape", false,
       [&](char **out) { return vels_js_escape(text, out); }},
      {"vels_url_escape", false,
       [&](char **out) { return vels_url_escape(text, out, "x"); }},
      {"vels_html_escape", true,
       [&](char **out) {
         return vels_html_escape(text, static_cast<int>(in.size()), out);
       }},
      {"vels_url_validate", true,
       [&](char **out) { return vels_url_validate(text, out); }},
      {"vels_url_validate of a bad scheme", false,
       [&](char **out) { return vels_url_validate("data:x", out); }},
      {"vels_var_escape copy", false,
       [&](char **out) { return vels_var_escape(1, text, out); }},
      {"vels_var_escape html", true,
       [&](char **out) { return vels_var_escape(2, text, out); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    int runs = fault_sweep([&](long nth) {
      // Its address stands for "not touched". Starting from null, a call that set *out to null
      // could not be told from one that left it alone.
      char sentinel = 0;
      char *out = &sentinel;
      VELERR *err;
      bool fired;
      {
        FaultArm arm(nth);
        err = row.call(&out);
        // Has to be read while the arm still exists, since the sweep needs the answer after this
        // block has ended.
        fired = arm.fired();
      }
      if (err == nullptr) {
        EXPECT_NE(out, &sentinel);
        EXPECT_NE(out, nullptr);
        // If the check above failed, out would be the address of a local variable, which must not
        // be passed to free.
        if (out != &sentinel)
          free(out);
        return fired;
      }
      EXPECT_EQ(RaiseRecord(err)->type, VERR_NOMEM);
      EXPECT_TRUE(out == nullptr || out == &sentinel);
      if (!row.nulls_out) {
        EXPECT_EQ(out, &sentinel);
      }
      verr_ignore(&err);
      return fired;
    });
    EXPECT_GT(runs, 0);
  }
  // A copy that fails is reported as such, never as an empty success.
  char *out = nullptr;
  VELERR *err;
  {
    FaultArm arm(1);
    err = vels_var_escape(VELS_CONTEXT_RAW, "abc", &out);
  }
  EXPECT_EQ(TakeError(err),
            ErrorText(VERR_NOMEM, "Unable to allocate memory to escape abc"));
  EXPECT_EQ(out, nullptr);
  // repr_string_alloc reports by a null result alone.
  int runs = fault_sweep([&](long nth) {
    // The function has no error to return, so each run checks either a correct text or null. free
    // accepts both.
    FaultArm arm(nth);
    char *repr = repr_string_alloc("a\tb");
    if (repr != nullptr) {
      EXPECT_STREQ(repr, "\"a\\tb\"");
    }
    free(repr);
    return arm.fired();
  });
  // The result is made in one block, so exactly one run can fail.
  EXPECT_EQ(runs, 1);
}

/* ---- Failure chains ---- */

// Who adds a pass frame and who hands a callee's failure back bare: each
// row fails its nth allocation and names the whole chain.
TEST_F(StrTest, FailureChainsKeepTheirFrames) {
  VEL_REQUIRE_FAULTS();
  const std::string long_text(5000, 'l');
  struct Row {
    int line;
    long nth;
    std::function<VELERR *()> call;
    std::string want;
  };
  const std::string render256 = "Unable to allocate render buf of size 256";
  // The sizes follow the first-block rule. The 5000 bytes ask for one more and get 10 x 5001 =
  // 50010, and string_readline asks for 256 at a time and gets 2560.
  const Row rows[] = {
      {__LINE__, 1,
       [] {
         Str s;
         return string_append(&s.s, "abc");
       },
       "string_append>string_check_length: " + render256},
      {__LINE__, 1,
       [] {
         Str s;
         return string_set(&s.s, "abc");
       },
       "string_set>string_append>string_check_length: " + render256},
      {__LINE__, 1,
       [] {
         Str s;
         return string_append_char(&s.s, 'c');
       },
       "string_append_char>string_check_length: " + render256},
      // A short text: string_appendvf returns string_appendn's failure bare.
      {__LINE__, 1,
       [] {
         Str s;
         return string_appendf(&s.s, "%d", 7);
       },
       "string_appendf>string_appendn>string_check_length: " + render256},
      // A long one: string_appendvf passes the growth failure on.
      {__LINE__, 1,
       [&] {
         Str s;
         return string_appendf(&s.s, "%s", long_text.c_str());
       },
       "string_appendf>string_appendvf>string_check_length: "
       "Unable to allocate render buf of size 50010"},
      {__LINE__, 1,
       [] {
         // The stream is made while the arm is set, yet the row expects the string's block to be
         // the first allocation counted. What fmemopen allocates must not enter the count.
         Stream in("line\n");
         Str s;
         return string_readline(&s.s, in.get());
       },
       "string_readline>string_check_length: "
       "Unable to allocate render buf of size 2560"},
      {__LINE__, 1,
       [] {
         char text[] = "a,b";
         ULIST *list = nullptr;
         return string_array_split(&list, text, ",", 5);
       },
       "string_array_split>uListInit: Unable to create ULIST: Out of memory"},
      {__LINE__, 3,
       [] {
         // The first two allocations are the list's record and its slots, so the third is the copy
         // of "a".
         char text[] = "a,b";
         ULIST *list = nullptr;
         return string_array_split(&list, text, ",", 5);
       },
       "string_array_split: Unable to allocate memory to split a,b"},
      // The list's record and slots, eleven copies, then the slots grow:
      // uListAppend's failure comes back unchanged.
      {__LINE__, 14,
       [] {
         // Two allocations for the list and eleven for the pieces make 13, and the 14th is the
         // growth of the slots from 10 to 20 that the eleventh piece needs.
         char text[] = "0,1,2,3,4,5,6,7,8,9,10";
         ULIST *list = nullptr;
         return string_array_split(&list, text, ",", 20);
       },
       "uListAppend: Unable to resize ULIST to 20: Out of memory"},
      {__LINE__, 1,
       [] {
         char *out = nullptr;
         return vels_html_escape("a<b", 3, &out);
       },
       "vels_html_escape>string_append>string_check_length: " + render256},
      // An accepted URL returns the HTML escaping's failure bare.
      {__LINE__, 1,
       [] {
         char *out = nullptr;
         return vels_url_validate("http://x/", &out);
       },
       "vels_html_escape>string_append>string_check_length: " + render256},
      {__LINE__, 1,
       [] {
         char *out = nullptr;
         return vels_url_validate("data:x", &out);
       },
       "vels_url_validate>string_append>string_check_length: " + render256},
      {__LINE__, 1,
       [] {
         // vels_var_escape adds its own frame to the failure of the function it chose, unlike
         // vels_url_validate with an accepted URL above.
         char *out = nullptr;
         return vels_var_escape(VELS_CONTEXT_URL, "a b", &out);
       },
       "vels_var_escape>vels_url_escape: Unable to allocate memory to escape a "
       "b"},
      {__LINE__, 1,
       [] {
         char *out = nullptr;
         return vels_js_escape("<", &out);
       },
       "vels_js_escape: Unable to allocate memory to escape <"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    VELERR *err;
    {
      // Set right before the call and gone before the chain is turned into text, so only the call
      // under test can meet the failure.
      FaultArm arm(row.nth);
      err = row.call();
    }
    EXPECT_EQ(ChainText(err), row.want);
  }
}

}  // namespace
