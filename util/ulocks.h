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

/* Initialises *mutex; VERR_LOCK with the platform's reason on failure. */
VEL_MUST_CHECK
VEL_API VELERR *mCreate(pthread_mutex_t *mutex);
/* Cannot fail: the platform's result is ignored. */
VEL_API void mDestroy(pthread_mutex_t *mutex);
/* Locks and unlocks; VERR_LOCK with the platform's reason on failure. */
VEL_MUST_CHECK
VEL_API VELERR *mLock(pthread_mutex_t *mutex);
/* See mLock. */
VEL_MUST_CHECK
VEL_API VELERR *mUnlock(pthread_mutex_t *mutex);

/* ---- Condition variables ---- */

/* Initialises *cond; VERR_LOCK with the platform's reason on failure. */
VEL_MUST_CHECK
VEL_API VELERR *cCreate(pthread_cond_t *cond);
/* Cannot fail: the platform's result is ignored. */
VEL_API void cDestroy(pthread_cond_t *cond);
/* Releases mutex while waiting and holds it again on return; wake-ups may
 * be spurious, so test the condition in a loop. */
VEL_MUST_CHECK
VEL_API VELERR *cWait(pthread_cond_t *cond, pthread_mutex_t *mutex);
/* Wakes every waiter; VERR_LOCK with the platform's reason on failure. */
VEL_MUST_CHECK
VEL_API VELERR *cBroadcast(pthread_cond_t *cond);
/* Wakes at least one waiter; VERR_LOCK with the platform's reason on
 * failure. */
VEL_MUST_CHECK
VEL_API VELERR *cSignal(pthread_cond_t *cond);

/* ---- Lock files ----
 * Exclusion between processes (not threads: the lock belongs to the
 * process, and closing any descriptor of the file in the process releases
 * it) through a lockf lock on a file at an agreed path. The handle is the
 * descriptor, -1 when there is none; after a failure it is -1 and no
 * descriptor is left open. Files are created with mode 0666, missing
 * directories with 0777, both less the umask; nothing is ever written. */

/* Opens path, creating it (and missing directories, with ve_mkdirs) when it
 * does not exist; safe against other processes creating it at the same
 * time. The text of path is not changed. Fails with the chain of ve_mkdirs
 * or fFind passed on, or VERR_IO "Unable to open lock file %s". */
VEL_MUST_CHECK
VEL_API VELERR *fCreate(int *lock, char *path);
/* Opens an existing lock file: VERR_NOT_FOUND "Unable to find lock file %s"
 * when there is none, VERR_IO "Unable to open lock file %s" otherwise. */
VEL_MUST_CHECK
VEL_API VELERR *fFind(int *lock, const char *path);
/* Closes the descriptor (so releases the process's lock); the file stays.
 * A negative handle is ignored. Cannot fail. */
VEL_API void fDestroy(int lock);
/* Waits, without a time-out, until no other process holds the lock, then
 * takes it. Fails with VERR_LOCK "File lock failed" (also when a signal
 * interrupts the wait). */
VEL_MUST_CHECK
VEL_API VELERR *fLock(int lock);
/* Releases the lock; a negative handle and any failure are ignored. */
VEL_API void fUnlock(int lock);

VEL_END_DECLS

#endif /* VEL_ULOCKS_H */
