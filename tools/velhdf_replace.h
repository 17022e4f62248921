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

// Holds the lock file FILE.lock while it lives. The file is opened as
// fCreate opens it (write-only, appending, created with mode 0666 less the
// umask), but never through a symbolic link and only when it is a regular
// file: a link planted at that name would have velhdf open and lock
// whatever it points to.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  ~FileLock();
  // 0 once the lock is held; else the exit status, the error line written.
  int lock(const Options &options, const std::string &file,
           const std::string &target);

 private:
  int fd_ = -1;
};

// Replaces target (named file in messages) with text; old is the file it
// replaces (null for a new file), whose owner and permissions the new file
// takes over where it may. 0, or the exit status, the error line written.
int replace_file(const Options &options, const std::string &file,
                 const std::string &target, const std::string &text,
                 const struct stat *old);

}  // namespace velhdf

#endif  // VELHDF_REPLACE_H
