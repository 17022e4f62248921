/*
 * Forwards each call to its POSIX threads counterpart and hands the returned error number to
 * lock_result, which yields null for zero and an error record otherwise. Null pointers are refused
 * before the platform call, except in the two destroy functions, which pass theirs straight on.
 */
#include "ulocks.h"

#include <string.h>

#include "vel_err_priv.h"

namespace {

// Turns the error number a threads call returned into a VERR_LOCK record.
VELERR *lock_result(int rc, const char *function, int line,
                    const char *message) {
  // These calls return their error number rather than setting errno, so rc is what gets
  // translated. message must hold exactly one %s for that text.
  if (rc == 0)
    return nullptr;
  char reason[128];
  // The GNU strerror_r may return a static string instead of filling reason.
  const char *text = strerror_r(rc, reason, sizeof reason);
  return verr_raisef(function, __FILE__, line, VERR_LOCK, message, text);
}

}  // namespace

// A macro, so that __func__ and __LINE__ expand in the wrapper and the record names it instead of
// lock_result.
#define LOCK_RESULT(rc, message) lock_result(rc, __func__, __LINE__, message)

VELERR *mCreate(pthread_mutex_t *mutex) {
  VEL_REFUSE_NULL(mutex);
  return LOCK_RESULT(pthread_mutex_init(mutex, nullptr),
                     "Unable to initialize mutex: %s");
}

void mDestroy(pthread_mutex_t *mutex) { pthread_mutex_destroy(mutex); }

VELERR *mLock(pthread_mutex_t *mutex) {
  VEL_REFUSE_NULL(mutex);
  return LOCK_RESULT(pthread_mutex_lock(mutex), "Mutex lock failed: %s");
}

VELERR *mUnlock(pthread_mutex_t *mutex) {
  VEL_REFUSE_NULL(mutex);
  return LOCK_RESULT(pthread_mutex_unlock(mutex), "Mutex unlock failed: %s");
}

VELERR *cCreate(pthread_cond_t *cond) {
  VEL_REFUSE_NULL(cond);
  return LOCK_RESULT(pthread_cond_init(cond, nullptr),
                     "Unable to initialize condition variable: %s");
}

void cDestroy(pthread_cond_t *cond) { pthread_cond_destroy(cond); }

// The caller must already hold mutex.
VELERR *cWait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
  VEL_REFUSE_NULL(cond);
  VEL_REFUSE_NULL(mutex);
  return LOCK_RESULT(pthread_cond_wait(cond, mutex),
                     "Condition wait failed: %s");
}

VELERR *cBroadcast(pthread_cond_t *cond) {
  VEL_REFUSE_NULL(cond);
  return LOCK_RESULT(pthread_cond_broadcast(cond),
                     "Condition broadcast failed: %s");
}

VELERR *cSignal(pthread_cond_t *cond) {
  VEL_REFUSE_NULL(cond);
  return LOCK_RESULT(pthread_cond_signal(cond), "Condition signal failed: %s");
}
