/*
 * Serialises processes by holding a lockf lock on a file whose descriptor is the handle. fCreate
 * or fFind supplies that handle, fLock and fUnlock work on it, and fDestroy closes it. Failures
 * travel back as error chains.
 */
#include "ulocks.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "vel_err_priv.h"
#include "vel_files_priv.h"
#include "vel_io_priv.h"

namespace {

// lockf needs a descriptor open for writing, even though nothing is written here.
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_NONBLOCK;
constexpr mode_t kFileMode = 0666;
constexpr mode_t kDirMode = 0777;

}  // namespace

VELERR *fCreate(int *lock, char *path) {
  VEL_REFUSE_NULL(lock);
  *lock = -1;
  // O_EXCL makes an existing file fail with EEXIST, which is routed to fFind below.
  int fd = vel_io_open(path, kOpenFlags | O_CREAT | O_EXCL, kFileMode);
  if (fd < 0 && errno == ENOENT) {
    // For "a/b/lock" the length passed on is 3, so "a/b" is made; without a slash the ENOENT
    // stands.
    const char *slash = strrchr(path, '/');
    if (slash != nullptr) {
      // The directories above the last '/', made from the caller's text
      // without writing into it, not even for a moment.
      VELERR *err =
          _ve_mkdirs_len(path, static_cast<size_t>(slash - path), kDirMode);
      if (err != nullptr)
        return verr_pass(err);
      // Another process may have created the file meanwhile: no O_EXCL.
      fd = vel_io_open(path, kOpenFlags | O_CREAT, kFileMode);
    }
  }
  if (fd < 0) {
    if (errno == EEXIST)
      return verr_pass(fFind(lock, path));
    return verr_raise_errno(VERR_IO, "Unable to open lock file %s", path);
  }
  *lock = fd;
  return nullptr;
}

VELERR *fFind(int *lock, const char *path) {
  VEL_REFUSE_NULL(lock);
  *lock = -1;
  int fd = vel_io_open(path, kOpenFlags);
  if (fd < 0) {
    // A missing directory in path also gives ENOENT, hence VERR_NOT_FOUND.
    if (errno == ENOENT)
      return verr_raise(VERR_NOT_FOUND, "Unable to find lock file %s", path);
    return verr_raise_errno(VERR_IO, "Unable to open lock file %s", path);
  }
  *lock = fd;
  return nullptr;
}

void fDestroy(int lock) {
  if (lock >= 0)
    vel_io_close(lock);
}

VELERR *fLock(int lock) {
  // Length 0 reaches from the current offset to the end of the file, however far it grows.
  if (lockf(lock, F_LOCK, 0) != 0)
    return verr_raise_errno(VERR_LOCK, "File lock failed");
  return nullptr;
}

void fUnlock(int lock) {
  if (lock >= 0)
    lockf(lock, F_ULOCK, 0);
}
