/* ulocks.h: mutex and condition-variable wrappers, and lock files.
 *
 * The wrappers make one POSIX threads call each and turn a non-zero result n
 * into a VERR_LOCK record whose message carries strerror(n). The objects are
 * the caller's storage; nothing is retried and no state is kept.
 */
#ifndef VEL_ULOCKS_H
#define VEL_ULOCKS_H

#include <pthread.h>

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* ---- Mutexes (default attributes: not recursive) ---- */

VEL_API VELERR *mCreate(pthread_mutex_t *mutex);
/* Cannot fail: the platform's result is ignored. */
VEL_API void mDestroy(pthread_mutex_t *mutex);
VEL_API VELERR *mLock(pthread_mutex_t *mutex);
VEL_API VELERR *mUnlock(pthread_mutex_t *mutex);

/* ---- Condition variables ---- */

VEL_API VELERR *cCreate(pthread_cond_t *cond);
/* Cannot fail: the platform's result is ignored. */
VEL_API void cDestroy(pthread_cond_t *cond);
/* Releases mutex while waiting and holds it again on return; wake-ups may
 * be spurious, so test the condition in a loop. */
VEL_API VELERR *cWait(pthread_cond_t *cond, pthread_mutex_t *mutex);
VEL_API VELERR *cBroadcast(pthread_cond_t *cond);
VEL_API VELERR *cSignal(pthread_cond_t *cond);

VEL_END_DECLS

#endif /* VEL_ULOCKS_H */
