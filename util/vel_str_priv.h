// vel_str_priv.h: what the string module's source files share (private).
#ifndef VEL_STR_PRIV_H
#define VEL_STR_PRIV_H

#include "vel_str.h"

VEL_BEGIN_DECLS

// Makes room for n more bytes and a NUL after the text, by the growth rule
// of every append. On failure (VERR_NOMEM) the string is unchanged.
VELERR *string_check_length(STRING *str, int n);

VEL_END_DECLS

#endif  // VEL_STR_PRIV_H
