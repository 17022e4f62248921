// test_support.h: small helpers shared by the test programs.
#ifndef VEL_TESTS_TEST_SUPPORT_H
#define VEL_TESTS_TEST_SUPPORT_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

// The bytes of the file at path; empty when it cannot be read.
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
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
    _exit(status);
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

#endif  // VEL_TESTS_TEST_SUPPORT_H
