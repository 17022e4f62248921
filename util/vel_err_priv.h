// vel_err_priv.h: what the library's source files share about errors
// (private).
#ifndef VEL_ERR_PRIV_H
#define VEL_ERR_PRIV_H

#include "vel_err.h"

// The name of error type `type`: "Unknown Error" for 0, the registered name,
// or "Error %d" written into `scratch` when the type has no entry.
const char *verr_type_name(int type, char (&scratch)[32]);

// A record, as opposed to null and VELERR_INTERNAL, where every walk along a
// chain stops.
inline bool verr_is_record(const VELERR *err) {
  return err != nullptr && err != VELERR_INTERNAL;
}

// Where a traceback goes: each piece of its text is one call of put with a
// printf-style format.
struct VerrSink {
  void (*put)(void *ctx, const char *fmt, ...) VEL_PRINTF(2, 3);
  void *ctx;
};

// Renders the traceback of the record err (never null or VELERR_INTERNAL):
// the heading, then per record its header line and, for a pass frame with a
// context message, that message's line, or for any other record the type
// name and message.
void verr_render_traceback(const VELERR *err, VerrSink sink);

// At the entry of an exported function: refuses a null pointer argument
// with VERR_ASSERT "Invalid call to FUNCTION: NULL ARGUMENT".
#define VEL_REFUSE_NULL(arg)                                                  \
  do {                                                                        \
    if ((arg) == nullptr)                                                     \
      return verr_raise(VERR_ASSERT, "Invalid call to %s: NULL %s", __func__, \
                        #arg);                                                \
  } while (0)

// Raise or pass under the exported function `name`, with this file and line
// filled in, so that a helper's frames read as those of the function whose
// work it does.
#define VEL_RAISE_AS(name, type, ...) \
  verr_raisef(name, __FILE__, __LINE__, type, __VA_ARGS__)
#define VEL_RAISE_ERRNO_AS(name, type, ...) \
  verr_raise_errnof(name, __FILE__, __LINE__, type, __VA_ARGS__)
#define VEL_PASS_AS(name, err) verr_passf(name, __FILE__, __LINE__, err)

#endif  // VEL_ERR_PRIV_H
