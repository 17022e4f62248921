// velhdf_replace.cc: the file that set and del edit, its lock, and its
// replacement.
#include "velhdf_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "vel_hdf_tool_priv.h"
#include "velhdf_input.h"

namespace velhdf {

// Settles which regular file an edit changes, takes a lock on a file beside it, and puts the new
// text in place through an atomic write. edit_target yields the path that the other steps work on,
// while the name as given serves only for messages. The stat result that check_editable fills in
// has the form FileLock::lock takes, to fit the lock file's owner and mode to the file.
// replace_file takes no lock itself, so the FileLock must be held before it and outlive it.
// Failures are reported at once and come back as an exit status.
int edit_target(const Options &options, const std::string &file,
                std::string *target) {
  std::string name = file;
  if (file[0] != '/') {
    vel::Hdf scratch;
    vel::Error err = new_dataset(options, &scratch);
    char full[256];
    if (!err)
      err.reset(hdf_search_path(scratch.get(), file.c_str(), full));
    // A name found nowhere along the load paths stays as given, so an edit may name a file that
    // does not exist yet; other errors end the edit.
    if (!err)
      name = full;
    else if (!err.matches(VERR_NOT_FOUND))
      return fail_file(options, file, err);
  }
  struct stat st;
  // A rename over a symbolic link would replace the link and not its file, and edits through
  // different links would take different locks. A dangling link fails in realpath.
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = realpath(name.c_str(), nullptr);
    if (real == nullptr)
      return fail_status(kExitSystem, system_error(file, errno));
    name = real;
    free(real);
  }
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail_status(kExitSystem, file + ": not a regular file");
  // The slash stays in dir, so "/a" gives "/" and not an empty name; "conf/a" gives "conf/" and
  // "a" gives ".".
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

// Only ENOENT counts as a missing file. *st holds usable data only when *exists is true.
int check_editable(const std::string &file, const std::string &target,
                   bool *exists, struct stat *st) {
  *exists = stat(target.c_str(), st) == 0;
  if (!*exists && errno != ENOENT)
    return fail_status(kExitSystem, system_error(file, errno));
  // A rename needs write permission on the directory alone, so the file's own permission is asked
  // for here, with the effective ids as an open would use.
  if (*exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    return fail_status(kExitSystem,
                       system_error(file + ": velhdf edits only a file it "
                                           "could write in place",
                                    errno));
  return kExitOk;
}

namespace {

constexpr const char kLockSuffix[] = ".lock";

// How long a wait for the lock goes before it says so, and how often it
// looks at the clock meanwhile.
constexpr double kLockPatience = 1.0;
constexpr long kLockTickUs = 100000;

// FNV-1a: a short tag that tells long names apart in their lock's name.
uint32_t name_hash(const std::string &name) {
  // Each process must reach the same tag for the same name, or two edits would lock different
  // files. The product wraps modulo 2^32.
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

double seconds_since(const struct timespec &start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative: from 1.9 s to 2.1 s gives 1 - 0.8 = 0.2.
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Interrupts a wait for the lock: the wait then looks at the clock.
void on_tick(int) {}

// Gives the lock file fd the owner and group of FILE where velhdf may,
// FILE's access list (so that the users it lets write FILE may take the
// lock) and FILE's mode bits for the owner and the group; a lock file of
// another group than FILE's gets no group bits. What velhdf may not change
// stays; the checks that follow judge it.
void follow_file(int fd, const struct stat &lock, const std::string &target,
                 const struct stat &file) {
  if (lock.st_uid != file.st_uid && fchown(fd, file.st_uid, -1) != 0 &&
      errno != EPERM)
    return;
  // The group is tried apart from the owner, since a user who may not give a file away may still
  // pass it to another of their own groups.
  bool same_group =
      lock.st_gid == file.st_gid || fchown(fd, -1, file.st_gid) == 0;
  static const char kAcl[] = "system.posix_acl_access";
  // A call with size 0 only asks for the length; no list, or no support for one, gives 0 or less
  // and skips the copy.
  ssize_t size = getxattr(target.c_str(), kAcl, nullptr, 0);
  if (size > 0 && same_group) {
    std::string acl(static_cast<size_t>(size), '\0');
    size = getxattr(target.c_str(), kAcl, &acl[0], acl.size());
    if (size > 0)
      (void)fsetxattr(fd, kAcl, acl.data(), static_cast<size_t>(size), 0);
  }
  // With FILE at 0644 the lock gets 0640, or 0600 when the groups differ; execute bits and those
  // for others are dropped.
  mode_t mode = file.st_mode & (same_group ? 0660 : 0600);
  if ((lock.st_mode & 07777) != mode)
    (void)fchmod(fd, mode);
}

}  // namespace

std::string lock_name(const std::string &target) {
  size_t slash = target.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  // NAME_MAX bounds one path component, so only the part after the last slash counts: with 255, a
  // base of up to 250 bytes takes the suffix unchanged.
  if (target.size() - base + sizeof kLockSuffix - 1 <= NAME_MAX)
    return target + kLockSuffix;
  char tag[16];
  snprintf(tag, sizeof tag, ".%08x", name_hash(target.substr(base)));
  // With NAME_MAX at 255 this keeps 255 - 9 - 5 = 241 bytes. If a three-byte character starts at
  // byte 240, the loop steps back to 240 and drops it whole.
  size_t keep = NAME_MAX - strlen(tag) - (sizeof kLockSuffix - 1);
  while (keep > 0 &&
         (static_cast<unsigned char>(target[base + keep]) & 0xC0) == 0x80)
    keep--;  // not in the middle of a character
  return target.substr(0, base + keep) + tag + kLockSuffix;
}

// The lock file stays on disk: were it unlinked, one edit could hold the old file while another
// created and locked a new one.
FileLock::~FileLock() {
  if (fd_ >= 0)
    close(fd_);  // the description's last descriptor: releases the lock
}

int FileLock::open_file(const std::string &file, const std::string &target,
                        const std::string &path, const struct stat *file_st) {
  // A write lock needs a descriptor open for writing, though nothing is written. O_NONBLOCK keeps
  // a FIFO from stalling the open, and O_CLOEXEC keeps a program started later from holding the
  // lock on.
  constexpr int kFlags =
      O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  // Made private, then given FILE's owner, group and mode.
  mode_t create_mode = file_st != nullptr ? file_st->st_mode & 0600 : 0660;
  bool created = false;
  for (int attempt = 0; attempt < 8 && fd_ < 0; attempt++) {
    // O_EXCL tells whether this call made the file, which a plain O_CREAT would not show.
    fd_ = open(path.c_str(), kFlags | O_CREAT | O_EXCL, create_mode);
    created = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST)
      fd_ = open(path.c_str(), kFlags);
    if (fd_ < 0 && errno != ENOENT)
      break;  // ENOENT: removed between the two opens
  }
  struct stat st;
  if (fd_ < 0) {
    // Saved first, as lstat may overwrite errno.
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
  // Must come before follow_file, which would otherwise change the owner and mode of whatever file
  // shares the inode.
  if (st.st_nlink != 1)
    return fail_status(kExitSystem, file + ": the lock file " + path +
                                        " has other names (hard links); "
                                        "velhdf does not use it");
  if (file_st != nullptr &&
      (created || st.st_uid == geteuid() || geteuid() == 0)) {
    follow_file(fd_, st, target, *file_st);
    // Read again so that the checks below judge what follow_file achieved, not what it tried.
    if (fstat(fd_, &st) != 0)
      return fail_status(kExitSystem, system_error(file + ": " + path, errno));
  }
  // A lock left at 0660 beside a FILE at 0644 is refused, as its group could block edits it may
  // not make.
  bool group_may_write_file =
      file_st == nullptr ||
      (file_st->st_gid == st.st_gid && (file_st->st_mode & S_IWGRP) != 0);
  if ((st.st_mode & S_IWOTH) != 0 ||
      ((st.st_mode & S_IWGRP) != 0 && !group_may_write_file))
    return fail_status(
        kExitSystem, file + ": the lock file " + path +
                         " may be written by users who may not write " + file +
                         " (any of them could hold the lock); "
                         "velhdf does not use it");
  return kExitOk;
}

int FileLock::wait(const Options &options, const std::string &file,
                   const std::string &path) {
  // Start and length of zero cover the whole file. The lock belongs to the open file description,
  // so it lasts until fd_ is closed.
  struct flock whole = {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd_, F_OFD_SETLK, &whole) == 0)
    return kExitOk;
  if (errno != EAGAIN && errno != EACCES)
    return fail_status(kExitSystem,
                       system_error(file + ": cannot lock " + path, errno));
  // Another edit holds it. The wait is interrupted at every tick (the
  // handler is installed without SA_RESTART), to look at the clock.
  struct sigaction tick = {}, old_action;
  tick.sa_handler = on_tick;
  sigemptyset(&tick.sa_mask);
  sigaction(SIGALRM, &tick, &old_action);
  // The timer repeats, so a tick that lands between the clock check and the blocking call costs
  // one more tick at most, not an endless wait.
  struct itimerval ticks = {{0, kLockTickUs}, {0, kLockTickUs}}, old_timer;
  setitimer(ITIMER_REAL, &ticks, &old_timer);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool said = false;
  int code = kExitOk;
  while (true) {
    double waited = seconds_since(start);
    // A negative wait_seconds means no limit. With a limit under one second the notice is left
    // out, since giving up comes first.
    if (!said && waited >= kLockPatience &&
        (options.wait_seconds < 0 || options.wait_seconds >= kLockPatience)) {
      say(file + ": waiting for the lock " + path +
          ", which another edit holds");
      said = true;
    }
    // A limit of 0 gives up on the first pass without blocking; 0.5 ends at the first tick at or
    // after half a second.
    if (options.wait_seconds >= 0 && waited >= options.wait_seconds) {
      char spent[32];
      snprintf(spent, sizeof spent, "%g", options.wait_seconds);
      code = fail_status(kExitSystem, file + ": gave up waiting for the lock " +
                                          path + " after " + spent +
                                          " seconds (another edit holds it); " +
                                          file + " left unchanged");
      break;
    }
    if (fcntl(fd_, F_OFD_SETLKW, &whole) == 0)
      break;
    if (errno != EINTR) {
      code = fail_status(kExitSystem,
                         system_error(file + ": cannot lock " + path, errno));
      break;
    }
  }
  // The timer stops before the old handler returns, or a late tick could meet the default action
  // of SIGALRM and end the process. An earlier timer resumes with the time it had left when the
  // wait began.
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old_action, nullptr);
  if (old_timer.it_value.tv_sec != 0 || old_timer.it_value.tv_usec != 0)
    setitimer(ITIMER_REAL, &old_timer, nullptr);
  return code;
}

int FileLock::lock(const Options &options, const std::string &file,
                   const std::string &target, const struct stat *file_st) {
  std::string path = lock_name(target);
  if (int code = open_file(file, target, path, file_st))
    return code;
  return wait(options, file, path);
}

namespace {

// The new text, and what an edit may change of the file it replaces.
struct NewText {
  // Borrowed: the string must outlive the write.
  const std::string *text;
  bool allow_owner_change;
  std::string refusal;  // why the new file was not renamed over the old
};

VELERR *write_new_text(void *ctx, FILE *fp) noexcept {
  auto *text = static_cast<NewText *>(ctx);
  fwrite(text->text->data(), 1, text->text->size(), fp);
  return nullptr;
}

std::string user_name(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[1024];
  // A failed look-up, or an entry too long for buf, falls back to the number. The name points into
  // buf, so it is copied out on return.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[1024];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

// Refuses a new file whose owner or group velhdf could not keep.
VELERR *check_owner(void *ctx, const struct stat *old,
                    const struct stat *made) noexcept {
  auto *text = static_cast<NewText *>(ctx);
  if (text->allow_owner_change ||
      (made->st_uid == old->st_uid && made->st_gid == old->st_gid))
    return nullptr;
  // The function is noexcept, so an allocation failure in the strings must become an error here or
  // it would end the program.
  try {
    std::string what;
    if (made->st_uid != old->st_uid)
      what = "its owner from " + user_name(old->st_uid) + " to " +
             user_name(made->st_uid);
    if (made->st_gid != old->st_gid)
      what += (what.empty() ? "its group from " : " and its group from ") +
              group_name(old->st_gid) + " to " + group_name(made->st_gid);
    text->refusal = "replacing it would change " + what +
                    " (velhdf may not keep them; --allow-owner-change "
                    "allows that)";
  } catch (const std::bad_alloc &) {
    return verr_raise(VERR_NOMEM, "Unable to allocate memory");
  }
  return verr_raise(VERR_IO, "The new file's owner or group would differ");
}

}  // namespace

int replace_file(const Options &options, const std::string &file,
                 const std::string &target, const std::string &text) {
  NewText new_text{&text, options.allow_owner_change, {}};
  vel::Error err(_hdf_write_atomic(target.c_str(), write_new_text, &new_text,
                                   check_owner));
  // Tested before err, which a refusal sets too, so that the user gets the specific reason and not
  // the general error.
  if (!new_text.refusal.empty())
    return fail_status(kExitSystem, file + ": " + new_text.refusal + "; " +
                                        file + " left unchanged");
  if (err)
    return fail_traced(options, kExitSystem, file + ": " + describe(err), err);
  return kExitOk;
}

}  // namespace velhdf
