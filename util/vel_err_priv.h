// vel_err_priv.h: what the library's source files share about errors
// (private).
#ifndef VEL_ERR_PRIV_H
#define VEL_ERR_PRIV_H

#include "vel_err.h"

// The name of error type `type`: "Unknown Error" for 0, the registered name,
// or "Error %d" written into `scratch` when the type has no entry.
const char *verr_type_name(int type, char (&scratch)[32]);

// At the entry of an exported function: refuses a null pointer argument
// with VERR_ASSERT "Invalid call to FUNCTION: NULL ARGUMENT".
#define VEL_REFUSE_NULL(arg)                                             \
  do {                                                                   \
    if ((arg) == nullptr)                                                \
      return verr_raise(VERR_ASSERT, "Invalid call to %s: NULL %s",      \
                        __func__, #arg);                                 \
  } while (0)

#endif  // VEL_ERR_PRIV_H
