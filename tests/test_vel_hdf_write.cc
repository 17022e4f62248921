// Tests of the dataset text writer: the three layouts, attributes and
// multi-line values, the file writers and their failures, trees of any
// depth, and that what is written reads back.
#include <vel_util/vel_hdf.h>

#include <ctype.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vel_util/vel_misc.h>
#include <vel_util/vel_rand.h>
#include <vel_util/vel_str.h>

#include "fault.h"
#include "test_support.h"
#include "vel_alloc_priv.h"
#include "vel_hdf_priv.h"
#include "vel_rand_priv.h"

namespace {

// ---- Helpers ----

std::string origin_message(const VELERR *err) {
  const VELERR *o = RaiseRecord(err);
  return o == nullptr ? std::string("<no record>") : std::string(o->message);
}

// The functions of a chain, outermost first, the raising one marked "!".
std::string chain_functions(const VELERR *err) {
  std::string text;
  for (; err != nullptr && err != VELERR_INTERNAL; err = err->next)
    text += std::string(text.empty() ? "" : " > ") + err->function +
            (err->next == nullptr ? "!" : "");
  return text;
}

// Checks that err is a failure of type whose raise message matches the
// shell pattern, then releases it.
void expect_failure(VELERR *err, int type, const std::string &pattern,
                    int line) {
  SCOPED_TRACE(testing::Message() << "checked at line " << line);
  ASSERT_NE(err, nullptr) << "expected a failure";
  EXPECT_TRUE(verr_match(err, type)) << origin_message(err);
  EXPECT_EQ(fnmatch(pattern.c_str(), origin_message(err).c_str(), 0), 0)
      << "message: " << origin_message(err) << "\npattern: " << pattern;
  verr_ignore(&err);
}
#define EXPECT_FAILURE(expr, type, pattern) \
  expect_failure((expr), (type), (pattern), __LINE__)

#define ASSERT_OK(expr)                           \
  do {                                            \
    VELERR *ok_err_ = (expr);                     \
    if (ok_err_ != nullptr) {                     \
      std::string msg_ = origin_message(ok_err_); \
      verr_ignore(&ok_err_);                      \
      FAIL() << #expr << " failed: " << msg_;     \
    }                                             \
  } while (0)

// The parts of a temporary name "<target>.<seconds>.<5 digits>.<count>".
struct TempName {
  double stamp;
  long count;
};

std::optional<TempName> parse_temp_name(const std::string &name,
                                        const std::string &target) {
  if (name.compare(0, target.size() + 1, target + ".") != 0)
    return std::nullopt;
  const char *p = name.c_str() + target.size() + 1;
  auto digits = [&p] {
    const char *start = p;
    while (isdigit(static_cast<unsigned char>(*p)))
      p++;
    return p - start;
  };
  const char *stamp = p;
  if (digits() == 0 || *p++ != '.' || digits() != 5 || *p++ != '.')
    return std::nullopt;
  const char *count = p;
  if (digits() == 0 || *p != '\0')
    return std::nullopt;
  return TempName{strtod(stamp, nullptr), strtol(count, nullptr, 10)};
}

// A terminator drawn at random: 2 to 6 capital letters.
bool is_drawn_word(const std::string &word) {
  return word.size() >= 2 && word.size() <= 6 &&
         std::all_of(word.begin(), word.end(),
                     [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A dataset released at the end of the scope.
struct Dataset {
  HDF *hdf = nullptr;
  Dataset() {
    VELERR *err = hdf_init(&hdf);
    if (err != nullptr) {
      verr_ignore(&err);
      ADD_FAILURE() << "hdf_init failed";
    }
  }
  ~Dataset() { hdf_destroy(&hdf); }
  Dataset(const Dataset &) = delete;
  Dataset &operator=(const Dataset &) = delete;
  operator HDF *() const { return hdf; }
};

// A list of attributes built by hand, so that values may be null and keys
// may repeat. Handed over to the dataset by hdf_set_value_attr.
HDF_ATTR *attr_list(
    const std::vector<std::pair<const char *, const char *>> &kv) {
  HDF_ATTR *head = nullptr;
  HDF_ATTR **tail = &head;
  for (const auto &[key, value] : kv) {
    auto *a = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
    a->key = vel_strdup(key);
    a->value = value == nullptr ? nullptr : vel_strdup(value);
    *tail = a;
    tail = &a->next;
  }
  return head;
}

std::string dump(HDF *hdf, int dump_type, const char *prefix = nullptr) {
  STRING str;
  string_init(&str);
  VELERR *err = hdf_dump_str(hdf, prefix, dump_type, &str);
  if (err != nullptr) {
    ADD_FAILURE() << "hdf_dump_str failed: " << origin_message(err);
    verr_ignore(&err);
  }
  std::string text =
      str.buffer == nullptr ? "" : std::string(str.buffer, str.length);
  string_clear(&str);
  return text;
}

// A file that cannot be opened reads as "<missing>", never as empty.
std::string read_file(const std::string &path) {
  return ReadFile(path, "<missing>");
}

using Names = std::vector<std::string>;

// The dataset of the documentation's example: a = 1; b with k = 2 and d = 3
// (attributes x="y" and z); e, a two-line value; l, a link to a. An
// attribute list ends with "] " and the value begins with " = ", so two
// blanks stand between them.
void build_example(HDF *hdf) {
  ASSERT_OK(hdf_set_value(hdf, "a", "1"));
  ASSERT_OK(hdf_set_value(hdf, "b.k", "2"));
  ASSERT_OK(
      hdf_set_value_attr(hdf, "b.d", "3", attr_list({{"x", "y"}, {"z", "1"}})));
  ASSERT_OK(hdf_set_value(hdf, "e", "one\ntwo\n"));
  ASSERT_OK(hdf_set_symlink(hdf, "l", "a"));
}

const char kExampleIndented[] =
    "a = 1\n"
    "b {\n"
    "  k = 2\n"
    "  d [x=\"y\", z]  = 3\n"
    "}\n"
    "e << EOM\n"
    "one\n"
    "two\n"
    "EOM\n"
    "l : a\n";

const char kExampleBlocks[] =
    "a = 1\n"
    "b {\n"
    "k = 2\n"
    "d [x=\"y\", z]  = 3\n"
    "}\n"
    "e << EOM\n"
    "one\n"
    "two\n"
    "EOM\n"
    "l : a\n";

const char kExamplePaths[] =
    "a = 1\n"
    "b.k = 2\n"
    "b.d [x=\"y\", z]  = 3\n"
    "e << EOM\n"
    "one\n"
    "two\n"
    "EOM\n"
    "l : a\n";

// A prefix, even an empty one, is joined to every name with a dot.
const char kExamplePathsEmptyPrefix[] =
    ".a = 1\n"
    ".b.k = 2\n"
    ".b.d [x=\"y\", z]  = 3\n"
    ".e << EOM\n"
    "one\n"
    "two\n"
    "EOM\n"
    ".l : a\n";

const char kExamplePathsPrefixed[] =
    "p.a = 1\n"
    "p.b.k = 2\n"
    "p.b.d [x=\"y\", z]  = 3\n"
    "p.e << EOM\n"
    "one\n"
    "two\n"
    "EOM\n"
    "p.l : a\n";

// ---- Layouts ----

TEST(HdfDumpStr, ExampleInEveryLayout) {
  Dataset hdf;
  build_example(hdf);
  struct Row {
    int line;
    int dump_type;
    const char *prefix;
    const char *want;
  } rows[] = {
      {__LINE__, HDF_DUMP_INDENTED, nullptr, kExampleIndented},
      {__LINE__, HDF_DUMP_INDENTED, "p", kExampleIndented},
      {__LINE__, HDF_DUMP_BLOCKS, nullptr, kExampleBlocks},
      {__LINE__, HDF_DUMP_INDENTED, "", kExampleIndented},
      {__LINE__, HDF_DUMP_BLOCKS, "p", kExampleBlocks},
      {__LINE__, 7, nullptr, kExampleBlocks},  // unknown layouts act as blocks
      {__LINE__, -1, nullptr, kExampleBlocks},
      {__LINE__, HDF_DUMP_PATHS, nullptr, kExamplePaths},
      {__LINE__, HDF_DUMP_PATHS, "p", kExamplePathsPrefixed},
      {__LINE__, HDF_DUMP_PATHS, "", kExamplePathsEmptyPrefix},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    EXPECT_EQ(dump(hdf, row.dump_type, row.prefix), row.want);
  }
}

// An emit function of its own receives one format call per piece of the
// layout, and their texts make the same dump.
std::vector<std::string> emit_calls;
std::string emitted;

VELERR *record_emit(void *out, const char *fmt, ...) {
  EXPECT_EQ(out, &emit_calls);
  emit_calls.push_back(fmt);
  va_list ap;
  va_start(ap, fmt);
  char text[256];
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  emitted += text;
  return nullptr;
}

TEST(HdfDumpCb, AnEmitFunctionOfItsOwnGetsTheFormatCalls) {
  Dataset hdf;
  build_example(hdf);
  struct Row {
    int line;
    int dump_type;
    const char *prefix;
    const char *want;
    std::vector<std::string> calls;
  } rows[] = {
      {__LINE__,
       HDF_DUMP_INDENTED,
       nullptr,
       kExampleIndented,
       {"%s%s", " %c %s\n", "%s%s {\n", "%s%s", " %c %s\n", "%s%s", " [",
        "%s=%s", ", ", "%s", "] ", " %c %s\n", "%s}\n", "%s%s", " << %s%s%s",
        "%s%s", " %c %s\n"}},
      {__LINE__,
       HDF_DUMP_PATHS,
       "p",
       kExamplePathsPrefixed,
       {"%s.%s", " %c %s\n", "%s.%s", " %c %s\n", "%s.%s", " [", "%s=%s", ", ",
        "%s", "] ", " %c %s\n", "%s.%s", " << %s%s%s", "%s.%s", " %c %s\n"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    emit_calls.clear();
    emitted.clear();
    EXPECT_EQ(hdf_dump_cb(hdf, row.prefix, row.dump_type, 0, &emit_calls,
                          record_emit),
              nullptr);
    EXPECT_EQ(emitted, row.want);
    EXPECT_EQ(emit_calls, row.calls);
  }
}

VELERR *failing_emit(void *, const char *fmt, ...) {
  emit_calls.push_back(fmt);
  return verr_raise(VERR_IO, "refused");
}

TEST(HdfDumpCb, AFailingEmitStopsTheWalkWithAFrame) {
  Dataset hdf;
  build_example(hdf);
  emit_calls.clear();
  VELERR *err =
      hdf_dump_cb(hdf, nullptr, HDF_DUMP_BLOCKS, 0, nullptr, failing_emit);
  EXPECT_EQ(emit_calls, std::vector<std::string>{"%s%s"});
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->function, "hdf_dump_cb");
  EXPECT_TRUE(verr_match(err, VERR_IO));
  verr_ignore(&err);
}

TEST(HdfDumpStr, AppendsToWhatTheStringHolds) {
  Dataset hdf;
  ASSERT_OK(hdf_set_value(hdf, "a", "1"));
  STRING str;
  string_init(&str);
  ASSERT_OK(string_append(&str, "before\n"));
  ASSERT_OK(hdf_dump_str(hdf, nullptr, HDF_DUMP_PATHS, &str));
  EXPECT_STREQ(str.buffer, "before\na = 1\n");
  string_clear(&str);
}

// Capture of what a call writes to standard output.
template <class Body>
std::string capture_stdout(const TempDir &dir, Body body) {
  std::string path = dir.file("stdout");
  fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  body();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return read_file(path);
}

TEST(HdfDump, ExampleOnEveryStreamWriter) {
  Dataset hdf;
  build_example(hdf);
  TempDir dir;
  EXPECT_EQ(capture_stdout(dir, [&] { ASSERT_OK(hdf_dump(hdf, nullptr)); }),
            kExamplePaths);
  EXPECT_EQ(capture_stdout(dir, [&] { ASSERT_OK(hdf_dump(hdf, "p")); }),
            kExamplePathsPrefixed);

  for (int level : {0, 3, -8}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    std::string path = dir.file("format");
    FILE *fp = fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    ASSERT_OK(hdf_dump_format(hdf, level, fp));
    fclose(fp);
    EXPECT_EQ(read_file(path), kExampleIndented);
  }

  ASSERT_OK(hdf_write_file(hdf, dir.file("plain.hdf").c_str()));
  EXPECT_EQ(read_file(dir.file("plain.hdf")), kExampleIndented);
  ASSERT_OK(hdf_write_file_atomic(hdf, dir.file("atomic.hdf").c_str()));
  EXPECT_EQ(read_file(dir.file("atomic.hdf")), kExampleIndented);

  char *s = nullptr;
  ASSERT_OK(hdf_write_string(hdf, &s));
  EXPECT_STREQ(s, kExampleBlocks);
  free(s);
}

TEST(HdfDump, WritesOnlyBelowTheNodeGiven) {
  Dataset hdf;
  build_example(hdf);
  HDF *b = hdf_get_obj(hdf, "b");
  ASSERT_NE(b, nullptr);
  ASSERT_OK(hdf_set_value(b, nullptr, "own value, not written"));
  EXPECT_EQ(dump(b, HDF_DUMP_PATHS), "k = 2\nd [x=\"y\", z]  = 3\n");
  EXPECT_EQ(dump(b, HDF_DUMP_PATHS, "b"), "b.k = 2\nb.d [x=\"y\", z]  = 3\n");
  EXPECT_EQ(dump(nullptr, HDF_DUMP_BLOCKS), "");
  // A node without children writes nothing at all.
  STRING str;
  string_init(&str);
  ASSERT_OK(
      hdf_dump_str(hdf_get_obj(hdf, "a"), nullptr, HDF_DUMP_BLOCKS, &str));
  EXPECT_EQ(str.buffer, nullptr);
}

TEST(HdfDump, NodesWithValueAndChildrenAttributesAndEmptyNodes) {
  Dataset hdf;
  ASSERT_OK(hdf_set_value(hdf, "n", "v"));
  ASSERT_OK(hdf_set_value(hdf, "n.c", "w"));
  HDF *empty = nullptr;
  ASSERT_OK(hdf_get_node(hdf, "n.empty", &empty));  // neither value nor child
  ASSERT_OK(hdf_get_node(hdf, "blank.deeper", &empty));
  // Attributes of a node without a value are not written.
  ASSERT_OK(hdf_set_value_attr(hdf, "g", nullptr, attr_list({{"gone", "x"}})));
  ASSERT_OK(hdf_set_value(hdf, "g.c", "1"));
  ASSERT_OK(hdf_set_value_attr(hdf, "t", "",
                               attr_list({{"nul", nullptr},
                                          {"one", "1"},
                                          {"q", "tab\t\"q\"\\\xE9\x01"},
                                          {"e", ""},
                                          {"one", "11"}})));
  EXPECT_EQ(dump(hdf, HDF_DUMP_BLOCKS),
            "n = v\n"
            "n {\n"
            "c = w\n"
            "}\n"
            "blank {\n"
            "}\n"
            "g {\n"
            "c = 1\n"
            "}\n"
            "t [nul, one, q=\"tab\\t\\\"q\\\"\\\\\\351\\001\", e=\"\", "
            "one=\"11\"]  = \n");
  EXPECT_EQ(dump(hdf, HDF_DUMP_PATHS),
            "n = v\n"
            "n.c = w\n"
            "g.c = 1\n"
            "t [nul, one, q=\"tab\\t\\\"q\\\"\\\\\\351\\001\", e=\"\", "
            "one=\"11\"]  = \n");
}

TEST(HdfDumpIndented, TwoBlanksPerLevelUpTo127Levels) {
  Dataset hdf;
  std::string path = "n0";
  for (int depth = 1; depth < 131; depth++)
    path += ".n" + std::to_string(depth);
  ASSERT_OK(hdf_set_value(hdf, path.c_str(), "leaf"));
  // Give every level a value too, so every level writes one value line.
  std::string prefix;
  for (int depth = 0; depth < 130; depth++) {
    prefix += (depth ? ".n" : "n") + std::to_string(depth);
    ASSERT_OK(hdf_set_value(hdf, prefix.c_str(), "v"));
  }
  std::string text = dump(hdf, HDF_DUMP_INDENTED);
  std::vector<std::string> lines;
  for (size_t start = 0, end;
       (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 130u * 3 + 1);
  for (int depth = 0; depth <= 130; depth++) {
    SCOPED_TRACE(testing::Message() << "depth " << depth);
    std::string indent(2 * std::min(depth, 127), ' ');
    std::string name = "n" + std::to_string(depth);
    EXPECT_EQ(lines[2 * depth],
              indent + name + (depth == 130 ? " = leaf" : " = v"));
    if (depth < 130) {
      EXPECT_EQ(lines[2 * depth + 1], indent + name + " {");
      EXPECT_EQ(lines[lines.size() - 1 - depth], indent + "}");
    }
  }
}

// ---- Multi-line values ----

// The terminator word of the multi-line value written on the line "name <<".
std::string terminator_of(const std::string &text, const std::string &name) {
  for (size_t start = 0, end;
       (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    line.erase(0, line.find_first_not_of(' '));
    if (line.compare(0, name.size() + 4, name + " << ") == 0)
      return line.substr(name.size() + 4);
  }
  return "<none>";
}

TEST(HdfDumpMultiLine, TerminatorAvoidsEveryClashWithTheReader) {
  struct Row {
    int line;
    const char *value;
    bool keeps_eom;
  } rows[] = {
      {__LINE__, "one\ntwo\n", true},
      {__LINE__, "one\ntwo", true},
      {__LINE__, "\n", true},
      {__LINE__, "EOMX\nxEOMa\n", true},  // the word not followed by whitespace
      {__LINE__, "a\nEOM\nb\n", false},   // a whole line EOM
      {__LINE__, "a\nEOM", false},        // ends with a line feed and EOM
      {__LINE__, "EOM\nb\n", false},      // the first line is EOM
      // What the reader would also take for the end of the value:
      {__LINE__, "a\nEOM b\n", false},
      {__LINE__, "a\nEOM\tb\n", false},
      {__LINE__, "a\nEOM\r\n", false},
      {__LINE__, "a\nEOM\v\n", false},
      {__LINE__, "a\nEOM\f\n", false},
      // The reader takes a long line in chunks and tests each chunk's start.
      {__LINE__,
       "a\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
       "EOM tail\n",
       false},
      {__LINE__, "a\nthe end: EOM", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    Dataset hdf;
    ASSERT_OK(hdf_set_value(hdf, "x", row.value));
    std::string text = dump(hdf, HDF_DUMP_BLOCKS);
    std::string word = terminator_of(text, "x");
    if (row.keeps_eom) {
      EXPECT_EQ(word, "EOM");
    } else {
      EXPECT_TRUE(is_drawn_word(word)) << word;
      EXPECT_NE(word, "EOM");
    }
    std::string value = row.value;
    std::string body = value.back() == '\n' ? value : value + "\n";
    EXPECT_EQ(text, "x << " + word + "\n" + body + word + "\n");
    Dataset back;
    ASSERT_OK(hdf_read_string(back, text.c_str()));
    EXPECT_STREQ(hdf_get_value(back, "x", "<missing>"), body.c_str());
  }
}

TEST(HdfDumpMultiLine, DrawnTerminatorServesTheLevelAndDeeperLevelsStartAgain) {
  Dataset hdf;
  ASSERT_OK(hdf_set_value(hdf, "a", "x\nEOM\n"));
  ASSERT_OK(hdf_set_value(hdf, "b", "plain\ntext\n"));
  ASSERT_OK(hdf_set_value(hdf, "s.c", "deeper\nlines\n"));
  ASSERT_OK(hdf_set_value(hdf, "z", "after\nblock\n"));
  for (int layout : {HDF_DUMP_PATHS, HDF_DUMP_BLOCKS, HDF_DUMP_INDENTED}) {
    SCOPED_TRACE(testing::Message() << "layout " << layout);
    std::string text = dump(hdf, layout);
    std::string word = terminator_of(text, "a");
    ASSERT_TRUE(is_drawn_word(word)) << text;
    EXPECT_EQ(terminator_of(text, "b"), word);
    EXPECT_EQ(terminator_of(text, layout == HDF_DUMP_PATHS ? "s.c" : "c"),
              "EOM");
    EXPECT_EQ(terminator_of(text, "z"), word);
    if (layout == HDF_DUMP_INDENTED) {
      // Only names and braces are indented, never the lines of a value.
      EXPECT_EQ(text, "a << " + word + "\nx\nEOM\n" + word + "\n" + "b << " +
                          word + "\nplain\ntext\n" + word + "\n" +
                          "s {\n  c << EOM\ndeeper\nlines\nEOM\n}\n" + "z << " +
                          word + "\nafter\nblock\n" + word + "\n");
    }
  }
}

// The word is drawn from the process's generator: its length first (2 to 6
// letters), then each letter from A to Z, and only when the value needs it.
TEST(HdfDumpMultiLine, DrawnTerminatorComesFromTheSeededGenerator) {
  Dataset plain;
  ASSERT_OK(hdf_set_value(plain, "x", "one\ntwo\n"));
  Dataset clash;
  ASSERT_OK(hdf_set_value(clash, "x", "a\nEOM\n"));
  std::vector<int> lengths_seen(7, 0);
  for (long seed = 1; seed <= 300; seed++) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    vel_seed_rand(seed);
    int untouched = vel_rand(1 << 30);
    vel_seed_rand(seed);
    dump(plain, HDF_DUMP_BLOCKS);
    EXPECT_EQ(vel_rand(1 << 30), untouched) << "a draw for a value without EOM";

    vel_seed_rand(seed);
    std::string want;
    do {  // "OM" and "EOM" would clash with the value again
      // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): 2 to 6, no overflow
      want.assign(static_cast<size_t>(2 + vel_rand(5)), ' ');
      for (char &c : want)
        c = static_cast<char>('A' + vel_rand(26));
    } while (want == "OM" || want == "EOM");
    int after = vel_rand(1 << 30);
    vel_seed_rand(seed);
    EXPECT_EQ(terminator_of(dump(clash, HDF_DUMP_BLOCKS), "x"), want);
    EXPECT_EQ(vel_rand(1 << 30), after) << "more draws than the word needs";
    lengths_seen[want.size()]++;
  }
  for (int len = 2; len <= 6; len++)
    EXPECT_GT(lengths_seen[len], 0) << "no word of " << len << " letters";
}

// Two threads writing datasets of their own need no lock, though both draw
// terminators from the one generator: its first use, which seeds it, once
// raced (ThreadSanitizer shows it). Every text still reads back whole.
TEST(HdfDumpMultiLine, ThreadsWritingDatasetsOfTheirOwnDrawSafely) {
  constexpr int kThreads = 2, kWrites = 200;
  vel_rand_unseed();
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&failures, t] {
      std::string value = "thread " + std::to_string(t) + "\nEOM\n";
      Dataset hdf, back;
      VELERR *err = hdf_set_value(hdf, "a", value.c_str());
      if (err == nullptr)
        err = hdf_set_value(hdf, "s.b", value.c_str());
      for (int w = 0; err == nullptr && w < kWrites; w++) {
        char *text = nullptr;
        err = hdf_write_string(hdf, &text);
        if (err == nullptr)
          err = hdf_read_string(back, text);
        free(text);
        for (const char *name : {"a", "s.b"})
          if (err == nullptr && value != hdf_get_value(back, name, ""))
            failures[t] = std::string(name) + " read back changed";
      }
      if (err != nullptr)
        failures[t] = origin_message(err);
      verr_ignore(&err);
    });
  }
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(HdfDumpMultiLine, LinkTargetWithLineFeedIsWrittenAsValue) {
  Dataset hdf;
  ASSERT_OK(hdf_set_symlink(hdf, "l", "a\nb"));
  EXPECT_EQ(dump(hdf, HDF_DUMP_PATHS), "l << EOM\na\nb\nEOM\n");
}

// ---- Writers of whole strings and files ----

TEST(HdfWrite, EmptyDatasetGivesEmptyText) {
  Dataset hdf;
  char *s = nullptr;
  ASSERT_OK(hdf_write_string(hdf, &s));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  free(s);
  TempDir dir;
  WriteFile(dir.file("plain.hdf"), "old text\n");
  ASSERT_OK(hdf_write_file(hdf, dir.file("plain.hdf").c_str()));
  EXPECT_EQ(read_file(dir.file("plain.hdf")), "");
  ASSERT_OK(hdf_write_file_atomic(hdf, dir.file("atomic.hdf").c_str()));
  EXPECT_EQ(read_file(dir.file("atomic.hdf")), "");
  EXPECT_EQ(dir.entries(), (Names{"atomic.hdf", "plain.hdf"}));
}

TEST(HdfWrite, FailuresNameTheFileAndTheSystemError) {
  Dataset hdf;
  build_example(hdf);
  TempDir dir;
  std::string missing = dir.file("no/such/dir/x.hdf");
  EXPECT_FAILURE(hdf_write_file(hdf, missing.c_str()), VERR_IO,
                 "Unable to open " + missing + " for writing: \\[2\\] *");
  EXPECT_FAILURE(hdf_write_file_atomic(hdf, missing.c_str()), VERR_IO,
                 "Unable to open " + missing + ".*.*.* for writing: \\[2\\] *");

  // A target that is a directory: the rename fails and its temporary file
  // goes; the directory stays as it was.
  std::string target = dir.file("target");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  WriteFile(target + "/inside", "kept");
  EXPECT_FAILURE(hdf_write_file_atomic(hdf, target.c_str()), VERR_IO,
                 "Unable to rename file " + target + ".*.*.* to " + target +
                     ": \\[*\\] *");
  EXPECT_EQ(dir.entries(), (Names{"target"}));
  EXPECT_EQ(read_file(target + "/inside"), "kept");

  EXPECT_FAILURE(hdf_write_file(hdf, nullptr), VERR_ASSERT, "*NULL*");
  EXPECT_FAILURE(hdf_write_file_atomic(hdf, nullptr), VERR_ASSERT, "*NULL*");

  // The file writers' own failures come back as their raise records alone.
  struct Row {
    int line;
    VELERR *err;
    const char *function;
  } rows[] = {
      {__LINE__, hdf_write_file(hdf, missing.c_str()), "hdf_write_file"},
      {__LINE__, hdf_write_file_atomic(hdf, missing.c_str()),
       "hdf_write_file_atomic"},
      {__LINE__, hdf_write_file_atomic(hdf, target.c_str()),
       "hdf_write_file_atomic"},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    ASSERT_NE(row.err, nullptr);
    EXPECT_EQ(row.err->type, VERR_IO);
    EXPECT_EQ(row.err->next, nullptr);
    EXPECT_STREQ(row.err->function, row.function);
    verr_ignore(&row.err);
  }
}

TEST(HdfWriteFileAtomic, TemporaryNameIsTargetTimeAndCounter) {
  Dataset hdf;
  build_example(hdf);
  TempDir dir;
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
  double before = static_cast<double>(time(nullptr));
  ASSERT_OK(hdf_write_file_atomic(hdf, dir.file("data.hdf").c_str()));
  // A call that fails takes its number too.
  VELERR *err =
      hdf_write_file_atomic(hdf, dir.file("missing/data.hdf").c_str());
  EXPECT_TRUE(verr_match(err, VERR_IO));
  verr_ignore(&err);
  ASSERT_OK(hdf_write_file_atomic(hdf, dir.file("data.hdf").c_str()));
  // The stamp comes from the writer's clock; time() may read a coarser one.
  double after = ve_timef() + 1;

  std::vector<std::string> created;
  alignas(struct inotify_event) char buf[4096];
  ssize_t n = read(watch, buf, sizeof buf);
  for (ssize_t at = 0; at < n;) {
    auto *ev = reinterpret_cast<struct inotify_event *>(buf + at);
    created.push_back(ev->len ? ev->name : "");
    at += static_cast<ssize_t>(sizeof *ev + ev->len);
  }
  close(watch);
  ASSERT_EQ(created.size(), 2u);
  auto first = parse_temp_name(created[0], "data.hdf");
  auto second = parse_temp_name(created[1], "data.hdf");
  ASSERT_TRUE(first && second) << created[0] << " " << created[1];
  EXPECT_EQ(second->count, first->count + 2);
  EXPECT_GE(first->stamp, before);
  EXPECT_LE(first->stamp, after);
  EXPECT_EQ(dir.entries(), (Names{"data.hdf"}));
}

// A writer that records the name its temporary file was created with.
VELERR *naming_writer(void *ctx, FILE *fp) {
  char name[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fileno(fp));
  ssize_t n = readlink(link.c_str(), name, sizeof name - 1);
  *static_cast<std::string *>(ctx) =
      n > 0 ? std::string(name, static_cast<size_t>(n)) : "no name";
  fputs("a = 1\n", fp);
  return nullptr;
}

// Whether text is well-formed UTF-8 (no character cut in two).
bool is_utf8(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (i + len > text.size())
      return false;
    for (size_t k = 1; k < len; k++)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return false;
    i += len;
  }
  return true;
}

// Every name the file system allows can be written: the temporary file's
// name is cut to fit beside the suffix, stays in the directory and starts
// with the name. Messages about long names keep their reason.
TEST(HdfWriteFileAtomic, LongNamesGetTemporaryNamesThatFit) {
  Dataset hdf;
  build_example(hdf);
  TempDir dir;
  std::string two_byte;  // 127 "é": 254 bytes
  for (int i = 0; i < 127; i++)
    two_byte += "\xc3\xa9";
  const struct Row {
    int line;
    std::string name;
  } rows[] = {
      {__LINE__, std::string(236, 'n')},
      {__LINE__, std::string(237, 'n')},
      {__LINE__, std::string(250, 'n')},
      {__LINE__, std::string(255, 'n')},
      {__LINE__, two_byte},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line << ": "
                                    << row.name.size() << " bytes");
    std::string target = dir.file(row.name);
    ASSERT_OK(hdf_write_file_atomic(hdf, target.c_str()));
    EXPECT_EQ(read_file(target), kExampleIndented);
    std::string temp;
    ASSERT_OK(_hdf_write_atomic(target.c_str(), naming_writer, &temp));
    ASSERT_EQ(temp.compare(0, dir.path().size() + 1, dir.path() + "/"), 0)
        << temp;
    std::string base = temp.substr(dir.path().size() + 1);
    EXPECT_LE(base.size(), 255u);
    EXPECT_TRUE(is_utf8(base)) << base;
    size_t stamp = base.find('.');
    ASSERT_NE(stamp, std::string::npos) << base;
    EXPECT_GE(stamp, 200u) << base;
    EXPECT_EQ(row.name.compare(0, stamp, base, 0, stamp), 0) << base;
    EXPECT_EQ(read_file(target), "a = 1\n");
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
  EXPECT_EQ(dir.entries(), Names{});

  // A name too long for any directory entry fails for that reason, and the
  // message, its names shortened, ends with the system's error text.
  std::string too_long = dir.file(std::string(256, 'n'));
  EXPECT_FAILURE(hdf_write_file_atomic(hdf, too_long.c_str()), VERR_IO,
                 "Unable to rename file " + dir.path().substr(0, 5) +
                     "*...*nnn.*.*.* to *...*nnn: \\[36\\] File name too long");
  std::string missing = dir.file("no/such/dir/" + std::string(255, 'n'));
  EXPECT_FAILURE(hdf_write_file_atomic(hdf, missing.c_str()), VERR_IO,
                 "Unable to open *...*nnn.*.*.* for writing: \\[2\\] No such "
                 "file or directory");
  EXPECT_EQ(dir.entries(), Names{});

  // A path much longer than 255 bytes, of short components, works.
  std::string deep = dir.path();
  for (int i = 0; i < 40; i++) {
    deep += "/directory" + std::to_string(i);
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  std::string target = deep + "/data.hdf";
  ASSERT_GT(target.size(), 400u);
  ASSERT_OK(hdf_write_file_atomic(hdf, target.c_str()));
  EXPECT_EQ(read_file(target), kExampleIndented);
}

// Paths about as long as the system takes, and as the name buffer of the
// temporary file holds with its suffix: refused for their length, and no
// byte written past the buffer.
TEST(HdfWriteFileAtomic, PathsNearTheLongestAreRefusedForTheirLength) {
  HDF *hdf = nullptr;
  ASSERT_OK(hdf_init(&hdf));
  ASSERT_OK(hdf_set_value(hdf, "a", "1"));
  for (size_t len = PATH_MAX - 8; len <= PATH_MAX + 72; len++) {
    SCOPED_TRACE(testing::Message() << "a path of " << len << " bytes");
    std::string path;
    while (path.size() + 201 < len)
      path += "/" + std::string(199, 'd');
    path += "/" + std::string(len - path.size() - 1, 'f');
    ASSERT_EQ(path.size(), len);
    EXPECT_FAILURE(hdf_write_file_atomic(hdf, path.c_str()), VERR_IO,
                   "Unable to open *...*fff* for writing: \\[36\\] File name "
                   "too long");
#ifdef VEL_FAULT_INJECTION
    // The look at the target failing otherwise, the length is still what
    // the message reports.
    IoFaultArm arm(1, ENOENT);
    EXPECT_FAILURE(hdf_write_file_atomic(hdf, path.c_str()), VERR_IO,
                   "Unable to open *...*fff* for writing: \\[36\\] File name "
                   "too long");
    EXPECT_STREQ(arm.fired(), "stat");
#endif
  }
  hdf_destroy(&hdf);
}

TEST(HdfWriteFileAtomic, ConcurrentWritersNeverShareATemporaryFile) {
  TempDir dir;
  std::string target = dir.file("shared.hdf");
  constexpr int kThreads = 8, kWrites = 25;
  std::vector<std::string> texts(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      HDF *hdf = nullptr;
      VELERR *err = hdf_init(&hdf);
      for (int i = 0; err == nullptr && i < 200; i++)
        err = hdf_set_value(
            hdf,
            ("writer" + std::to_string(t) + ".item" + std::to_string(i))
                .c_str(),
            "some value");
      for (int w = 0; err == nullptr && w < kWrites; w++)
        err = hdf_write_file_atomic(hdf, target.c_str());
      if (err != nullptr) {
        failures[t] = 1;
        verr_ignore(&err);
      }
      texts[t] = dump(hdf, HDF_DUMP_INDENTED);
      hdf_destroy(&hdf);
    });
  }
  for (auto &th : threads)
    th.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(failures[t], 0) << "writer " << t;
  std::string final_text = read_file(target);
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  EXPECT_EQ(dir.entries(), (Names{"shared.hdf"}));
}

// The new file takes the permission bits of the file it replaces, whatever
// the umask; a new file gets 0666 less the umask.
TEST(HdfWriteFileAtomic, NewFileTakesTheTargetsPermissionBits) {
  struct Row {
    int line;
    mode_t umask;
    int old_mode;  // -1: no file yet
    mode_t want;
  };
  const Row rows[] = {
      {__LINE__, 022, 0600, 0600}, {__LINE__, 022, 0640, 0640},
      {__LINE__, 077, 0644, 0644}, {__LINE__, 022, 0400, 0400},
      {__LINE__, 0, 0660, 0660},   {__LINE__, 022, -1, 0644},
      {__LINE__, 027, -1, 0640},
  };
  Dataset hdf;
  build_example(hdf);
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    TempDir dir;
    std::string target = dir.file("data.hdf");
    if (row.old_mode >= 0) {
      WriteFile(target, "old = 1\n");
      ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(row.old_mode)), 0);
    }
    mode_t old_umask = umask(row.umask);
    VELERR *err = hdf_write_file_atomic(hdf, target.c_str());
    umask(old_umask);
    ASSERT_OK(err);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.want) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(read_file(target), kExampleIndented);
  }
}

// Whether a user without privileges can open path for reading, as another
// user of the machine would try: "opened" or the error text.
std::string open_as_nobody(const std::string &path) {
  auto [status, report] = in_child([&](std::string &out) {
    if (!become_nobody())
      return 3;
    int fd = open(path.c_str(), O_RDONLY);
    out = fd >= 0 ? "opened" : strerror(errno);
    return 0;
  });
  return status == 0 ? report : "child failed";
}

// A writer that looks at its temporary file as soon as it gets it, before
// it does anything else: the mode then, and whether another user can open
// it and so read all that is written later. Then it does as velhdf does:
// the owner and mode of the old file, then the text.
struct Probe {
  struct stat old;
  mode_t mode_at_start = 0;
  std::string other_at_start;
};

VELERR *probing_writer(void *ctx, FILE *fp) {
  auto *probe = static_cast<Probe *>(ctx);
  int fd = fileno(fp);
  struct stat st;
  if (fstat(fd, &st) == 0)
    probe->mode_at_start = st.st_mode & 07777;
  if (geteuid() == 0) {
    char name[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), name, sizeof name - 1);
    probe->other_at_start =
        n > 0 ? open_as_nobody(std::string(name, static_cast<size_t>(n)))
              : "no name";
  }
  if (fchown(fd, probe->old.st_uid, probe->old.st_gid) != 0 && errno != EPERM)
    return verr_raise_errno(VERR_IO, "fchown");
  if (fchmod(fd, probe->old.st_mode & 07777) != 0)
    return verr_raise_errno(VERR_IO, "fchmod");
  fputs("password = hunter2\n", fp);
  return nullptr;
}

// The temporary file of a private file is private from the start: another
// user who opens it before its mode is set would keep reading the new text.
TEST(HdfWriteFileAtomic, TemporaryFileIsNeverWiderThanTheTarget) {
  // A directory others may pass through.
  TempDir dir("hdf_private");
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  std::string target = dir.file("secret.hdf");
  WriteFile(target, "password = old\n");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  Probe probe;
  ASSERT_EQ(stat(target.c_str(), &probe.old), 0);
  mode_t old_umask = umask(022);
  VELERR *err = _hdf_write_atomic(target.c_str(), probing_writer, &probe);
  umask(old_umask);
  EXPECT_EQ(origin_message(err), "<no record>");
  verr_ignore(&err);
  EXPECT_EQ(probe.mode_at_start & ~0600u, 0u)
      << std::oct << probe.mode_at_start;
  if (geteuid() == 0) {
    EXPECT_EQ(probe.other_at_start, strerror(EACCES));
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(target), "password = hunter2\n");
  EXPECT_EQ(dir.entries(), Names{"secret.hdf"}) << "a temporary file was left";
}

// ---- What the new file keeps of the old one ----

struct Status {
  bool ok = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // type bits included
};

Status status_of(const std::string &path, bool follow = true) {
  struct stat st;
  Status s;
  s.ok = (follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) == 0;
  if (s.ok) {
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.mode = st.st_mode;
  }
  return s;
}

// The mode only ever comes from a regular file: a link to a device, or a
// device or FIFO itself, gives a new file as for a missing path; a link to a
// regular file gives that file's mode.
TEST(HdfWriteFileAtomic, ModeComesOnlyFromARegularFile) {
  struct stat null_dev;
  if (stat("/dev/null", &null_dev) != 0 || !S_ISCHR(null_dev.st_mode))
    GTEST_SKIP() << "needs /dev/null";
  Dataset hdf;
  build_example(hdf);
  TempDir dir;
  std::string plain = dir.write("plain.hdf", "a = 1\n");
  ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
  const struct Row {
    int line;
    const char *what;
    std::function<int(const std::string &)> make;
    mode_t want;
  } rows[] = {
      {__LINE__, "a link to /dev/null",
       [](const std::string &p) { return symlink("/dev/null", p.c_str()); },
       0644},
      {__LINE__, "a FIFO",
       [](const std::string &p) { return mkfifo(p.c_str(), 0666); }, 0644},
      {__LINE__, "a link to a regular file of mode 0640",
       [&](const std::string &p) { return symlink(plain.c_str(), p.c_str()); },
       0640},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.what);
    std::string target = dir.file("target.hdf");
    unlink(target.c_str());
    ASSERT_EQ(row.make(target), 0) << strerror(errno);
    mode_t old_umask = umask(022);
    VELERR *err = hdf_write_file_atomic(hdf, target.c_str());
    umask(old_umask);
    ASSERT_OK(err);
    Status made = status_of(target, false);
    EXPECT_TRUE(S_ISREG(made.mode));
    EXPECT_EQ(made.mode & 07777, row.want) << std::oct << made.mode;
    EXPECT_EQ(read_file(target), kExampleIndented);
  }
  Status dev = status_of("/dev/null");
  EXPECT_TRUE(S_ISCHR(dev.mode));
  EXPECT_EQ(dev.mode & 07777, null_dev.st_mode & 07777);
  EXPECT_EQ(read_file(plain), "a = 1\n");
}

// A group the tests give nobody as a supplementary group.
constexpr gid_t kOtherGroup = 4242;

// Runs the atomic writer on path in a child process as nobody (with
// kOtherGroup as a supplementary group): "ok" or the error's message.
std::string write_as_nobody(HDF *hdf, const std::string &path) {
  auto [status, report] = in_child([&](std::string &out) {
    if (setgroups(1, &kOtherGroup) != 0 || setgid(kNobody) != 0 ||
        setuid(kNobody) != 0)
      return 3;
    VELERR *err = hdf_write_file_atomic(hdf, path.c_str());
    out = err == nullptr ? "ok" : origin_message(err);
    verr_ignore(&err);
    return 0;
  });
  return status == 0 ? report : "child failed: " + report;
}

// The new file keeps the old one's owner and group, each where the writer
// may (root both; a member of the group the group, when it may not keep the
// owner), and its set-user-ID and set-group-ID bits only as long as both
// are kept: a file of nobody's rewritten by root stays nobody's, and a
// setuid file of root's rewritten by nobody loses the bit.
TEST(HdfWriteFileAtomic, OwnerGroupAndSetIdBitsAreKeptOnlyTogether) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to make files of other users";
  Dataset hdf;
  build_example(hdf);
  TempDir dir("hdf_owner");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const struct Row {
    int line;
    const char *what;
    bool as_nobody;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
  } rows[] = {
      {__LINE__, "root rewrites nobody's setuid file", false, kNobody, kNobody,
       04755, kNobody, kNobody, 04755},
      {__LINE__, "root rewrites a file of nobody's and another group", false,
       kNobody, kOtherGroup, 02640, kNobody, kOtherGroup, 02640},
      {__LINE__, "nobody rewrites root's setuid and setgid file", true, 0, 0,
       06777, kNobody, kNobody, 0777},
      {__LINE__, "nobody keeps the group it is a member of", true, 0,
       kOtherGroup, 02664, kNobody, kOtherGroup, 0664},
      {__LINE__, "nobody keeps its own file, not root's group", true, kNobody,
       0, 06755, kNobody, kNobody, 04755},
      {__LINE__, "nobody rewrites its own setuid file", true, kNobody, kNobody,
       06755, kNobody, kNobody, 06755},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "row at line " << row.line << ": " << row.what);
    std::string target = dir.write("data.hdf", "old = 1\n");
    ASSERT_EQ(chown(target.c_str(), row.uid, row.gid), 0);
    ASSERT_EQ(chmod(target.c_str(), row.mode), 0);
    if (row.as_nobody) {
      EXPECT_EQ(write_as_nobody(hdf, target), "ok");
    } else {
      ASSERT_OK(hdf_write_file_atomic(hdf, target.c_str()));
    }
    Status made = status_of(target);
    EXPECT_EQ(made.uid, row.want_uid);
    EXPECT_EQ(made.gid, row.want_gid);
    EXPECT_EQ(made.mode & 07777, row.want_mode) << std::oct << made.mode;
    EXPECT_EQ(read_file(target), kExampleIndented);
    ASSERT_EQ(unlink(target.c_str()), 0);
  }
  EXPECT_EQ(dir.entries(), Names{});
}

// An access list in the kernel's format: the owner rw, the named user
// nobody rw, the group r, the mask rw, others r.
std::string acl_for_nobody(bool with_nobody) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  std::vector<Entry> entries = {{0x01, 6, UINT32_MAX}};
  if (with_nobody)
    entries.push_back({0x02, 6, kNobody});
  entries.push_back({0x04, 4, UINT32_MAX});
  if (with_nobody)
    entries.push_back({0x10, 6, UINT32_MAX});
  entries.push_back({0x20, 4, UINT32_MAX});
  uint32_t version = 2;
  std::string value(reinterpret_cast<const char *>(&version), sizeof version);
  for (const Entry &e : entries)
    value.append(reinterpret_cast<const char *>(&e), sizeof e);
  return value;
}

// The value of the extended attribute name of path; "<none>" without one.
std::string attribute(const std::string &path, const char *name) {
  char buf[4096];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// Whether nobody may open path for writing: "opened" or the error text.
std::string write_open_as_nobody(const std::string &path) {
  auto [status, report] = in_child([&](std::string &out) {
    if (!become_nobody())
      return 3;
    int fd = open(path.c_str(), O_WRONLY);
    out = fd >= 0 ? "opened" : strerror(errno);
    return 0;
  });
  return status == 0 ? report : "child failed";
}

// An ACL and the other extended attributes come over to the new file: the
// named user keeps its access and the group gains none. A new file that
// inherits an access list from its directory loses it when the file it
// replaces had none.
TEST(HdfWriteFileAtomic, AclsAndExtendedAttributesAreCarriedOver) {
  Dataset hdf;
  build_example(hdf);
  TempDir dir("hdf_acl");
  std::string target = dir.write("data.hdf", "old = 1\n");
  ASSERT_EQ(chmod(target.c_str(), 0664), 0);
  std::string acl = acl_for_nobody(true);
  if (setxattr(target.c_str(), "system.posix_acl_access", acl.data(),
               acl.size(), 0) != 0)
    GTEST_SKIP() << "the file system refuses ACLs: " << strerror(errno);
  bool user_attrs = setxattr(target.c_str(), "user.origin", "kept", 4, 0) == 0;
  Status before = status_of(target);
  std::string acl_before = attribute(target, "system.posix_acl_access");
  ASSERT_OK(hdf_write_file_atomic(hdf, target.c_str()));
  EXPECT_EQ(read_file(target), kExampleIndented);
  EXPECT_EQ(attribute(target, "system.posix_acl_access"), acl_before);
  if (user_attrs) {
    EXPECT_EQ(attribute(target, "user.origin"), "kept");
  }
  EXPECT_EQ(status_of(target).mode, before.mode) << std::oct << before.mode;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    EXPECT_EQ(write_open_as_nobody(target), "opened");
  }

  // The directory's default list would give nobody access to the new file;
  // the file it replaces gave none.
  std::string plain = dir.write("plain.hdf", "old = 1\n");
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  std::string inherited = acl_for_nobody(true);
  ASSERT_EQ(setxattr(dir.path().c_str(), "system.posix_acl_default",
                     inherited.data(), inherited.size(), 0),
            0)
      << strerror(errno);
  ASSERT_OK(hdf_write_file_atomic(hdf, plain.c_str()));
  EXPECT_EQ(attribute(plain, "system.posix_acl_access"), "<none>");
  EXPECT_EQ(status_of(plain).mode & 07777, 0644u);
  if (geteuid() == 0) {
    EXPECT_EQ(write_open_as_nobody(plain), strerror(EACCES));
  }
  EXPECT_EQ(dir.entries(), (Names{"data.hdf", "plain.hdf"}));
}

// An attribute the writer may not give the new file fails the write, with
// the attribute's name: the target stays as it was, with its attribute.
TEST(HdfWriteFileAtomic, AnAttributeThatCannotBeCarriedOverFailsTheWrite) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give a file a capability";
  Dataset hdf;
  build_example(hdf);
  TempDir dir("hdf_caps");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string target = dir.write("data.hdf", "old = 1\n");
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  // Revision 2 of the capability record: CAP_NET_BIND_SERVICE permitted.
  const uint32_t caps[5] = {0x02000000, 1u << 10, 0, 0, 0};
  if (setxattr(target.c_str(), "security.capability", caps, sizeof caps, 0) !=
      0)
    GTEST_SKIP() << "the file system refuses capabilities: " << strerror(errno);
  std::string before = attribute(target, "security.capability");
  std::string got = write_as_nobody(hdf, target);
  EXPECT_EQ(fnmatch("Unable to give */data.hdf.*.*.* the extended attribute "
                    "security.capability: \\[1\\] *",
                    got.c_str(), 0),
            0)
      << got;
  EXPECT_EQ(read_file(target), "old = 1\n");
  EXPECT_EQ(attribute(target, "security.capability"), before);
  EXPECT_EQ(dir.entries(), Names{"data.hdf"});
}

// A check that refuses the new file stops the write before the rename; the
// check sees the old file's status and the new file's, owner given.
TEST(HdfWriteFileAtomic, ACheckThatFailsLeavesThePathUntouched) {
  TempDir dir;
  std::string target = dir.write("data.hdf", "old = 1\n");
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  struct Seen {
    std::string temp;
    uid_t old_uid = 1, made_uid = 1;
  } seen;
  auto check = [](void *ctx, const struct stat *old,
                  const struct stat *made) -> VELERR * {
    auto *s = static_cast<Seen *>(ctx);
    s->old_uid = old->st_uid;
    s->made_uid = made->st_uid;
    return verr_raise(VERR_IO, "refused");
  };
  auto writer = [](void *ctx, FILE *fp) -> VELERR * {
    return naming_writer(&static_cast<Seen *>(ctx)->temp, fp);
  };
  VELERR *err = _hdf_write_atomic(target.c_str(), writer, &seen, check);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_PASS);  // the writer's frame over the check's
  EXPECT_STREQ(err->function, "hdf_write_file_atomic");
  EXPECT_FAILURE(err, VERR_IO, "refused");
  EXPECT_EQ(seen.old_uid, geteuid());
  EXPECT_EQ(seen.made_uid, geteuid());
  EXPECT_EQ(read_file(target), "old = 1\n");
  EXPECT_EQ(dir.entries(), Names{"data.hdf"});
}

// ---- Disk failures ----// ---- Disk failures ----

void build_bulk(HDF *hdf, int leaves, const char *value) {
  for (int i = 0; i < leaves; i++) {
    std::string name =
        "group" + std::to_string(i / 100) + ".leaf" + std::to_string(i);
    ASSERT_OK(hdf_set_value(hdf, name.c_str(), value));
  }
}

TEST(HdfWriteFile, DiskRefusingWritesFailsWithIoAndLosesNothing) {
  TempDir dir;
  std::string target = dir.file("data.hdf");
  std::string plain = dir.file("plain.hdf");
  WriteFile(target, "old = text\n");
  Dataset hdf;
  build_bulk(hdf, 5000, "a value long enough to pass the limit");
  auto [status, report] = in_child([&](std::string &out) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 16384;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
      return 3;
    int status = 0;
    for (auto writer : {hdf_write_file_atomic, hdf_write_file}) {
      bool plain_writer = writer == hdf_write_file;
      VELERR *err = writer(hdf, plain_writer ? plain.c_str() : target.c_str());
      // The writer's own failure: one raise record in its name.
      std::string functions = chain_functions(err);
      out += origin_message(err) + " from " + functions + "\n";
      if (!verr_match(err, VERR_IO) ||
          functions !=
              (plain_writer ? "hdf_write_file!" : "hdf_write_file_atomic!"))
        status = 1;
      verr_ignore(&err);
    }
    return status;
  });
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find(": [27] "), std::string::npos) << report;  // EFBIG
  EXPECT_EQ(read_file(target), "old = text\n");
  EXPECT_EQ(dir.entries(), (Names{"data.hdf"}));  // no temporary, no plain.hdf
}

// After a failed write only the regular file that was opened is removed: a
// link to a device that refuses writes stays, and so does the device.
TEST(HdfWriteFile, FailedWriteLeavesALinkAndWhatItNames) {
  struct stat full;
  if (stat("/dev/full", &full) != 0 || !S_ISCHR(full.st_mode))
    GTEST_SKIP() << "needs /dev/full";
  TempDir dir;
  Dataset hdf;
  build_example(hdf);
  std::string link = dir.file("full.hdf");
  ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
  VELERR *err = hdf_write_file(hdf, link.c_str());
  EXPECT_EQ(chain_functions(err), "hdf_write_file!");
  EXPECT_FAILURE(err, VERR_IO, "Unable to write " + link + ": \\[28\\] *");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the link was removed";
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// ---- Crash safety ----

TEST(HdfWriteFileAtomic, KilledWriterLeavesOldOrNewFileAndOneTemporaryAtMost) {
  TempDir dir;
  std::string target = dir.file("data.hdf");
  auto version_text = [](int version, Dataset &hdf) {
    build_bulk(hdf, 3000, ("version " + std::to_string(version)).c_str());
    return dump(hdf, HDF_DUMP_INDENTED);
  };
  std::string previous;
  {
    Dataset first;
    previous = version_text(0, first);
    ASSERT_OK(hdf_write_file_atomic(first, target.c_str()));
  }
  // How long one write takes, to spread the kills over it.
  Dataset probe;
  version_text(1, probe);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  ASSERT_OK(hdf_write_file_atomic(probe, dir.file("probe.hdf").c_str()));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  ASSERT_EQ(unlink(dir.file("probe.hdf").c_str()), 0);
  long write_us =
      (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000;
  std::mt19937 rng(20260101);
  std::uniform_int_distribution<long> delay(0, 3 * write_us + 200);

  constexpr int kKills = 220;
  int landed_new = 0, left_temp = 0;
  for (int round = 1; round <= kKills; round++) {
    SCOPED_TRACE(testing::Message() << "kill " << round);
    Dataset next;
    std::string next_text = version_text(round, next);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        VELERR *err = hdf_write_file_atomic(next, target.c_str());
        if (err != nullptr)
          exit_child(2);
      }
    }
    long wait = round % 10 == 0 ? 0 : delay(rng);
    if (wait > 0)
      usleep(static_cast<useconds_t>(wait));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: status " << status;

    std::string text = read_file(target);
    ASSERT_TRUE(text == previous || text == next_text)
        << "the target holds neither the previous nor the new text ("
        << text.size() << " bytes)";
    Dataset back;
    ASSERT_OK(hdf_read_file(back, target.c_str()));
    EXPECT_EQ(dump(back, HDF_DUMP_INDENTED), text);
    if (text == next_text && text != previous)
      landed_new++;
    previous = text;

    // What a killed writer can leave: its one temporary file, named after
    // the target. Clean it up as an operator would.
    Names stray;
    for (const std::string &name : dir.entries())
      if (name != "data.hdf")
        stray.push_back(name);
    ASSERT_LE(stray.size(), 1u);
    for (const std::string &name : stray) {
      EXPECT_TRUE(parse_temp_name(name, "data.hdf")) << name;
      ASSERT_EQ(unlink(dir.file(name).c_str()), 0);
      left_temp++;
    }
  }
  // The kills must have hit both sides of the rename to prove anything.
  EXPECT_GT(landed_new, 0);
  EXPECT_LT(landed_new, kKills);
  RecordProperty("landed_new", landed_new);
  RecordProperty("left_temporary", left_temp);
}

// ---- Round trip ----

// A dataset as plain values, for comparing and printing.
struct Node {
  std::string name;
  std::optional<std::string> value;
  bool is_link = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> attrs;
  std::vector<Node> children;
  bool had_children = false;  // before the normalising of the round trip

  bool operator==(const Node &o) const {
    return name == o.name && value == o.value && is_link == o.is_link &&
           attrs == o.attrs && children == o.children;
  }
};

Node model_of(const HDF *hdf) {
  Node n;
  if (hdf->name != nullptr)
    n.name = hdf->name;
  if (hdf->value != nullptr)
    n.value = hdf->value;
  n.is_link = hdf->is_link != 0;
  for (const HDF_ATTR *a = hdf->attrs; a != nullptr; a = a->next)
    n.attrs.emplace_back(
        a->key, a->value ? std::optional<std::string>(a->value) : std::nullopt);
  for (const HDF *c = hdf->child; c != nullptr; c = c->next)
    n.children.push_back(model_of(c));
  n.had_children = !n.children.empty();
  return n;
}

void print(const Node &n, int depth, std::string &out) {
  out += std::string(2 * depth, ' ') + n.name;
  for (const auto &[k, v] : n.attrs)
    out += " [" + k + "=" + (v ? "\"" + *v + "\"" : "(null)") + "]";
  if (n.value)
    out += std::string(n.is_link ? " : " : " = ") + "\"" + *n.value + "\"";
  out += "\n";
  for (const Node &c : n.children)
    print(c, depth + 1, out);
}

std::string printed(const Node &n) {
  std::string out;
  print(n, 0, out);
  return out;
}

bool is_ws(char c) { return strchr(" \t\n\v\f\r", c) != nullptr && c != '\0'; }

// What a node comes back as after being written in a layout and read, by the
// exceptions of the format: a one-line value is trimmed; a multi-line value
// ends with a line feed and is never a link; an attribute without a value
// reads as "1"; a node without a value loses its attributes; a node that
// writes no line at all does not come back.
void normalise(Node &n, bool paths) {
  if (n.value) {
    std::string &v = *n.value;
    if (v.find('\n') != std::string::npos) {
      n.is_link = false;
      if (v.back() != '\n')
        v += '\n';
    } else {
      size_t b = 0, e = v.size();
      while (b < e && is_ws(v[b]))
        b++;
      while (e > b && is_ws(v[e - 1]))
        e--;
      v = v.substr(b, e - b);
    }
    for (auto &attr : n.attrs)
      if (!attr.second)
        attr.second = "1";
  } else {
    n.attrs.clear();
  }
  std::vector<Node> kept;
  for (Node &c : n.children) {
    normalise(c, paths);
    bool written = c.value || (paths ? !c.children.empty() : c.had_children);
    if (written)
      kept.push_back(std::move(c));
  }
  n.children = std::move(kept);
}

// Random datasets that stress the text format: names of every allowed
// character, values of every byte with line feeds and terminator-like lines,
// attributes of every byte, links, and nodes with both a value and children.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  void fill(HDF *hdf) {
    nodes_ = 0;
    fill_level(hdf, 0);
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string name() {
    static const char chars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string s;
    for (int i = 0, n = 1 + pick(6); i < n; i++)
      s += chars[pick(sizeof chars - 1)];
    return s;
  }

  char any_byte(bool line_feeds) {
    for (;;) {
      char c = static_cast<char>(1 + pick(255));
      if (line_feeds || c != '\n')
        return c;
    }
  }

  std::string bytes(int max, bool line_feeds) {
    std::string s;
    for (int i = 0, n = pick(max + 1); i < n; i++)
      s += any_byte(line_feeds);
    return s;
  }

  std::string multi_line() {
    static const char *pieces[] = {
        "EOM",        "EOM ", "EOM\t", "EOM\r", "EOM\v", "EOM\f", "}",  "{",
        "#include x", " << ", "= ",    "[x]",   "  ",    "\r",    "AB", "XYZQ"};
    std::string s;
    for (int i = 0, n = 1 + pick(8); i < n; i++) {
      switch (pick(4)) {
        case 0: s += pieces[pick(sizeof pieces / sizeof *pieces)]; break;
        case 1: s += bytes(12, false); break;
        case 2: s += std::string(100 + pick(200), 'x'); break;  // long lines
        default: break;
      }
      s += '\n';
    }
    if (pick(3) == 0)
      s.pop_back();  // no line feed at the end
    return s;
  }

  std::string one_line() {
    switch (pick(4)) {
      case 0: return "";
      case 1: return " \t" + bytes(10, false) + " \r";
      default: return bytes(20, false);
    }
  }

  HDF_ATTR *attributes() {
    std::vector<std::pair<std::string, std::optional<std::string>>> kv;
    for (int i = 0, n = pick(4); i < n; i++) {
      static const char key_chars[] = "abcXYZ019";
      std::string key;
      for (int k = 0, len = 1 + pick(3); k < len; k++)
        key += key_chars[pick(sizeof key_chars - 1)];
      switch (pick(5)) {
        case 0: kv.emplace_back(key, std::nullopt); break;
        case 1: kv.emplace_back(key, "1"); break;
        default: kv.emplace_back(key, bytes(16, true)); break;
      }
    }
    HDF_ATTR *head = nullptr;
    HDF_ATTR **tail = &head;
    for (auto &[key, value] : kv) {
      auto *a = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
      a->key = vel_strdup(key.c_str());
      a->value = value ? vel_strdup(value->c_str()) : nullptr;
      *tail = a;
      tail = &a->next;
    }
    return head;
  }

  void fill_level(HDF *parent, int depth) {
    std::vector<std::string>
        used;  // a name once per level: no link gets children
    for (int i = 0, n = pick(depth == 0 ? 8 : 5); i < n && nodes_ < 150; i++) {
      nodes_++;
      std::string child = name();
      if (std::find(used.begin(), used.end(), child) != used.end())
        continue;
      used.push_back(child);
      VELERR *err = nullptr;
      int kind = pick(10);
      if (kind == 0) {
        err = hdf_set_symlink(parent, child.c_str(),
                              pick(4) ? name().c_str() : "a\nb");
      } else {
        std::optional<std::string> value;
        if (kind <= 3)
          value = multi_line();
        else if (kind <= 7)
          value = one_line();
        err = hdf_set_value_attr(parent, child.c_str(),
                                 value ? value->c_str() : nullptr,
                                 pick(3) == 0 ? attributes() : nullptr);
        HDF *node = hdf_get_obj(parent, child.c_str());
        if (err == nullptr && node != nullptr && depth < 4 && pick(3) == 0)
          fill_level(node, depth + 1);
      }
      if (err != nullptr) {
        ADD_FAILURE() << "building the dataset: " << origin_message(err);
        verr_ignore(&err);
      }
    }
  }

  std::mt19937 rng_;
  int nodes_ = 0;
};

struct Layout {
  int dump_type;
  const char *prefix;
};
const Layout kLayouts[] = {{HDF_DUMP_PATHS, nullptr},
                           {HDF_DUMP_PATHS, "pre.fix"},
                           {HDF_DUMP_BLOCKS, nullptr},
                           {HDF_DUMP_INDENTED, nullptr},
                           {5, nullptr}};

TEST(HdfDumpRoundTrip, RandomDatasetsReadBackEqualInEveryLayout) {
  for (unsigned seed = 1; seed <= 500; seed++) {
    Dataset original;
    Generator(seed).fill(original);
    for (const Layout &layout : kLayouts) {
      bool paths = layout.dump_type == HDF_DUMP_PATHS;
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << ", layout " << layout.dump_type
                   << ", prefix "
                   << (layout.prefix ? layout.prefix : "(null)"));
      std::string text = dump(original, layout.dump_type, layout.prefix);
      Dataset back;
      VELERR *err = hdf_read_string(back, text.c_str());
      ASSERT_EQ(err, nullptr) << origin_message(err) << "\n" << text;
      Node want = model_of(original.hdf);
      normalise(want, paths);
      HDF *read_root =
          layout.prefix ? hdf_get_obj(back, layout.prefix) : back.hdf;
      Node got = read_root ? model_of(read_root) : Node();
      if (layout.prefix) {
        EXPECT_LE(model_of(back.hdf).children.size(), 1u);
      }
      got.name = want.name;
      got.value = want.value;
      got.attrs = want.attrs;
      ASSERT_EQ(printed(got), printed(want)) << "written:\n" << text;
      ASSERT_TRUE(got == want);
    }
  }
}

TEST(HdfDumpRoundTrip, ChildrenOfALinkComeBackBelowItsTarget) {
  Dataset hdf;
  ASSERT_OK(hdf_set_value(hdf, "t", "1"));
  ASSERT_OK(hdf_set_value(hdf, "l.c", "2"));
  ASSERT_OK(hdf_set_symlink(hdf, "l", "t"));  // l keeps its child c
  std::string text = dump(hdf, HDF_DUMP_BLOCKS);
  EXPECT_EQ(text, "t = 1\nl : t\nl {\nc = 2\n}\n");
  Dataset back;
  ASSERT_OK(hdf_read_string(back, text.c_str()));
  EXPECT_STREQ(hdf_get_value(back, "t.c", "<missing>"), "2");
  HDF *l = hdf_obj_next(hdf_obj_child(back));
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(l->is_link);
  EXPECT_EQ(l->child, nullptr);
}

TEST(HdfDumpRoundTrip, NamesOutsideTheFormatAreWrittenButDoNotRead) {
  struct Row {
    int line;
    const char *name;
    const char *key;
  } rows[] = {
      {__LINE__, "a-b", nullptr},
      {__LINE__, "a b", nullptr},
      {__LINE__, "ok", "x_y"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    Dataset hdf;
    ASSERT_OK(hdf_set_value_attr(
        hdf, row.name, "1", row.key ? attr_list({{row.key, "v"}}) : nullptr));
    std::string text = dump(hdf, HDF_DUMP_BLOCKS);
    EXPECT_EQ(text.compare(0, strlen(row.name), row.name), 0) << text;
    Dataset back;
    VELERR *err = hdf_read_string(back, text.c_str());
    EXPECT_TRUE(verr_match(err, VERR_PARSE)) << origin_message(err);
    verr_ignore(&err);
  }
}

// ---- The library's own destinations ----

// Emit functions of the test's own, which the writer hands the format call
// of every piece: the text and growth a STRING and a stream should get.
VELERR *format_into_string(void *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = string_appendvf(static_cast<STRING *>(out), fmt, ap);
  va_end(ap);
  return err;
}

VELERR *format_onto_stream(void *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(static_cast<FILE *>(out), fmt, ap);
  va_end(ap);
  return nullptr;
}

// Runs of plain leaves whose lines meet the end of a stream's buffer and of
// a STRING's room at every place, lines longer than the buffer among them,
// and every other kind of node between them.
void build_long_runs(HDF *hdf) {
  std::string value;
  for (int i = 0; i < 700; i++) {
    std::string path =
        "run" + std::to_string(i / 100) + ".k" + std::to_string(i);
    value.assign(static_cast<size_t>(i % 37 == 0 ? 4070 + i % 50 : i % 29),
                 'v');
    switch (i % 50) {
      case 7: ASSERT_OK(hdf_set_symlink(hdf, path.c_str(), "run0.k1")); break;
      case 19: ASSERT_OK(hdf_set_value(hdf, path.c_str(), "two\nlines")); break;
      case 23:
        ASSERT_OK(hdf_set_value_attr(hdf, path.c_str(), "v",
                                     attr_list({{"a", "x"}})));
        break;
      case 31:
        ASSERT_OK(hdf_set_value(hdf, (path + ".below").c_str(), "b"));
        break;
      case 41:
        ASSERT_OK(hdf_set_value(hdf, (path + ".empty").c_str(), nullptr));
        break;
      default:
        ASSERT_OK(hdf_set_value(hdf, path.c_str(), value.c_str()));
        break;
    }
    if (i % 50 == 31)
      ASSERT_OK(hdf_set_value(hdf, path.c_str(), "and a value"));
  }
}

std::string stream_text(FILE *fp) {
  std::string text;
  rewind(fp);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, fp)) > 0;)
    text.append(buf, n);
  return text;
}

// A STRING and a stream get each piece's bytes as they are, and a STRING
// grows as formatting each piece into it makes it grow: compared with the
// format calls, on random datasets and long runs of leaves, in every layout,
// into STRINGs without a buffer and holding 0 to 63 bytes already.
TEST(HdfDumpCb, StringsAndStreamsGetTheTextAndGrowthOfTheFormatCalls) {
  for (unsigned seed = 0; seed <= 40; seed++) {
    Dataset hdf;
    if (seed == 0)
      build_long_runs(hdf);
    else
      Generator(seed).fill(hdf);
    for (const Layout &layout : kLayouts) {
      SCOPED_TRACE(testing::Message()
                   << "dataset " << seed << ", layout " << layout.dump_type
                   << ", prefix "
                   << (layout.prefix ? layout.prefix : "(null)"));
      for (int held = -1; held < 64; held++) {
        STRING got, want;
        string_init(&got);
        string_init(&want);
        if (held >= 0) {
          std::string before(static_cast<size_t>(held), 'h');
          ASSERT_OK(string_append(&got, before.c_str()));
          ASSERT_OK(string_append(&want, before.c_str()));
        }
        vel_seed_rand(seed + 1);
        ASSERT_OK(hdf_dump_str(hdf, layout.prefix, layout.dump_type, &got));
        vel_seed_rand(seed + 1);
        ASSERT_OK(hdf_dump_cb(hdf, layout.prefix, layout.dump_type, 0, &want,
                              format_into_string));
        ASSERT_EQ(got.length, want.length) << "held " << held;
        ASSERT_EQ(got.capacity, want.capacity) << "held " << held;
        if (got.buffer != nullptr) {
          ASSERT_EQ(std::string(got.buffer, got.length + 1),
                    std::string(want.buffer, want.length + 1))
              << "held " << held;
        }
        string_clear(&got);
        string_clear(&want);
      }
      FILE *got = tmpfile();
      FILE *want = tmpfile();
      ASSERT_NE(got, nullptr);
      ASSERT_NE(want, nullptr);
      vel_seed_rand(seed + 1);
      ASSERT_OK(_hdf_dump_fp(hdf, layout.prefix, layout.dump_type, got));
      vel_seed_rand(seed + 1);
      ASSERT_OK(hdf_dump_cb(hdf, layout.prefix, layout.dump_type, 0, want,
                            format_onto_stream));
      EXPECT_EQ(stream_text(got), stream_text(want));
      fclose(got);
      fclose(want);
    }
  }
}

// ---- Allocation failures ----

// The example, a path deep enough to grow the writer's level stack and path
// buffer, and more quoted attributes.
void build_fault_dataset(HDF *hdf) {
  build_example(hdf);
  std::string deep = "deep";
  for (int i = 0; i < 60; i++)
    deep += ".level" + std::to_string(i);
  ASSERT_OK(hdf_set_value(hdf, deep.c_str(), "bottom"));
  ASSERT_OK(hdf_set_value_attr(
      hdf, "many", "v", attr_list({{"k1", "quoted one"}, {"k2", "two"}})));
}

TEST(HdfDumpFaults, StringDumpFailsCleanlyAtEveryAllocation) {
  VEL_REQUIRE_FAULTS();
  Dataset hdf;
  build_fault_dataset(hdf);
  bool repr_failed = false;
  for (const Layout &layout : kLayouts) {
    SCOPED_TRACE(testing::Message()
                 << "layout " << layout.dump_type << " prefix "
                 << (layout.prefix ? layout.prefix : "(null)"));
    std::string full = dump(hdf, layout.dump_type, layout.prefix);
    int failed_runs = fault_sweep([&](long n) {
      STRING str;
      string_init(&str);
      VELERR *err;
      bool fired;
      {
        FaultArm arm(n);
        err = hdf_dump_str(hdf, layout.prefix, layout.dump_type, &str);
        fired = arm.fired();
      }
      std::string got = str.buffer ? std::string(str.buffer, str.length) : "";
      string_clear(&str);
      if (!fired) {
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(got, full);
      } else {
        EXPECT_TRUE(verr_match(err, VERR_NOMEM)) << origin_message(err);
        EXPECT_EQ(full.compare(0, got.size(), got), 0) << "kept: " << got;
        std::string msg = origin_message(err);
        if (msg.rfind("Unable to repr attr ", 0) == 0) {
          repr_failed = true;
          EXPECT_TRUE(msg == "Unable to repr attr x value y" ||
                      msg == "Unable to repr attr k1 value quoted one" ||
                      msg == "Unable to repr attr k2 value two")
              << msg;
        }
      }
      verr_ignore(&err);
      return fired;
    });
    EXPECT_GT(failed_runs, 2);
  }
  EXPECT_TRUE(repr_failed);

  fault_sweep([&](long n) {
    char *s = reinterpret_cast<char *>(1);
    VELERR *err;
    bool fired;
    {
      FaultArm arm(n);
      err = hdf_write_string(hdf, &s);
      fired = arm.fired();
    }
    if (fired) {
      EXPECT_TRUE(verr_match(err, VERR_NOMEM)) << origin_message(err);
      EXPECT_EQ(s, nullptr);
    } else {
      EXPECT_EQ(err, nullptr);
      EXPECT_EQ(std::string(s ? s : ""), dump(hdf, HDF_DUMP_BLOCKS));
    }
    free(s);
    verr_ignore(&err);
    return fired;
  });
}

// The walk's own failures are raised in its name: bare for a child of the
// node written, with one frame for anything deeper.
TEST(HdfDumpFaults, WalkFailuresAreRaisedInItsName) {
  VEL_REQUIRE_FAULTS();
  Dataset hdf;
  build_fault_dataset(hdf);
  FILE *sink = fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  std::map<std::string, std::string> seen;  // raise message: functions
  fault_sweep([&](long n) {
    VELERR *err;
    bool fired;
    {
      FaultArm arm(n);
      err = hdf_dump_format(hdf, 0, sink);
      fired = arm.fired();
    }
    if (fired)
      seen[origin_message(err)] = chain_functions(err);
    verr_ignore(&err);
    return fired;
  });
  fclose(sink);
  const std::string top = "hdf_dump_format > hdf_dump_cb!";
  const std::string deeper = "hdf_dump_format > hdf_dump_cb > hdf_dump_cb!";
  EXPECT_EQ(seen, (std::map<std::string, std::string>{
                      {"Unable to repr attr x value y", deeper},  // b.d
                      {"Unable to repr attr k1 value quoted one", top},
                      {"Unable to repr attr k2 value two", top},
                      {"Unable to allocate writer state for 33 levels", deeper},
                  }));
}

TEST(HdfDumpFaults, EmptyWriteStringWithoutMemory) {
  VEL_REQUIRE_FAULTS();
  Dataset hdf;
  char *s = reinterpret_cast<char *>(1);
  VELERR *err;
  {
    FaultArm arm(1);
    err = hdf_write_string(hdf, &s);
  }
  EXPECT_EQ(s, nullptr);
  EXPECT_FAILURE(err, VERR_NOMEM, "Unable to allocate empty string");
}

// The atomic writer keeps the old file; the plain one removes what it wrote
// before the failure. Neither leaves anything else behind.
TEST(HdfDumpFaults, FileWritersKeepOrRemoveAtEveryAllocation) {
  VEL_REQUIRE_FAULTS();
  Dataset hdf;
  build_fault_dataset(hdf);
  std::string full = dump(hdf, HDF_DUMP_INDENTED);
  struct Row {
    const char *name;
    VELERR *(*write)(HDF *, const char *);
    bool keeps_old;  // else the file is gone after a failure
  };
  const Row rows[] = {
      {"hdf_write_file_atomic", hdf_write_file_atomic, true},
      {"hdf_write_file", hdf_write_file, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::string target = dir.file("data.hdf");
    int failed_runs = fault_sweep([&](long n) {
      WriteFile(target, "old = text\n");
      VELERR *err;
      bool fired;
      {
        FaultArm arm(n);
        err = row.write(hdf, target.c_str());
        fired = arm.fired();
      }
      if (fired) {
        EXPECT_TRUE(verr_match(err, VERR_NOMEM)) << origin_message(err);
        if (row.keeps_old) {
          EXPECT_EQ(read_file(target), "old = text\n");
          EXPECT_EQ(dir.entries(), (Names{"data.hdf"}));
        } else {
          EXPECT_EQ(dir.entries(), Names{});
        }
      } else {
        EXPECT_EQ(err, nullptr) << origin_message(err);
        EXPECT_EQ(read_file(target), full);
        EXPECT_EQ(dir.entries(), (Names{"data.hdf"}));
      }
      verr_ignore(&err);
      return fired;
    });
    EXPECT_GT(failed_runs, 0);
  }
}

// ---- Depth ----
// Last: the memory this leaves to the allocator makes forks slower.

// A stream that only counts what is written to it.
struct Counter {
  size_t bytes = 0;
  size_t lines = 0;
};

FILE *counting_stream(Counter *counter) {
  cookie_io_functions_t io = {};
  io.write = [](void *cookie, const char *buf, size_t size) -> ssize_t {
    auto *c = static_cast<Counter *>(cookie);
    c->bytes += size;
    c->lines += static_cast<size_t>(std::count(buf, buf + size, '\n'));
    return static_cast<ssize_t>(size);
  };
  return fopencookie(counter, "w", io);
}

// A chain of depth nodes read from one line, with every kind of line near
// the deepest block the block layouts open and below it: a sibling with a
// value, a node without a value with attributes (with a child, and without;
// they are not written), attributes on a value, a multi-line value and a
// link.
void build_chain(HDF *hdf, size_t depth) {
  std::string path;
  for (size_t i = 0; i < depth; i++)
    path += i ? ".a" : "a";
  ASSERT_OK(hdf_read_string(hdf, (path + " = v\n").c_str()));
  for (size_t at : {998, 999, 1000, 1001, 1002}) {
    if (at >= depth)
      continue;
    std::string here = path.substr(0, 2 * at - 1) + ".";
    ASSERT_OK(hdf_set_value(hdf, (here + "s").c_str(), "sibling"));
    ASSERT_OK(hdf_set_value_attr(hdf, (here + "t").c_str(), nullptr,
                                 attr_list({{"k", "x y"}})));
    ASSERT_OK(hdf_set_value(hdf, (here + "t.u").c_str(), "1"));
    ASSERT_OK(hdf_set_value_attr(hdf, (here + "e").c_str(), nullptr,
                                 attr_list({{"bare", nullptr}})));
    ASSERT_OK(hdf_set_value_attr(hdf, (here + "k").c_str(), "kv",
                                 attr_list({{"one", "1"}})));
    ASSERT_OK(hdf_set_value(hdf, (here + "m").c_str(), "two\nlines\n"));
    ASSERT_OK(hdf_set_symlink(hdf, (here + "l").c_str(), "a"));
  }
}

// What the library writes, its reader reads: the block layouts nest no
// deeper than the reader takes, and write the deeper levels as path lines.
TEST(HdfDumpDepth, ChainsDeeperThanTheReadersBlocksReadBackInEveryLayout) {
  for (size_t depth : {1002, 5000}) {
    Dataset hdf;
    build_chain(hdf, depth);
    Node want = model_of(hdf.hdf);
    struct Text {
      std::string writer;
      bool paths;
      std::string text;
    };
    std::vector<Text> texts;
    for (const Layout &layout : kLayouts)
      texts.push_back({"hdf_dump_str layout " +
                           std::to_string(layout.dump_type) + " prefix " +
                           (layout.prefix ? layout.prefix : "(null)"),
                       layout.dump_type == HDF_DUMP_PATHS,
                       dump(hdf, layout.dump_type, layout.prefix)});
    char *s = nullptr;
    ASSERT_OK(hdf_write_string(hdf, &s));
    texts.push_back({"hdf_write_string", false, s});
    free(s);
    TempDir dir;
    std::string file = dir.file("deep.hdf");
    ASSERT_OK(hdf_write_file_atomic(hdf, file.c_str()));
    texts.push_back({"hdf_write_file_atomic", false, read_file(file)});
    for (const Text &t : texts) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << ", " << t.writer);
      Dataset back;
      ASSERT_OK(hdf_read_string(back, t.text.c_str()));
      Node expected = want;
      normalise(expected, t.paths);
      HDF *pre = hdf_get_obj(back, "pre.fix");
      Node got = model_of(pre != nullptr ? pre : back.hdf);
      got.name = expected.name;
      ASSERT_EQ(printed(got), printed(expected));
    }
  }
}

TEST(HdfDumpDepth, MillionLevelsDoNotExhaustTheStack) {
  constexpr size_t kDepth = 1000000;
  std::string path;
  path.reserve(2 * kDepth);
  for (size_t i = 0; i < kDepth; i++)
    path += i ? ".a" : "a";
  Dataset hdf;
  ASSERT_OK(hdf_set_value(hdf, path.c_str(), "v"));

  EXPECT_EQ(dump(hdf, HDF_DUMP_PATHS), path + " = v\n");
  EXPECT_EQ(dump(hdf, HDF_DUMP_PATHS, "p"), "p." + path + " = v\n");

  // 999 blocks, then the path of the rest inside the deepest.
  constexpr size_t kBlocks = 999;
  std::string rest = path.substr(2 * kBlocks) + " = v\n";
  std::string blocks = dump(hdf, HDF_DUMP_BLOCKS);
  ASSERT_EQ(blocks.size(), kBlocks * 6 + rest.size());
  EXPECT_EQ(blocks.compare(0, 8, "a {\na {\n"), 0);
  EXPECT_EQ(blocks.compare(kBlocks * 4, rest.size(), rest), 0);
  EXPECT_EQ(blocks.compare(blocks.size() - 4, 4, "}\n}\n"), 0);

  Counter counter;
  FILE *fp = counting_stream(&counter);
  ASSERT_NE(fp, nullptr);
  ASSERT_OK(hdf_dump_format(hdf, 0, fp));
  fclose(fp);
  size_t want = 0;
  for (size_t d = 0; d < kBlocks; d++)
    want += 2 * 2 * std::min<size_t>(d, 127) + 4 + 2;  // "a {" and "}" lines
  want += 2 * 127 + rest.size();
  EXPECT_EQ(counter.bytes, want);
  EXPECT_EQ(counter.lines, 2 * kBlocks + 1);
}

}  // namespace
