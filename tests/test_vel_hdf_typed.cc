// Tests of the checked typed getters (each type's table of values, limits,
// defaults, messages, and a double read under a decimal-comma locale) and
// of the places that read failures name.
#include <vel_util/vel_hdf.h>

#include <gtest/gtest.h>
#include <locale.h>
#include <math.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <limits>
#include <string>
#include <vector>

#include "hdf_check.h"

// POSIX leaves the declaration of environ to the program. It stands outside the unnamed namespace,
// where it would declare another variable; run() passes it on so that a child sees the same
// environment.
extern char **environ;

namespace {

class Typed : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hdf_init(&hdf_), nullptr); }
  void TearDown() override { hdf_destroy(&hdf_); }
  void set(const char *value) {
    ASSERT_EQ(hdf_set_value(hdf_, "v", value), nullptr);
  }
  HDF *hdf_ = nullptr;
};

// One value and what its getter gives: want on success (type null), or
// the error type with *out left at the sentinel.
template <class T>
struct Row {
  int line;
  const char *value;
  const int *type;
  T want;
};

// Stores each row's value under "v" and reads it with get. out starts at sentinel, a value no row
// wants, so a successful read that does not write shows as a mismatch, and a failed one must leave
// out as it was.
template <class T, class Get>
void check_rows(HDF *hdf, const std::vector<Row<T>> &rows, T sentinel,
                Get get) {
  for (const Row<T> &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": \"" << row.value << "\"");
    ASSERT_EQ(hdf_set_value(hdf, "v", row.value), nullptr);
    T out = sentinel;
    VELERR *err = get(hdf, "v", sentinel, &out);
    if (row.type == nullptr) {
      EXPECT_EQ(TakeError(err), "ok");
      EXPECT_EQ(out, row.want);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(verr_match(err, *row.type)) << TakeError(err);
      verr_ignore(&err);
      EXPECT_EQ(out, sentinel) << "out changed on failure";
    }
  }
}

// These point at the type variables instead of copying their numbers: the number is read only when
// a row is checked, so the tables do not depend on its value when these constants are initialised.
const int *const kOk = nullptr;
const int *const kParse = &VERR_PARSE;
const int *const kRange = &VERR_OUTOFRANGE;

// The limits are tested from both sides: 9223372036854775807 passes and one more is out of range,
// while -9223372036854775808 passes although its digits without the sign would not fit.
// Hexadecimal numbers follow the same limits and do not wrap to negative. Apart from blanks around
// it, the whole text has to be a number, or it is a parse error.
TEST_F(Typed, Int64Values) {
  const int64_t s = 77;  // sentinel
  check_rows<int64_t>(
      hdf_,
      {
          {__LINE__, "0", kOk, 0},
          {__LINE__, "42", kOk, 42},
          {__LINE__, "-42", kOk, -42},
          {__LINE__, "+42", kOk, 42},
          {__LINE__, " \t42\r\n ", kOk, 42},
          {__LINE__, "007", kOk, 7},  // decimal, not octal
          {__LINE__, "-0", kOk, 0},
          {__LINE__, "3000000000", kOk, 3000000000},
          {__LINE__, "9223372036854775807", kOk, INT64_MAX},
          {__LINE__, "-9223372036854775808", kOk, INT64_MIN},
          {__LINE__, "0x1F", kOk, 31},
          {__LINE__, "0XfF", kOk, 255},
          {__LINE__, "-0x10", kOk, -16},
          {__LINE__, "0x7FFFFFFFFFFFFFFF", kOk, INT64_MAX},
          {__LINE__, "-0x8000000000000000", kOk, INT64_MIN},
          {__LINE__, "00000000000000000000000000001", kOk, 1},
          {__LINE__, "9223372036854775808", kRange, 0},
          {__LINE__, "-9223372036854775809", kRange, 0},
          {__LINE__, "99999999999999999999999999", kRange, 0},
          {__LINE__, "0x8000000000000000", kRange, 0},
          {__LINE__, "0xFFFFFFFFFFFFFFFF", kRange, 0},  // not -1
          {__LINE__, "", kParse, 0},
          {__LINE__, "   ", kParse, 0},
          {__LINE__, "-", kParse, 0},
          {__LINE__, "+", kParse, 0},
          {__LINE__, "0x", kParse, 0},
          {__LINE__, "12x", kParse, 0},
          {__LINE__, "1 2", kParse, 0},
          {__LINE__, "1.0", kParse, 0},
          {__LINE__, "1e3", kParse, 0},
          {__LINE__, "--1", kParse, 0},
          {__LINE__, "0x1G", kParse, 0},
          {__LINE__,
           "\xC2\xA0"
           "1",
           kParse, 0},  // no-break space is not ASCII
          // Trailing text is reported as such even after too many digits.
          {__LINE__, "99999999999999999999999999x", kParse, 0},
      },
      s, hdf_get_int64);
}

TEST_F(Typed, DoubleValues) {
  const double s = -77.5;
  const double inf = std::numeric_limits<double>::infinity();
  // Too large is an error, too small is not: 1e309 is out of range, 1e-400 reads as 0. An infinity
  // written out as a word is accepted. The values are compared exactly, so the largest and
  // smallest doubles must come back to the last bit.
  check_rows<double>(
      hdf_,
      {
          {__LINE__, "0", kOk, 0.0},
          {__LINE__, "1.5", kOk, 1.5},
          {__LINE__, " -2.5e3 \n", kOk, -2500.0},
          {__LINE__, "+.5", kOk, 0.5},
          {__LINE__, "5.", kOk, 5.0},
          {__LINE__, "0x1p4", kOk, 16.0},
          {__LINE__, "1.7976931348623157e308", kOk, 1.7976931348623157e308},
          {__LINE__, "4.9e-324", kOk, 4.9e-324},  // the smallest subnormal
          {__LINE__, "1e-400", kOk, 0.0},         // underflow rounds to 0
          {__LINE__, "inf", kOk, inf},
          {__LINE__, "-Infinity", kOk, -inf},
          {__LINE__, "1e309", kRange, 0.0},
          {__LINE__, "-1e309", kRange, 0.0},
          {__LINE__, "", kParse, 0.0},
          {__LINE__, "1,5", kParse, 0.0},
          {__LINE__, "1.5x", kParse, 0.0},
          {__LINE__, "1.5 2", kParse, 0.0},
          {__LINE__, ".", kParse, 0.0},
          {__LINE__, "e5", kParse, 0.0},
          {__LINE__, "one", kParse, 0.0},
      },
      s, hdf_get_double);

  // NaN differs from itself, so a table row with EXPECT_EQ could not pass; it is read here and
  // tested with isnan.
  ASSERT_EQ(hdf_set_value(hdf_, "v", " nan "), nullptr);
  double out = s;
  EXPECT_EQ(TakeError(hdf_get_double(hdf_, "v", s, &out)), "ok");
  EXPECT_TRUE(std::isnan(out));
}

// Whole words in either case, with blanks around them, are accepted, and of the numbers only the
// texts 1 and 0: "01" and "2" fail, so the value is matched as text, not as a number.
TEST_F(Typed, BoolValues) {
  const int s = 7;
  check_rows<int>(hdf_,
                  {
                      {__LINE__, "true", kOk, 1},
                      {__LINE__, "TRUE", kOk, 1},
                      {__LINE__, "Yes", kOk, 1},
                      {__LINE__, "oN", kOk, 1},
                      {__LINE__, " 1\n", kOk, 1},
                      {__LINE__, "false", kOk, 0},
                      {__LINE__, "No", kOk, 0},
                      {__LINE__, "OFF", kOk, 0},
                      {__LINE__, "0", kOk, 0},
                      {__LINE__, "", kParse, 0},
                      {__LINE__, "2", kParse, 0},
                      {__LINE__, "01", kParse, 0},
                      {__LINE__, "t", kParse, 0},
                      {__LINE__, "yess", kParse, 0},
                      {__LINE__, "true false", kParse, 0},
                      {__LINE__, "enabled", kParse, 0},
                  },
                  s, hdf_get_bool);
}

TEST_F(Typed, NoValueGivesTheDefault) {
  HDF *empty = nullptr;
  // hdf_get_node creates a.empty without a value. Together with a missing node, a missing parent
  // and a link to nowhere it makes up the cases in which the default is taken rather than an error
  // raised.
  ASSERT_EQ(hdf_get_node(hdf_, "a.empty", &empty), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "a.dangling", "nowhere"), nullptr);
  ASSERT_EQ(hdf_set_value(hdf_, "target", "12"), nullptr);
  ASSERT_EQ(hdf_set_symlink(hdf_, "a.link", "target"), nullptr);
  for (const char *path :
       {"missing", "a.missing.deeper", "a.empty", "a.dangling"}) {
    SCOPED_TRACE(path);
    // Each variable starts at a value other than the default passed below, so a getter that
    // returned success without writing would be noticed.
    int64_t i = 0;
    double d = 0;
    int b = 0;
    EXPECT_EQ(TakeError(hdf_get_int64(hdf_, path, -5, &i)), "ok");
    EXPECT_EQ(i, -5);
    EXPECT_EQ(TakeError(hdf_get_double(hdf_, path, 2.5, &d)), "ok");
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(TakeError(hdf_get_bool(hdf_, path, 1, &b)), "ok");
    EXPECT_EQ(b, 1);
  }
  int64_t i = 0;
  EXPECT_EQ(TakeError(hdf_get_int64(hdf_, "a.link", 0, &i)), "ok");
  EXPECT_EQ(i, 12);  // links are followed
  // A getter takes paths relative to the node it is given: n here is a.n of the dataset.
  HDF *a = hdf_get_obj(hdf_, "a");
  ASSERT_EQ(hdf_set_value(a, "n", "3"), nullptr);
  EXPECT_EQ(TakeError(hdf_get_int64(a, "n", 0, &i)), "ok");  // from a node
  EXPECT_EQ(i, 3);
  EXPECT_EQ(TakeError(hdf_get_int64(nullptr, "x", 9, &i)), "ok");
  EXPECT_EQ(i, 9);
}

TEST_F(Typed, MessagesNameThePathAndQuoteTheValue) {
  const struct {
    int line;
    const char *value;
    int which;  // 0 int64, 1 double, 2 bool
    const char *want;
  } rows[] = {
      {__LINE__, "12x", 0, "cfg.v: \"12x\" is not an integer"},
      {__LINE__, "9223372036854775808", 0,
       "cfg.v: \"9223372036854775808\" is out of range for int64_t"},
      {__LINE__, " 1,5 ", 1, "cfg.v: \" 1,5 \" is not a number"},
      {__LINE__, "1e999", 1, "cfg.v: \"1e999\" is out of range for double"},
      {__LINE__, "maybe", 2, "cfg.v: \"maybe\" is not a boolean"},
      // Control bytes, quotes and backslashes are escaped.
      {__LINE__, "a\"b\\c\n\t\x01", 2,
       "cfg.v: \"a\\\"b\\\\c\\n\\t\\x01\" is not a boolean"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    ASSERT_EQ(hdf_set_value(hdf_, "cfg.v", row.value), nullptr);
    int64_t i;
    double d;
    int b;
    VELERR *err = row.which == 0   ? hdf_get_int64(hdf_, "cfg.v", 0, &i)
                  : row.which == 1 ? hdf_get_double(hdf_, "cfg.v", 0, &d)
                                   : hdf_get_bool(hdf_, "cfg.v", 0, &b);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, row.want);
    // The record names the getter that the caller used, so no inner helper may appear as the place
    // of the raise.
    EXPECT_STREQ(err->function, row.which == 0   ? "hdf_get_int64"
                                : row.which == 1 ? "hdf_get_double"
                                                 : "hdf_get_bool");
    verr_ignore(&err);
  }

  // A long value is cut, so that the message keeps its end.
  ASSERT_EQ(hdf_set_value(hdf_, "cfg.v", std::string(300, '7').c_str()),
            nullptr);
  int b;
  VELERR *err = hdf_get_bool(hdf_, "cfg.v", 0, &b);
  ASSERT_NE(err, nullptr);
  // 64 of the 300 digits are kept, and the dots stand outside the closing quote, which tells a cut
  // value from one that ends in dots.
  EXPECT_EQ(std::string(err->message),
            "cfg.v: \"" + std::string(64, '7') + "\"... is not a boolean");
  verr_ignore(&err);

  // The node itself, read through an empty name, is named by its own name.
  HDF *v = hdf_get_obj(hdf_, "cfg.v");
  EXPECT_EQ(TakeError(hdf_get_bool(v, "", 0, &b)),
            ErrorText(VERR_PARSE, "v: \"" + std::string(64, '7') +
                                      "\"... is not a boolean"));
}

// ---- Locale ----

// Runs argv (no shell); true when it exits 0.
bool run(const std::vector<std::string> &args) {
  // posix_spawnp wants an array of char pointers that ends in null. They point into args, which
  // outlives the call.
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status;
  // A child killed by a signal or a wait that fails counts as failure; so does a status such as
  // 127, with which a program that could not be started may end.
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Sets LC_NUMERIC to a locale whose decimal point is a comma: one that is
// installed, else one compiled with localedef under the test directory
// (kept there for later runs). Returns its name, or "" when there is none.
std::string use_decimal_comma_locale() {
  const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8",
                         "fr_FR.utf8",  "de_DE",      "fr_FR"};
  // It is not enough that setlocale accepts a name: the decimal point is checked too, as the test
  // rests on the comma.
  for (const char *name : names)
    if (setlocale(LC_NUMERIC, name) != nullptr &&
        strcmp(localeconv()->decimal_point, ",") == 0)
      return name;
  const char *tmp = getenv("VEL_TEST_TMP");
  if (tmp == nullptr || *tmp == '\0')
    return "";
  std::string dir = std::string(tmp) + "/locales";
  // The result is not looked at, since the directory may exist from an earlier run; if it cannot
  // be made, compiling the locale into it fails next.
  mkdir(dir.c_str(), 0700);
  std::string name = "de_DE.UTF-8";
  struct stat st;
  if (stat((dir + "/" + name + "/LC_NUMERIC").c_str(), &st) != 0 &&
      !run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir + "/" + name}))
    return "";
  // Makes setlocale look in this directory, so the variable has to be set before the call. The
  // test that uses the locale removes it at its end.
  setenv("LOCPATH", dir.c_str(), 1);
  if (setlocale(LC_NUMERIC, name.c_str()) != nullptr &&
      strcmp(localeconv()->decimal_point, ",") == 0)
    return name;
  return "";
}

TEST_F(Typed, DoublesReadTheSameUnderADecimalCommaLocale) {
  std::string name = use_decimal_comma_locale();
  if (name.empty()) {
    // The search may have left a locale without a comma in force, so the standard one is set again
    // before skipping.
    setlocale(LC_NUMERIC, "C");
    GTEST_SKIP() << "no locale with a decimal comma (install the Debian "
                    "package locales)";
  }
  SCOPED_TRACE("LC_NUMERIC=" + name);
  EXPECT_EQ(strtod("1.5", nullptr), 1.0);  // the locale is in force
  // Numbers are compared as printed text so that errors fit the same column. "1,5" must still be
  // refused, though strtod would now accept it, and 0x1.8p1 is 1.5 * 2 = 3.
  const struct {
    const char *value;
    const char *want;
  } rows[] = {
      {"1.5", "1.5"}, {"-2.25e2", "-225"}, {"1,5", "parse"}, {"0x1.8p1", "3"}};
  for (const auto &row : rows) {
    SCOPED_TRACE(row.value);
    set(row.value);
    double out = 0;
    VELERR *err = hdf_get_double(hdf_, "v", 0, &out);
    std::string got = err != nullptr
                          ? (verr_match(err, VERR_PARSE) ? "parse" : "other")
                          : testing::PrintToString(out);
    verr_ignore(&err);
    EXPECT_EQ(got, row.want);
  }
  // The locale holds for the whole process, so the tests that follow would otherwise run with the
  // decimal comma.
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
}

// ---- Places of read failures ----

// The places of err, innermost first, as "FILE:LINE" joined by " < ".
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

TEST_F(Typed, ReadFailuresNameTheirPlaces) {
  const std::string odd = "odd:7] x";  // a name holding what ends a prefix
  // The entries differ in where the reading fails: in the outermost file, in a block, one or two
  // includes down, in an attribute list, or at the include line itself when the file is missing or
  // already being read. For "odd:7] x" the place has to be right although the name itself holds a
  // colon, a number and a bracket.
  FileTexts files = {
      {"main", "a = 1\n\n#include sub\nz = 2\n"},
      {"sub", "s {\n  t {\n    bad line\n  }\n}\n"},
      {"top", "x = 1\nbad\n"},
      {"inc_missing", "a = 1\n#include nowhere\n"},
      {"deep", "#include main\n"},
      {"odd", "#include " + odd + "\n"},
      {odd, "x\n"},
      {"attrs", "a {\n b [ x] = 1\n}\n"},
      {"term", "x <<\n"},
      {"cycle", "\n#include cycle\n"},
  };
  hdf_register_fileload(hdf_, &files, LoadFromMap);
  // A missing include is placed at its include line, inc_missing:2, while a missing file that was
  // asked for directly has no line to name, so its places are empty. Text given as a string goes
  // by "<string>". The indentation of a bad line stays in the message.
  const struct {
    int line;
    const char
        *file;  // read with hdf_read_file, else text with the string reader
    const char *text;
    const char *places;
    const char *message;
  } rows[] = {
      {__LINE__, "top", nullptr, "top:2", "Unable to parse line bad"},
      {__LINE__, "sub", nullptr, "sub:3", "Unable to parse line     bad line"},
      {__LINE__, "main", nullptr, "sub:3 < main:3",
       "Unable to parse line     bad line"},
      {__LINE__, "deep", nullptr, "sub:3 < main:3 < deep:1",
       "Unable to parse line     bad line"},
      {__LINE__, "inc_missing", nullptr, "inc_missing:2",
       "Path nowhere not found"},
      {__LINE__, "nowhere", nullptr, "", "Path nowhere not found"},
      {__LINE__, "odd", nullptr, "odd:7] x:1 < odd:1",
       "Unable to parse line x"},
      {__LINE__, "attrs", nullptr, "attrs:2",
       "Misformed attribute specification:  x] = 1"},
      {__LINE__, "term", nullptr, "term:1",
       "No multi-assignment terminator given: x"},
      {__LINE__, "cycle", nullptr, "cycle:2",
       "Include cycle: cycle is already being read"},
      {__LINE__, nullptr, "a {\n b {\n  c\n }\n}", "<string>:3",
       "Unable to parse line   c"},
      {__LINE__, nullptr, "#include x", "<string>:1",
       "#include not supported in string parse"},
      {__LINE__, nullptr, "a {\n\n #include x\n}", "<string>:3",
       "#include not supported in string parse"},
      {__LINE__, nullptr, "a..b = 1", "<string>:1",
       "Unable to set Empty component a..b"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    hdf_register_fileload(hdf, &files, LoadFromMap);
    // One of file and text is null in each row, and that chooses the reader.
    VELERR *err = row.file != nullptr ? hdf_read_file(hdf, row.file)
                                      : hdf_read_string(hdf, row.text);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(places(err), row.places);
    EXPECT_STREQ(hdf_error_message(err), row.message);
    verr_ignore(&err);
    hdf_destroy(&hdf);
  }
}

TEST_F(Typed, PlacesOfOtherChains) {
  EXPECT_EQ(hdf_error_locations(nullptr, nullptr, 0), 0);
  EXPECT_EQ(hdf_error_locations(VELERR_INTERNAL, nullptr, 0), 0);
  EXPECT_STREQ(hdf_error_message(nullptr), "");
  EXPECT_STREQ(hdf_error_message(VELERR_INTERNAL), "Internal error");

  // Records that merely hold the reader's texts name no place.
  VELERR *err = verr_pass_ctx(
      verr_pass_ctx(verr_raise(VERR_PARSE, "[in:4] Unable to parse line q"),
                    "In file %s:%d", "mid", 9),
      "In file %s", "nothing");
  // The records carry texts shaped like the reader's, "[in:4] " and "In file mid:9", but were not
  // made by it. Places must therefore come from what the reader recorded, not from parsing
  // messages, and the prefix stays in the message.
  EXPECT_EQ(hdf_error_locations(err, nullptr, 0), 0);
  EXPECT_STREQ(hdf_error_message(err), "[in:4] Unable to parse line q");
  verr_ignore(&err);
}

TEST_F(Typed, PlacesOfAChainMissingAFrame) {
  // A frame lost for memory still leaves the chain's other places; the
  // count is the whole, however many entries the caller has room for.
  FileTexts files = {{"deep", "#include main\n"},
                     {"main", "a = 1\n\n#include sub\n"},
                     {"sub", "s {\n  t {\n    bad line\n  }\n}\n"}};
  hdf_register_fileload(hdf_, &files, LoadFromMap);
  VELERR *err = hdf_read_file(hdf_, "deep");
  ASSERT_EQ(places(err), "sub:3 < main:3 < deep:1");
  // Looks one record ahead, because unlinking needs the record before the one to go.
  for (VELERR *r = err; r->next != nullptr; r = r->next) {
    if (strcmp(r->next->message, "In file main:3") != 0)
      continue;
    VELERR *lost = r->next;
    r->next = lost->next;
    // Cuts the record loose first; otherwise releasing it would release the rest of the chain,
    // which err still needs.
    lost->next = nullptr;
    verr_ignore(&lost);
    break;
  }
  HDF_ERROR_LOCATION one = {nullptr, 0, -1};
  // Room for one entry: the innermost place is written, and the return value is still 2.
  EXPECT_EQ(hdf_error_locations(err, &one, 1), 2);
  EXPECT_EQ(std::string(one.file, size_t(one.file_len)), "sub");
  EXPECT_EQ(one.line, 3);
  EXPECT_EQ(places(err), "sub:3 < deep:1");
  verr_ignore(&err);
}

TEST_F(Typed, LongNamesKeepTheirPlacesAndMessages) {
  // Messages are cut at 255 bytes; the places and the message after the
  // reader's prefix are the records' own, whole whatever the name's length.
  // "In file NAME:2" fills the 255 bytes exactly at 245 (once read as
  // possibly cut, with line 0); "[NAME:2] " leaves one byte of the message
  // at 249 (once kept whole, prefix and all).
  const struct {
    const char *text;  // of the file with the long name
    const char *message;
  } kinds[] = {
      {"s {\nbad\n}\n", "Unable to parse line bad"},  // a raise at a place
      {"x = 1\na..b = 1\n", "Unable to set Empty component a..b"},  // none
  };
  // A record "In file NAME:2" has len + 10 bytes and the prefix "[NAME:2] " len + 5. Around the
  // limit of 255 the lengths thus cover texts that just fit, that fill it exactly and that are
  // cut; 300 is well past it for both.
  for (size_t len : {200u, 244u, 245u, 246u, 249u, 250u, 251u, 255u, 300u}) {
    for (const auto &kind : kinds) {
      SCOPED_TRACE(testing::Message() << len << " bytes, " << kind.message);
      std::string name(len, 'n');
      FileTexts files = {
          {"main", "a {\n\n\n\n\n\n\n\n\n\n\n#include " + name + "\n}\n"},
          {name, kind.text}};
      HDF *hdf = nullptr;
      ASSERT_EQ(hdf_init(&hdf), nullptr);
      hdf_register_fileload(hdf, &files, LoadFromMap);
      VELERR *err = hdf_read_file(hdf, "main");
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(places(err), name + ":2 < main:12");
      EXPECT_STREQ(hdf_error_message(err), kind.message);
      verr_ignore(&err);
      hdf_destroy(&hdf);
    }
  }
}

}  // namespace
