/*
 * Exercises lock files on a real file system: creating and finding them, error reports, and
 * exclusion between processes. The locks belong to a process, so contention is tested with forked
 * children. Pipes set the order of steps between parent and children, and a child reports failure
 * through its exit code, which the parent collects with exit_status. Failure tests also compare
 * the number of open descriptors before and after, and repeat the call with faults armed.
 */
#include "ulocks.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "test_support.h"

namespace {

// The count includes the descriptor that the directory scan itself holds open, so it means
// something just in comparison with another result of this function.
int open_descriptor_count() {
  int count = 0;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Builds the tail that system errors carry in the messages, such as ": [2] No such file or
// directory" for ENOENT.
std::string errno_text(int code) {
  return ": [" + std::to_string(code) + "] " + strerror(code);
}

// Keeps the permission and set-id bits and drops the file type. A path that cannot be read also
// gives 0.
mode_t file_mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A pipe whose ends can be closed early; children keep their copies.
class Pipe {
 public:
  Pipe() {
    if (pipe(fd_) != 0)
      fd_[0] = fd_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  int r() const { return fd_[0]; }
  int w() const { return fd_[1]; }
  void close_read() { close_end(0); }
  void close_write() { close_end(1); }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;

 private:
  // Setting the end to -1 keeps the destructor from closing the same number again after the system
  // has given it to another file.
  void close_end(int i) {
    if (fd_[i] >= 0)
      close(fd_[i]);
    fd_[i] = -1;
  }
  int fd_[2];
};

// Runs body in a child process that exits with body's result. The child
// uses no test macros and ends with exit_child.
pid_t spawn(const std::function<int()> &body) {
  pid_t pid = fork();
  if (pid == 0)
    exit_child(body());
  return pid;
}

// The exit status of pid, or -1 when it did not exit normally.
int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the kernel shows pid holding a lock, or with waiting, blocked
// waiting for one.
bool in_lock_table(pid_t pid, bool waiting) {
  std::ifstream locks("/proc/locks");
  // The spaces around the number keep pid 12 from matching a line about pid 123. The file is not
  // compared, so a lock held on another file would count too.
  std::string line, tag = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    // The kernel marks the line of a blocked request with "->"; lines without it are locks that
    // are held.
    bool blocked = line.find("->") != std::string::npos;
    if (blocked == waiting && line.find(tag) != std::string::npos)
      return true;
  }
  return false;
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(verr_init(), nullptr);
    ASSERT_FALSE(dir_.path().empty());
  }
  std::string path(const std::string &name) const { return dir_.file(name); }

  TempDir dir_{"vel_lock"};
};

TEST_F(LockFileTest, CreateMakesTheFileAndItsDirectoriesLessTheUmask) {
  struct Row {
    int line;
    // The expected modes are 0666 and 0777 with the umask bits removed: 027 leaves 0640 for the
    // file and 0750 for the directories.
    mode_t umask, file, dir;
  };
  const Row rows[] = {
      {__LINE__, 022, 0644, 0755},
      {__LINE__, 027, 0640, 0750},
      {__LINE__, 0, 0666, 0777},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "row at line " << row.line
                                      << ": umask 0" << std::oct << row.umask);
    // The umask is written in decimal, so 022 gives "u18". A directory per row makes fCreate build
    // the whole path anew.
    std::string top = path("u" + std::to_string(row.umask));
    std::string lock_path = top + "/a/lock";
    // fCreate takes a writable path. This copy is compared with lock_path afterwards to show that
    // it comes back unchanged.
    std::string text = lock_path;
    // The umask applies to the whole process, so it is put back right after the call, before a
    // failing ASSERT can leave the test.
    mode_t old_umask = umask(row.umask);
    // Neither a descriptor nor the -1 of a failure, so a handle that was not written is noticed.
    int lock = -2;
    VELERR *err = fCreate(&lock, &text[0]);
    umask(old_umask);
    ASSERT_EQ(err, nullptr);
    ASSERT_GE(lock, 0);
    EXPECT_EQ(text, lock_path);
    EXPECT_EQ(file_mode(lock_path), row.file);
    EXPECT_EQ(file_mode(top), row.dir);
    EXPECT_EQ(file_mode(top + "/a"), row.dir);
    // An exclusive lock needs a descriptor open for writing, so the access mode is part of what
    // the lock relies on.
    EXPECT_EQ(fcntl(lock, F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK),
              O_WRONLY | O_APPEND | O_NONBLOCK);
    ASSERT_EQ(fLock(lock), nullptr);
    fUnlock(lock);
    fDestroy(lock);
    EXPECT_EQ(fcntl(lock, F_GETFD), -1) << "fDestroy left the descriptor open";
    EXPECT_EQ(std::filesystem::file_size(lock_path), 0u);
  }
}

// Directories above the lock file longer than a path buffer on the stack:
// ve_mkdirs makes them, and its failures are what fCreate passes on.
TEST_F(LockFileTest, CreateMakesLongDirectoriesWithVeMkdirs) {
  std::string dirs = path("long");
  for (int i = 0; i < 40; i++)
    dirs += "/directory" + std::to_string(i);
  ASSERT_GT(dirs.size(), 400u);
  std::string lock_path = dirs + "/lock";
  std::string text = lock_path;
  int lock = -2;
  ASSERT_EQ(fCreate(&lock, &text[0]), nullptr);
  EXPECT_EQ(text, lock_path);
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_path));
  fDestroy(lock);

  // Removes the directories just made, so that the calls below have to make them again.
  std::filesystem::remove_all(path("long"));
  std::string want = "ve_mkdirs: Unable to allocate memory (" +
                     std::to_string(dirs.size() + 2) + ") for " + dirs;
  fault_sweep([&](long n) {
    int handle = 7;
    VELERR *err;
    bool fired;
    {
      FaultArm arm(n);
      err = fCreate(&handle, &text[0]);
      fired = arm.fired();
    }
    if (!fired) {
      EXPECT_EQ(err, nullptr);
      fDestroy(handle);
      return false;
    }
    EXPECT_EQ(handle, -1);
    // VELERR_INTERNAL is told apart from a real record before anything is read through the
    // pointer.
    const VELERR *raised =
        err != nullptr && err != VELERR_INTERNAL ? RaiseRecord(err) : nullptr;
    // An armed fault can surface as another kind of error, so the text is compared just for memory
    // failures.
    if (raised != nullptr && raised->type == VERR_NOMEM) {
      EXPECT_STREQ(raised->function, "ve_mkdirs");
      EXPECT_EQ(raised->message, want.substr(0, 255));  // cut as records are
    }
    verr_ignore(&err);
    return true;
  });
}

TEST_F(LockFileTest, CreateAndFindOpenAnExistingFileAsItIs) {
  std::string lock_path = path("existing.lock");
  std::ofstream(lock_path) << "kept";
  struct stat before;
  ASSERT_EQ(stat(lock_path.c_str(), &before), 0);

  int lock = -2;
  ASSERT_EQ(fCreate(&lock, &lock_path[0]), nullptr);
  int found = -2;
  ASSERT_EQ(fFind(&found, lock_path.c_str()), nullptr);
  for (int fd : {lock, found}) {
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The same inode shows that the existing file was opened and not replaced by a new one.
    EXPECT_EQ(st.st_ino, before.st_ino);
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK),
              O_WRONLY | O_APPEND | O_NONBLOCK);
  }
  // Both descriptors belong to this process: the lock does not exclude it.
  ASSERT_EQ(fLock(lock), nullptr);
  ASSERT_EQ(fLock(found), nullptr);
  fUnlock(lock);
  fDestroy(lock);
  fDestroy(found);
  // Still the 4 bytes of "kept": opening did not truncate the file and locking wrote nothing to
  // it.
  EXPECT_EQ(std::filesystem::file_size(lock_path), 4u);
}

TEST_F(LockFileTest, FailuresLeaveNoHandleAndNoDescriptor) {
  std::ofstream(path("plain")) << "x";
  struct Row {
    int line;
    const char *name;
    bool create;  // fCreate, else fFind
    std::string path;
    bool passed;  // a pass frame in front of the raise record
    int type;
    std::string message;
  };
  const std::string missing = path("missing.lock"), plain = path("plain/lock");
  // None of these failures depends on permission bits, which root would bypass: a directory cannot
  // be opened for writing, a regular file has no children, and /proc takes no new directories. The
  // mode 1ff in the last message is 0777 in hexadecimal.
  const Row rows[] = {
      {__LINE__, "find: no such file", false, missing, false, VERR_NOT_FOUND,
       "Unable to find lock file " + missing},
      {__LINE__, "find: a directory", false, dir_.path(), false, VERR_IO,
       "Unable to open lock file " + dir_.path() + errno_text(EISDIR)},
      {__LINE__, "create: exists, cannot be opened", true, dir_.path(), true,
       VERR_IO, "Unable to open lock file " + dir_.path() + errno_text(EISDIR)},
      {__LINE__, "create: below a regular file", true, plain, false, VERR_IO,
       "Unable to open lock file " + plain + errno_text(ENOTDIR)},
      // ENOENT without a '/': no directory to make.
      {__LINE__, "create: empty path", true, "", false, VERR_IO,
       "Unable to open lock file " + errno_text(ENOENT)},
      {__LINE__, "create: directory cannot be made", true,
       "/proc/vel_no_such_dir/sub/lock", true, VERR_SYSTEM,
       "ve_mkdirs: mkdir(/proc/vel_no_such_dir, 1ff) failed" +
           errno_text(ENOENT)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "row at line " << row.line << ": " << row.name);
    // Shared by the plain call and the fault sweep. It takes a fresh copy of the path each time
    // and checks that the call left it unchanged.
    auto run = [&](int *lock) {
      std::string text = row.path;
      VELERR *err =
          row.create ? fCreate(lock, &text[0]) : fFind(lock, row.path.c_str());
      EXPECT_EQ(text, row.path);
      return err;
    };
    int descriptors = open_descriptor_count();
    // Starts at a plausible descriptor number, so the -1 below must have been written by the call.
    int lock = 7;
    VELERR *err = run(&lock);
    EXPECT_EQ(lock, -1);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    ASSERT_NE(err, nullptr);
    ASSERT_NE(err, VELERR_INTERNAL);
    // With a pass frame the first record is of type VERR_PASS and the cause lies behind it;
    // otherwise the first record is the cause itself.
    EXPECT_EQ(err->type, row.passed ? VERR_PASS : row.type);
    EXPECT_EQ(err->next != nullptr, row.passed);
    const VELERR *raised = RaiseRecord(err);
    EXPECT_EQ(raised->type, row.type);
    EXPECT_EQ(raised->message, row.message);
    verr_ignore(&err);
    // Looking for a missing lock file must not create it.
    EXPECT_FALSE(std::filesystem::exists(missing));

    // Without memory for the records the failure is still a failure.
    fault_sweep([&](long n) {
      int handle = 7;
      VELERR *chain;
      bool fired;
      {
        FaultArm arm(n);
        chain = run(&handle);
        fired = arm.fired();
      }
      EXPECT_NE(chain, nullptr);
      EXPECT_EQ(handle, -1);
      EXPECT_EQ(open_descriptor_count(), descriptors);
      verr_ignore(&chain);
      return fired;
    });
  }
}

TEST_F(LockFileTest, BadHandles) {
  int descriptors = open_descriptor_count();
  // These calls give no result to check, so the test is that they return and that no descriptor
  // was closed by mistake.
  fUnlock(-1);
  fDestroy(-1);
  EXPECT_EQ(open_descriptor_count(), descriptors);

  VELERR *err = fLock(-1);
  ASSERT_NE(err, nullptr);
  ASSERT_NE(err, VELERR_INTERNAL);
  EXPECT_EQ(err->type, VERR_LOCK);
  EXPECT_STREQ(err->message, ("File lock failed" + errno_text(EBADF)).c_str());
  EXPECT_EQ(err->next, nullptr);
  verr_ignore(&err);
}

// The ways a holder can let go: unlocking, closing its handle, or ending, when the kernel drops
// the locks of the process.
enum class Release { kUnlock, kDestroy, kExit };

// A child holds the lock; a second child must wait in fLock until the first
// releases it, and only then get it.
TEST_F(LockFileTest, SecondProcessWaitsUntilTheFirstReleases) {
  if (!std::ifstream("/proc/locks"))
    GTEST_SKIP() << "needs /proc/locks to see a process waiting";
  struct Row {
    int line;
    const char *name;
    Release release;
  };
  const Row rows[] = {
      {__LINE__, "fUnlock", Release::kUnlock},
      {__LINE__, "fDestroy", Release::kDestroy},
      {__LINE__, "exit", Release::kExit},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "row at line " << row.line << ": the holder releases by "
                 << row.name);
    std::string lock_path = path(std::string(row.name) + "/turns.lock");
    // ready carries the holder's 'H' (lock taken) and 'R' (lock released) to the parent, go
    // carries the parent's permission to move on, and done carries the waiter's 'W'.
    Pipe ready, go, done;
    pid_t holder = spawn([&] {
      done.close_write();  // the waiter's death must reach the parent
      int lock;
      char c = 'H';
      if (fCreate(&lock, &lock_path[0]) != nullptr || fLock(lock) != nullptr)
        return 1;
      // Reports the lock, then blocks with it held until the parent has seen the waiter blocked.
      if (write(ready.w(), &c, 1) != 1 || read(go.r(), &c, 1) != 1)
        return 2;
      if (row.release == Release::kExit)
        return 0;  // exits holding the lock
      if (row.release == Release::kUnlock)
        fUnlock(lock);
      else
        fDestroy(lock);
      c = 'R';
      // Alive until told, so that only the release can have freed the lock.
      if (write(ready.w(), &c, 1) != 1 || read(go.r(), &c, 1) != 1)
        return 3;
      return 0;
    });
    // Closed before the waiter is forked, which leaves the holder with the last write end. If the
    // holder dies, the read below ends instead of hanging.
    ready.close_write();
    char c = 0;
    ASSERT_EQ(read(ready.r(), &c, 1), 1) << "the holder did not get the lock";

    pid_t waiter = spawn([&] {
      int lock;
      char c = 'W';
      if (fCreate(&lock, &lock_path[0]) != nullptr)
        return 1;
      // F_TEST returns 0 when the region is free, so success here would mean that the holder's
      // lock does not exclude this process.
      if (lockf(lock, F_TEST, 0) == 0)
        return 2;  // the holder's lock is not seen
      if (fLock(lock) != nullptr)
        return 3;
      if (write(done.w(), &c, 1) != 1)
        return 4;
      fDestroy(lock);
      return 0;
    });
    // The holder closed its copy too, so the waiter has the last write end and its death shows up
    // as a hang-up on done.
    done.close_write();
    // Pass false once the holder has been reaped, because its pid may by then belong to another
    // process.
    auto give_up = [&](bool holder_alive) {
      kill(waiter, SIGKILL);
      exit_status(waiter);
      if (holder_alive) {
        kill(holder, SIGKILL);
        exit_status(holder);
      }
    };

    // Until the kernel shows the waiter blocked, it must not report the lock.
    bool early = false;
    while (!in_lock_table(waiter, true)) {
      // Waits up to a millisecond per turn. A result above 0 means either a byte from the waiter
      // or a hang-up, which poll reports without being asked.
      struct pollfd pfd = {done.r(), POLLIN, 0};
      if (poll(&pfd, 1, 1) > 0) {
        early = true;
        break;
      }
    }
    EXPECT_FALSE(early)
        << "the waiter took the lock, or died, while it was held";
    if (early) {
      give_up(true);
      continue;
    }
    EXPECT_EQ(write(go.w(), "g", 1), 1);
    // A reaped holder has lost its locks, and an 'R' is sent after the release call has returned,
    // so in both cases the lock table can now be checked.
    if (row.release == Release::kExit) {
      EXPECT_EQ(exit_status(holder), 0);
    } else {
      EXPECT_EQ(read(ready.r(), &c, 1), 1);
      EXPECT_EQ(c, 'R');
    }
    // Checked before the read from done, which would block forever if the lock were still in
    // place.
    bool still_held = in_lock_table(holder, false);
    EXPECT_FALSE(still_held) << "the holder's release left the lock in place";
    if (still_held) {
      give_up(row.release != Release::kExit);
      continue;
    }
    EXPECT_EQ(read(done.r(), &c, 1), 1);
    EXPECT_EQ(c, 'W');
    if (row.release != Release::kExit) {
      // The second byte lets a holder that stayed alive finish.
      EXPECT_EQ(write(go.w(), "g", 1), 1);
      EXPECT_EQ(exit_status(holder), 0);
    }
    EXPECT_EQ(exit_status(waiter), 0);
  }
}

TEST_F(LockFileTest, ConcurrentCreatesAllSucceedOnOneFile) {
  const int kProcesses = 8;
  std::string lock_path = path("new/dirs/race.lock");
  Pipe start, inodes;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(spawn([&] {
      char c;
      // End of file arrives when the last write end is closed, so each child has to drop the copy
      // it inherited, or none would start.
      start.close_write();
      if (read(start.r(), &c, 1) != 0)  // all start when the parent closes
        return 1;
      int lock;
      if (fCreate(&lock, &lock_path[0]) != nullptr)
        return 2;
      struct stat st;
      if (fstat(lock, &st) != 0)
        return 3;
      uint64_t inode = st.st_ino;
      // Eight bytes are far below the size up to which pipe writes are atomic, so reports from
      // different children cannot mix.
      return write(inodes.w(), &inode, sizeof inode) == sizeof inode ? 0 : 4;
    }));
  }
  start.close_write();
  // With the parent's copy closed, the loop below ends once the last child has exited.
  inodes.close_write();
  std::vector<uint64_t> seen;
  uint64_t inode;
  while (read(inodes.r(), &inode, sizeof inode) == sizeof inode)
    seen.push_back(inode);
  for (pid_t pid : children)
    EXPECT_EQ(exit_status(pid), 0);

  struct stat st;
  ASSERT_EQ(stat(lock_path.c_str(), &st), 0);
  // Expects eight equal entries, so each child must have reported and opened the very file that
  // the path now names.
  EXPECT_EQ(seen, std::vector<uint64_t>(kProcesses, st.st_ino));
}

TEST_F(LockFileTest, EightProcessesCountUnderTheLock) {
  const int kProcesses = 8, kRounds = 200;
  std::string lock_path = path("counter.lock"), counter = path("counter");
  std::ofstream(counter) << "0";
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(spawn([&] {
      // Opened after the fork, so each child has its own descriptor for the counter.
      int lock, fd = open(counter.c_str(), O_RDWR);
      if (fd < 0 || fCreate(&lock, &lock_path[0]) != nullptr)
        return 1;
      for (int round = 0; round < kRounds; ++round) {
        if (fLock(lock) != nullptr)
          return 2;
        // Zeroed and read one byte short of its size, so the text is terminated whatever its
        // length.
        char buf[32] = {0};
        if (pread(fd, buf, sizeof buf - 1, 0) < 0)
          return 3;
        sched_yield();  // invites the other processes in, were they able to
        // The number just grows, so the new text is at least as long as the old, as from "9" to
        // "10", and nothing stale is left behind it.
        int len = snprintf(buf, sizeof buf, "%d", atoi(buf) + 1);
        if (pwrite(fd, buf, len, 0) != len)
          return 4;
        fUnlock(lock);
      }
      fDestroy(lock);
      close(fd);
      return 0;
    }));
  }
  for (pid_t pid : children)
    EXPECT_EQ(exit_status(pid), 0);
  std::string total;
  std::ifstream(counter) >> total;
  // 8 times 200 is 1600. Two processes inside the lock at once could read the same number and lose
  // a count, leaving the total lower.
  EXPECT_EQ(total, std::to_string(kProcesses * kRounds));
}

}  // namespace
