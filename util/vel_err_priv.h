// vel_err_priv.h: what the error module's source files share (private).
#ifndef VEL_ERR_PRIV_H
#define VEL_ERR_PRIV_H

#include "vel_err.h"

// The name of error type `type`: "Unknown Error" for 0, the registered name,
// or "Error %d" written into `scratch` when the type has no entry.
const char *verr_type_name(int type, char (&scratch)[32]);

#endif  // VEL_ERR_PRIV_H
