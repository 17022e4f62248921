// vel_err_priv.h: what the library's source files share about errors
// (private).
#ifndef VEL_ERR_PRIV_H
#define VEL_ERR_PRIV_H

#include <stdarg.h>
#include <stddef.h>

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

// ---- Places ----
// A record may name a place in a text (the dataset reader's raise records
// and "In file" frames do): the text's name and a line, kept whole beside
// the public fields, however the message that shows them was cut. They lie
// in the record's own block, after the public record, so a record is still
// one allocation and VELERR's layout is unchanged.

// Where a record is made: what its public fields name.
struct VerrSite {
  const char *function;
  const char *file;
  int line;
};

// A place in a text: name_len bytes of name (no NUL needed) and a line.
struct VerrPlace {
  const char *name;
  size_t name_len;
  int line;
};

// verr_raisef for a failure at place: the message is prefix, then fmt's
// text, cut to 255 bytes together; the record keeps a copy of place's name
// and fmt's text (cut to 255 bytes on its own). VELERR_INTERNAL when no
// record can be had.
VEL_MUST_CHECK
VELERR *verr_raise_at(VerrSite site, int type, const VerrPlace &place,
                      const char *prefix, const char *fmt, ...)
    VEL_PRINTF(5, 6);
VEL_MUST_CHECK
VELERR *verr_raise_atv(VerrSite site, int type, const VerrPlace &place,
                       const char *prefix, const char *fmt, va_list ap)
    VEL_PRINTF(5, 0);
// verr_pass_ctxf whose frame also names place (its name copied): null when
// err is null, err itself when no frame can be had.
VEL_MUST_CHECK
VELERR *verr_pass_ctx_at(VerrSite site, VELERR *err, const VerrPlace &place,
                         const char *fmt, ...) VEL_PRINTF(4, 5);

// The place the record err names: false, with *place unchanged, for a
// record that names none, null or VELERR_INTERNAL. place->name points into
// the record.
bool verr_place(const VELERR *err, VerrPlace *place);
// The text of a record made by verr_raise_at, without its prefix; null for
// any other record, null or VELERR_INTERNAL. Points into the record.
const char *verr_place_text(const VELERR *err);

#endif  // VEL_ERR_PRIV_H
