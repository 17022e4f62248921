// vel_err_render.cc: error chains rendered into a STRING, as a one-line
// summary or as the traceback that verr_log_error writes.
#include "vel_err.h"

#include <stdio.h>

#include "vel_err_priv.h"
#include "vel_str.h"

namespace {

// Pieces of a traceback are formatted into a buffer of this size, so each
// is cut to 1023 bytes.
constexpr int kPieceSize = 1024;

bool is_record(const VELERR *err) {
  return err != nullptr && err != VELERR_INTERNAL;
}

// Rendering reports nothing: a piece that cannot be appended is left out.
void append_piece(STRING *str, const char *piece) {
  VELERR *err = string_append(str, piece);
  verr_ignore(&err);
}

// Renders what null (nothing) and VELERR_INTERNAL stand for; true when err
// is one of them.
bool render_non_record(VELERR *err, STRING *str) {
  if (err == VELERR_INTERNAL)
    append_piece(str, "Internal error");
  return !is_record(err);
}

}  // namespace

void verr_error_string(VELERR *err, STRING *str) {
  if (render_non_record(err, str))
    return;
  for (; is_record(err); err = err->next) {
    if (err->type == VERR_PASS)
      continue;
    char scratch[32];
    VELERR *failed = string_appendf(str, "%s: %s",
                                    verr_type_name(err->type, scratch),
                                    err->message);
    verr_ignore(&failed);
    return;
  }
}

void verr_error_traceback(VELERR *err, STRING *str) {
  if (render_non_record(err, str))
    return;
  append_piece(str, "Traceback (innermost last):\n");
  char piece[kPieceSize];
  for (; is_record(err); err = err->next) {
    if (err->type == VERR_PASS) {
      snprintf(piece, sizeof piece, "  File \"%s\", line %d, in %s()\n",
               err->file, err->line, err->function);
      append_piece(str, piece);
      if (err->message[0] == '\0')
        continue;
      snprintf(piece, sizeof piece, "    %s\n", err->message);
      append_piece(str, piece);
      continue;
    }
    char scratch[32];
    snprintf(piece, sizeof piece, "  File \"%s\", line %d, in %s()\n%s: %s\n",
             err->file, err->line, err->function,
             verr_type_name(err->type, scratch), err->message);
    append_piece(str, piece);
  }
}
