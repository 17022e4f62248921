// vel_err_render.cc: error chains rendered into a STRING, as a one-line
// summary or as a traceback, and the traceback's layout, which
// verr_log_error writes too.
#include "vel_err.h"

#include <stdarg.h>
#include <stdio.h>

#include "vel_err_priv.h"
#include "vel_str.h"

namespace {

// Pieces of a traceback are formatted into a buffer of this size, so each
// is cut to 1023 bytes.
constexpr int kPieceSize = 1024;

// Rendering reports nothing: a piece that cannot be appended is left out.
void append_piece(STRING *str, const char *piece) {
  VELERR *err = string_append(str, piece);
  verr_ignore(&err);
}

// Formats a piece of a traceback and appends it to the STRING ctx.
void put_string(void *ctx, const char *fmt, ...) VEL_PRINTF(2, 3);
void put_string(void *ctx, const char *fmt, ...) {
  char piece[kPieceSize];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(piece, sizeof piece, fmt, ap);
  va_end(ap);
  append_piece(static_cast<STRING *>(ctx), piece);
}

// Renders what null (nothing) and VELERR_INTERNAL stand for; true when err
// is one of them.
bool render_non_record(VELERR *err, STRING *str) {
  if (err == VELERR_INTERNAL)
    append_piece(str, "Internal error");
  return !verr_is_record(err);
}

}  // namespace

void verr_error_string(VELERR *err, STRING *str) {
  if (render_non_record(err, str))
    return;
  for (; verr_is_record(err); err = err->next) {
    if (err->type == VERR_PASS)
      continue;
    char scratch[32];
    VELERR *failed = string_appendf(
        str, "%s: %s", verr_type_name(err->type, scratch), err->message);
    verr_ignore(&failed);
    return;
  }
}

void verr_render_traceback(const VELERR *err, VerrSink sink) {
  sink.put(sink.ctx, "Traceback (innermost last):\n");
  for (; verr_is_record(err); err = err->next) {
    if (err->type == VERR_PASS) {
      sink.put(sink.ctx, "  File \"%s\", line %d, in %s()\n", err->file,
               err->line, err->function);
      if (err->message[0] != '\0')
        sink.put(sink.ctx, "    %s\n", err->message);
      continue;
    }
    char scratch[32];
    sink.put(sink.ctx, "  File \"%s\", line %d, in %s()\n%s: %s\n", err->file,
             err->line, err->function, verr_type_name(err->type, scratch),
             err->message);
  }
}

void verr_error_traceback(VELERR *err, STRING *str) {
  if (render_non_record(err, str))
    return;
  verr_render_traceback(err, VerrSink{put_string, str});
}
