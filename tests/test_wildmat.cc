// Tests of wildmat and wildmatcase.
#include "wildmat.h"

#include <gtest/gtest.h>

#include <ctype.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Printable form of a text or pattern for failure messages.
std::string shown(const std::string &bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
  }
  return "\"" + out + "\"";
}

// A heap copy of exactly the string and its NUL, so that AddressSanitizer
// reports any read past the terminator.
std::unique_ptr<char[]> exact(const std::string &s) {
  std::unique_ptr<char[]> copy(new char[s.size() + 1]);
  memcpy(copy.get(), s.c_str(), s.size() + 1);
  return copy;
}

struct Row {
  const char *pattern;
  const char *text;
  int sensitive;    // wildmat
  int insensitive;  // wildmatcase
};

const Row kRows[] = {
    // one star, empty pattern, empty text
    {"*", "", 1, 1},
    {"*", "anything", 1, 1},
    {"", "", 1, 1},
    {"", "a", 0, 0},
    {"**", "", 1, 1},
    {"a", "", 0, 0},
    // stars
    {"*.txt", "notes.txt", 1, 1},
    {"*.txt", ".txt", 1, 1},
    {"*.txt", "notes.txt.bak", 0, 0},
    {"*.txt", "notes.TXT", 0, 1},
    {"a*b*c", "abc", 1, 1},
    {"a*b*c", "aXXbYYc", 1, 1},
    {"a*b*c", "acb", 0, 0},
    {"a**b", "aXb", 1, 1},
    {"a**b", "ab", 1, 1},
    {"a**b", "aXbc", 0, 0},
    {"a*", "a", 1, 1},
    {"*a", "", 0, 0},
    {"*ab", "aab", 1, 1},
    {"*a*a", "aba", 1, 1},
    {"*a*a", "ab", 0, 0},
    {"a*b*", "aXbYb", 1, 1},
    {"*?", "", 0, 0},
    {"*?", "x", 1, 1},
    // question mark
    {"a?c", "abc", 1, 1},
    {"a?c", "ac", 0, 0},
    {"a?c", "abbc", 0, 0},
    {"?", "\xff", 1, 1},
    // sets and ranges
    {"[a-c]x", "bx", 1, 1},
    {"[a-c]x", "dx", 0, 0},
    {"[^a-c]x", "dx", 1, 1},
    {"[^a-c]x", "bx", 0, 0},
    {"[]a]", "]", 1, 1},
    {"[]a]", "a", 1, 1},
    {"[]a]", "b", 0, 0},
    {"[-a]", "-", 1, 1},
    {"[-a]", "a", 1, 1},
    {"[a-]", "a", 1, 1},
    {"[a-]", "-", 1, 1},
    {"[a-]", "b", 0, 0},
    {"[^]]", "]", 0, 0},
    {"[^]]", "x", 1, 1},
    {"[^-]", "-", 0, 0},
    {"[a-c-e]", "d", 1, 1},
    {"[a-c-e]", "e", 1, 1},
    {"[a-c-e]", "-", 0, 0},
    {"[a-c-e]", "f", 0, 0},
    {"[]-a]", "_", 1, 0},  // "]" bounds a range when it stands first
    {"[--a]", "-", 1, 1},
    {"[c-a]", "b", 0, 0},  // lower bound above upper: holds nothing
    {"[\\]", "\\", 1, 1},  // no escape inside a set
    {"[\\]]", "\\]", 1, 1},
    {"[^a]", "", 0, 0},
    {"x[ab]y", "xby", 1, 1},
    // bytes compare as signed values
    {"[\x01-\x7f]", "\x80", 0, 0},
    {"[\x80-\x01]", "\xff", 1, 1},
    {"[\x80-\x01]", "\x01", 1, 1},
    {"[\x80-\x01]", "a", 0, 0},
    {"[\x01-\xff]", "\x05", 0, 0},
    {"[\x01-\xff]", "\xff", 0, 0},
    {"[^\x01-\xff]", "\x05", 1, 1},
    // backslash
    {"\\*", "*", 1, 1},
    {"\\*", "x", 0, 0},
    {"\\*", "", 0, 0},
    {"a\\?", "a?", 1, 1},
    {"a\\?", "ab", 0, 0},
    {"\\\\", "\\", 1, 1},
    {"\\[a]", "[a]", 1, 1},
    {"\\a", "A", 0, 1},
    {"x\\", "x\\", 0, 0},  // a backslash that ends the pattern never matches
    {"x\\", "x", 0, 0},
    {"*\\", "x", 0, 0},
    // case
    {"ABC", "abc", 0, 1},
    {"a[b-c]C", "ABC", 0, 1},
    {"[A-Z]", "q", 0, 1},
    {"[^a-z]", "Q", 1, 0},
    {"[Z-a]", "_", 1, 0},    // upper-cased bounds Z..A hold nothing
    {"\xe9", "\xc9", 0, 0},  // only ASCII letters change case
    {"?", "Q", 1, 1},
    // sets left open at the end of the pattern
    {"ab[c", "abc", 1, 1},
    {"ab[c", "abcd", 0, 0},
    {"ab[c", "ab", 0, 0},
    {"ab[c", "abd", 0, 0},
    {"[", "[", 0, 0},
    {"[", "", 0, 0},
    {"[^", "x", 1, 1},
    {"[^", "xy", 0, 0},
    {"*[^", "xyz", 1, 1},
    {"[]", "]", 1, 1},
    {"[^]", "]", 0, 0},
    {"*[c", "abc", 1, 1},
    {"*[c", "abcd", 0, 0},
    // a "-" that ends an unclosed set is a member
    {"[a-", "a", 1, 1},
    {"[a-", "-", 1, 1},
    {"[a-", "b", 0, 0},
    {"[a-", "a-", 0, 0},
    {"[^a-", "b", 1, 1},
    {"[^a-", "-", 0, 0},
    {"[a-c-", "b", 1, 1},
    {"[a-c-", "-", 1, 1},
    {"[-", "-", 1, 1},
    {"*[a-", "xx-", 1, 1},
    {"[A-", "a", 0, 1},
};

TEST(Wildmat, Table) {
  for (const Row &row : kRows) {
    auto pattern = exact(row.pattern);
    auto text = exact(row.text);
    SCOPED_TRACE(::testing::Message() << "pattern " << shown(row.pattern)
                                      << ", text " << shown(row.text));
    EXPECT_EQ(wildmat(text.get(), pattern.get()), row.sensitive);
    EXPECT_EQ(wildmatcase(text.get(), pattern.get()), row.insensitive);
  }
}

TEST(Wildmat, NullArgumentsMatchNothing) {
  EXPECT_EQ(wildmat(nullptr, "*"), 0);
  EXPECT_EQ(wildmat("a", nullptr), 0);
  EXPECT_EQ(wildmatcase(nullptr, "*"), 0);
  EXPECT_EQ(wildmatcase("a", nullptr), 0);
}

// A plain backtracking matcher over whole tokens, as a reference for the
// star handling: it tries every starting point of every star.
bool reference(const std::vector<std::string> &tokens, size_t at,
               const std::string &text, size_t pos) {
  if (at == tokens.size())
    return pos == text.size();
  const std::string &token = tokens[at];
  if (token == "*") {
    for (size_t start = pos; start <= text.size(); ++start)
      if (reference(tokens, at + 1, text, start))
        return true;
    return false;
  }
  if (pos == text.size())
    return false;
  char c = text[pos];
  bool accepted = token == "?" || (token == "[ab]" && (c == 'a' || c == 'b')) ||
                  (token == "[^a]" && c != 'a') ||
                  (token == "\\a" && c == 'a') || token == std::string(1, c);
  return accepted && reference(tokens, at + 1, text, pos + 1);
}

// Every pattern of up to four tokens against every text of up to five
// bytes over {a, b}: the matcher must agree with the reference.
TEST(Wildmat, AgreesWithBacktrackingReference) {
  const std::vector<std::string> kTokens = {"a",    "b",    "*",  "?",
                                            "[ab]", "[^a]", "\\a"};
  std::vector<std::string> texts = {""};
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].size() < 5) {
      texts.push_back(texts[i] + "a");
      texts.push_back(texts[i] + "b");
    }
  int mismatches = 0;
  std::vector<std::string> tokens;
  std::function<void()> each_pattern = [&] {
    std::string pattern;
    for (const std::string &t : tokens)
      pattern += t;
    for (const std::string &text : texts) {
      int want = reference(tokens, 0, text, 0);
      if (wildmat(text.c_str(), pattern.c_str()) != want && ++mismatches < 10)
        ADD_FAILURE() << "pattern " << shown(pattern) << ", text "
                      << shown(text) << ": want " << want;
    }
    if (tokens.size() == 4)
      return;
    for (const std::string &t : kTokens) {
      tokens.push_back(t);
      each_pattern();
      tokens.pop_back();
    }
  };
  each_pattern();
  EXPECT_EQ(mismatches, 0);
}

// Every pattern of up to three tokens, letters in either case, against every
// text of up to four bytes over {a, A, b, B}: ignoring case must give what
// the case-sensitive matcher gives on the lower-cased pattern and text. Stars
// before a literal of either case are covered, which skip ahead to it.
TEST(Wildmat, IgnoringCaseAgreesWithLowerCasedInputs) {
  const std::vector<std::string> kTokens = {"a",    "B",    "*",  "?",
                                            "[aB]", "[^A]", "\\b"};
  std::vector<std::string> texts = {""};
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].size() < 4)
      for (char c : {'a', 'A', 'b', 'B'})
        texts.push_back(texts[i] + c);
  auto lower = [](std::string s) {
    for (char &c : s)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Patterns by number of tokens: every one of n tokens, for n = 0 to 3.
  std::vector<std::vector<std::string>> patterns = {{""}};
  for (size_t n = 1; n <= 3; ++n) {
    patterns.emplace_back();
    for (const std::string &shorter : patterns[n - 1])
      for (const std::string &t : kTokens)
        patterns[n].push_back(shorter + t);
  }
  int mismatches = 0;
  for (const auto &of_size : patterns)
    for (const std::string &pattern : of_size)
      for (const std::string &text : texts) {
        int want = wildmat(lower(text).c_str(), lower(pattern).c_str());
        if (wildmatcase(text.c_str(), pattern.c_str()) != want &&
            ++mismatches < 10)
          ADD_FAILURE() << "pattern " << shown(pattern) << ", text "
                        << shown(text) << ": want " << want;
      }
  EXPECT_EQ(mismatches, 0);
}

// Patterns far longer than any stack would allow one frame per star.
TEST(Wildmat, ManyStarsUseNoDeepRecursion) {
  std::string pattern;
  for (int i = 0; i < 200000; ++i)
    pattern += "*a";
  std::string text(200000, 'a');
  EXPECT_EQ(wildmat(text.c_str(), pattern.c_str()), 1);
  EXPECT_EQ(wildmat(text.c_str(), (pattern + "b").c_str()), 0);
}

}  // namespace
