// wildmat and wildmatcase against a plain reference: the pattern is parsed
// into elements and matched by dynamic programming over (text, element)
// positions, so the reference needs no give-up logic and cannot blow up.
// Input: the pattern, a NUL byte, the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <vel_util/wildmat.h>

namespace {

struct Element {
  enum Kind { kStar, kAny, kByte, kSet } kind;
  int byte = 0;  // kByte
  bool negated = false;
  std::vector<int> members;
  std::vector<std::pair<int, int>> ranges;
};

int fold(unsigned char c, bool ignore_case) {
  int v = static_cast<signed char>(c);
  return ignore_case && v >= 'a' && v <= 'z' ? v - 32 : v;
}

std::vector<Element> parse(const std::string &pat, bool ic) {
  std::vector<Element> out;
  size_t i = 0, n = pat.size();
  while (i < n) {
    Element e{};
    unsigned char c = pat[i];
    if (c == '*') {
      while (i < n && pat[i] == '*')
        i++;
      e.kind = Element::kStar;
    } else if (c == '?') {
      e.kind = Element::kAny;
      i++;
    } else if (c == '\\') {
      e.kind = Element::kByte;
      // A final backslash stands for the NUL, which no text byte equals.
      e.byte = i + 1 < n ? fold(pat[i + 1], ic) : 0;
      i += 2;
    } else if (c == '[') {
      e.kind = Element::kSet;
      i++;
      if (i < n && pat[i] == '^') {
        e.negated = true;
        i++;
      }
      int last = 0;
      if (i < n && (pat[i] == ']' || pat[i] == '-')) {
        last = fold(pat[i++], ic);
        e.members.push_back(last);
      }
      while (i < n && pat[i] != ']') {
        if (pat[i] == '-' && i + 1 < n && pat[i + 1] != ']') {
          int upper = fold(pat[i + 1], ic);
          e.ranges.push_back({last, upper});
          last = upper;
          i += 2;
        } else {
          last = fold(pat[i++], ic);
          e.members.push_back(last);
        }
      }
      i++;  // the closing bracket, or past the end of an unclosed set
    } else {
      e.kind = Element::kByte;
      e.byte = fold(c, ic);
      i++;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool accepts(const Element &e, int t) {
  switch (e.kind) {
    case Element::kAny: return true;
    case Element::kByte: return e.byte == t;
    case Element::kSet: {
      bool in = false;
      for (int m : e.members)
        in |= m == t;
      for (auto r : e.ranges)
        in |= r.first <= t && t <= r.second;
      return in != e.negated;
    }
    case Element::kStar: break;
  }
  return false;
}

bool reference(const std::string &text, const std::string &pat, bool ic) {
  std::vector<Element> el = parse(pat, ic);
  size_t n = text.size(), m = el.size();
  // ok[i][j]: text from i matches elements from j.
  std::vector<std::vector<char>> ok(n + 2, std::vector<char>(m + 1, 0));
  ok[n][m] = 1;
  for (size_t i = n + 1; i-- > 0;)
    for (size_t j = m; j-- > 0;) {
      const Element &e = el[j];
      if (e.kind == Element::kStar)
        ok[i][j] = ok[i][j + 1] || (i < n && ok[i + 1][j]);
      else
        ok[i][j] = i < n && accepts(e, fold(text[i], ic)) && ok[i + 1][j + 1];
    }
  return ok[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *split = static_cast<const char *>(memchr(bytes, 0, size));
  std::string pattern(bytes, split ? split - bytes : size);
  std::string text;
  if (split != nullptr) {
    const char *rest = split + 1;
    size_t left = size - (rest - bytes);
    const char *end = static_cast<const char *>(memchr(rest, 0, left));
    text.assign(rest, end ? end - rest : left);
  }
  if (pattern.size() > 512 || text.size() > 512)
    return 0;
  for (bool ic : {false, true}) {
    int got = ic ? wildmatcase(text.c_str(), pattern.c_str())
                 : wildmat(text.c_str(), pattern.c_str());
    if (got != (reference(text, pattern, ic) ? 1 : 0))
      abort();
  }
  return 0;
}
