// Wildcard matching: one matcher, instantiated for each case mode.
#include "wildmat.h"

#include <string.h>

namespace {

// Results of the matchers. GIVE_UP means that the text ran out while the
// pattern still needed a byte: no later starting point of any enclosing star
// can match either, since it would leave even less text.
constexpr int MATCH = 1;
constexpr int NO_MATCH = 0;
constexpr int GIVE_UP = -1;

// A byte as the matcher compares it: signed, and in the case-insensitive
// mode with a to z upper-cased. Other bytes are never changed, whatever the
// locale says.
template <bool IgnoreCase>
constexpr int fold(char byte) {
  // NOLINTNEXTLINE(bugprone-signed-char-misuse): signed, as said above
  int value = static_cast<signed char>(byte);
  if (IgnoreCase && value >= 'a' && value <= 'z')
    return value - ('a' - 'A');
  return value;
}

// Tests the folded text byte t against the set that starts at *pattern (just
// after its "["). Leaves *pattern at the closing "]", or at the terminating
// NUL of an unclosed set; never reads past that NUL.
template <bool IgnoreCase>
bool set_accepts(const char **pattern, int t) {
  const char *p = *pattern;
  bool negated = *p == '^';
  if (negated)
    ++p;
  bool matched = false;
  int last = 0;  // the byte before a "-": a member or a range's upper bound
  if (*p == ']' || *p == '-') {
    last = fold<IgnoreCase>(*p);
    matched = last == t;
    ++p;
  }
  for (; *p != '\0' && *p != ']'; ++p) {
    // A "-" before the closing "]" or before the end of an unclosed set
    // bounds no range: it is a member like any other byte.
    if (*p == '-' && p[1] != ']' && p[1] != '\0') {
      int upper = fold<IgnoreCase>(*++p);
      if (last <= t && t <= upper)
        matched = true;
      last = upper;
      continue;
    }
    last = fold<IgnoreCase>(*p);
    if (last == t)
      matched = true;
  }
  *pattern = p;
  return matched != negated;
}

// Where a star followed by the literal byte lit can next try the rest of
// the pattern: the first byte of text, from here on, that equals lit (folded
// as the matcher compares), or null when there is none, so that the star
// does not try, one by one, starting points that fail at their first byte.
template <bool IgnoreCase>
const char *next_start(const char *text, char lit) {
  char other = lit;  // the other case of an ASCII letter, when ignored
  if (IgnoreCase && lit >= 'a' && lit <= 'z')
    other = static_cast<char>(lit - ('a' - 'A'));
  else if (IgnoreCase && lit >= 'A' && lit <= 'Z')
    other = static_cast<char>(lit + ('a' - 'A'));
  if (other == lit)
    return strchr(text, lit);
  for (; *text != '\0'; ++text)
    if (*text == lit || *text == other)
      return text;
  return nullptr;
}

// True for a pattern byte that matches only itself.
constexpr bool is_literal(char c) {
  return c != '\0' && c != '*' && c != '?' && c != '[' && c != '\\';
}

// Matches text against pattern: MATCH, NO_MATCH or GIVE_UP.
//
// The usual formulation recurses at each star, trying the rest of the pattern
// at every later starting point and returning the first result that is not
// NO_MATCH. A star itself never answers NO_MATCH: it either finds a match or
// runs out of text and gives up, and its caller returns that answer at once.
// So once a later star is reached, no earlier star is ever resumed, and only
// the latest star needs a resume point: the recursion flattens into this
// loop, with the same results and constant stack depth.
template <bool IgnoreCase>
int match(const char *text, const char *p) {
  const char *star_pattern = nullptr;  // the pattern after the latest star
  const char *star_text = nullptr;     // where that star's run now ends
  for (;;) {
    bool accepted = false;
    if (*p == '\0') {
      if (*text == '\0')
        return MATCH;
    } else if (*p == '*') {
      while (*p == '*')
        ++p;
      if (*p == '\0')
        return MATCH;
      if (is_literal(*p)) {
        text = next_start<IgnoreCase>(text, *p);
        if (text == nullptr)
          return GIVE_UP;
      }
      star_pattern = p;
      star_text = text;
      continue;
    } else if (*text == '\0') {
      return GIVE_UP;
    } else {
      int t = fold<IgnoreCase>(*text);
      switch (*p) {
        case '?':
          accepted = true;
          ++p;
          break;
        case '[':
          ++p;
          accepted = set_accepts<IgnoreCase>(&p, t);
          if (*p == ']')
            ++p;
          break;
        case '\\':
          // A backslash that ends the pattern compares the NUL after it.
          ++p;
          accepted = fold<IgnoreCase>(*p) == t;
          if (*p != '\0')
            ++p;
          break;
        default:
          accepted = fold<IgnoreCase>(*p) == t;
          ++p;
          break;
      }
      if (accepted) {
        ++text;
        continue;
      }
    }
    // No match from here: let the latest star take one more byte.
    if (star_pattern == nullptr)
      return NO_MATCH;
    ++star_text;
    if (*star_text == '\0')
      return GIVE_UP;
    if (is_literal(*star_pattern)) {
      star_text = next_start<IgnoreCase>(star_text, *star_pattern);
      if (star_text == nullptr)
        return GIVE_UP;
    }
    text = star_text;
    p = star_pattern;
  }
}

int DoMatch(const char *text, const char *pattern) {
  return match<false>(text, pattern);
}

int DoMatchCaseInsensitive(const char *text, const char *pattern) {
  return match<true>(text, pattern);
}

// The entry points' answer: a lone star matches any text at once, and a
// give-up counts as no match.
int whole_match(const char *text, const char *pattern,
                int (*matcher)(const char *, const char *)) {
  if (text == nullptr || pattern == nullptr)
    return 0;
  if (pattern[0] == '*' && pattern[1] == '\0')
    return 1;
  return matcher(text, pattern) == MATCH;
}

}  // namespace

int wildmat(const char *text, const char *pattern) {
  return whole_match(text, pattern, DoMatch);
}

int wildmatcase(const char *text, const char *pattern) {
  return whole_match(text, pattern, DoMatchCaseInsensitive);
}
