// Whole-file and directory operations over the POSIX calls.
#include "vel_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vel_alloc_priv.h"
#include "vel_err_priv.h"
#include "vel_files_priv.h"
#include "vel_io_priv.h"
#include "vel_small_vec_priv.h"
#include "wildmat.h"

namespace {

bool is_dot_or_dotdot(const char *name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// close() that leaves errno as it was, for clean-up before reporting.
void close_quietly(int fd) {
  int saved = errno;
  vel_io_close(fd);
  errno = saved;
}

// ---- ve_remove_dir ----

// An entry of the tree being removed, as a name within its parent. Entries
// are reached only through their parent's descriptor; the chain of names
// serves to name them in messages.
struct Entry {
  const Entry *parent;  // null for the top directory
  const char *name;     // the caller's path for the top directory
};

// An entry's path "%s/%s" for a message, cut to what a message can hold.
// Leaves errno as it was, so that it can stand in the arguments of
// verr_raise_errno.
struct EntryPath {
  char text[256];
};

void append_path(const Entry &entry, EntryPath *out, size_t *used) {
  if (entry.parent != nullptr) {
    append_path(*entry.parent, out, used);
    if (*used + 1 < sizeof out->text)
      out->text[(*used)++] = '/';
  }
  size_t room = sizeof out->text - 1 - *used;
  size_t n = strnlen(entry.name, room);
  memcpy(out->text + *used, entry.name, n);
  *used += n;
}

EntryPath path_of(const Entry &entry) {
  int saved = errno;
  EntryPath out;
  size_t used = 0;
  append_path(entry, &out, &used);
  out.text[used] = '\0';
  errno = saved;
  return out;
}

// The helpers below do the work of the exported functions and raise in
// their names, so that a chain reads as if those functions recursed.
constexpr const char *kRemoveDir = "ve_remove_dir";
constexpr const char *kListDir = "ve_listdir_fmatch";
constexpr const char *kMkdirs = "ve_mkdirs";

VELERR *remove_entry(int parent_fd, const Entry &entry);

// Removes every entry of the directory open as fd, which it then closes. A
// failure comes back as its entry raised it: the frames that name each
// directory above are added by remove_entry on the way up.
VELERR *remove_contents(int fd, const Entry &here) {
  DIR *dir = vel_io_fdopendir(fd);
  if (dir == nullptr) {
    close_quietly(fd);
    return VEL_RAISE_ERRNO_AS(
        kRemoveDir, VERR_IO, "Unable to open directory %s", path_of(here).text);
  }
  VELERR *err = nullptr;
  while (err == nullptr) {
    errno = 0;
    struct dirent *found = vel_io_readdir(dir);
    if (found == nullptr) {
      // Not the end: an unread entry would fail the rmdir for the wrong
      // reason.
      if (errno != 0)
        err = VEL_RAISE_ERRNO_AS(kRemoveDir, VERR_IO,
                                 "Unable to read directory %s",
                                 path_of(here).text);
      break;
    }
    if (is_dot_or_dotdot(found->d_name))
      continue;
    err = remove_entry(dirfd(dir), Entry{&here, found->d_name});
  }
  closedir(dir);
  return err;
}

// Removes the subdirectory entry of the directory open as parent_fd, with
// everything in it.
VELERR *remove_subtree(int parent_fd, const Entry &entry) {
  // O_NOFOLLOW: a directory swapped for a link since fstatat is not entered.
  int fd = vel_io_openat(parent_fd, entry.name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return nullptr;
    if (errno == ELOOP || errno == ENOTDIR)
      return VEL_RAISE_AS(kRemoveDir, VERR_ASSERT, "Path %s is not a directory",
                          path_of(entry).text);
    return VEL_RAISE_ERRNO_AS(kRemoveDir, VERR_IO,
                              "Unable to open directory %s",
                              path_of(entry).text);
  }
  VELERR *err = remove_contents(fd, entry);
  if (err != nullptr)
    return err;
  if (vel_io_unlinkat(parent_fd, entry.name, AT_REMOVEDIR) == 0 ||
      errno == ENOENT)
    return nullptr;
  return VEL_RAISE_ERRNO_AS(kRemoveDir, VERR_SYSTEM, "Unable to rmdir %s",
                            path_of(entry).text);
}

// Removes one entry of the directory open as parent_fd: a directory with
// its contents, anything else (a link to a directory included) by unlinking.
// A subdirectory's failure gets one pass frame, so that a chain holds one
// frame for each directory level between the top and the failure.
VELERR *remove_entry(int parent_fd, const Entry &entry) {
  struct stat st;
  if (vel_io_fstatat(parent_fd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return nullptr;
    return VEL_RAISE_ERRNO_AS(kRemoveDir, VERR_SYSTEM, "Unable to stat file %s",
                              path_of(entry).text);
  }
  if (S_ISDIR(st.st_mode))
    return VEL_PASS_AS(kRemoveDir, remove_subtree(parent_fd, entry));
  if (vel_io_unlinkat(parent_fd, entry.name, 0) == 0 || errno == ENOENT)
    return nullptr;
  return VEL_RAISE_ERRNO_AS(kRemoveDir, VERR_SYSTEM, "Unable to unlink file %s",
                            path_of(entry).text);
}

// ---- listing ----

int _glob_match(void *ctx, const char *name) {
  return wildmat(name, static_cast<const char *>(ctx));
}

// Appends a copy of each accepted name of dir to list, stopping at the first
// failure.
VELERR *append_names(DIR *dir, const char *path, ULIST *list,
                     int (*fmatch)(void *ctx, const char *name), void *ctx) {
  for (;;) {
    errno = 0;
    struct dirent *found = vel_io_readdir(dir);
    if (found == nullptr) {
      if (errno != 0)
        return VEL_RAISE_ERRNO_AS(kListDir, VERR_IO, "Unable to readdir %s",
                                  path);
      return nullptr;
    }
    const char *name = found->d_name;
    if (is_dot_or_dotdot(name))
      continue;
    if (fmatch != nullptr && fmatch(ctx, name) == 0)
      continue;
    char *copy = vel_strdup(name);
    if (copy == nullptr)
      return VEL_RAISE_AS(kListDir, VERR_NOMEM,
                          "Unable to allocate memory for name %s in %s", name,
                          path);
    VELERR *err = uListAppend(list, copy);
    if (err != nullptr) {
      vel_free(copy);
      return err;
    }
  }
}

// ---- ve_load_file_len ----

// These raise in the name of the exported function whose work they do.
constexpr const char *kLoad = "ve_load_file_len";

// One read of up to n bytes into at, again when a signal interrupts it.
ssize_t read_some(int fd, char *at, size_t n) {
  ssize_t got;
  do
    got = vel_io_read(fd, at, n);
  while (got < 0 && errno == EINTR);
  return got;
}

VELERR *oom_loading(const char *path, int size) {
  return VEL_RAISE_AS(kLoad, VERR_NOMEM,
                      "Unable to allocate memory (%d) to load file %s", size,
                      path);
}

VELERR *read_failed(const char *path) {
  return VEL_RAISE_ERRNO_AS(kLoad, VERR_SYSTEM, "Unable to read file %s", path);
}

// Loads the file open as fd, of size bytes when its status was taken: that
// many at most (a file that grew meanwhile is read as it was), fewer when
// it has shrunk. One read may return less than asked (a large file, a
// signal): it reads on until the size or the end.
VELERR *load_known_size(int fd, const char *path, int size, char **str,
                        int *len) {
  char *buffer = static_cast<char *>(vel_malloc(static_cast<size_t>(size) + 1));
  if (buffer == nullptr)
    return oom_loading(path, size + 1);
  int done = 0;
  while (done < size) {
    ssize_t got =
        read_some(fd, buffer + done, static_cast<size_t>(size - done));
    if (got == 0)
      break;
    if (got < 0) {
      VELERR *err = read_failed(path);
      vel_free(buffer);
      return err;
    }
    done += static_cast<int>(got);
  }
  buffer[done] = '\0';
  *str = buffer;
  if (len != nullptr)
    *len = done;
  return nullptr;
}

// Loads the file open as fd, of unknown size, to the end of its data. The
// first bytes go to the stack, so that a short text takes a block of its
// own size; a longer one grows a block by doubling, which keeps the memory
// within twice the text. Texts that would not leave room for the NUL in an
// int-sized block fail as files of 2^31 - 1 bytes do.
VELERR *load_to_end(int fd, const char *path, char **str, int *len) {
  char first[4096];
  size_t done = 0;
  bool at_end = false;
  while (!at_end && done < sizeof first) {
    ssize_t got = read_some(fd, first + done, sizeof first - done);
    if (got < 0)
      return read_failed(path);
    at_end = got == 0;
    done += static_cast<size_t>(got);
  }
  size_t capacity = at_end ? done + 1 : 2 * sizeof first;
  char *buffer = static_cast<char *>(vel_malloc(capacity));
  if (buffer == nullptr)
    return oom_loading(path, static_cast<int>(capacity));
  memcpy(buffer, first, done);
  while (!at_end) {
    if (done + 1 == capacity) {
      size_t bigger = capacity > INT_MAX / 2 ? size_t{INT_MAX} : 2 * capacity;
      char *grown = bigger > capacity
                        ? static_cast<char *>(vel_realloc(buffer, bigger))
                        : nullptr;
      if (grown == nullptr) {
        vel_free(buffer);
        if (bigger > capacity)
          return oom_loading(path, static_cast<int>(bigger));
        errno = EFBIG;
        return read_failed(path);
      }
      buffer = grown;
      capacity = bigger;
    }
    ssize_t got = read_some(fd, buffer + done, capacity - 1 - done);
    if (got < 0) {
      VELERR *err = read_failed(path);
      vel_free(buffer);
      return err;
    }
    at_end = got == 0;
    done += static_cast<size_t>(got);
  }
  buffer[done] = '\0';
  *str = buffer;
  if (len != nullptr)
    *len = static_cast<int>(done);
  return nullptr;
}

// The length is handed out as an int, and size + 1 bytes are allocated.
VELERR *refuse_too_large(const char *path, const struct stat &st) {
  if (st.st_size < INT_MAX)
    return nullptr;
  errno = EFBIG;
  return read_failed(path);
}

VELERR *refuse_irregular(const char *path) {
  return VEL_RAISE_AS(kLoad, VERR_IO, "File %s is not a regular file", path);
}

// ve_load_file_len, and with regular_only the load of a file that must be
// a regular one: that is looked at before the file is opened (opening a
// FIFO waits for a writer; opening a device may do something), and again
// through the descriptor, opened without waiting, in case the file was
// replaced meanwhile.
VELERR *load_file(const char *path, bool regular_only, char **str, int *len) {
  *str = nullptr;
  if (len != nullptr)
    *len = 0;
  struct stat st;
  if (vel_io_stat(path, &st) != 0) {
    if (errno == ENOENT)
      return VEL_RAISE_AS(kLoad, VERR_NOT_FOUND, "File %s not found", path);
    return VEL_RAISE_ERRNO_AS(kLoad, VERR_SYSTEM, "Unable to stat file %s",
                              path);
  }
  if (regular_only && !S_ISREG(st.st_mode))
    return refuse_irregular(path);
  if (VELERR *err = refuse_too_large(path, st))
    return err;
  int flags = O_RDONLY | O_CLOEXEC;
  if (regular_only)
    flags |= O_NONBLOCK | O_NOCTTY;
  int fd = vel_io_open(path, flags);
  if (fd < 0)
    return VEL_RAISE_ERRNO_AS(kLoad, VERR_SYSTEM, "Unable to open file %s",
                              path);
  VELERR *err = nullptr;
  if (regular_only) {
    if (vel_io_fstat(fd, &st) != 0)
      err = VEL_RAISE_ERRNO_AS(kLoad, VERR_SYSTEM, "Unable to stat file %s",
                               path);
    else if (!S_ISREG(st.st_mode))
      err = refuse_irregular(path);
    else
      err = refuse_too_large(path, st);
  }
  // A pipe, a device or a file whose size the system does not know (most
  // of /proc says 0) is read to its end.
  if (err == nullptr)
    err =
        S_ISREG(st.st_mode) && st.st_size > 0
            ? load_known_size(fd, path, static_cast<int>(st.st_size), str, len)
            : load_to_end(fd, path, str, len);
  close_quietly(fd);
  return err;
}

}  // namespace

VELERR *ve_mkdirs(const char *path, mode_t mode) {
  return _ve_mkdirs_len(path, strlen(path), mode);
}

// Raises as ve_mkdirs, whose work it does: fCreate's failures to make the
// directories of a lock file are ve_mkdirs' own.
VELERR *_ve_mkdirs_len(const char *path, size_t length, mode_t mode) {
  SmallVec<char, 256> copy;  // on the stack when the path fits
  if (!copy.reserve(length + 2))
    return VEL_RAISE_AS(kMkdirs, VERR_NOMEM,
                        "ve_mkdirs: Unable to allocate memory (%zu) for %.*s",
                        length + 2, static_cast<int>(length), path);
  char *prefix = copy.data();
  memcpy(prefix, path, length);
  prefix[length] = '\0';
  if (length == 0 || prefix[length - 1] != '/') {
    prefix[length++] = '/';
    prefix[length] = '\0';
  }
  // From the second byte, so that the root of an absolute path is skipped.
  for (size_t i = 1; i < length; ++i) {
    if (prefix[i] != '/')
      continue;
    prefix[i] = '\0';
    if (vel_io_mkdir(prefix, mode) != 0 && errno != EEXIST)
      return VEL_RAISE_ERRNO_AS(kMkdirs, VERR_SYSTEM,
                                "ve_mkdirs: mkdir(%s, %x) failed", prefix,
                                static_cast<unsigned>(mode));
    prefix[i] = '/';
  }
  return nullptr;
}

VELERR *ve_load_file_len(const char *path, char **str, int *len) {
  VEL_REFUSE_NULL(str);
  return load_file(path, false, str, len);
}

VELERR *_ve_load_regular_file(const char *path, char **str, int *len) {
  VEL_REFUSE_NULL(str);
  return load_file(path, true, str, len);
}

VELERR *ve_load_file(const char *path, char **str) {
  VEL_REFUSE_NULL(str);
  return ve_load_file_len(path, str, nullptr);
}

VELERR *ve_save_file(const char *path, const char *str) {
  // Opening a FIFO waits for a reader, and a signal may interrupt that.
  int fd;
  do
    fd = vel_io_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return verr_raise_errno(VERR_IO, "Unable to create file %s", path);
  // write() may take fewer bytes than offered, or be interrupted: go on
  // until everything is written or a real error occurs.
  size_t left = strlen(str);
  while (left > 0) {
    ssize_t put = vel_io_write(fd, str, left);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0) {
      if (put == 0)
        errno = EIO;
      close_quietly(fd);
      return verr_raise_errno(VERR_IO, "Unable to write file %s", path);
    }
    str += put;
    left -= static_cast<size_t>(put);
  }
  // Some file systems report write errors only when the file is closed.
  if (vel_io_close(fd) != 0 && errno != EINTR)
    return verr_raise_errno(VERR_IO, "Unable to write file %s", path);
  return nullptr;
}

VELERR *ve_remove_dir(const char *path) {
  struct stat st;
  if (vel_io_stat(path, &st) != 0) {
    if (errno == ENOENT)
      return nullptr;
    return verr_raise_errno(VERR_SYSTEM, "Unable to stat file %s", path);
  }
  if (!S_ISDIR(st.st_mode))
    return verr_raise(VERR_ASSERT, "Path %s is not a directory", path);
  int fd = vel_io_open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return verr_raise_errno(VERR_IO, "Unable to open directory %s", path);
  VELERR *err = remove_contents(fd, Entry{nullptr, path});
  if (err != nullptr)
    return err;
  if (vel_io_rmdir(path) != 0)
    return verr_raise_errno(VERR_SYSTEM, "Unable to rmdir %s", path);
  return nullptr;
}

VELERR *ve_listdir_fmatch(const char *path, ULIST **files,
                          int (*fmatch)(void *ctx, const char *name),
                          void *ctx) {
  if (files == nullptr)
    return verr_raise(VERR_ASSERT, "Invalid call to ve_listdir_fmatch");
  ULIST *list = *files;
  bool made_here = list == nullptr;
  if (made_here) {
    VELERR *err = uListInit(&list, 10, 0);
    if (err != nullptr)
      return verr_pass(err);
  }
  DIR *dir = vel_io_opendir(path);
  if (dir == nullptr) {
    int saved = errno;
    if (made_here)
      uListDestroy(&list, 0);
    errno = saved;
    return verr_raise_errno(VERR_IO, "Unable to opendir %s", path);
  }
  VELERR *err = append_names(dir, path, list, fmatch, ctx);
  closedir(dir);
  if (err != nullptr) {
    if (made_here)
      uListDestroy(&list, ULIST_FREE_ITEMS);
    return verr_pass(err);
  }
  *files = list;
  return nullptr;
}

VELERR *ve_listdir(const char *path, ULIST **files) {
  return verr_pass(ve_listdir_fmatch(path, files, nullptr, nullptr));
}

VELERR *ve_listdir_match(const char *path, ULIST **files, const char *pattern) {
  return verr_pass(
      ve_listdir_fmatch(path, files, _glob_match, const_cast<char *>(pattern)));
}
