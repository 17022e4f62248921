/* vel_err.h: error chains.
 *
 * Every fallible function of vel_util returns a VELERR*: null means success.
 * A failure is a chain of records, head first: pass frames added by each
 * function on the way up, ending in the raise record of the failing call.
 * The holder of a chain owns it and must hand it on, or release it with
 * verr_ignore (or verr_handle on a match); every function returning a chain
 * is marked VEL_MUST_CHECK, so the compiler warns where a caller drops one,
 * and casting to void does not silence it. VELERR_INTERNAL stands in for a
 * record that could not be allocated; it is never dereferenced or released.
 * Error types are integers registered by name; verr_init registers the
 * built-in ones and gives the VERR_* globals their codes 1 to 12.
 * A fallible function given a null pointer where it stores a result (or
 * the object it changes, a callback it needs, or a format) refuses the
 * call with VERR_ASSERT "Invalid call to FUNCTION: NULL ARGUMENT" and
 * changes nothing.
 */
#ifndef VEL_ERR_H
#define VEL_ERR_H

#include <stdarg.h>

#include "vel_api.h"

VEL_BEGIN_DECLS

/* ---- Records ---- */

/* One record of a chain. */
typedef struct _velerr {
  int type;             /* error type; VERR_PASS in a pass frame */
  char message[256];    /* NUL-terminated, at most 255 bytes */
  const char *file;     /* source file of the raise or pass site, not owned */
  const char *function; /* function of the raise or pass site, not owned */
  int line;             /* source line of the raise or pass site */
  struct _velerr *next; /* the record this one was put in front of */
} VELERR;

/* Returned when no record could be allocated. Never dereferenced. */
#define VELERR_INTERNAL ((VELERR *)1)

/* Growable string of vel_str.h, used here for rendering. */
typedef struct _string STRING;

/* Error types: VERR_PASS is -1 and the others 0 until verr_init. */
VEL_API extern int VERR_PASS;
VEL_API extern int VERR_ASSERT;
VEL_API extern int VERR_NOT_FOUND;
VEL_API extern int VERR_DUPLICATE;
VEL_API extern int VERR_NOMEM;
VEL_API extern int VERR_PARSE;
VEL_API extern int VERR_OUTOFRANGE;
VEL_API extern int VERR_SYSTEM;
VEL_API extern int VERR_IO;
VEL_API extern int VERR_LOCK;
VEL_API extern int VERR_DB;
VEL_API extern int VERR_EXISTS;

/* ---- Raising and passing ----
 * Each returns the new head of the chain. When no record can be allocated a
 * warning line is written; raising then returns VELERR_INTERNAL and passing
 * returns the chain it was given, without the new frame. Messages are cut to
 * 255 bytes. Use the macros below: they fill in the site. */

/* A raise record of type with the printf-formatted message, from the site
 * function, file and line (verr_raise fills them in). */
VEL_MUST_CHECK
VEL_API VELERR *verr_raisef(const char *function, const char *file, int line,
                            int type, const char *fmt, ...) VEL_PRINTF(5, 6);
/* As verr_raisef, then ": [%d] %s" with the errno in force at entry. */
VEL_MUST_CHECK
VEL_API VELERR *verr_raise_errnof(const char *function, const char *file,
                                  int line, int type, const char *fmt, ...)
    VEL_PRINTF(5, 6);
/* A pass frame in front of err; null when err is null. */
VEL_MUST_CHECK
VEL_API VELERR *verr_passf(const char *function, const char *file, int line,
                           VELERR *err);
/* A pass frame carrying a context message; null when err is null. */
VEL_MUST_CHECK
VEL_API VELERR *verr_pass_ctxf(const char *function, const char *file, int line,
                               VELERR *err, const char *fmt, ...)
    VEL_PRINTF(5, 6);

/* verr_raisef from the calling site: verr_raise(VERR_IO, "%s", path). */
#define verr_raise(type, ...) \
  verr_raisef(__func__, __FILE__, __LINE__, type, __VA_ARGS__)
/* verr_raise_errnof from the calling site. */
#define verr_raise_errno(type, ...) \
  verr_raise_errnof(__func__, __FILE__, __LINE__, type, __VA_ARGS__)
/* verr_passf from the calling site: return verr_pass(err). */
#define verr_pass(err) verr_passf(__func__, __FILE__, __LINE__, err)
/* verr_pass_ctxf from the calling site. */
#define verr_pass_ctx(err, ...) \
  verr_pass_ctxf(__func__, __FILE__, __LINE__, err, __VA_ARGS__)

/* ---- Consuming chains ---- */

/* Writes the chain as a traceback to standard error; the chain is unchanged. */
VEL_API void verr_log_error(VELERR *err);
/* Releases the chain *err and sets *err to null. */
VEL_API void verr_ignore(VELERR **err);
/* 1 when the chain holds a record of type (then it is released and *err is
 * null), else 0 with the chain untouched. Type 0 matches a chain ending in a
 * null link; type 1 matches one ending in VELERR_INTERNAL. */
VEL_API int verr_handle(VELERR **err, int type);
/* The test of verr_handle without releasing anything. */
VEL_API int verr_match(VELERR *err, int type);

/* ---- Rendering (never fail; a piece that cannot be appended is left out) */

/* Appends "Type: message" of the innermost failure to str. */
VEL_API void verr_error_string(VELERR *err, STRING *str);
/* Appends the whole chain to str in the layout of verr_log_error. */
VEL_API void verr_error_traceback(VELERR *err, STRING *str);

/* ---- Registry ---- */

/* Registers the built-in types once per process; safe from many threads.
 * On failure nothing counts as registered and a later call starts over. */
VEL_MUST_CHECK
VEL_API VELERR *verr_init(void);
/* Registers one more type and stores its code in *type_out (unchanged on
 * failure). Fails with a chain of type 0 before verr_init has succeeded.
 * name is kept by pointer, not copied: it must stay valid and unchanged for
 * as long as errors are rendered (a literal, or text that is never freed). */
VEL_MUST_CHECK
VEL_API VELERR *verr_register(int *type_out, const char *name);

VEL_END_DECLS

#endif /* VEL_ERR_H */
