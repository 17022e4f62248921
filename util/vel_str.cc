// vel_str.cc: growable strings, formatted allocation, string utilities and
// escaping.
#include "vel_str.h"

#include <limits.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vel_alloc_priv.h"
#include "vel_ctype_priv.h"
#include "vel_err_priv.h"
#include "vel_misc.h"
#include "vel_str_priv.h"

namespace {

// Texts shorter than this are formatted once, on the stack.
constexpr int kStackFormatSize = 4096;
constexpr int kFirstCapacity = 256;

// va_copy that is undone when the scope ends.
class ArgsCopy {
 public:
  explicit ArgsCopy(va_list ap) { va_copy(ap_, ap); }
  ~ArgsCopy() { va_end(ap_); }
  ArgsCopy(const ArgsCopy &) = delete;
  ArgsCopy &operator=(const ArgsCopy &) = delete;
  va_list &get() { return ap_; }

 private:
  va_list ap_;
};

int format_copy(char *dest, size_t size, const char *fmt, va_list ap) {
  ArgsCopy copy(ap);
  return vsnprintf(dest, size, fmt, copy.get());
}

}  // namespace

/* ---- STRING ---- */

void string_init(STRING *str) {
  str->buffer = nullptr;
  str->length = 0;
  str->capacity = 0;
}

void string_clear(STRING *str) {
  vel_free(str->buffer);
  string_init(str);
}

VELERR *string_check_length(STRING *str, int n) {
  // Sizes are worked out in 64 bits: the text and its NUL must fit in a
  // 32-bit signed capacity, and no step may wrap around on the way.
  if (str->buffer == nullptr) {
    int64_t size =
        int64_t{10} * n > kFirstCapacity ? int64_t{10} * n : kFirstCapacity;
    if (size > INT_MAX)
      size = INT_MAX;
    void *block = n < size ? vel_malloc(static_cast<size_t>(size)) : nullptr;
    if (block == nullptr)
      return verr_raise(VERR_NOMEM, "Unable to allocate render buf of size %d",
                        static_cast<int>(size));
    str->buffer = static_cast<char *>(block);
    str->capacity = static_cast<int>(size);
    return nullptr;
  }

  int64_t need = int64_t{str->length} + n;
  if (need < str->capacity)
    return nullptr;
  int64_t size = str->capacity > 0 ? str->capacity : 1;
  while (size <= need)
    size *= 2;
  void *block = size <= INT_MAX
                    ? vel_realloc(str->buffer, static_cast<size_t>(size))
                    : nullptr;
  if (block == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to allocate STRING buf of size %d",
                      static_cast<int>(size <= INT_MAX ? size : INT_MAX));
  str->buffer = static_cast<char *>(block);
  str->capacity = static_cast<int>(size);
  return nullptr;
}

VELERR *string_reserve(STRING *str, int n) {
  if (str->buffer == nullptr) {
    VELERR *err = string_check_length(str, 0);
    if (err != nullptr)
      return err;
  }
  return string_check_length(str, n);
}

VELERR *string_set(STRING *str, const char *s) {
  VEL_REFUSE_NULL(str);
  str->length = 0;
  if (str->buffer != nullptr)
    str->buffer[0] = '\0';  // a failed copy leaves the empty text
  return verr_pass(string_append(str, s));
}

namespace {

// Appends the n bytes at s and a NUL, after making room for `room` more
// bytes by the growth rule (string_append asks for the text alone, the
// other appends for the NUL too). Failures come back bare.
VELERR *append_bytes(STRING *str, const char *s, int n, int room) {
  VELERR *err = string_check_length(str, room);
  if (err != nullptr)
    return err;
  // No error means a buffer (verr_raise never returns null).
  // NOLINTNEXTLINE(clang-analyzer-core.NonNullParamChecker)
  memcpy(str->buffer + str->length, s, static_cast<size_t>(n));
  str->length += n;
  str->buffer[str->length] = '\0';
  return nullptr;
}

}  // namespace

VELERR *string_append(STRING *str, const char *s) {
  VEL_REFUSE_NULL(str);
  size_t len = strlen(s);
  // A text of INT_MAX bytes or more can never fit; asking for INT_MAX fails.
  int n = len < INT_MAX ? static_cast<int>(len) : INT_MAX;
  return verr_pass(append_bytes(str, s, n, n));
}

VELERR *string_appendn(STRING *str, const char *s, int n) {
  VEL_REFUSE_NULL(str);
  if (n < 0)
    return verr_raise(VERR_ASSERT, "Invalid length %d", n);
  // n + 1 cannot be represented for INT_MAX, which fails in the same way.
  return verr_pass(append_bytes(str, s, n, n < INT_MAX ? n + 1 : n));
}

VELERR *string_append_char(STRING *str, char c) {
  VEL_REFUSE_NULL(str);
  VELERR *err = string_check_length(str, 1);
  if (err != nullptr)
    return verr_pass(err);
  str->buffer[str->length++] = c;
  str->buffer[str->length] = '\0';
  return nullptr;
}

VELERR *string_appendvf(STRING *str, const char *fmt, va_list ap) {
  VEL_REFUSE_NULL(str);
  VEL_REFUSE_NULL(fmt);
  char small[kStackFormatSize];
  int r = format_copy(small, sizeof small, fmt, ap);
  if (r >= 0 && r < kStackFormatSize)
    return string_appendn(str, small, r);

  if (r < 0) {
    char *text = nullptr;
    {
      ArgsCopy copy(ap);
      text = vnsprintf_alloc(2 * kStackFormatSize, fmt, copy.get());
    }
    if (text == nullptr)
      return verr_raise(VERR_NOMEM,
                        "Unable to allocate memory for formatted string");
    VELERR *err = string_append(str, text);
    vel_free(text);
    return verr_pass(err);
  }

  VELERR *err = string_check_length(str, r < INT_MAX ? r + 1 : r);
  if (err != nullptr)
    return verr_pass(err);
  format_copy(str->buffer + str->length,
              static_cast<size_t>(str->capacity - str->length), fmt, ap);
  str->length += r;
  str->buffer[str->length] = '\0';
  return nullptr;
}

VELERR *string_appendf(STRING *str, const char *fmt, ...) {
  VEL_REFUSE_NULL(str);
  VEL_REFUSE_NULL(fmt);
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = string_appendvf(str, fmt, ap);
  va_end(ap);
  return verr_pass(err);
}

/* ---- Formatted allocation ---- */

int vnisprintf_alloc(char **buf, int start_size, const char *fmt, va_list ap) {
  if (buf == nullptr)
    return 0;
  *buf = nullptr;
  if (fmt == nullptr)
    return 0;
  // A negative size is a block that cannot be had. A size of 0 gets one
  // byte, so that even the first pass can hold a NUL.
  if (start_size < 0)
    return 0;
  int64_t size = start_size > 0 ? start_size : 1;
  char *block = static_cast<char *>(vel_malloc(static_cast<size_t>(size)));
  if (block == nullptr)
    return 0;
  for (;;) {
    int r = format_copy(block, static_cast<size_t>(size), fmt, ap);
    if (r >= 0 && r < size) {
      *buf = block;
      return r;
    }
    size = r >= 0 ? int64_t{r} + 1 : size * 2;
    char *bigger =
        size <= INT_MAX
            ? static_cast<char *>(vel_realloc(block, static_cast<size_t>(size)))
            : nullptr;
    if (bigger == nullptr) {
      vel_free(block);
      return 0;
    }
    block = bigger;
  }
}

char *vnsprintf_alloc(int start_size, const char *fmt, va_list ap) {
  char *block = nullptr;
  vnisprintf_alloc(&block, start_size, fmt, ap);
  return block;
}

int visprintf_alloc(char **buf, const char *fmt, va_list ap) {
  if (buf == nullptr)
    return 0;
  *buf = nullptr;
  if (fmt == nullptr)
    return 0;
  char small[kStackFormatSize];
  int r = format_copy(small, sizeof small, fmt, ap);
  if (r >= 0 && r < kStackFormatSize) {
    // Zero-filled behind the text, which a NUL inside it may cut short:
    // malloc and memset rather than calloc, which takes a slower road
    // through the allocator for small blocks.
    size_t size = static_cast<size_t>(r) + 1;
    char *block = static_cast<char *>(vel_malloc(size));
    if (block == nullptr)
      return 0;
    size_t len = strlen(small);
    memcpy(block, small, len);
    memset(block + len, 0, size - len);
    *buf = block;
    return r;
  }
  if (r == INT_MAX)
    return 0;  // the block would pass the largest size there is
  return vnisprintf_alloc(buf, r >= 0 ? r + 1 : 2 * kStackFormatSize, fmt, ap);
}

char *vsprintf_alloc(const char *fmt, va_list ap) {
  char *block = nullptr;
  visprintf_alloc(&block, fmt, ap);
  return block;
}

int isprintf_alloc(char **buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = visprintf_alloc(buf, fmt, ap);
  va_end(ap);
  return r;
}

char *sprintf_alloc(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *block = vsprintf_alloc(fmt, ap);
  va_end(ap);
  return block;
}

char *nsprintf_alloc(int start_size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *block = vnsprintf_alloc(start_size, fmt, ap);
  va_end(ap);
  return block;
}

/* ---- String utilities ---- */

char *vels_rstrip(char *s) {
  size_t n = strlen(s);
  while (n > 0 && vel_is_space(s[n - 1]))
    s[--n] = '\0';
  return s;
}

char *vels_strip(char *s) {
  vels_rstrip(s);
  while (vel_is_space(*s))
    ++s;
  return s;
}

void vels_lower(char *s) {
  for (; *s != '\0'; ++s) {
    if (*s >= 'A' && *s <= 'Z')
      *s = static_cast<char>(*s - 'A' + 'a');
  }
}

void string_array_init(STRING_ARRAY *arr) {
  arr->entries = nullptr;
  arr->count = 0;
  arr->capacity = 0;
}

void string_array_clear(STRING_ARRAY *arr) {
  for (int i = 0; i < arr->count; ++i) {
    vel_free(arr->entries[i]);
    arr->entries[i] = nullptr;
  }
  vel_free(arr->entries);
  arr->entries = nullptr;
  arr->count = 0;
}

namespace {

constexpr const char *kArraySplit = "string_array_split";

// Appends a copy of the len bytes at piece to list. On failure the list
// is released with its pieces and *list is null.
VELERR *append_split_piece(ULIST **list, const char *piece, size_t len,
                           const char *whole) {
  char *copy = vel_strndup(piece, len);
  VELERR *err = nullptr;
  if (copy == nullptr) {
    err = VEL_RAISE_AS(kArraySplit, VERR_NOMEM,
                       "Unable to allocate memory to split %s", whole);
  } else {
    err = uListAppend(*list, copy);
    if (err != nullptr)
      vel_free(copy);
  }
  if (err != nullptr)
    uListDestroy(list, ULIST_FREE_ITEMS);
  return err;
}

}  // namespace

VELERR *string_array_split(ULIST **list, char *s, const char *sep, int max) {
  VEL_REFUSE_NULL(list);
  if (sep[0] == '\0')
    return verr_raise(VERR_ASSERT, "separator must be at least one character");
  VELERR *err = uListInit(list, 10, 0);
  if (err != nullptr)
    return verr_pass(err);

  // The pieces are copied by length, so s is never written to.
  size_t sep_len = strlen(sep);
  const char *start = s;
  const char *found = strstr(start, sep);
  for (int cut = 0; found != nullptr && cut < max; ++cut) {
    err =
        append_split_piece(list, start, static_cast<size_t>(found - start), s);
    if (err != nullptr)
      return err;
    start = found + sep_len;
    found = strstr(start, sep);
  }
  return append_split_piece(list, start, strlen(start), s);
}

int reg_search(const char *re, const char *s) {
  regex_t compiled;
  int rc = regcomp(&compiled, re, REG_EXTENDED | REG_ICASE | REG_NOSUB);
  if (rc != 0) {
    char reason[256];
    regerror(rc, &compiled, reason, sizeof reason);
    ve_warn("Unable to compile regex %s: %s", re, reason);
    return 0;
  }
  rc = regexec(&compiled, s, 0, nullptr, 0);
  regfree(&compiled);
  return rc == 0;
}

VELERR *string_readline(STRING *str, FILE *fp) {
  VEL_REFUSE_NULL(str);
  VEL_REFUSE_NULL(fp);
  for (;;) {
    // Room for the line read so far again, and 256 bytes more.
    int room = str->length < INT_MAX - 256 ? str->length + 256 : INT_MAX;
    VELERR *err = string_check_length(str, room);
    if (err != nullptr)
      return verr_pass(err);
    char *at = str->buffer + str->length;
    if (fgets(at, str->capacity - str->length, fp) == nullptr) {
      *at = '\0';  // a fresh buffer holds no text yet
      return nullptr;
    }
    str->length += static_cast<int>(strlen(at));
    if (str->length > 0 && str->buffer[str->length - 1] == '\n')
      return nullptr;
  }
}

/* ---- Escaping ---- */

const char *const URL_PROTOCOLS[4] = {"http://", "https://", "ftp://",
                                      "mailto:"};

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The characters URL escaping always encodes, besides the bytes below 32
// (as signed chars, so every byte of 0x80 and above too) and above 'z'.
constexpr char EscapedChars[] = "$&+,/:;=?@ \"<>#%{}|\\^~[]`'";

bool in_set(const char *set, unsigned char c) {
  return c != '\0' && memchr(set, c, strlen(set)) != nullptr;
}

bool is_reserved_char(unsigned char c) {
  return static_cast<signed char>(c) < 32 || c > 'z' || in_set(EscapedChars, c);
}

bool is_js_special(unsigned char c) {
  return (c >= 0x01 && c <= 0x1F) || in_set("/\"'\\><&;", c);
}

// The printable ASCII range of the C locale.
bool is_printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

char *put_hex(char *at, char lead, unsigned char c) {
  *at++ = lead;
  *at++ = kHexDigits[c >> 4];
  *at++ = kHexDigits[c & 0x0F];
  return at;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// The one core of the byte-by-byte encoders: a new text sized exactly,
// width(c) bytes for each of the n bytes c at in, each written by
// put(at, c), which returns the position after it; with a quote character,
// between two of them. Null when no memory could be had.
template <class Width, class Put>
char *encode(const unsigned char *in, size_t n, Width width, Put put,
             char quote = '\0') {
  size_t size = quote != '\0' ? 3 : 1;
  for (size_t i = 0; i < n; ++i)
    size += width(in[i]);
  char *text = static_cast<char *>(vel_malloc(size));
  if (text == nullptr)
    return nullptr;
  char *at = text;
  if (quote != '\0')
    *at++ = quote;
  for (size_t i = 0; i < n; ++i)
    at = put(at, in[i]);
  if (quote != '\0')
    *at++ = quote;
  *at = '\0';
  return text;
}

const unsigned char *bytes(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}

// Stores the encoded text, or raises the failure of an escaping function
// (shown as `function`) whose input was the len bytes at in.
VELERR *deliver(char *text, char **out, const char *function, const char *in,
                int len) {
  if (text == nullptr) {
    // The input need not end in a NUL within its length.
    return VEL_RAISE_AS(function, VERR_NOMEM,
                        "Unable to allocate memory to escape %.*s", len, in);
  }
  *out = text;
  return nullptr;
}

int clamped_length(size_t n) {
  return n < INT_MAX ? static_cast<int>(n) : INT_MAX;
}

// The letter that follows a backslash for c in a repr, or NUL.
char repr_letter(unsigned char c) {
  switch (c) {
    case '\t': return 't';
    case '\n': return 'n';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return '\0';
  }
}

}  // namespace

VELERR *vels_escape(const unsigned char *in, int in_len, char marker,
                    const char *specials, char **out) {
  VEL_REFUSE_NULL(out);
  const unsigned char mark = static_cast<unsigned char>(marker);
  auto encoded = [&](unsigned char c) {
    return c == mark || in_set(specials, c);
  };
  size_t n = in_len > 0 ? static_cast<size_t>(in_len) : 0;
  char *text = encode(
      in, n, [&](unsigned char c) { return encoded(c) ? 3 : 1; },
      [&](char *at, unsigned char c) {
        if (encoded(c))
          return put_hex(at, marker, c);
        *at = static_cast<char>(c);
        return at + 1;
      });
  return deliver(text, out, __func__, reinterpret_cast<const char *>(in),
                 static_cast<int>(n));
}

unsigned char *vels_unescape(unsigned char *text, int len, char marker) {
  if (text == nullptr)
    return nullptr;
  const unsigned char mark = static_cast<unsigned char>(marker);
  int r = 0, w = 0;
  while (r < len) {
    // The run up to the next marker moves down by what was decoded so far.
    const void *hit = memchr(text + r, mark, static_cast<size_t>(len - r));
    int next =
        hit != nullptr
            ? static_cast<int>(static_cast<const unsigned char *>(hit) - text)
            : len;
    if (w != r)
      memmove(text + w, text + r, static_cast<size_t>(next - r));
    w += next - r;
    r = next;
    if (r == len)
      break;
    // len - r cannot overflow where r + 2 could, for a length near INT_MAX.
    int high = -1, low = -1;
    if (len - r > 2) {
      high = hex_value(text[r + 1]);
      low = hex_value(text[r + 2]);
    }
    if (high >= 0 && low >= 0) {
      text[w++] = static_cast<unsigned char>(high * 16 + low);
      r += 3;
    } else {
      text[w++] = text[r++];
    }
  }
  if (len > 0)
    text[w] = '\0';
  return text;
}

char *repr_string_alloc(const char *s) {
  if (s == nullptr)
    return vel_strdup("NULL");
  return encode(
      bytes(s), strlen(s),
      [](unsigned char c) {
        return repr_letter(c) != '\0' ? 2 : is_printable(c) ? 1 : 4;
      },
      [](char *at, unsigned char c) {
        if (char letter = repr_letter(c)) {
          *at++ = '\\';
          *at++ = letter;
        } else if (is_printable(c)) {
          *at++ = static_cast<char>(c);
        } else {
          *at++ = '\\';
          *at++ = static_cast<char>('0' + (c >> 6));
          *at++ = static_cast<char>('0' + ((c >> 3) & 7));
          *at++ = static_cast<char>('0' + (c & 7));
        }
        return at;
      },
      '"');
}

VELERR *vels_js_escape(const char *in, char **out) {
  VEL_REFUSE_NULL(out);
  size_t n = strlen(in);
  char *text = encode(
      bytes(in), n, [](unsigned char c) { return is_js_special(c) ? 4 : 1; },
      [](char *at, unsigned char c) {
        if (!is_js_special(c)) {
          *at = static_cast<char>(c);
          return at + 1;
        }
        *at = '\\';
        return put_hex(at + 1, 'x', c);
      });
  return deliver(text, out, __func__, in, clamped_length(n));
}

VELERR *vels_url_escape(const char *in, char **out, const char *extra) {
  VEL_REFUSE_NULL(out);
  auto encoded = [&](unsigned char c) {
    return is_reserved_char(c) || (extra != nullptr && in_set(extra, c));
  };
  size_t n = strlen(in);
  char *text = encode(
      bytes(in), n, [&](unsigned char c) { return encoded(c) ? 3 : 1; },
      [&](char *at, unsigned char c) {
        if (c == ' ') {
          *at = '+';
          return at + 1;
        }
        if (encoded(c))
          return put_hex(at, '%', c);
        *at = static_cast<char>(c);
        return at + 1;
      });
  return deliver(text, out, __func__, in, clamped_length(n));
}

namespace {

// The entity that stands for c in HTML; c is one of "&<>\"'\r".
const char *html_entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return "";  // a carriage return is dropped
  }
}

bool is_html_special(char c) {
  return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\r';
}

// Escapes every one of the in_len bytes at in: the search never looks past
// them, and a NUL among them is copied like any other byte.
VELERR *html_escape_into(STRING *str, const char *in, int in_len) {
  int x = 0;
  for (int at = 0; at < in_len; ++at) {
    if (!is_html_special(in[at]))
      continue;
    VELERR *err = string_appendn(str, in + x, at - x);
    if (err == nullptr)
      err = string_append(str, html_entity(in[at]));
    if (err != nullptr)
      return err;
    x = at + 1;
  }
  return x < in_len ? string_appendn(str, in + x, in_len - x) : nullptr;
}

}  // namespace

VELERR *vels_html_escape(const char *in, int in_len, char **out) {
  VEL_REFUSE_NULL(out);
  STRING str;
  string_init(&str);
  // The result has a buffer even for an empty input.
  VELERR *err = string_append(&str, "");
  if (err != nullptr)
    // A failed append made no buffer (verr_pass of null is null).
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
    return verr_pass(err);
  *out = nullptr;
  err = html_escape_into(&str, in, in_len);
  if (err != nullptr) {
    string_clear(&str);
    return verr_pass(err);
  }
  *out = str.buffer;
  return nullptr;
}

namespace {

bool has_accepted_scheme(const char *url) {
  size_t end = strcspn(url, "/");
  if (memchr(url, ':', end) == nullptr)
    return true;  // no scheme: relative, a path, or beginning with //
  for (const char *scheme : URL_PROTOCOLS) {
    if (strncmp(url, scheme, strlen(scheme)) == 0)
      return true;
  }
  return false;
}

}  // namespace

VELERR *vels_url_validate(const char *in, char **out) {
  VEL_REFUSE_NULL(out);
  if (has_accepted_scheme(in))
    return vels_html_escape(in, clamped_length(strlen(in)), out);
  STRING str;
  string_init(&str);
  VELERR *err = string_append(&str, "#");
  if (err != nullptr)
    // A failed append made no buffer (verr_pass of null is null).
    // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
    return verr_pass(err);
  *out = str.buffer;
  return nullptr;
}

VELERR *vels_var_escape(int context, const char *in, char **out) {
  VEL_REFUSE_NULL(out);
  if (context == VELS_CONTEXT_NONE || context == VELS_CONTEXT_RAW)
    return deliver(vel_strdup(in), out, __func__, in, INT_MAX);
  if (context & VELS_CONTEXT_URL)
    return verr_pass(vels_url_escape(in, out, nullptr));
  if (context & VELS_CONTEXT_JS)
    return verr_pass(vels_js_escape(in, out));
  if (context & VELS_CONTEXT_HTML)
    return verr_pass(vels_html_escape(in, clamped_length(strlen(in)), out));
  return verr_raise(VERR_ASSERT, "unknown escape context supplied: %d",
                    context);
}
