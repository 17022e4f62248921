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

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* ---- Records ---- */

typedef struct _string {
  char *buffer; /* capacity bytes, or null before the first growth */
  int length;   /* bytes of text, not counting the NUL */
  int capacity; /* size of buffer */
} STRING;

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
VEL_API VELERR *string_set(STRING *str, const char *s);
VEL_API VELERR *string_append(STRING *str, const char *s);
/* Appends exactly n bytes of s, NUL bytes included, and a NUL. A negative n
 * fails with VERR_ASSERT. */
VEL_API VELERR *string_appendn(STRING *str, const char *s, int n);
/* Appends one byte; a NUL byte is stored and counted like any other. */
VEL_API VELERR *string_append_char(STRING *str, char c);
/* Appends the printf-formatted text. Texts under 4096 bytes are formatted
 * once; longer ones are formatted a second time straight into the buffer. */
VEL_API VELERR *string_appendf(STRING *str, const char *fmt, ...)
    VEL_PRINTF(2, 3);
VEL_API VELERR *string_appendvf(STRING *str, const char *fmt, va_list ap)
    VEL_PRINTF(2, 0);

/* ---- Formatted allocation ----
 * Each formats with printf conventions into a new heap block of exactly the
 * needed size. On failure the block is null (and the length 0) and nothing
 * is left allocated; a length of 0 with a block is the empty text. The "i"
 * forms return the length and deliver the block through buf; the "n" forms
 * take the block's starting size (the block grows to fit). */

VEL_API int vnisprintf_alloc(char **buf, int start_size, const char *fmt,
                             va_list ap) VEL_PRINTF(3, 0);
VEL_API char *vnsprintf_alloc(int start_size, const char *fmt, va_list ap)
    VEL_PRINTF(2, 0);
VEL_API int visprintf_alloc(char **buf, const char *fmt, va_list ap)
    VEL_PRINTF(2, 0);
VEL_API char *vsprintf_alloc(const char *fmt, va_list ap) VEL_PRINTF(1, 0);
VEL_API int isprintf_alloc(char **buf, const char *fmt, ...) VEL_PRINTF(2, 3);
VEL_API char *sprintf_alloc(const char *fmt, ...) VEL_PRINTF(1, 2);
VEL_API char *nsprintf_alloc(int start_size, const char *fmt, ...)
    VEL_PRINTF(2, 3);

VEL_END_DECLS

#endif /* VEL_STR_H */
