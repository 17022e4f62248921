/* vel_str.h: growable strings, formatted allocation, string utilities and
 * escaping.
 *
 * STRING is a growable buffer held by value: its buffer is null until the
 * first growth, and from then on NUL-terminated with length < capacity. The
 * holder owns the buffer and releases it with string_clear, or takes it over
 * as a plain heap string released with free(). Every other text this module
 * returns is a new heap block owned by the caller and released with free().
 * Fallible functions return a VELERR* (null on success); the *printf_alloc
 * family reports failure by a null block alone. A failed append leaves the
 * text as it was. Nothing here keeps state or takes a lock.
 */
#ifndef VEL_STR_H
#define VEL_STR_H

#include <stdarg.h>
#include <stdio.h>

#include "ulist.h"
#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* ---- Records ---- */

/* A growable NUL-terminated text (NUL bytes inside allowed). */
typedef struct _string {
  char *buffer; /* capacity bytes, or null before the first growth */
  int length;   /* bytes of text, not counting the NUL */
  int capacity; /* size of buffer */
} STRING;

/* An array of heap strings that callers fill themselves. */
typedef struct _string_array {
  char **entries; /* count strings owned by the record; null when empty */
  int count;      /* entries in use */
  int capacity;   /* 0 after string_array_init; read by no function here */
} STRING_ARRAY;

/* ---- STRING life cycle ---- */

/* An empty string without a buffer. Cannot fail. */
VEL_API void string_init(STRING *str);
/* Releases the buffer (if any) and initialises str again. Cannot fail. */
VEL_API void string_clear(STRING *str);

/* ---- Adding text ----
 * The first growth allocates 256 bytes, or ten times the request when that
 * is more; later growth doubles the capacity. A failure is VERR_NOMEM and
 * leaves buffer, length and capacity as they were. Text arguments must not
 * be null; a STRING holds fewer than 2^31 bytes. */

/* The text becomes a copy of s, reusing the buffer. On failure the string
 * is empty. */
VEL_MUST_CHECK
VEL_API VELERR *string_set(STRING *str, const char *s);
/* Appends the NUL-terminated s. */
VEL_MUST_CHECK
VEL_API VELERR *string_append(STRING *str, const char *s);
/* Appends exactly n bytes of s, NUL bytes included, and a NUL. A negative n
 * fails with VERR_ASSERT. */
VEL_MUST_CHECK
VEL_API VELERR *string_appendn(STRING *str, const char *s, int n);
/* Appends one byte; a NUL byte is stored and counted like any other. */
VEL_MUST_CHECK
VEL_API VELERR *string_append_char(STRING *str, char c);
/* Appends the printf-formatted text. Texts under 4096 bytes are formatted
 * once; longer ones are formatted a second time straight into the buffer. */
VEL_MUST_CHECK
VEL_API VELERR *string_appendf(STRING *str, const char *fmt, ...)
    VEL_PRINTF(2, 3);
VEL_MUST_CHECK
VEL_API VELERR *string_appendvf(STRING *str, const char *fmt, va_list ap)
    VEL_PRINTF(2, 0);

/* ---- Formatted allocation ----
 * Each formats with printf conventions into a new heap block of exactly the
 * needed size. On failure the block is null (and the length 0) and nothing
 * is left allocated; a length of 0 with a block is the empty text. The "i"
 * forms return the length and deliver the block through buf; the "n" forms
 * take the block's starting size (the block grows to fit; a size of 0
 * starts with one byte, and a negative size fails). A null fmt or buf is a
 * failure. */

/* The length, the block in *buf, from start_size bytes up. */
VEL_API int vnisprintf_alloc(char **buf, int start_size, const char *fmt,
                             va_list ap) VEL_PRINTF(3, 0);
/* The block, from start_size bytes up. */
VEL_API char *vnsprintf_alloc(int start_size, const char *fmt, va_list ap)
    VEL_PRINTF(2, 0);
/* The length, the block in *buf. */
VEL_API int visprintf_alloc(char **buf, const char *fmt, va_list ap)
    VEL_PRINTF(2, 0);
/* The block. */
VEL_API char *vsprintf_alloc(const char *fmt, va_list ap) VEL_PRINTF(1, 0);
/* The length, the block in *buf. */
VEL_API int isprintf_alloc(char **buf, const char *fmt, ...) VEL_PRINTF(2, 3);
/* The block. */
VEL_API char *sprintf_alloc(const char *fmt, ...) VEL_PRINTF(1, 2);
/* The block, from start_size bytes up. */
VEL_API char *nsprintf_alloc(int start_size, const char *fmt, ...)
    VEL_PRINTF(2, 3);

/* ---- String utilities ----
 * White space is space, tab, line feed, vertical tab, form feed and carriage
 * return; bytes of 0x80 and above are never white space or letters. */

/* Overwrites trailing white space with NULs and returns the first byte of s
 * that is not white space (or its NUL). Nothing is moved. Cannot fail. */
VEL_API char *vels_strip(char *s);
/* Overwrites trailing white space with NULs; returns s. Cannot fail. */
VEL_API char *vels_rstrip(char *s);
/* Turns the ASCII letters A to Z into a to z, in place. Cannot fail. */
VEL_API void vels_lower(char *s);

/* All fields 0 or null. Cannot fail. */
VEL_API void string_array_init(STRING_ARRAY *arr);
/* free()s every entry and the array; entries null, count 0, capacity as it
 * was. Cannot fail. */
VEL_API void string_array_clear(STRING_ARRAY *arr);
/* Splits s at each occurrence of sep, at most max times (none when max is 0
 * or less), into a new list of new heap strings: at most max + 1 pieces,
 * empty ones included; occurrences do not overlap. s is read only, and
 * unchanged. The caller releases the list with uListDestroy(list,
 * ULIST_FREE_ITEMS). An empty sep fails with VERR_ASSERT, *list untouched;
 * any other failure (VERR_NOMEM) leaves *list null and nothing allocated. */
VEL_MUST_CHECK
VEL_API VELERR *string_array_split(ULIST **list, char *s, const char *sep,
                                   int max);
/* 1 when the POSIX extended regular expression re matches anywhere in s,
 * ignoring case, else 0. A pattern that does not compile writes a warning
 * line and gives 0. Compiles anew on every call. */
VEL_API int reg_search(const char *re, const char *s);
/* Appends the next line of fp, with its line feed, to str; a line of any
 * length is read whole. At the end of the stream (or on a read error)
 * nothing is appended: the caller sees the length unchanged, and str holds
 * a NUL-terminated buffer. A NUL byte cuts the text there: the rest of its
 * line is lost and the next line continues the text. On failure (VERR_NOMEM)
 * str keeps what had been appended. */
VEL_MUST_CHECK
VEL_API VELERR *string_readline(STRING *str, FILE *fp);

/* ---- Escaping ----
 * Each result is a new heap text owned by the caller, released with free().
 * Hexadecimal digits are upper case. On failure *out holds no result: it is
 * untouched, except that vels_html_escape (and what calls it) sets it to
 * null once it has begun. Nothing is left allocated. */

/* Escape contexts of vels_var_escape, as bits. */
#define VELS_CONTEXT_NONE 1 /* a plain copy */
#define VELS_CONTEXT_HTML 2
#define VELS_CONTEXT_JS 4
#define VELS_CONTEXT_URL 8
#define VELS_CONTEXT_RAW 16 /* a plain copy */

/* The schemes vels_url_validate accepts, in the order they are tried. */
VEL_API extern const char *const URL_PROTOCOLS[4];

/* Writes every byte of the in_len bytes at in (NUL bytes allowed) that is
 * marker or one of the NUL-terminated specials as marker and two hex digits;
 * copies the rest. */
VEL_MUST_CHECK
VEL_API VELERR *vels_escape(const unsigned char *in, int in_len, char marker,
                            const char *specials, char **out);
/* Decodes marker and two hex digits (either case) in place within the first
 * len bytes, and ends the text with a NUL when len > 0, so text needs len + 1
 * bytes. Anything else is left as it is. Returns text (null for null).
 * Cannot fail. */
VEL_API unsigned char *vels_unescape(unsigned char *text, int len, char marker);
/* s as a double-quoted literal: \t \n \r \" \\ and three octal digits for
 * other bytes outside 0x20 to 0x7E; "NULL" (no quotes) for a null s. Returns
 * null when no memory could be had; raises nothing. */
VEL_API char *repr_string_alloc(const char *s);
/* For a script string: / " ' \ > < & ; and bytes 0x01 to 0x1F become \x and
 * two hex digits. */
VEL_MUST_CHECK
VEL_API VELERR *vels_js_escape(const char *in, char **out);
/* For a URL query component: a space becomes '+'; every byte but the ASCII
 * letters, digits and ! ( ) * - . _, and every byte of extra (when not
 * null), becomes % and two hex digits. */
VEL_MUST_CHECK
VEL_API VELERR *vels_url_escape(const char *in, char **out, const char *extra);
/* For HTML: & < > " ' become entities and carriage returns are dropped, in
 * the in_len bytes at in, which need not end with a NUL: nothing past them
 * is read, and a NUL byte among them is copied while the bytes after it are
 * escaped all the same. An empty input gives an empty text, never null.
 * On failure *out is untouched when the first allocation (the empty result)
 * fails, and null after it; vels_url_validate and vels_var_escape leave it
 * the same way when they escape for HTML. */
VEL_MUST_CHECK
VEL_API VELERR *vels_html_escape(const char *in, int in_len, char **out);
/* A URL without a scheme, or beginning with one of URL_PROTOCOLS (case
 * matters), HTML-escaped; any other URL gives "#". */
VEL_MUST_CHECK
VEL_API VELERR *vels_url_validate(const char *in, char **out);
/* Escapes in for a context: exactly VELS_CONTEXT_NONE or VELS_CONTEXT_RAW
 * copies; otherwise URL, then script, then HTML escaping, by the first of
 * their bits that is set. Any other context fails with VERR_ASSERT; a copy
 * that cannot be allocated fails with VERR_NOMEM. */
VEL_MUST_CHECK
VEL_API VELERR *vels_var_escape(int context, const char *in, char **out);

VEL_END_DECLS

#endif /* VEL_STR_H */
