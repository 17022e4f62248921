// velhdf_replace.h: the file that set and del edit, its lock, and its
// replacement by the library's atomic writer.
#ifndef VELHDF_REPLACE_H
#define VELHDF_REPLACE_H

#include <sys/stat.h>

#include <string>

#include "velhdf_cli.h"

namespace velhdf {

// The file that set and del edit: FILE looked up like a file to read
// (along the load paths, then the working directory; created as named when
// found nowhere), a symbolic link followed to its target. On failure writes
// the error line and returns its exit status, else 0.
int edit_target(const Options &options, const std::string &file,
                std::string *target);

// Whether the editor may edit target as it stands: *exists tells whether it
// does, *st its status then. A file that exists must be one the editor
// could write in place (the effective ids, ACLs included, as a shell's
// append would be allowed), although the edit replaces it: write access to
// the directory alone lets the editor replace a file it may not change. 0,
// or the exit status, the error line written.
int check_editable(const std::string &file, const std::string &target,
                   bool *exists, struct stat *st);

// The name of target's lock file: target and ".lock", or, for a file name
// too long for that, its first bytes, a hash of the whole name and ".lock".
std::string lock_name(const std::string &target);

// Holds the lock of FILE, an open-file-description lock on its lock file
// (lock_name), from lock() until it is destroyed: closing another
// descriptor of that file (an include of it, a hard link) does not release
// it. The lock file is opened for writing, so only those who may write it
// can take the lock; it follows FILE: made with FILE's owner and group
// where velhdf may give them, FILE's access list, and FILE's mode bits for
// the owner and the group only (a new FILE's: 0660 less the umask), and set
// so again whenever velhdf may. A lock file that is a symbolic link, not a
// regular file, has other names (hard links), or may be written by others (or
// by a group that may not write FILE) is refused. Waiting for another edit says
// so after a second, and gives up after options.wait seconds when that is
// given.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  ~FileLock();
  // file_st: the status of FILE, null when it does not exist. 0 once the
  // lock is held; else the exit status, the error line written.
  int lock(const Options &options, const std::string &file,
           const std::string &target, const struct stat *file_st);

 private:
  int open_file(const std::string &file, const std::string &target,
                const std::string &path, const struct stat *file_st);
  int wait(const Options &options, const std::string &file,
           const std::string &path);

  int fd_ = -1;
};

// Replaces target (named file in messages) with text. The new file takes
// over the owner, group, extended attributes and mode of the file it
// replaces (_hdf_write_atomic); one whose owner or group would differ is
// refused unless options.allow_owner_change. 0, or the exit status, the
// error line written.
int replace_file(const Options &options, const std::string &file,
                 const std::string &target, const std::string &text);

}  // namespace velhdf

#endif  // VELHDF_REPLACE_H
