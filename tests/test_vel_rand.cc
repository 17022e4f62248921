/*
 * Checks the seeded number generator and the random strings and words built on it. Numbers and
 * strings are compared draw by draw with drand48 run from the same seed, so a change in the
 * formula or in the order of draws fails here. The generator and the word list are shared by the
 * whole process: a test that expects exact values seeds first, and the word tests point the list
 * at temporary files by a reset. The list is read at the first word drawn after that reset, so
 * files are written before that draw, and a file changed later needs another reset to be seen.
 */
#include "vel_rand.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "test_support.h"
#include "vel_rand_priv.h"

namespace {

const char kNoWordsWarning[] =
    "Unable to find dict/words file (looked in /usr/dict/words and "
    "/usr/share/dict/words)";

TEST(RandTest, SeededSequenceIsTheGeneratorsAndRepeats) {
  for (int max : {1000, 7, 1, INT_MAX}) {
    SCOPED_TRACE(::testing::Message() << "max " << max);
    // All expected numbers are drawn before vel_rand is seeded, so the comparison holds even if
    // both sides use the same C library state.
    srand48(42);
    std::vector<int> want;
    for (int i = 0; i < 50; ++i)
      want.push_back(static_cast<int>(drand48() * max));
    // The second round shows that seeding again restarts the sequence instead of continuing it.
    for (int round = 0; round < 2; ++round) {
      vel_seed_rand(42);
      std::vector<int> got;
      for (int i = 0; i < 50; ++i)
        got.push_back(vel_rand(max));
      EXPECT_EQ(got, want) << "round " << round;
    }
  }
}

TEST(RandTest, ResultsStayInRange) {
  struct Row {
    int line, max, low, high;
  };
  // The cast to int drops the fraction toward zero, so a negative max gives results from max + 1
  // to 0: -4.7 becomes -4, and -5 itself is never reached.
  const Row rows[] = {
      {__LINE__, 1, 0, 0},
      {__LINE__, 0, 0, 0},
      {__LINE__, 10, 0, 9},
      {__LINE__, -5, -4, 0},
      {__LINE__, INT_MAX, 0, INT_MAX - 1},
  };
  vel_seed_rand(7);
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "row at line " << row.line << ": max " << row.max);
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i) {
      int r = vel_rand(row.max);
      ASSERT_GE(r, row.low);
      ASSERT_LE(r, row.high);
      seen.insert(r);
    }
    // Narrow ranges must show every value: max 10 has 10 of them, and 2000 draws are ample to meet
    // each. The INT_MAX row is too wide for that and has only its bounds checked.
    if (row.high - row.low < 10) {
      EXPECT_EQ(seen.size(), static_cast<size_t>(row.high - row.low + 1));
    }
  }
}

// Draws of n each in several threads at once, all of them together.
std::multiset<int> draw_in_threads(int threads, int n, int max) {
  // Each thread appends to a vector of its own, so the results need no lock. The outer vector has
  // its full size before a thread starts, which keeps the captured references valid.
  std::vector<std::vector<int>> drawn(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  for (auto &mine : drawn)
    running.emplace_back([&mine, n, max] {
      for (int i = 0; i < n; ++i)
        mine.push_back(vel_rand(max));
    });
  for (auto &th : running)
    th.join();
  // A multiset forgets which thread drew a number, and when, but still counts repeats.
  std::multiset<int> all;
  for (const auto &mine : drawn)
    all.insert(mine.begin(), mine.end());
  return all;
}

// Threads may draw at the same time, the first draw too (which seeds the
// generator): they share one sequence, every number of it drawn once. An
// unlocked generator hands two threads the same number, or skips one.
TEST(RandTest, ThreadsShareOneSequence) {
  // With 80,000 draws below 2^30, about three pairs are equal by pure chance, so the test compares
  // counts of numbers and does not demand that they all differ.
  constexpr int kThreads = 4, kDraws = 20000, kMax = 1 << 30;
  // Unseeding makes the threads race for the first draw. The seed is then unknown, so these
  // numbers can only be checked for range.
  vel_rand_unseed();
  for (int r : draw_in_threads(kThreads, kDraws, kMax)) {
    ASSERT_GE(r, 0);
    ASSERT_LT(r, kMax);
  }

  // One thread draws the whole sequence as the reference; the same seed is then set again for the
  // threads, whose interleaving may vary without changing the multiset.
  vel_seed_rand(42);
  std::multiset<int> want;
  for (int i = 0; i < kThreads * kDraws; ++i)
    want.insert(vel_rand(kMax));
  vel_seed_rand(42);
  EXPECT_TRUE(draw_in_threads(kThreads, kDraws, kMax) == want);
}

// What vel_rand_string must write after srand48(seed): the length first,
// then one draw per byte.
std::string reference_string(long seed, int max) {
  srand48(seed);
  // The factor is below 1, so the length is at most max - 2: for max 10 it runs from 0 to 8,
  // leaving room for the NUL in max - 1 bytes.
  int len = static_cast<int>(drand48() * (max - 1));
  std::string s;
  for (int i = 0; i < len; ++i) {
    // 32 plus 0 to 94 covers the space up to '~'. A slash, 47, is replaced by a space without
    // another draw, so the sequence stays in step.
    char c = static_cast<char>(32 + static_cast<int>(drand48() * 95));
    s += c == '/' ? ' ' : c;
  }
  return s;
}

TEST(RandStringTest, PrintableTextOfZeroToMaxMinusTwoBytes) {
  for (int max : {2, 3, 10, 200}) {
    SCOPED_TRACE(::testing::Message() << "max " << max);
    std::set<size_t> lengths;
    bool saw_space = false;
    for (long seed = 1; seed <= 300; ++seed) {
      // Exactly max - 1 bytes, so a byte written past them shows up under
      // the address sanitizer.
      std::unique_ptr<char[]> buf(new char[max - 1]);
      vel_seed_rand(seed);
      ASSERT_EQ(vel_rand_string(buf.get(), max), 0);
      std::string got(buf.get());
      ASSERT_EQ(got, reference_string(seed, max)) << "seed " << seed;
      ASSERT_LE(got.size(), static_cast<size_t>(max - 2));
      for (char c : got) {
        ASSERT_GE(c, ' ');
        ASSERT_LE(c, '~');
        ASSERT_NE(c, '/');
      }
      lengths.insert(got.size());
      saw_space = saw_space || got.find(' ') != std::string::npos;
    }
    EXPECT_EQ(*lengths.begin(), 0u);
    // Up to max 10 there are at most nine lengths, and 300 seeds reach the longest. For 200 there
    // are 199, so the longest is not demanded; those texts are long enough to require a space
    // instead, which max 2, always empty, could never show.
    if (max <= 10) {
      EXPECT_EQ(*lengths.rbegin(), static_cast<size_t>(max - 2));
    } else {
      EXPECT_TRUE(saw_space);
    }
  }
}

TEST(RandStringTest, MaxBelowTwoGivesTheEmptyText) {
  // A negative max once gave a negative length and a NUL written before
  // the buffer.
  for (int max : {1, 0, -1, -100, INT_MIN}) {
    SCOPED_TRACE(::testing::Message() << "max " << max);
    for (long seed = 1; seed <= 20; ++seed) {
      std::unique_ptr<char[]> buf(new char[1]);
      // The marker proves that the NUL is really written. The caller therefore has to supply one
      // byte even when max is zero or negative.
      buf[0] = 'x';
      vel_seed_rand(seed);
      EXPECT_EQ(vel_rand_string(buf.get(), max), 0);
      EXPECT_EQ(buf[0], '\0');
    }
  }
}

// Word files in a directory of their own; the word list is reloaded from
// them for each test and released afterwards.
class RandWordTest : public ::testing::Test {
 protected:
  // Only the paths are set here; neither file exists until a test writes it.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    first_ = dir_.file("first");
    second_ = dir_.file("second");
    use_files();
  }
  // Null for both paths also brings back the system word files, so no later test inherits these
  // temporary paths.
  void TearDown() override { vel_rand_words_reset(nullptr, nullptr); }
  void use_files() { vel_rand_words_reset(first_.c_str(), second_.c_str()); }
  // The words met in many draws.
  static std::set<std::string> draw_words(int max = 1024) {
    std::set<std::string> seen;
    std::vector<char> buf(max);
    // The fixed seed makes the draws repeatable, and 500 of them are ample to meet every word of
    // the short lists used here. The default max exceeds the longest piece of 255 bytes, so no
    // word is cut.
    vel_seed_rand(3);
    for (int i = 0; i < 500; ++i) {
      if (vel_rand_word(buf.data(), max) != 0) {
        ADD_FAILURE() << "no word in draw " << i;
        break;
      }
      seen.insert(buf.data());
    }
    return seen;
  }

  TempDir dir_{"vel_rand"};
  std::string first_, second_;
};

TEST_F(RandWordTest, WordIsCutToMaxMinusOneAndPaddedWithNuls) {
  WriteFile(first_, "hello\n");
  struct Row {
    int line, max;
    const char *want;
  };
  const Row rows[] = {
      {__LINE__, 4, "hel"},   {__LINE__, 1, ""},       {__LINE__, 5, "hell"},
      {__LINE__, 6, "hello"}, {__LINE__, 12, "hello"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "row at line " << row.line << ": max " << row.max);
    std::unique_ptr<char[]> buf(new char[row.max]);
    // Filling with 'x' exposes any byte left unwritten: for max 12, "hello" must be followed by
    // seven NULs, not just one.
    memset(buf.get(), 'x', row.max);
    ASSERT_EQ(vel_rand_word(buf.get(), row.max), 0);
    EXPECT_STREQ(buf.get(), row.want);
    for (int i = static_cast<int>(strlen(row.want)); i < row.max; ++i)
      EXPECT_EQ(buf[i], '\0') << "byte " << i;
  }
}

TEST_F(RandWordTest, EveryPieceOfTheFileIsAWord) {
  struct Row {
    int line;
    const char *name;
    std::string text;
    std::set<std::string> words;
  };
  // A piece holds at most 255 bytes, so the 300 b's become two words, of 255 and 45 bytes.
  const std::string a255(255, 'a'), b300(300, 'b');
  const Row rows[] = {
      {__LINE__, "one empty line", "\n", {""}},
      {__LINE__, "no final line feed", "one\ntwo", {"one", "two"}},
      {__LINE__,
       "kept as written",
       "Zoë's\nCAPS\n\nx y\r\n",
       {"Zoë's", "CAPS", "", "x y\r"}},
      // A piece of 255 bytes leaves its line feed for the next read.
      {__LINE__, "line of 255", a255 + "\nz\n", {a255, "", "z"}},
      {__LINE__,
       "line of 300",
       b300 + "\n",
       {b300.substr(0, 255), b300.substr(255)}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "row at line " << row.line << ": " << row.name);
    WriteFile(first_, row.text);
    use_files();
    EXPECT_EQ(draw_words(), row.words);
  }
}

TEST_F(RandWordTest, FirstFileThatOpensWins) {
  WriteFile(second_, "second\n");
  EXPECT_EQ(draw_words(), std::set<std::string>{"second"});
  WriteFile(first_, "first\n");
  // The list loaded from the second file is kept until this reset, even though the first file now
  // exists.
  use_files();
  EXPECT_EQ(draw_words(), std::set<std::string>{"first"});
}

TEST_F(RandWordTest, ListIsLoadedOnceAndKept) {
  WriteFile(first_, "alpha\nbeta\n");
  EXPECT_EQ(draw_words(), (std::set<std::string>{"alpha", "beta"}));
  WriteFile(first_, "gamma\n");
  EXPECT_EQ(draw_words(), (std::set<std::string>{"alpha", "beta"}));
  unlink(first_.c_str());
  EXPECT_EQ(draw_words(), (std::set<std::string>{"alpha", "beta"}));
}

TEST_F(RandWordTest, NoWordFileWarnsOnceThenFailsSilently) {
  char buf[8] = "keep";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vel_rand_word(buf, sizeof(buf)), -1);
  std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(buf, "keep");
  // One warning line: "[%m/%d %T] " and the text.
  ASSERT_GE(first.size(), 17u) << first;
  // The stamp takes 17 characters: 1 for the bracket, 5 for the date, a space, 8 for the time,
  // then the closing bracket and a space.
  EXPECT_TRUE(::testing::internal::RE::FullMatch(
      first.substr(0, 17),
      "\\[[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\] "))
      << first;
  EXPECT_EQ(first.substr(17), std::string(kNoWordsWarning) + "\n");

  // The file appearing later changes nothing: the search is not repeated.
  WriteFile(first_, "late\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(vel_rand_word(buf, sizeof(buf)), -1);
  EXPECT_EQ(vel_rand_word(buf, sizeof(buf)), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(buf, "keep");
}

TEST_F(RandWordTest, EmptyFileAndBadMaxGiveNoWord) {
  WriteFile(first_, "");
  char buf[8] = "keep";
  EXPECT_EQ(vel_rand_word(buf, sizeof(buf)), -1);
  EXPECT_STREQ(buf, "keep");

  WriteFile(first_, "word\n");
  // The empty list just loaded would otherwise stay, and the failures below would not come from
  // max alone.
  use_files();
  for (int max : {0, -1}) {
    SCOPED_TRACE(::testing::Message() << "max " << max);
    EXPECT_EQ(vel_rand_word(buf, max), -1);
    EXPECT_STREQ(buf, "keep");
  }
}

// A list given on one side only is loaded from that side.
TEST_F(RandWordTest, OneWordFileGiven) {
  WriteFile(first_, "one\n");
  WriteFile(second_, "two\n");
  struct Row {
    int line;
    bool first, second;  // given to the reset
    const char *want;
  } rows[] = {
      {__LINE__, true, false, "one"},
      {__LINE__, false, true, "two"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    // Both files exist, so the word drawn shows which path was used and that a null one is passed
    // over.
    vel_rand_words_reset(row.first ? first_.c_str() : nullptr,
                         row.second ? second_.c_str() : nullptr);
    EXPECT_EQ(draw_words(), std::set<std::string>{row.want});
  }
}

// Whichever outcome this machine gives, it is the documented one: a word
// of the first of the two system files that can be read.
TEST_F(RandWordTest, SystemWordFile) {
  vel_rand_words_reset(nullptr, nullptr);
  const char *system_file = nullptr;
  for (const char *path : {"/usr/dict/words", "/usr/share/dict/words"})
    if (system_file == nullptr && access(path, R_OK) == 0)
      system_file = path;
  bool have_file = system_file != nullptr;
  char buf[64] = "";
  ::testing::internal::CaptureStderr();
  int result = vel_rand_word(buf, sizeof(buf));
  std::string err = ::testing::internal::GetCapturedStderr();
  if (have_file) {
    EXPECT_EQ(result, 0);
    EXPECT_LT(strlen(buf), sizeof(buf));
    EXPECT_EQ(err, "");
    std::ifstream words(system_file);
    bool listed = false;
    // The word may have been cut to 63 bytes to fit the buffer, so each line is cut the same way
    // before comparing.
    for (std::string line; !listed && std::getline(words, line);)
      listed = line.substr(0, sizeof(buf) - 1) == buf;
    EXPECT_TRUE(listed) << "'" << buf << "' is no word of " << system_file;
  } else {
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find(kNoWordsWarning), std::string::npos) << err;
  }
}

TEST_F(RandWordTest, AllocationFailuresLoseWordsButNeverFail) {
  VEL_REQUIRE_FAULTS();
  WriteFile(first_, "one\ntwo\nthree\n");
  const std::set<std::string> all = {"one", "two", "three"};
  int failed_runs = fault_sweep([&](long n) {
    // Each run needs an unloaded list, or the load and its allocations would not happen again.
    use_files();
    char buf[16] = "keep";
    int result;
    bool fired;
    ::testing::internal::CaptureStderr();
    {
      // The inner scope limits the injected failure to this one call; fired() is read before the
      // arm goes away.
      FaultArm arm(n);
      result = vel_rand_word(buf, sizeof(buf));
      fired = arm.fired();
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    if (result == -1) {
      // Only a list that could not be created; the failure is logged and
      // the next call tries again.
      EXPECT_STREQ(buf, "keep");
      EXPECT_NE(err.find("Traceback"), std::string::npos) << err;
      EXPECT_EQ(vel_rand_word(buf, sizeof(buf)), 0);
    } else {
      EXPECT_EQ(result, 0);
    }
    // On both paths buf now holds a word, from the first call or from the retry. Lost words may
    // shorten the list but must not leave a damaged one.
    EXPECT_EQ(all.count(buf), 1u) << buf;
    return fired;
  });
  // Guards against a sweep in which no allocation failed, which would pass without testing
  // anything.
  EXPECT_GT(failed_runs, 0);
}

}  // namespace
