// vel_str_priv.h: what the string module's source files share (private).
#ifndef VEL_STR_PRIV_H
#define VEL_STR_PRIV_H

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

#endif  // VEL_STR_PRIV_H
