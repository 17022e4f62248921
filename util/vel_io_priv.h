// vel_io_priv.h: the library's one seam for the system calls it makes on
// files (private, not installed; velhdf uses it too).
//
// Every call that opens, reads, writes, syncs, closes, renames, removes,
// makes or looks at a file or directory, or reads or sets its extended
// attributes, goes through these functions, which
// take the same arguments and give the same results as the calls they are
// named after.
//
// In a build with VEL_FAULT_INJECTION the seam counts those calls and can be
// told to fail the Nth one (once, or from then on) with a chosen errno, so
// that tests can walk every failure path of the file system as they walk the
// allocation seam's. A failed close still releases the descriptor, as the
// system's close does, and a failed fclose the stream. Of a stream's own
// writes, the seam fails those of fflush (the ones the writers check before
// they close); the writes stdio makes while a buffer fills pass. In other
// builds the functions are the plain calls.
#ifndef VEL_IO_PRIV_H
#define VEL_IO_PRIV_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef VEL_FAULT_INJECTION
// True when the call named call (its system name, "open", "write", ...)
// being made now must fail; errno is then set to the armed error. Counts
// every call.
bool vel_io_fault_hit(const char *call);

// Arms the seam: the nth call from now (1-based) fails with error; with
// persistent, every later one fails too. Disarming stops all failures.
void vel_io_fault_arm(long nth, int error, bool persistent = false);
// Arms the seam to run hook(ctx) just before the nth call from now, which
// then goes on as asked: a test's stand-in for another process that
// changes the file system right then.
void vel_io_fault_arm_hook(long nth, void (*hook)(void *ctx), void *ctx);
void vel_io_fault_disarm();
// The name of the first call failed (or hooked) since the last arm, or
// null.
const char *vel_io_fault_fired();
// Calls seen since the last arm.
long vel_io_fault_calls();

#define VEL_IO_GATE(call, failed) \
  do {                            \
    if (vel_io_fault_hit(call))   \
      return failed;              \
  } while (0)
#else
#define VEL_IO_GATE(call, failed) \
  do {                            \
  } while (0)
#endif

static inline int vel_io_open(const char *path, int flags, mode_t mode = 0) {
  VEL_IO_GATE("open", -1);
  return open(path, flags, mode);
}

static inline int vel_io_openat(int dir_fd, const char *path, int flags,
                                mode_t mode = 0) {
  VEL_IO_GATE("openat", -1);
  return openat(dir_fd, path, flags, mode);
}

static inline ssize_t vel_io_read(int fd, void *buf, size_t n) {
  VEL_IO_GATE("read", -1);
  return read(fd, buf, n);
}

static inline ssize_t vel_io_write(int fd, const void *buf, size_t n) {
  VEL_IO_GATE("write", -1);
  return write(fd, buf, n);
}

static inline int vel_io_fsync(int fd) {
  VEL_IO_GATE("fsync", -1);
  return fsync(fd);
}

static inline int vel_io_close(int fd) {
#ifdef VEL_FAULT_INJECTION
  if (vel_io_fault_hit("close")) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
#endif
  return close(fd);
}

static inline int vel_io_stat(const char *path, struct stat *st) {
  VEL_IO_GATE("stat", -1);
  return stat(path, st);
}

static inline int vel_io_lstat(const char *path, struct stat *st) {
  VEL_IO_GATE("lstat", -1);
  return lstat(path, st);
}

static inline int vel_io_fstat(int fd, struct stat *st) {
  VEL_IO_GATE("fstat", -1);
  return fstat(fd, st);
}

static inline int vel_io_fstatat(int dir_fd, const char *path, struct stat *st,
                                 int flags) {
  VEL_IO_GATE("fstatat", -1);
  return fstatat(dir_fd, path, st, flags);
}

static inline int vel_io_rename(const char *from, const char *to) {
  VEL_IO_GATE("rename", -1);
  return rename(from, to);
}

static inline int vel_io_renameat(int from_dir, const char *from, int to_dir,
                                  const char *to) {
  VEL_IO_GATE("renameat", -1);
  return renameat(from_dir, from, to_dir, to);
}

static inline int vel_io_unlink(const char *path) {
  VEL_IO_GATE("unlink", -1);
  return unlink(path);
}

static inline int vel_io_unlinkat(int dir_fd, const char *path, int flags) {
  VEL_IO_GATE("unlinkat", -1);
  return unlinkat(dir_fd, path, flags);
}

static inline int vel_io_mkdir(const char *path, mode_t mode) {
  VEL_IO_GATE("mkdir", -1);
  return mkdir(path, mode);
}

static inline int vel_io_mkdirat(int dir_fd, const char *path, mode_t mode) {
  VEL_IO_GATE("mkdirat", -1);
  return mkdirat(dir_fd, path, mode);
}

static inline int vel_io_rmdir(const char *path) {
  VEL_IO_GATE("rmdir", -1);
  return rmdir(path);
}

static inline int vel_io_fchmod(int fd, mode_t mode) {
  VEL_IO_GATE("fchmod", -1);
  return fchmod(fd, mode);
}

static inline int vel_io_fchown(int fd, uid_t uid, gid_t gid) {
  VEL_IO_GATE("fchown", -1);
  return fchown(fd, uid, gid);
}

static inline ssize_t vel_io_listxattr(const char *path, char *names,
                                       size_t size) {
  VEL_IO_GATE("listxattr", -1);
  return listxattr(path, names, size);
}

static inline ssize_t vel_io_flistxattr(int fd, char *names, size_t size) {
  VEL_IO_GATE("flistxattr", -1);
  return flistxattr(fd, names, size);
}

static inline ssize_t vel_io_getxattr(const char *path, const char *name,
                                      void *value, size_t size) {
  VEL_IO_GATE("getxattr", -1);
  return getxattr(path, name, value, size);
}

static inline ssize_t vel_io_fgetxattr(int fd, const char *name, void *value,
                                       size_t size) {
  VEL_IO_GATE("fgetxattr", -1);
  return fgetxattr(fd, name, value, size);
}

static inline int vel_io_fsetxattr(int fd, const char *name, const void *value,
                                   size_t size, int flags) {
  VEL_IO_GATE("fsetxattr", -1);
  return fsetxattr(fd, name, value, size, flags);
}

static inline int vel_io_fremovexattr(int fd, const char *name) {
  VEL_IO_GATE("fremovexattr", -1);
  return fremovexattr(fd, name);
}

// On failure fd stays open, as with fdopen.
static inline FILE *vel_io_fdopen(int fd, const char *mode) {
  VEL_IO_GATE("fdopen", nullptr);
  return fdopen(fd, mode);
}

// A failure leaves what the stream holds unwritten, to be written or lost
// by its fclose.
static inline int vel_io_fflush(FILE *fp) {
  VEL_IO_GATE("fflush", EOF);
  return fflush(fp);
}

static inline int vel_io_fclose(FILE *fp) {
#ifdef VEL_FAULT_INJECTION
  if (vel_io_fault_hit("fclose")) {
    int error = errno;
    fclose(fp);
    errno = error;
    return EOF;
  }
#endif
  return fclose(fp);
}

// On failure fd stays open, as with fdopendir.
static inline DIR *vel_io_fdopendir(int fd) {
  VEL_IO_GATE("fdopendir", nullptr);
  return fdopendir(fd);
}

static inline DIR *vel_io_opendir(const char *path) {
  VEL_IO_GATE("opendir", nullptr);
  return opendir(path);
}

// Null with errno set for a failure, null with errno unchanged at the end.
static inline struct dirent *vel_io_readdir(DIR *dir) {
  VEL_IO_GATE("readdir", nullptr);
  return readdir(dir);
}

#undef VEL_IO_GATE

#endif  // VEL_IO_PRIV_H
