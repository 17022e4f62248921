// vel_str_priv.h: what the string module's source files share (private).
#ifndef VEL_STR_PRIV_H
#define VEL_STR_PRIV_H

#include <string.h>

#include "vel_str.h"

VEL_BEGIN_DECLS

// Makes room for n more bytes and a NUL after the text, by the growth rule
// of every append. On failure (VERR_NOMEM) the string is unchanged.
VELERR *string_check_length(STRING *str, int n);

// Makes room for n more bytes and a NUL, as string_check_length does, except
// that an empty string starts from its small first block and doubles from
// there: no first growth to ten times the request. For a first text that
// may be long and is seldom followed by more.
VELERR *string_reserve(STRING *str, int n);

VEL_END_DECLS

#ifdef __cplusplus
// memcpy for the short texts that make up most names, values and pieces of
// a layout: up to 32 bytes with a few moves of fixed size and no call.
inline void vel_copy_bytes(char *dst, const char *src, size_t len) {
  if (len > 32) {
    memcpy(dst, src, len);
  } else if (len >= 16) {
    memcpy(dst, src, 16);
    memcpy(dst + len - 16, src + len - 16, 16);
  } else if (len >= 8) {
    memcpy(dst, src, 8);
    memcpy(dst + len - 8, src + len - 8, 8);
  } else if (len >= 4) {
    memcpy(dst, src, 4);
    memcpy(dst + len - 4, src + len - 4, 4);
  } else {
    for (size_t i = 0; i < len; i++)
      dst[i] = src[i];
  }
}
#endif

#endif  // VEL_STR_PRIV_H
