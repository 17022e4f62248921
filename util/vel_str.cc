// vel_str.cc: growable strings, formatted allocation, string utilities and
// escaping.
#include "vel_str.h"

#include <limits.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vel_alloc_priv.h"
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

// The white space of the C locale; bytes of 0x80 and above never are.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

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
    int64_t size = int64_t{10} * n > kFirstCapacity ? int64_t{10} * n
                                                     : kFirstCapacity;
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

VELERR *string_set(STRING *str, const char *s) {
  str->length = 0;
  if (str->buffer != nullptr)
    str->buffer[0] = '\0';  // a failed copy leaves the empty text
  return verr_pass(string_append(str, s));
}

VELERR *string_append(STRING *str, const char *s) {
  size_t len = strlen(s);
  // A text of INT_MAX bytes or more can never fit; asking for INT_MAX fails.
  int n = len < INT_MAX ? static_cast<int>(len) : INT_MAX;
  VELERR *err = string_check_length(str, n);
  if (err != nullptr)
    return verr_pass(err);
  memcpy(str->buffer + str->length, s, len + 1);
  str->length += n;
  return nullptr;
}

VELERR *string_appendn(STRING *str, const char *s, int n) {
  if (n < 0)
    return verr_raise(VERR_ASSERT, "Invalid length %d", n);
  // n + 1 cannot be represented for INT_MAX, which fails in the same way.
  VELERR *err = string_check_length(str, n < INT_MAX ? n + 1 : n);
  if (err != nullptr)
    return verr_pass(err);
  memcpy(str->buffer + str->length, s, static_cast<size_t>(n));
  str->length += n;
  str->buffer[str->length] = '\0';
  return nullptr;
}

VELERR *string_append_char(STRING *str, char c) {
  VELERR *err = string_check_length(str, 1);
  if (err != nullptr)
    return verr_pass(err);
  str->buffer[str->length++] = c;
  str->buffer[str->length] = '\0';
  return nullptr;
}

VELERR *string_appendvf(STRING *str, const char *fmt, va_list ap) {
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
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = string_appendvf(str, fmt, ap);
  va_end(ap);
  return verr_pass(err);
}

/* ---- Formatted allocation ---- */

int vnisprintf_alloc(char **buf, int start_size, const char *fmt, va_list ap) {
  *buf = nullptr;
  // A block of at least one byte, so that even the first pass can hold a NUL.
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
    char *bigger = size <= INT_MAX ? static_cast<char *>(vel_realloc(
                                         block, static_cast<size_t>(size)))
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
  *buf = nullptr;
  char small[kStackFormatSize];
  int r = format_copy(small, sizeof small, fmt, ap);
  if (r >= 0 && r < kStackFormatSize) {
    char *block = static_cast<char *>(vel_calloc(static_cast<size_t>(r) + 1, 1));
    if (block == nullptr)
      return 0;
    memcpy(block, small, strlen(small));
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
  while (n > 0 && is_space(s[n - 1]))
    s[--n] = '\0';
  return s;
}

char *vels_strip(char *s) {
  vels_rstrip(s);
  while (is_space(*s))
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

// Appends a copy of the len bytes at piece to list. On failure the list
// is released with its pieces and *list is null.
VELERR *append_split_piece(ULIST **list, const char *piece, size_t len,
                     const char *whole) {
  char *copy = vel_strndup(piece, len);
  VELERR *err = nullptr;
  if (copy == nullptr) {
    err = verr_raisef("string_array_split", __FILE__, __LINE__, VERR_NOMEM,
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
    err = append_split_piece(list, start, static_cast<size_t>(found - start), s);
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
