// vel_alloc_priv.h: the library's one allocation seam (private, not installed).
//
// Every allocation of vel_util goes through these functions; nothing else in
// util/ calls malloc, calloc, realloc, strdup or new. Blocks come from the
// platform allocator, so results handed to callers are released with free().
//
// In a build with VEL_FAULT_INJECTION the seam counts allocations and can be
// told to fail the Nth one (once, or from then on), so tests can walk every
// out-of-memory path. In normal builds the functions are the platform calls.
#ifndef VEL_ALLOC_PRIV_H
#define VEL_ALLOC_PRIV_H

#include <stdlib.h>
#include <string.h>

#ifdef VEL_FAULT_INJECTION
// True when the allocation being made now must fail. Counts every call.
bool vel_fault_hit();

// Arms the seam: the nth allocation from now (1-based) fails; with
// persistent, every later one fails too. Disarming stops all failures.
void vel_fault_arm(long nth, bool persistent = false);
void vel_fault_disarm();
// True when an armed failure has been injected since the last arm.
bool vel_fault_fired();
// Allocations seen since the last arm.
long vel_fault_calls();
#define VEL_FAULT_GATE() \
  do {                   \
    if (vel_fault_hit()) \
      return nullptr;    \
  } while (0)
#else
#define VEL_FAULT_GATE() \
  do {                   \
  } while (0)
#endif

// For allocators of the library's own that hand out parts of blocks got
// from the seam: true when the part asked for now must not be given, so
// that every such carve is an allocation point like the calls below.
static inline bool vel_alloc_point_fails() {
#ifdef VEL_FAULT_INJECTION
  return vel_fault_hit();
#else
  return false;
#endif
}

static inline void *vel_malloc(size_t size) {
  VEL_FAULT_GATE();
  return malloc(size);
}

static inline void *vel_calloc(size_t count, size_t size) {
  VEL_FAULT_GATE();
  return calloc(count, size);
}

// Like realloc, but a failure never frees or changes the old block.
static inline void *vel_realloc(void *block, size_t size) {
  VEL_FAULT_GATE();
  return realloc(block, size);
}

static inline char *vel_strndup(const char *text, size_t len) {
  char *copy = static_cast<char *>(vel_malloc(len + 1));
  if (copy == nullptr)
    return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

static inline char *vel_strdup(const char *text) {
  return vel_strndup(text, strlen(text));
}

static inline void vel_free(void *block) { free(block); }

#undef VEL_FAULT_GATE

#endif  // VEL_ALLOC_PRIV_H
