// velhdf_replace.cc: the file that set and del edit, its lock, and its
// replacement.
#include "velhdf_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <vel_util/ulocks.h>

#include "vel_hdf_tool_priv.h"
#include "velhdf_input.h"

namespace velhdf {

int edit_target(const Options &options, const std::string &file,
                std::string *target) {
  std::string name = file;
  if (file[0] != '/') {
    vel::Hdf scratch;
    vel::Error err = new_dataset(options, &scratch);
    char full[256];
    if (!err)
      err.reset(hdf_search_path(scratch.get(), file.c_str(), full));
    if (!err)
      name = full;
    else if (!err.matches(VERR_NOT_FOUND))
      return fail_file(options, file, err);
  }
  struct stat st;
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = realpath(name.c_str(), nullptr);
    if (real == nullptr)
      return fail_status(kExitSystem, system_error(file, errno));
    name = real;
    free(real);
  }
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail_status(kExitSystem, file + ": not a regular file");
  size_t slash = name.rfind('/');
  std::string dir =
      slash == std::string::npos ? "." : name.substr(0, slash + 1);
  if (stat(dir.c_str(), &st) != 0)
    return fail_status(kExitSystem, system_error(file, errno));
  if (!S_ISDIR(st.st_mode))
    return fail_status(kExitSystem, system_error(file, ENOTDIR));
  *target = name;
  return kExitOk;
}

FileLock::~FileLock() {
  fUnlock(fd_);
  fDestroy(fd_);
}

int FileLock::lock(const Options &options, const std::string &file,
                   const std::string &target) {
  std::string path = target + ".lock";
  fd_ = open(path.c_str(),
             O_WRONLY | O_APPEND | O_NONBLOCK | O_CREAT | O_NOFOLLOW |
                 O_CLOEXEC | O_NOCTTY,
             0666);
  struct stat st;
  if (fd_ < 0) {
    int error = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail_status(kExitSystem, file + ": the lock file " + path +
                                          " is a symbolic link; velhdf does "
                                          "not follow it");
    return fail_status(
        kExitSystem,
        system_error(file + ": cannot open the lock file " + path, error));
  }
  if (fstat(fd_, &st) != 0)
    return fail_status(kExitSystem, system_error(file + ": " + path, errno));
  if (!S_ISREG(st.st_mode))
    return fail_status(kExitSystem, file + ": the lock file " + path +
                                        " is not a regular file");
  vel::Error err(fLock(fd_));
  if (err)
    return fail_traced(options, kExitSystem, file + ": " + describe(err), err);
  return kExitOk;
}

namespace {

// The new text, and the file it replaces (null for a new file), whose
// owner and permissions the new file takes over where it may.
struct NewText {
  const std::string *text;
  const struct stat *old;
};

VELERR *write_new_text(void *ctx, FILE *fp) noexcept {
  auto *text = static_cast<NewText *>(ctx);
  if (text->old != nullptr) {
    int fd = fileno(fp);
    // Only a privileged process may give a file away; others keep theirs.
    if (fchown(fd, text->old->st_uid, text->old->st_gid) != 0 && errno != EPERM)
      return verr_raise_errno(VERR_IO,
                              "Unable to set the owner of the new file");
    if (fchmod(fd, text->old->st_mode & 07777) != 0)
      return verr_raise_errno(VERR_IO,
                              "Unable to set the permissions of the new file");
  }
  fwrite(text->text->data(), 1, text->text->size(), fp);
  return nullptr;
}

}  // namespace

int replace_file(const Options &options, const std::string &file,
                 const std::string &target, const std::string &text,
                 const struct stat *old) {
  NewText new_text{&text, old};
  vel::Error err(_hdf_write_atomic(target.c_str(), write_new_text, &new_text));
  if (err)
    return fail_traced(options, kExitSystem, file + ": " + describe(err), err);
  return kExitOk;
}

}  // namespace velhdf
