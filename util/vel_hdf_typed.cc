// vel_hdf_typed.cc: checked typed getters of the dataset, and the places
// that the reader's error chains name.
//
// The getters parse the whole value themselves (numbers and words are
// ASCII, so the process's locale never enters) except for doubles, which
// strtod_l reads in the C locale.
#include "vel_hdf.h"

#include <errno.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "vel_err_priv.h"
#include "vel_hdf_priv.h"

namespace {

// ---- Values ----

inline bool is_ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A value with its surrounding ASCII white space cut off.
struct Trimmed {
  const char *begin;
  const char *end;
  size_t size() const { return static_cast<size_t>(end - begin); }
};

Trimmed trim(const char *value) {
  const char *begin = value;
  while (is_ascii_space(*begin))
    ++begin;
  const char *end = begin + strlen(begin);
  while (end > begin && is_ascii_space(end[-1]))
    --end;
  return {begin, end};
}

enum class Parsed { kOk, kSyntax, kRange, kNoLocale };

int digit_value(char c, unsigned base) {
  int d = c >= '0' && c <= '9'   ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                 : -1;
  return d >= 0 && unsigned(d) < base ? d : -1;
}

Parsed parse_int64(Trimmed t, int64_t *out) {
  const char *s = t.begin;
  bool negative = false;
  if (s < t.end && (*s == '+' || *s == '-'))
    negative = *s++ == '-';
  unsigned base = 10;
  if (t.end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (s == t.end)
    return Parsed::kSyntax;
  const uint64_t limit =
      negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t magnitude = 0;
  bool over = false;
  for (; s < t.end; ++s) {
    int d = digit_value(*s, base);
    if (d < 0)
      return Parsed::kSyntax;  // trailing text counts even after an overflow
    if (over || magnitude > (limit - unsigned(d)) / base)
      over = true;
    else
      magnitude = magnitude * base + unsigned(d);
  }
  if (over)
    return Parsed::kRange;
  if (!negative)
    *out = int64_t(magnitude);
  else
    *out =
        magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude);
  return Parsed::kOk;
}

// The C locale, made on first use; glibc hands out a static object for it.
// A constant-initialized atomic rather than a function-local static, whose
// guard would need the C++ runtime in a C program; a thread that loses the
// race frees its copy.
std::atomic<locale_t> CLocale{locale_t(0)};

locale_t c_locale() {
  locale_t locale = CLocale.load(std::memory_order_acquire);
  if (locale != locale_t(0))
    return locale;
  locale_t made = newlocale(LC_ALL_MASK, "C", locale_t(0));
  if (made == locale_t(0))
    return made;
  if (CLocale.compare_exchange_strong(locale, made, std::memory_order_acq_rel))
    return made;
  freelocale(made);
  return locale;
}

Parsed parse_double(Trimmed t, double *out) {
  if (t.begin == t.end)
    return Parsed::kSyntax;
  locale_t locale = c_locale();
  if (locale == locale_t(0))
    return Parsed::kNoLocale;
  char *end;
  errno = 0;
  double value = strtod_l(t.begin, &end, locale);
  if (end != t.end)
    return Parsed::kSyntax;
  // Underflow also sets ERANGE; it reads as the rounded value.
  if (errno == ERANGE && fabs(value) == HUGE_VAL)
    return Parsed::kRange;
  *out = value;
  return Parsed::kOk;
}

bool same_word(Trimmed t, const char *word) {
  size_t n = strlen(word);
  if (t.size() != n)
    return false;
  for (size_t i = 0; i < n; ++i) {
    char c = t.begin[i];
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
    if (c != word[i])
      return false;
  }
  return true;
}

Parsed parse_bool(Trimmed t, int *out) {
  static const char *const kTrue[] = {"true", "yes", "on", "1"};
  static const char *const kFalse[] = {"false", "no", "off", "0"};
  for (const char *word : kTrue)
    if (same_word(t, word)) {
      *out = 1;
      return Parsed::kOk;
    }
  for (const char *word : kFalse)
    if (same_word(t, word)) {
      *out = 0;
      return Parsed::kOk;
    }
  return Parsed::kSyntax;
}

// The value as a message shows it: in double quotes, with quotes,
// backslashes and control bytes escaped, and cut after kShown bytes (then
// followed by "..."), so that a long or multi-line value keeps the message
// on one line and leaves room for the path.
constexpr size_t kShown = 64;
constexpr size_t kQuotedSize = 2 + 4 * kShown + 3 + 1;

void quote(const char *value, char *out) {
  char *o = out;
  *o++ = '"';
  size_t i = 0;
  for (; value[i] != '\0' && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c == '"' || c == '\\') {
      *o++ = '\\';
      *o++ = char(c);
    } else if (c == '\n' || c == '\t' || c == '\r') {
      *o++ = '\\';
      *o++ = c == '\n' ? 'n' : c == '\t' ? 't' : 'r';
    } else if (c < 0x20 || c == 0x7F) {
      o += snprintf(o, 5, "\\x%02x", c);
    } else {
      *o++ = char(c);
    }
  }
  *o++ = '"';
  if (value[i] != '\0')
    o += snprintf(o, 4, "...");
  *o = '\0';
}

// The path a message names: name, or for hdf itself its own name.
const char *shown_path(HDF *hdf, const char *name) {
  if (name != nullptr && name[0] != '\0')
    return name;
  const char *own = hdf_obj_name(hdf);
  return own != nullptr ? own : "<root>";
}

// A getter's failure: its message after "FILE:LINE: " and with that place
// kept in the record when the value's node has a location, else as is.
VELERR *refuse(const char *function, int type, HDF *node, const char *fmt, ...)
    VEL_PRINTF(4, 5);
VELERR *refuse(const char *function, int type, HDF *node, const char *fmt,
               ...) {
  const char *file;
  int line;
  char text[sizeof(VELERR{}.message)];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (hdf_obj_location(node, &file, &line) == 0)
    return VEL_RAISE_AS(function, type, "%s", text);
  char prefix[sizeof(VELERR{}.message)];
  snprintf(prefix, sizeof prefix, "%s:%d: ", file, line);
  return verr_raise_at({function, __FILE__, __LINE__}, type,
                       {file, strlen(file), line}, prefix, "%s", text);
}

// What a getter reads, for its messages.
struct Kind {
  const char *function;
  const char *what;  // "is not ..."
  const char *type;  // "is out of range for ..."
};

template <class T, class Parse>
VELERR *get_checked(const Kind &kind, HDF *hdf, const char *name, T defval,
                    T *out, Parse parse) {
  if (out == nullptr)
    return VEL_RAISE_AS(kind.function, VERR_ASSERT,
                        "Invalid call to %s: NULL out", kind.function);
  HDF *node = nullptr;
  const char *value = _walk_hdf(hdf, name, &node) == 0 ? node->value : nullptr;
  if (value == nullptr) {
    *out = defval;
    return nullptr;
  }
  T parsed;
  Parsed why = parse(trim(value), &parsed);
  if (why == Parsed::kOk) {
    *out = parsed;
    return nullptr;
  }
  if (why == Parsed::kNoLocale)
    return VEL_RAISE_ERRNO_AS(kind.function, VERR_SYSTEM,
                              "Unable to make the C locale to read %s",
                              shown_path(hdf, name));
  char shown[kQuotedSize];
  quote(value, shown);
  if (why == Parsed::kRange)
    return refuse(kind.function, VERR_OUTOFRANGE, node,
                  "%s: %s is out of range for %s", shown_path(hdf, name), shown,
                  kind.type);
  return refuse(kind.function, VERR_PARSE, node, "%s: %s is not %s",
                shown_path(hdf, name), shown, kind.what);
}

// ---- Places ----

// The place the record r names, as hdf_error_locations gives it; false for
// a record that names none.
bool record_place(const VELERR *r, HDF_ERROR_LOCATION *place) {
  VerrPlace named;
  if (!verr_place(r, &named))
    return false;
  place->file = named.name;
  place->file_len =
      named.name_len < size_t(INT_MAX) ? int(named.name_len) : INT_MAX;
  place->line = named.line;
  return true;
}

bool same_place(const HDF_ERROR_LOCATION &a, const HDF_ERROR_LOCATION &b) {
  return a.line == b.line && a.file_len == b.file_len &&
         memcmp(a.file, b.file, size_t(a.file_len)) == 0;
}

// Calls visit(place) for each distinct place of err, outermost first. The
// frames of nested blocks, and the raise record of a failure inside a
// block, repeat the place before them.
template <class Visit>
void each_place(const VELERR *err, Visit visit) {
  HDF_ERROR_LOCATION last{};
  bool have_last = false;
  for (const VELERR *r = err; verr_is_record(r); r = r->next) {
    HDF_ERROR_LOCATION place;
    if (!record_place(r, &place) || (have_last && same_place(last, place)))
      continue;
    visit(place);
    last = place;
    have_last = true;
  }
}

const VELERR *raise_record(const VELERR *err) {
  for (const VELERR *r = err; verr_is_record(r); r = r->next)
    if (r->type != VERR_PASS)
      return r;
  return nullptr;
}

}  // namespace

VELERR *hdf_get_int64(HDF *hdf, const char *name, int64_t defval,
                      int64_t *out) {
  static constexpr Kind kKind = {"hdf_get_int64", "an integer", "int64_t"};
  return get_checked(kKind, hdf, name, defval, out, parse_int64);
}

VELERR *hdf_get_double(HDF *hdf, const char *name, double defval, double *out) {
  static constexpr Kind kKind = {"hdf_get_double", "a number", "double"};
  return get_checked(kKind, hdf, name, defval, out, parse_double);
}

VELERR *hdf_get_bool(HDF *hdf, const char *name, int defval, int *out) {
  static constexpr Kind kKind = {"hdf_get_bool", "a boolean", "int"};
  return get_checked(kKind, hdf, name, defval, out, parse_bool);
}

int hdf_error_locations(const VELERR *err, HDF_ERROR_LOCATION *locs, int max) {
  int count = 0;
  each_place(err, [&count](const HDF_ERROR_LOCATION &) { ++count; });
  if (locs == nullptr || max <= 0)
    return count;
  int outer = count;  // places still to come, the outermost first
  each_place(err, [&](const HDF_ERROR_LOCATION &place) {
    --outer;
    if (outer < max)
      locs[outer] = place;
  });
  return count;
}

const char *hdf_error_message(const VELERR *err) {
  if (err == nullptr)
    return "";
  if (err == VELERR_INTERNAL)
    return "Internal error";
  const VELERR *r = raise_record(err);
  if (r == nullptr)
    return "";
  const char *text = verr_place_text(r);
  return text != nullptr ? text : r->message;
}
