#include "vel_err.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "ulist.h"
#include "ulocks.h"
#include "vel_alloc_priv.h"
#include "vel_err_priv.h"
#include "vel_misc.h"

int VERR_PASS = -1;
int VERR_ASSERT = 0;
int VERR_NOT_FOUND = 0;
int VERR_DUPLICATE = 0;
int VERR_NOMEM = 0;
int VERR_PARSE = 0;
int VERR_OUTOFRANGE = 0;
int VERR_SYSTEM = 0;
int VERR_IO = 0;
int VERR_LOCK = 0;
int VERR_DB = 0;
int VERR_EXISTS = 0;

namespace {

ULIST *Errors = nullptr;
std::atomic<bool> Inited{false};
pthread_mutex_t InitLock = PTHREAD_MUTEX_INITIALIZER;

// A record as the library allocates it: the public record first, so that
// every VELERR* of a chain points at one, then the place it names, whose
// name (and for a raise record at a place, its text) follow in the same
// block.
struct Record {
  VELERR pub;
  const char *place_name;  // null when the record names no place
  size_t place_name_len;
  int place_line;
  const char *place_text;  // null unless made by verr_raise_at
};

Record *record_of(VELERR *err) { return reinterpret_cast<Record *>(err); }
const Record *record_of(const VELERR *err) {
  return reinterpret_cast<const Record *>(err);
}

// A record with room for tail more bytes after it, at tail_of.
VELERR *new_record(const char *function, const char *file, int line, int type,
                   size_t tail = 0) {
  void *block = tail <= SIZE_MAX - sizeof(Record)
                    ? vel_calloc(1, sizeof(Record) + tail)
                    : nullptr;
  if (block == nullptr) {
    ve_warn("INTERNAL ERROR: Unable to allocate memory for VELERR");
    return nullptr;
  }
  VELERR *err = &static_cast<Record *>(block)->pub;
  err->type = type;
  err->function = function;
  err->file = file;
  err->line = line;
  return err;
}

char *tail_of(VELERR *err) {
  return reinterpret_cast<char *>(record_of(err) + 1);
}

// A record that names place, with a copy of its name after the record and,
// when text is given, room for text_len bytes and a NUL after that, at
// *text. The block is zeroed, so the copies end in NULs.
VELERR *new_placed_record(VerrSite site, int type, const VerrPlace &place,
                          size_t text_len, char **text) {
  size_t tail = place.name_len + 1 + (text != nullptr ? text_len + 1 : 0);
  VELERR *err = new_record(site.function, site.file, site.line, type, tail);
  if (err == nullptr)
    return nullptr;
  Record *r = record_of(err);
  char *name = tail_of(err);
  memcpy(name, place.name, place.name_len);
  r->place_name = name;
  r->place_name_len = place.name_len;
  r->place_line = place.line;
  if (text != nullptr) {
    *text = name + place.name_len + 1;
    r->place_text = *text;
  }
  return err;
}

// A record with fmt formatted from ap as its message; null, after the
// warning line of new_record, when none can be had.
VELERR *vraise(const char *function, const char *file, int line, int type,
               const char *fmt, va_list ap) {
  VELERR *err = new_record(function, file, line, type);
  if (err != nullptr)
    vsnprintf(err->message, sizeof err->message, fmt, ap);
  return err;
}

// Writes a piece of a traceback to the standard error stream, allocating
// nothing.
void put_stderr(void *, const char *fmt, ...) VEL_PRINTF(2, 3);
void put_stderr(void *, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
}

void release_chain(VELERR *err) {
  while (verr_is_record(err)) {
    VELERR *next = err->next;
    vel_free(err);
    err = next;
  }
}

// Where a walk along `err` stops: the first record of `type`, or the final
// link (null or VELERR_INTERNAL) when there is none.
const VELERR *find_type(const VELERR *err, int type) {
  while (verr_is_record(err) && err->type != type)
    err = err->next;
  return err;
}

// The answer shared by verr_handle and verr_match, given where the walk
// stopped. *release tells whether verr_handle must release the chain.
int match_result(const VELERR *stop, int type, bool *release) {
  if (verr_is_record(stop)) {
    *release = true;
    return 1;
  }
  if (stop == nullptr) {
    *release = false;
    return type == 0;
  }
  *release = type == 1;
  return type == 1;
}

}  // namespace

const char *verr_type_name(int type, char (&scratch)[32]) {
  if (type == 0)
    return "Unknown Error";
  // The position rule of uListGet (negative counts back from the end),
  // applied without raising, so that rendering never allocates.
  // In 64 bits, so that type - 1 cannot overflow for the smallest int.
  int64_t position = int64_t{type} - 1;
  int count = uListLength(Errors);
  if (position < 0)
    position += count;
  if (position < 0 || position >= count) {
    snprintf(scratch, sizeof scratch, "Error %d", type);
    return scratch;
  }
  return static_cast<const char *>(Errors->items[position]);
}

VELERR *verr_raisef(const char *function, const char *file, int line, int type,
                    const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = vraise(function, file, line, type, fmt, ap);
  va_end(ap);
  return err != nullptr ? err : VELERR_INTERNAL;
}

VELERR *verr_raise_errnof(const char *function, const char *file, int line,
                          int type, const char *fmt, ...) {
  int saved_errno = errno;
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = vraise(function, file, line, type, fmt, ap);
  va_end(ap);
  if (err == nullptr) {
    errno = saved_errno;
    return VELERR_INTERNAL;
  }
  size_t used = strlen(err->message);
  char reason[128];
  // The GNU strerror_r may return a static string instead of filling reason.
  const char *text = strerror_r(saved_errno, reason, sizeof reason);
  snprintf(err->message + used, sizeof err->message - used, ": [%d] %s",
           saved_errno, text);
  errno = saved_errno;
  return err;
}

VELERR *verr_passf(const char *function, const char *file, int line,
                   VELERR *err) {
  if (err == nullptr)
    return nullptr;
  VELERR *frame = new_record(function, file, line, VERR_PASS);
  if (frame == nullptr)
    return err;
  frame->next = err;
  return frame;
}

VELERR *verr_pass_ctxf(const char *function, const char *file, int line,
                       VELERR *err, const char *fmt, ...) {
  if (err == nullptr)
    return nullptr;
  va_list ap;
  va_start(ap, fmt);
  VELERR *frame = vraise(function, file, line, VERR_PASS, fmt, ap);
  va_end(ap);
  if (frame == nullptr)
    return err;
  frame->next = err;
  return frame;
}

VELERR *verr_raise_at(VerrSite site, int type, const VerrPlace &place,
                      const char *prefix, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = verr_raise_atv(site, type, place, prefix, fmt, ap);
  va_end(ap);
  return err;
}

VELERR *verr_raise_atv(VerrSite site, int type, const VerrPlace &place,
                       const char *prefix, const char *fmt, va_list ap) {
  char formatted[sizeof(VELERR{}.message)];
  vsnprintf(formatted, sizeof formatted, fmt, ap);
  size_t len = strlen(formatted);
  char *text;
  VELERR *err = new_placed_record(site, type, place, len, &text);
  if (err == nullptr)
    return VELERR_INTERNAL;
  memcpy(text, formatted, len + 1);
  snprintf(err->message, sizeof err->message, "%s%s", prefix, formatted);
  return err;
}

VELERR *verr_pass_ctx_at(VerrSite site, VELERR *err, const VerrPlace &place,
                         const char *fmt, ...) {
  if (err == nullptr)
    return nullptr;
  VELERR *frame = new_placed_record(site, VERR_PASS, place, 0, nullptr);
  if (frame == nullptr)
    return err;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(frame->message, sizeof frame->message, fmt, ap);
  va_end(ap);
  frame->next = err;
  return frame;
}

bool verr_place(const VELERR *err, VerrPlace *place) {
  if (!verr_is_record(err) || record_of(err)->place_name == nullptr)
    return false;
  const Record *r = record_of(err);
  *place = {r->place_name, r->place_name_len, r->place_line};
  return true;
}

const char *verr_place_text(const VELERR *err) {
  return verr_is_record(err) ? record_of(err)->place_text : nullptr;
}

void verr_log_error(VELERR *err) {
  if (err == nullptr)
    return;
  if (err == VELERR_INTERNAL) {
    ve_warn("Internal error");
    return;
  }
  verr_render_traceback(err, VerrSink{put_stderr, nullptr});
}

void verr_ignore(VELERR **err) {
  release_chain(*err);
  *err = nullptr;
}

int verr_handle(VELERR **err, int type) {
  bool release = false;
  int result = match_result(find_type(*err, type), type, &release);
  if (release) {
    release_chain(*err);
    *err = nullptr;
  }
  return result;
}

int verr_match(VELERR *err, int type) {
  bool release = false;
  return match_result(find_type(err, type), type, &release);
}

VELERR *verr_register(int *type_out, const char *name) {
  VEL_REFUSE_NULL(type_out);
  if (Errors == nullptr)
    return verr_raise(0,
                      "Unable to register error type %s: "
                      "the registry is not initialized",
                      name);
  VELERR *err = uListAppend(Errors, const_cast<char *>(name));
  if (err != nullptr)
    return verr_pass(err);
  *type_out = uListLength(Errors);
  return nullptr;
}

namespace {

VELERR *register_builtin_types() {
  struct Builtin {
    int *type;
    const char *name;
  };
  static const Builtin builtins[] = {
      {&VERR_PASS, "InternalPass"},
      {&VERR_ASSERT, "AssertError"},
      {&VERR_NOT_FOUND, "NotFoundError"},
      {&VERR_DUPLICATE, "DuplicateError"},
      {&VERR_NOMEM, "MemoryError"},
      {&VERR_PARSE, "ParseError"},
      {&VERR_OUTOFRANGE, "RangeError"},
      {&VERR_SYSTEM, "SystemError"},
      {&VERR_IO, "IOError"},
      {&VERR_LOCK, "LockError"},
      {&VERR_DB, "DBError"},
      {&VERR_EXISTS, "ExistsError"},
  };
  // Failures go back bare: verr_init adds the one frame of its own.
  VELERR *err = uListInit(&Errors, 10, 0);
  if (err != nullptr)
    return err;
  // Codes are assigned only once every name is in, so a failed attempt
  // leaves the globals at their initial values.
  int codes[sizeof builtins / sizeof builtins[0]];
  for (size_t i = 0; i < sizeof builtins / sizeof builtins[0]; i++) {
    err = verr_register(&codes[i], builtins[i].name);
    if (err != nullptr) {
      uListDestroy(&Errors, 0);
      return err;
    }
  }
  for (size_t i = 0; i < sizeof builtins / sizeof builtins[0]; i++)
    *builtins[i].type = codes[i];
  return nullptr;
}

}  // namespace

VELERR *verr_init(void) {
  if (Inited.load(std::memory_order_acquire))
    return nullptr;
  VELERR *err = mLock(&InitLock);
  if (err != nullptr)
    return verr_pass(err);
  if (!Inited.load(std::memory_order_acquire)) {
    err = register_builtin_types();
    if (err == nullptr)
      Inited.store(true, std::memory_order_release);
  }
  VELERR *unlock_err = mUnlock(&InitLock);
  if (err != nullptr) {
    release_chain(unlock_err);
    return verr_pass(err);
  }
  return unlock_err ? verr_pass(unlock_err) : nullptr;
}
