// test_support.h: small helpers shared by the test programs.
#ifndef VEL_TESTS_TEST_SUPPORT_H
#define VEL_TESTS_TEST_SUPPORT_H

#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vel_util/vel_err.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// The bytes of the file at path; if_missing when it cannot be opened.
inline std::string ReadFile(const std::string &path,
                            const std::string &if_missing = "") {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open())
    return if_missing;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file at path with text.
inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// ---- Error chains as text ----

// The raise record at the end of a chain: the last record before the end or
// before a VELERR_INTERNAL that ends it; null for success and for
// VELERR_INTERNAL itself.
inline const VELERR *RaiseRecord(const VELERR *err) {
  if (err == nullptr || err == VELERR_INTERNAL)
    return nullptr;
  while (err->next != nullptr && err->next != VELERR_INTERNAL)
    err = err->next;
  return err;
}

// "TYPE message" of the raise record of a chain, which is left alone; "ok"
// for success, "internal" for VELERR_INTERNAL.
inline std::string RaiseText(const VELERR *err) {
  if (err == nullptr)
    return "ok";
  if (err == VELERR_INTERNAL)
    return "internal";
  const VELERR *raised = RaiseRecord(err);
  return std::to_string(raised->type) + " " + raised->message;
}

// RaiseText of a chain, which is released.
inline std::string TakeError(VELERR *err) {
  std::string text = RaiseText(err);
  if (err != VELERR_INTERNAL)
    verr_ignore(&err);
  return text;
}

// What RaiseText gives for a failure of type with message.
inline std::string ErrorText(int type, const std::string &message) {
  return std::to_string(type) + " " + message;
}

// "f>g>h: message": the function of each record from the head (each but the
// raise record a pass frame), then the message of the raise record; "ok"
// for success, "internal" for VELERR_INTERNAL. The chain is released.
inline std::string ChainText(VELERR *err) {
  if (err == nullptr || err == VELERR_INTERNAL)
    return err == nullptr ? "ok" : "internal";
  std::string text;
  const VELERR *e = err;
  for (; e->next != nullptr && e->next != VELERR_INTERNAL; e = e->next) {
    EXPECT_EQ(e->type, VERR_PASS) << text << e->function;
    text += std::string(e->function) + ">";
  }
  text += std::string(e->function) + ": " + e->message;
  verr_ignore(&err);
  return text;
}

// Where a test makes its directories when part of its work runs as another
// user (nobody, when the tests run as root): $TMPDIR, else /tmp. Not the
// build tree, which another user may be unable to reach: a checkout may lie
// below a private directory (a home of mode 0700, a directory made by
// mktemp -d). A $TMPDIR that not everyone can search down to is passed over.
inline std::string shared_temp_base() {
  const char *tmpdir = getenv("TMPDIR");
  if (tmpdir == nullptr || tmpdir[0] != '/')
    return "/tmp";
  std::string path = tmpdir;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  for (std::string at = path; !at.empty();
       at = at.substr(0, at.find_last_of('/'))) {
    struct stat st;
    if (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_mode & S_IXOTH) == 0)
      return "/tmp";
  }
  return path;
}

// The names in dir, sorted; empty, with *readable false, when it cannot be
// listed.
inline std::vector<std::string> DirEntries(const std::string &dir,
                                           bool *readable = nullptr) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  if (readable != nullptr)
    *readable = !ec;
  std::sort(names.begin(), names.end());
  return names;
}

// A directory of the test's own below shared_temp_base(), so that a part of
// the test running as another user can reach it; removed with everything in
// it, directories a case locked up included (links are not followed).
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "vel_test") {
    std::string templ = shared_temp_base() + "/" + prefix + ".XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
      ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
    else
      path_ = templ;
  }
  ~TempDir() {
    if (path_.empty())
      return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    std::error_code walk;
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, walk);
         !walk && it != fs::recursive_directory_iterator(); it.increment(walk))
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                        ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes text to the file name and returns its path.
  std::string write(const std::string &name, const std::string &text) const {
    std::string full = file(name);
    WriteFile(full, text);
    return full;
  }
  std::string mkdir(const std::string &name) const {
    std::string full = file(name);
    EXPECT_EQ(::mkdir(full.c_str(), 0777), 0)
        << full << ": " << strerror(errno);
    return full;
  }
  // The names in the directory, sorted.
  std::vector<std::string> entries() const { return DirEntries(path_); }

 private:
  std::string path_;
};

// Ends a forked child as _exit(status) does. A coverage build (VEL_COVERAGE)
// writes the child's counters first, or what only a child ran would count as
// never run: _exit skips the exit handler that writes them. The file size
// limit a case may have lowered is raised again for them.
#ifdef VEL_COVERAGE
extern "C" void __gcov_dump(void);
#endif
[[noreturn]] inline void exit_child(int status) {
#ifdef VEL_COVERAGE
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  __gcov_dump();
#endif
  _exit(status);
}

// Runs body(report) in a child process and returns the child's exit status
// (the status body returns, 99 if the report could not be sent, 128 + the
// signal if the child was killed) with the text body left in report.
template <class Body>
std::pair<int, std::string> in_child(Body body) {
  int fds[2];
  if (pipe(fds) != 0)
    return {-1, "pipe failed"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    int status = body(report);
    if (write(fds[1], report.data(), report.size()) < 0)
      status = 99;
    exit_child(status);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          report};
}

// The user (and group) a test runs as to lose root's power over
// permissions.
constexpr uid_t kNobody = 65534;

// Makes this process nobody, with no supplementary groups; false when it
// cannot. Only for a child process: there is no way back.
inline bool become_nobody() {
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 &&
         setuid(kNobody) == 0;
}

#endif  // VEL_TESTS_TEST_SUPPORT_H
