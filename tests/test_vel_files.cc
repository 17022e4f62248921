// Tests of the file and directory operations.
#include "vel_files.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "test_support.h"
#include "vel_files_priv.h"

namespace {

// ---- helpers ----

// The message of verr_raise_errno for errno value e.
std::string with_errno(const std::string &message, int e) {
  // The result is not cut, while a record holds 255 bytes at most; callers with long paths have to
  // shorten it before they compare.
  return message + ": [" + std::to_string(e) + "] " + strerror(e);
}

// Checks that err is a failure whose raise record has type and message,
// then releases it.
::testing::AssertionResult fails_with(VELERR *err, int type,
                                      const std::string &message) {
  if (err == nullptr)
    return ::testing::AssertionFailure()
           << "succeeded; want \"" << message << "\"";
  // Looks past pass frames to the record that was raised, so callers need not know how many
  // functions the error went through. Null means that the chain holds no such record, only the
  // marker.
  const VELERR *raised = RaiseRecord(err);
  if (raised == nullptr) {
    verr_ignore(&err);
    return ::testing::AssertionFailure() << "VELERR_INTERNAL";
  }
  // Copied out first, because raised points into the chain that verr_ignore releases.
  int got_type = raised->type;
  std::string got = raised->message;
  verr_ignore(&err);
  if (got_type != type || got != message)
    return ::testing::AssertionFailure()
           << "got type " << got_type << " \"" << got << "\"; want type "
           << type << " \"" << message << "\"";
  return ::testing::AssertionSuccess();
}

// True when err failed for lack of memory: a VERR_NOMEM record or no record
// at all. Releases err.
bool out_of_memory(VELERR *err) {
  if (err == nullptr)
    return false;
  const VELERR *raised = RaiseRecord(err);
  // The bare marker counts as well, since a raise returns it when even its own record could not be
  // allocated.
  bool nomem = raised == nullptr || raised->type == VERR_NOMEM;
  verr_ignore(&err);
  return nomem;
}

// A failed assertion here marks the test as failed but returns only from this helper; the calling
// test goes on.
void put(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so a test that expects no contents has to
// check separately that the file is there.
std::string get(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Uses lstat, so a link counts as existing even when its target does not, and a link to a
// directory is no directory for is_dir.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The mask can be read only by setting it. For a moment it is 0 for the whole process, so no other
// thread should be creating files during the call.
mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// The names of a list, sorted; the list is released.
std::vector<std::string> take_names(ULIST **list) {
  std::vector<std::string> names;
  for (int i = 0; i < (*list)->count; ++i)
    names.push_back(static_cast<const char *>((*list)->items[i]));
  // Frees the names together with the list, which is why they are copied into strings first.
  // Sorting then makes the result independent of the order the directory gives.
  uListDestroy(list, ULIST_FREE_ITEMS);
  std::sort(names.begin(), names.end());
  return names;
}

// path, then "/" and runs of "x" up to exactly length bytes in all.
std::string path_of_length(std::string path, size_t length) {
  // Each round adds 51 bytes while more than 52 are left, so 2 to 52 remain and the last name has
  // 1 to 51 letters. With 100 bytes left, one round leaves 49: a slash and 48 letters. The length
  // has to exceed the path by at least 2, as the unsigned difference would otherwise wrap.
  while (length - path.size() > 52)
    path += "/" + std::string(50, 'x');
  path += "/" + std::string(length - path.size() - 1, 'y');
  return path;
}

// Runs body without root's power over permissions (in a child process
// running as nobody when the tests run as root) and returns what it returns.
std::string unprivileged(const std::function<std::string()> &body) {
  // Root passes permission checks, so the expected EACCES would not occur. The child reports only
  // through its text, so body should describe what happened and not use test assertions, which
  // would be counted in the child alone.
  if (geteuid() != 0)
    return body();
  auto [status, report] = in_child([&](std::string &out) {
    if (!become_nobody()) {
      out = "could not drop privileges";
      return 0;
    }
    out = body();
    return 0;
  });
  // Added to the report so that a child that died cannot compare equal to the wanted text.
  if (status != 0)
    report += " (child status " + std::to_string(status) + ")";
  return report;
}

// "passes N: type message": the pass frames in front of a failure's raise
// record and that record, for unprivileged(); releases.
std::string describe(VELERR *err) {
  if (err == nullptr)
    return "success";
  // Counts while a next record exists, so the last record is excluded from the count. An I/O
  // failure passed twice gives "passes 2: 9 ..." as VERR_IO is 9, and a frame before the marker
  // gives "passes 1: internal".
  int passes = 0;
  VELERR *raised = err;
  for (; raised != VELERR_INTERNAL && raised->next != nullptr;
       raised = raised->next)
    passes += raised->type == VERR_PASS;
  std::string text = "passes " + std::to_string(passes) + ": " +
                     (raised == VELERR_INTERNAL ? "internal"
                                                : std::to_string(raised->type) +
                                                      " " + raised->message);
  verr_ignore(&err);
  return text;
}

// ---- fixture: a fresh temporary directory per test ----

class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(verr_init(), nullptr); }

  // Stops the test when no directory could be made, since at() would then build paths outside a
  // temporary one.
  void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }

  std::string at(const std::string &relative) const {
    return temp_.file(relative);
  }

  // Some cases run as another user, who must reach the directory.
  TempDir temp_{"vel_files"};
  // Bound to temp_, and members are initialised in the order of declaration, so it has to stay
  // below it.
  const std::string &dir_ = temp_.path();
};

// ---- ve_mkdirs ----

TEST_F(Files, MkdirsCreatesEveryMissingParent) {
  // One parent exists beforehand, so the call has to get past it and create only the two levels
  // below.
  ASSERT_EQ(mkdir(at("a").c_str(), 0755), 0);
  ASSERT_EQ(ve_mkdirs(at("a/b/c").c_str(), 0750), nullptr);
  EXPECT_TRUE(is_dir(at("a/b/c")));
  struct stat st;
  ASSERT_EQ(stat(at("a/b").c_str(), &st), 0);
  // Parents made on the way get the caller's mode, reduced by the umask like that of any new
  // directory.
  EXPECT_EQ(st.st_mode & 0777, 0750 & ~current_umask());

  // An existing directory is no error. Doubled and trailing slashes name no further level, and for
  // "" and "/" there is nothing to create.
  EXPECT_EQ(ve_mkdirs(at("a/b/c").c_str(), 0750), nullptr);
  EXPECT_EQ(ve_mkdirs(at("x//y/").c_str(), 0755), nullptr);
  EXPECT_TRUE(is_dir(at("x/y")));
  EXPECT_EQ(ve_mkdirs("", 0755), nullptr);
  EXPECT_EQ(ve_mkdirs("/", 0755), nullptr);
}

TEST_F(Files, MkdirsBelowRegularFile) {
  put(at("f"), "x");
  std::string prefix = at("f/sub");
  // The message gives the mode in hexadecimal: octal 0755 is 493, or 1ed. It names the prefix at
  // which mkdir failed, "f/sub", and not the whole path that was asked for.
  EXPECT_TRUE(fails_with(
      ve_mkdirs(at("f/sub/deeper").c_str(), 0755), VERR_SYSTEM,
      with_errno("ve_mkdirs: mkdir(" + prefix + ", 1ed) failed", ENOTDIR)));
  // The last component existing as a file is no error.
  EXPECT_EQ(ve_mkdirs(at("f").c_str(), 0755), nullptr);
}

// Paths around and beyond 255 bytes are created whole, never cut.
TEST_F(Files, MkdirsLongPaths) {
  for (size_t length : {254, 255, 256, 300, 1000}) {
    for (const char *end : {"", "/"}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << end);
      // Each combination gets a base of its own, such as "255" and "255s"; with a shared base, the
      // second run would find the directories made by the first.
      std::string base = at(std::to_string(length) + (*end ? "s" : ""));
      std::string path = path_of_length(base, length);
      ASSERT_EQ(ve_mkdirs((path + end).c_str(), 0755), nullptr);
      EXPECT_TRUE(is_dir(path));
    }
  }
  // A single name of 300 bytes is beyond the 255 that common Linux file systems allow, so here the
  // failure comes from the system. The expected message is cut like the record's own.
  std::string too_long_name = at(std::string(300, 'n'));
  EXPECT_TRUE(fails_with(
      ve_mkdirs(too_long_name.c_str(), 0755), VERR_SYSTEM,
      with_errno("ve_mkdirs: mkdir(" + too_long_name + ", 1ed) failed",
                 ENAMETOOLONG)
          .substr(0, 255)));
}

TEST_F(Files, MkdirsFaultSweep) {
  VEL_REQUIRE_FAULTS();
  std::string path = path_of_length(at("long"), 400);
  EXPECT_GT(fault_sweep([&](long n) {
              VELERR *err;
              bool fired;
              {
                FaultArm arm(n);
                // A failed round may leave the upper directories behind. The next one walks over
                // them, because existing levels are accepted.
                err = ve_mkdirs(path.c_str(), 0755);
                fired = arm.fired();
              }
              if (fired)
                EXPECT_TRUE(out_of_memory(err));
              else
                EXPECT_EQ(err, nullptr);
              return fired;
            }),
            0);
  EXPECT_TRUE(is_dir(path));
}

// ---- ve_load_file_len, ve_load_file ----

TEST_F(Files, LoadWholeFile) {
  // The length is given because the NUL byte in the middle would otherwise end the string after
  // "ab".
  const std::string contents("ab\0cd\n", 6);
  put(at("f"), contents);
  char *str = nullptr;
  int len = -1;
  ASSERT_EQ(ve_load_file_len(at("f").c_str(), &str, &len), nullptr);
  ASSERT_EQ(len, 6);
  EXPECT_EQ(std::string(str, 6), contents);
  // One NUL follows the contents and is not counted in len. It lets callers treat the block as a C
  // string, and they release it with free.
  EXPECT_EQ(str[6], '\0');
  free(str);

  ASSERT_EQ(ve_load_file(at("f").c_str(), &str), nullptr);
  EXPECT_EQ(std::string(str, 6), contents);
  free(str);

  put(at("empty"), "");
  // An empty file still gives an allocated block that holds just the NUL, so callers can tell it
  // from a failure, which leaves a null pointer, and must free it.
  ASSERT_EQ(ve_load_file_len(at("empty").c_str(), &str, &len), nullptr);
  ASSERT_NE(str, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(str[0], '\0');
  free(str);
}

#ifdef VEL_FAULT_INJECTION
// A file that changes while it is loaded, its size taken: just before the
// nth file call another process cuts it short (the load ends at its new
// end), or cuts it to one byte and writes it whole again before the next
// call (a read that returns one byte is not the end).
TEST_F(Files, LoadFollowsAFileThatChangesWhileRead) {
  // Static, so that the hooks below can use it without a capture; only lambdas without captures
  // convert to plain function pointers.
  static const std::string kWhole = "abcdefgh";
  struct Change {
    std::string path;
    size_t cut;
    bool restored;
    // Null until the hook has run. The loop takes a null here as the sign that n lies beyond the
    // last file call.
    const char *changed_before;  // the call the change came before
  };
  struct Row {
    int line;
    size_t cut;
    bool restored;
    std::string read_gives;  // when the change came just before the read
  } rows[] = {
      {__LINE__, 0, false, ""},
      {__LINE__, 3, false, "abc"},
      {__LINE__, 1, true, kWhole},
      {__LINE__, 0, true, ""},  // the end came first
  };
  // Moves the change along the load, one file call at a time, until a round in which the hook no
  // longer runs. The bound of 100 only keeps a load that does not end from looping forever.
  for (const Row &row : rows) {
    std::set<std::string> hooked;
    long n = 1;
    for (; n < 100; n++) {
      SCOPED_TRACE(::testing::Message() << "row at line " << row.line
                                        << ", changed before file call " << n);
      put(at("f"), kWhole);
      Change change{at("f"), row.cut, row.restored, nullptr};
      char *str = nullptr;
      int len = -1;
      VELERR *err;
      std::string call;
      {
        IoFaultArm arm(
            n,
            [](void *ctx) {
              auto *c = static_cast<Change *>(ctx);
              c->changed_before = vel_io_fault_fired();
              ASSERT_EQ(truncate(c->path.c_str(), c->cut), 0);
              if (c->restored)
                vel_io_fault_arm_hook(
                    1,
                    [](void *again) {
                      // The temporary stream truncates, writes and closes within this statement,
                      // so all eight bytes are in the file before the loader continues.
                      std::ofstream(static_cast<Change *>(again)->path,
                                    std::ios::binary)
                          << kWhole;
                    },
                    c);
            },
            &change);
        err = ve_load_file_len(change.path.c_str(), &str, &len);
        call = change.changed_before == nullptr ? "" : change.changed_before;
      }
      ASSERT_EQ(err, nullptr) << "before " << call;
      std::string got(str, static_cast<size_t>(len));
      EXPECT_EQ(str[len], '\0');
      free(str);
      // The size of 8 was taken before the read. Cut to 3 bytes, the load ends at "abc". Cut to 1
      // and restored, it reads "a" and then the other seven bytes. Cut to 0 and restored, the
      // first read already reports the end. Before other calls, the load may see either state.
      if (call == "read")
        EXPECT_EQ(got, row.read_gives);
      else
        EXPECT_TRUE(got == kWhole || got == kWhole.substr(0, row.cut))
            << "before " << call << ": " << got;
      if (call.empty())
        break;
      hooked.insert(call);
    }
    EXPECT_LT(n, 100);
    // Without this the test could pass when the change had only ever come before other calls,
    // where both results are accepted.
    EXPECT_TRUE(hooked.count("read")) << "the read was never reached";
  }
}
#endif

// What a pipe holds once a writer thread has written text into it and
// closed its end: the text read back through the pipe's name, as a shell's
// process substitution hands it to a program.
struct PipeLoad {
  VELERR *err;
  std::string text;  // the bytes loaded
  bool has_nul;      // a NUL after them
};

// The caller owns err in the result. The text is copied out, so the loaded block is freed here.
PipeLoad load_through_pipe(const std::string &text) {
  int fds[2];
  if (pipe(fds) != 0)
    return {verr_raise_errno(VERR_SYSTEM, "pipe"), "", false};
  // A pipe holds a limited amount, so a large text has to be written while the load is reading;
  // with a single thread, the write would wait forever for a reader.
  std::thread writer([&] {
    size_t at = 0;
    while (at < text.size()) {
      // A write may take fewer bytes than offered, so the loop goes on from where it stopped.
      ssize_t put = write(fds[1], text.data() + at, text.size() - at);
      if (put <= 0)
        break;
      at += static_cast<size_t>(put);
    }
    // The reader sees the end only once the writing end is closed; without this line the load
    // would wait for more.
    close(fds[1]);
  });
  // On Linux, opening this name opens the same pipe again, so the loader gets a descriptor of its
  // own and fds[0] stays open for the cleanup.
  std::string name = "/proc/self/fd/" + std::to_string(fds[0]);
  char *str = nullptr;
  int len = -1;
  PipeLoad got{ve_load_file_len(name.c_str(), &str, &len), "", false};
  char rest[4096];  // what a failed load left, so that the writer ends
  while (read(fds[0], rest, sizeof rest) > 0) {
  }
  // Joined before the reading end is closed, since a write into a pipe without readers raises
  // SIGPIPE and would end the test program.
  writer.join();
  close(fds[0]);
  if (str != nullptr) {
    got.text.assign(str, static_cast<size_t>(len));
    got.has_nul = str[len] == '\0';
    free(str);
  }
  return got;
}

// Files whose size is not known beforehand are read to their end.
TEST_F(Files, LoadReadsPipesAndFilesOfUnknownSizeToTheEnd) {
  for (size_t size : {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 300000}) {
    SCOPED_TRACE(::testing::Message() << size << " bytes through a pipe");
    std::string text;
    // A period of 251 does not divide 4096: the next block starts 80 values further on, so a block
    // that is lost, doubled or swapped shows up in the comparison.
    for (size_t i = 0; i < size; i++)
      text += static_cast<char>(i % 251);  // NUL bytes among the others
    PipeLoad got = load_through_pipe(text);
    ASSERT_EQ(got.err, nullptr);
    EXPECT_EQ(got.text, text);
    EXPECT_TRUE(got.has_nul);
  }
  // A file of /proc: a regular file whose size is given as 0.
  struct stat st;
  // The reported size is 0 although the file has contents, so a loader that trusted the size would
  // return nothing.
  ASSERT_EQ(stat("/proc/self/status", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  char *str = nullptr;
  int len = -1;
  ASSERT_EQ(ve_load_file_len("/proc/self/status", &str, &len), nullptr);
  ASSERT_GT(len, 0);
  EXPECT_EQ(std::string(str, 5), "Name:");
  EXPECT_EQ(static_cast<size_t>(len), strlen(str));
  free(str);
}

TEST_F(Files, LoadToTheEndFaultSweep) {
  VEL_REQUIRE_FAULTS();
  // Large enough that the buffer for a text of unknown size has to grow; more than two failures
  // are expected, so that the later allocations are reached too.
  const std::string text(20000, 'p');
  EXPECT_GT(fault_sweep([&](long n) {
              PipeLoad got{nullptr, "", false};
              bool fired;
              {
                FaultArm arm(n);
                got = load_through_pipe(text);
                fired = arm.fired();
              }
              if (!fired) {
                EXPECT_EQ(got.err, nullptr);
                EXPECT_EQ(got.text, text);
                return false;
              }
              EXPECT_TRUE(out_of_memory(got.err));
              EXPECT_EQ(got.text, "");
              return true;
            }),
            2);
}

TEST_F(Files, LoadFailures) {
  put(at("f"), "x");
  // A pointer that is never followed and a length of 7 stand for whatever a caller left in the
  // variables. A failed load must set both to null and 0, so that freeing the pointer afterwards
  // does no harm.
  char *str = reinterpret_cast<char *>(1);
  int len = 7;
  std::string missing = at("missing");
  EXPECT_TRUE(fails_with(ve_load_file_len(missing.c_str(), &str, &len),
                         VERR_NOT_FOUND, "File " + missing + " not found"));
  EXPECT_EQ(str, nullptr);
  EXPECT_EQ(len, 0);

  // Returned as raised, without a pass frame.
  VELERR *err = ve_load_file(missing.c_str(), &str);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_NOT_FOUND);
  EXPECT_EQ(err->next, nullptr);
  verr_ignore(&err);

  // A path below a regular file gives ENOTDIR, not ENOENT, so the error is a system error and not
  // VERR_NOT_FOUND.
  std::string below_file = at("f/x");
  EXPECT_TRUE(
      fails_with(ve_load_file_len(below_file.c_str(), &str, &len), VERR_SYSTEM,
                 with_errno("Unable to stat file " + below_file, ENOTDIR)));

  // A socket has a status but cannot be opened, even by root.
  std::string socket_path = at("sock");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that the terminating NUL fits into the fixed array too.
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  // The length is asserted above.
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.strcpy)
  strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr),
            0);
  EXPECT_TRUE(
      fails_with(ve_load_file_len(socket_path.c_str(), &str, &len), VERR_SYSTEM,
                 with_errno("Unable to open file " + socket_path, ENXIO)));
  close(sock);

  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // What size a directory reports depends on the file system, and only with a size above 0 is the
  // failed read expected here. A directory can be opened for reading, so EISDIR comes from the
  // read.
  if (st.st_size > 0) {
    EXPECT_TRUE(fails_with(ve_load_file_len(dir_.c_str(), &str, &len),
                           VERR_SYSTEM,
                           with_errno("Unable to read file " + dir_, EISDIR)));
  }
  EXPECT_EQ(str, nullptr);
  EXPECT_EQ(len, 0);
}

// Sizes that do not fit the int length fail; cut to 32 bits, 2^32 + 5 would
// have loaded 5 bytes.
TEST_F(Files, LoadRefusesFilesOf2GiBOrMore) {
  // The first size is 2^31 - 1: it fits an int by itself, but not with the NUL byte added. The
  // second is 2^32 + 5.
  for (off_t size : {off_t{0x7fffffff}, off_t{0x100000005}}) {
    SCOPED_TRACE(::testing::Message() << "size " << size);
    std::string path = at("big");
    put(path, "");
    // Extends the file without writing data, so on file systems with sparse files no gigabytes are
    // used.
    ASSERT_EQ(truncate(path.c_str(), size), 0) << strerror(errno);
    char *str = reinterpret_cast<char *>(1);
    int len = 7;
    EXPECT_TRUE(fails_with(ve_load_file_len(path.c_str(), &str, &len),
                           VERR_SYSTEM,
                           with_errno("Unable to read file " + path, EFBIG)));
    EXPECT_EQ(str, nullptr);
    EXPECT_EQ(len, 0);
  }
}

TEST_F(Files, LoadFaultSweep) {
  VEL_REQUIRE_FAULTS();
  put(at("f"), "contents");
  EXPECT_GT(fault_sweep([&](long n) {
              char *str = reinterpret_cast<char *>(1);
              int len = 7;
              VELERR *err;
              bool fired;
              {
                FaultArm arm(n);
                err = ve_load_file_len(at("f").c_str(), &str, &len);
                fired = arm.fired();
              }
              if (!fired) {
                EXPECT_EQ(err, nullptr);
                EXPECT_EQ(std::string(str, static_cast<size_t>(len)),
                          "contents");
                free(str);
                return false;
              }
              EXPECT_TRUE(out_of_memory(err));
              // The same rule as for other failures: when memory runs out midway, the partly
              // filled block is released and not handed to the caller.
              EXPECT_EQ(str, nullptr);
              EXPECT_EQ(len, 0);
              return true;
            }),
            0);
}

// The load of a file that a text names: a regular file (through links
// too) loads as ve_load_file_len loads it; anything else is refused before
// it is opened, so that no FIFO nobody writes can hold the caller and no
// device can feed it without end.
TEST_F(Files, LoadRegularFileRefusesWhatIsNotOne) {
  put(at("f"), std::string("con\0tents", 9));
  put(at("empty"), "");
  ASSERT_EQ(symlink(at("f").c_str(), at("link").c_str()), 0);
  // Opening a FIFO for reading waits for a writer, and none comes, so a loader that opened before
  // checking the kind of file would hang this test.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  const std::string kText("con\0tents", 9);
  const struct {
    int line;
    std::string path;
    bool refused;
    // A beginning and not the full text, because the contents of the /proc file are not known
    // beforehand.
    std::string starts;  // what the text loaded begins with
  } rows[] = {
      {__LINE__, at("f"), false, kText},
      {__LINE__, at("link"), false, kText},
      {__LINE__, at("empty"), false, ""},
      {__LINE__, "/proc/self/status", false, "Name:"},  // its size reads 0
      {__LINE__, at("fifo"), true, ""},
      {__LINE__, "/dev/zero", true, ""},
      {__LINE__, "/dev/null", true, ""},
      {__LINE__, dir_, true, ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "row at line " << row.line << ": " << row.path);
    char *str = reinterpret_cast<char *>(1);
    int len = 7;
    VELERR *err = _ve_load_regular_file(row.path.c_str(), &str, &len);
    if (row.refused) {
      EXPECT_TRUE(fails_with(err, VERR_IO,
                             "File " + row.path + " is not a regular file"));
      EXPECT_EQ(str, nullptr);
      EXPECT_EQ(len, 0);
      continue;
    }
    ASSERT_EQ(err, nullptr) << RaiseText(err);
    std::string got(str, static_cast<size_t>(len));
    EXPECT_EQ(got.substr(0, row.starts.size()), row.starts);
    EXPECT_EQ(str[len], '\0');
    free(str);
  }
  std::string missing = at("missing");
  char *str = nullptr;
  // The length pointer may be null for a caller who needs only the text.
  EXPECT_TRUE(fails_with(_ve_load_regular_file(missing.c_str(), &str, nullptr),
                         VERR_NOT_FOUND, "File " + missing + " not found"));
}

// ---- ve_save_file ----

TEST_F(Files, SaveReplacesContents) {
  std::string path = at("f");
  ASSERT_EQ(ve_save_file(path.c_str(), "first version"), nullptr);
  EXPECT_EQ(get(path), "first version");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~current_umask());

  // An existing file keeps its permissions: 0604 is not what a new file would get. The new text is
  // shorter than the old one, so the rest of "first version" has to be cut off.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(ve_save_file(path.c_str(), "short"), nullptr);
  EXPECT_EQ(get(path), "short");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);

  ASSERT_EQ(ve_save_file(path.c_str(), ""), nullptr);
  EXPECT_EQ(get(path), "");
}

TEST_F(Files, SaveFailures) {
  std::string path = at("missing/f");
  EXPECT_TRUE(fails_with(ve_save_file(path.c_str(), "x"), VERR_IO,
                         with_errno("Unable to create file " + path, ENOENT)));
  // On Linux, writes to this device fail with ENOSPC, which gives a full disk without filling one.
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_TRUE(
        fails_with(ve_save_file("/dev/full", "x"), VERR_IO,
                   with_errno("Unable to write file /dev/full", ENOSPC)));
  }
}

// A handler that does nothing is still needed: by default SIGALRM ends the process, and an ignored
// signal would not interrupt a write.
void ignore_signal(int) {}

// Writes into a pipe come back short or interrupted when a signal arrives
// while they wait for the reader; every byte must still arrive, in order.
TEST_F(Files, SaveRetriesShortAndInterruptedWrites) {
  std::string fifo = at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Four MiB is far more than a pipe holds, so the writer has to wait for the reader again and
  // again while the alarms arrive. The letters contain no NUL, because ve_save_file takes a C
  // string.
  std::string text(4 << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>('a' + i % 23);

  std::string received;
  std::thread reader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    // The alarm is sent to the process, and any thread that does not block it may take it.
    // Blocking it here directs it at the thread that is writing.
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    int fd = open(fifo.c_str(), O_RDONLY);
    char chunk[4096];
    for (;;) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      received.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
  });

  struct sigaction action = {}, previous;
  action.sa_handler = ignore_signal;  // no SA_RESTART
  sigaction(SIGALRM, &action, &previous);
  // The first alarm comes after 200 microseconds and further ones at the same interval, so many
  // fall within a single save.
  struct itimerval every = {{0, 200}, {0, 200}}, off = {};
  setitimer(ITIMER_REAL, &every, nullptr);
  VELERR *err = ve_save_file(fifo.c_str(), text.c_str());
  // The timer stops before the old handler returns; an alarm that came after the handler was
  // restored could end the process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  if (err != nullptr)  // release a reader still waiting for a writer
    close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  // The reader fills received without a lock, so the text may be looked at only after the join.
  reader.join();

  EXPECT_EQ(err, nullptr);
  verr_ignore(&err);
  EXPECT_EQ(received.size(), text.size());
  // Compared as a truth value, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(received == text);
}

// ---- ve_remove_dir ----

TEST_F(Files, RemoveDirRemovesNestedTree) {
  ASSERT_EQ(ve_mkdirs(at("t/a/b/c").c_str(), 0755), nullptr);
  ASSERT_EQ(ve_mkdirs(at("t/empty").c_str(), 0755), nullptr);
  put(at("t/top"), "1");
  // Names with a leading dot have to be removed too, as rmdir refuses a directory that still holds
  // anything.
  put(at("t/.hidden"), "2");
  put(at("t/a/b/file"), "3");
  put(at("t/a/b/c/deep"), "4");
  ASSERT_EQ(ve_remove_dir(at("t").c_str()), nullptr);
  EXPECT_FALSE(exists(at("t")));
  EXPECT_TRUE(is_dir(dir_));
}

TEST_F(Files, RemoveDirBadPaths) {
  // A missing directory and an empty path count as already removed, whereas a regular file is
  // refused and stays in place.
  EXPECT_EQ(ve_remove_dir(at("missing").c_str()), nullptr);
  EXPECT_EQ(ve_remove_dir(""), nullptr);
  put(at("f"), "x");
  EXPECT_TRUE(fails_with(ve_remove_dir(at("f").c_str()), VERR_ASSERT,
                         "Path " + at("f") + " is not a directory"));
  EXPECT_TRUE(exists(at("f")));
  EXPECT_TRUE(
      fails_with(ve_remove_dir(at("f/x").c_str()), VERR_SYSTEM,
                 with_errno("Unable to stat file " + at("f/x"), ENOTDIR)));
}

// Links inside the tree go; what they point to stays.
TEST_F(Files, RemoveDirLeavesLinkTargetsAlone) {
  ASSERT_EQ(ve_mkdirs(at("outside/inner").c_str(), 0755), nullptr);
  put(at("outside/keep"), "keep");
  put(at("outside/inner/keep"), "keep");
  put(at("lone"), "lone");
  ASSERT_EQ(ve_mkdirs(at("t/sub").c_str(), 0755), nullptr);
  ASSERT_EQ(symlink(at("outside").c_str(), at("t/to_dir").c_str()), 0);
  // Resolved from the directory that holds the link: two levels up from t/sub is the temporary
  // directory, so this reaches the same target as the absolute link.
  ASSERT_EQ(symlink("../../outside", at("t/sub/relative").c_str()), 0);
  ASSERT_EQ(symlink(at("lone").c_str(), at("t/to_file").c_str()), 0);
  // A link without a target can be examined only as a link. Following it would fail, and a link
  // left behind would keep its directory from being removed.
  ASSERT_EQ(symlink(at("nowhere").c_str(), at("t/dangling").c_str()), 0);

  ASSERT_EQ(ve_remove_dir(at("t").c_str()), nullptr);
  EXPECT_FALSE(exists(at("t")));
  EXPECT_EQ(get(at("outside/keep")), "keep");
  EXPECT_EQ(get(at("outside/inner/keep")), "keep");
  EXPECT_EQ(get(at("lone")), "lone");
}

// Entry paths far beyond 255 bytes, and beyond what one path may name.
TEST_F(Files, RemoveDirDeepTree) {
  ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
  // The tree is built from one open directory to the next, because 30 names of 200 bytes with
  // their slashes make 6030 bytes, more than the 4096 that Linux accepts in one path.
  int fd = open(at("t").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string name(200, 'd');
  for (int level = 0; level < 30; ++level) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    int file = openat(fd, "file", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    close(file);
    // The next level is opened through fd, so fd can be closed only afterwards; this keeps at most
    // two directories open however deep the tree gets.
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
  ASSERT_EQ(ve_remove_dir(at("t").c_str()), nullptr);
  EXPECT_FALSE(exists(at("t")));
}

// Permission failures, as an unprivileged user. Messages name the entry by
// its whole path, cut as any message is. A failure carries one pass frame
// for each directory level between the top and the directory that met it.
TEST_F(Files, RemoveDirPermissionFailures) {
  // The checks may run as another user, who needs access to the temporary directory to reach the
  // trees below.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  std::string long_name(200, 'l');
  std::string locked = at("t/" + long_name + "/locked");
  ASSERT_EQ(ve_mkdirs(locked.c_str(), 0755), nullptr);
  put(locked + "/f", "x");
  // Modes are taken away only after the contents have been made. Mode 0 stops the directory from
  // being opened, while 0555 lets it be listed but not changed, so the unlink or rmdir inside it
  // fails instead.
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(ve_mkdirs(at("u/ro").c_str(), 0755), nullptr);
  put(at("u/ro/f"), "x");
  ASSERT_EQ(chmod(at("u/ro").c_str(), 0555), 0);
  ASSERT_EQ(ve_mkdirs(at("v").c_str(), 0755), nullptr);
  put(at("v/f"), "x");
  ASSERT_EQ(chmod(at("v").c_str(), 0555), 0);
  ASSERT_EQ(ve_mkdirs(at("w/ro/e").c_str(), 0755), nullptr);
  ASSERT_EQ(chmod(at("w/ro").c_str(), 0555), 0);
  ASSERT_EQ(ve_mkdirs(at("x/top").c_str(), 0755), nullptr);
  ASSERT_EQ(chmod(at("x").c_str(), 0555), 0);

  struct Row {
    int line;
    std::string path, kept;
    // For u the failure is met in ro, one level below the top, which gives 1. For w it is met
    // while removing e, two levels down, which gives 2. For v and x/top the top directory itself
    // meets it, which gives 0.
    int passes, type;
    std::string message;
  };
  const Row rows[] = {
      {__LINE__, at("t"), locked + "/f", 2, VERR_IO,
       with_errno("Unable to open directory " + locked, EACCES)},
      // These had a frame too many: one for the top directory itself.
      {__LINE__, at("u"), at("u/ro/f"), 1, VERR_SYSTEM,
       with_errno("Unable to unlink file " + at("u/ro/f"), EACCES)},
      {__LINE__, at("v"), at("v/f"), 0, VERR_SYSTEM,
       with_errno("Unable to unlink file " + at("v/f"), EACCES)},
      {__LINE__, at("w"), at("w/ro/e"), 2, VERR_SYSTEM,
       with_errno("Unable to rmdir " + at("w/ro/e"), EACCES)},
      {__LINE__, at("x/top"), at("x/top"), 0, VERR_SYSTEM,
       with_errno("Unable to rmdir " + at("x/top"), EACCES)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::Message() << "row at line " << row.line);
    std::string want = "passes " + std::to_string(row.passes) + ": " +
                       std::to_string(row.type) + " " +
                       row.message.substr(0, 255);
    // Every record names ve_remove_dir, as if it recursed into itself.
    EXPECT_EQ(unprivileged([&] {
                VELERR *err = ve_remove_dir(row.path.c_str());
                // Stays empty when every record names ve_remove_dir. Any other function is added
                // to the report and so makes the comparison fail.
                std::string names;
                for (VELERR *e = err; e && e != VELERR_INTERNAL; e = e->next)
                  if (strcmp(e->function, "ve_remove_dir") != 0)
                    names += std::string(" in ") + e->function;
                return describe(err) + names;
              }),
              want);
    // Checked from the parent after the child has ended: a failed removal must leave the protected
    // entry in place.
    EXPECT_TRUE(exists(row.kept));
  }
}

// ---- listing ----

class Listing : public Files {
 protected:
  void SetUp() override {
    Files::SetUp();
    // The names cover a leading dot, an upper-case ending and another ending; the directory named
    // like a text file shows that entries are chosen by name and not by kind.
    for (const char *name : {"a.txt", ".hidden.txt", "a.TXT", "b.dat"})
      put(at(name), "");
    ASSERT_EQ(mkdir(at("sub.txt").c_str(), 0755), 0);
  }
};

TEST_F(Listing, ListsEveryNameButDots) {
  ULIST *files = nullptr;
  ASSERT_EQ(ve_listdir(dir_.c_str(), &files), nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(take_names(&files),
            (std::vector<std::string>{".hidden.txt", "a.TXT", "a.txt", "b.dat",
                                      "sub.txt"}));

  ASSERT_EQ(mkdir(at("empty").c_str(), 0755), 0);
  // Reusing files relies on the release in take_names having set it to null, because a list that
  // is not null would be appended to. A directory without entries still gives a list, with a count
  // of 0.
  ASSERT_EQ(ve_listdir(at("empty").c_str(), &files), nullptr);
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->count, 0);
  uListDestroy(&files, ULIST_FREE_ITEMS);
}

TEST_F(Listing, AppendsToCallersList) {
  ULIST *files = nullptr;
  ASSERT_EQ(uListInit(&files, 1, 0), nullptr);
  // Allocated on the heap because ULIST_FREE_ITEMS later frees this item along with the names that
  // the listing added.
  ASSERT_EQ(uListAppend(files, strdup("kept")), nullptr);
  ULIST *before = files;
  ASSERT_EQ(ve_listdir_match(dir_.c_str(), &files, "b*"), nullptr);
  // The caller's list is extended in place and not replaced, so other pointers to it stay valid.
  EXPECT_EQ(files, before);
  ASSERT_EQ(mkdir(at("empty").c_str(), 0755), 0);
  ASSERT_EQ(ve_listdir(at("empty").c_str(), &files), nullptr);
  EXPECT_EQ(take_names(&files), (std::vector<std::string>{"b.dat", "kept"}));
}

TEST_F(Listing, MatchesWholeNamesCaseSensitively) {
  ULIST *files = nullptr;
  ASSERT_EQ(ve_listdir_match(dir_.c_str(), &files, "*.txt"), nullptr);
  EXPECT_EQ(take_names(&files),
            (std::vector<std::string>{".hidden.txt", "a.txt", "sub.txt"}));
  // The pattern has to cover the whole name: "a" does not select "a.txt". The star above does
  // match a leading dot.
  ASSERT_EQ(ve_listdir_match(dir_.c_str(), &files, "a"), nullptr);
  EXPECT_EQ(take_names(&files), std::vector<std::string>{});
}

TEST_F(Listing, CallersFunctionChooses) {
  struct Seen {
    std::vector<std::string> offered;
  } seen;
  // A plain function pointer cannot carry captures, so the test's state travels through ctx. Any
  // result other than 0 would be expected to keep a name; here 1 keeps those starting with a
  // lower-case "a".
  auto fmatch = [](void *ctx, const char *name) {
    static_cast<Seen *>(ctx)->offered.push_back(name);
    return name[0] == 'a' ? 1 : 0;
  };
  ULIST *files = nullptr;
  ASSERT_EQ(ve_listdir_fmatch(dir_.c_str(), &files, fmatch, &seen), nullptr);
  EXPECT_EQ(take_names(&files), (std::vector<std::string>{"a.TXT", "a.txt"}));
  std::sort(seen.offered.begin(), seen.offered.end());
  EXPECT_EQ(seen.offered,
            (std::vector<std::string>{".hidden.txt", "a.TXT", "a.txt", "b.dat",
                                      "sub.txt"}));

  // Without a function each name is taken, which gives the five entries from SetUp.
  ASSERT_EQ(ve_listdir_fmatch(dir_.c_str(), &files, nullptr, nullptr), nullptr);
  EXPECT_EQ(take_names(&files).size(), 5u);
}

TEST_F(Listing, Failures) {
  // The same text is expected from all three functions, because ve_listdir and ve_listdir_match
  // hand their arguments on to ve_listdir_fmatch, which checks them.
  const char *kInvalid = "Invalid call to ve_listdir_fmatch";
  EXPECT_TRUE(
      fails_with(ve_listdir_fmatch(dir_.c_str(), nullptr, nullptr, nullptr),
                 VERR_ASSERT, kInvalid));
  EXPECT_TRUE(
      fails_with(ve_listdir(dir_.c_str(), nullptr), VERR_ASSERT, kInvalid));
  EXPECT_TRUE(fails_with(ve_listdir_match(dir_.c_str(), nullptr, "*.txt"),
                         VERR_ASSERT, kInvalid));

  ULIST *files = nullptr;
  std::string missing = at("missing");
  EXPECT_TRUE(fails_with(ve_listdir(missing.c_str(), &files), VERR_IO,
                         with_errno("Unable to opendir " + missing, ENOENT)));
  // A failed call must not leave a new list behind, as the caller would not know to release it.
  EXPECT_EQ(files, nullptr);
  EXPECT_TRUE(
      fails_with(ve_listdir(at("a.txt").c_str(), &files), VERR_IO,
                 with_errno("Unable to opendir " + at("a.txt"), ENOTDIR)));
  EXPECT_TRUE(fails_with(ve_listdir("", &files), VERR_IO,
                         with_errno("Unable to opendir ", ENOENT)));

  // A list that the caller brought along is treated differently: it survives the failure unchanged
  // and is still the caller's to release.
  ASSERT_EQ(uListInit(&files, 0, 0), nullptr);
  EXPECT_TRUE(fails_with(ve_listdir(missing.c_str(), &files), VERR_IO,
                         with_errno("Unable to opendir " + missing, ENOENT)));
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->count, 0);
  uListDestroy(&files, 0);

  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("closed").c_str(), 0), 0);
  // One pass frame is expected, the one that ve_listdir puts in front of the error raised in
  // ve_listdir_fmatch.
  EXPECT_EQ(unprivileged([&] {
              ULIST *list = nullptr;
              return describe(ve_listdir(at("closed").c_str(), &list));
            }),
            "passes 1: " + std::to_string(VERR_IO) + " " +
                with_errno("Unable to opendir " + at("closed"), EACCES));
}

// Every allocation failure: the documented error, no list or the caller's
// list with whole names only, and nothing leaked.
TEST_F(Listing, FaultSweep) {
  VEL_REQUIRE_FAULTS();
  // Thirty more names make the list grow during the call. With the five from SetUp that is 35, or
  // 36 when the caller's "kept" is there as well.
  for (int i = 0; i < 30; ++i)
    put(at("n" + std::to_string(i)), "");
  for (bool callers_list : {false, true}) {
    SCOPED_TRACE(callers_list ? "caller's list" : "new list");
    EXPECT_GT(
        fault_sweep([&](long n) {
          ULIST *files = nullptr;
          if (callers_list) {
            // Made before the fault is armed, so that the failures fall only into the listing.
            EXPECT_EQ(uListInit(&files, 1, 0), nullptr);
            EXPECT_EQ(uListAppend(files, strdup("kept")), nullptr);
          }
          VELERR *err;
          bool fired;
          {
            FaultArm arm(n);
            err = ve_listdir_match(dir_.c_str(), &files, "*");
            fired = arm.fired();
          }
          if (!fired) {
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(take_names(&files).size(), callers_list ? 36u : 35u);
            return false;
          }
          // The listing's own frame stands behind that of ve_listdir_match.
          if (err != VELERR_INTERNAL && err->next != nullptr &&
              err->next != VELERR_INTERNAL) {
            // Checked only when both records exist; when memory for a record is refused, the chain
            // is shorter or is the bare marker.
            EXPECT_STREQ(err->function, "ve_listdir_match");
            EXPECT_STREQ(err->next->function, "ve_listdir_fmatch");
          }
          EXPECT_TRUE(out_of_memory(err));
          if (!callers_list) {
            EXPECT_EQ(files, nullptr);
            return true;
          }
          EXPECT_NE(files, nullptr);
          if (files == nullptr)
            return true;
          // A name that could not be copied must not leave a null entry, since users of the list
          // read each item as a string. Names added before the failure may remain after "kept".
          for (int i = 0; i < files->count; ++i)
            EXPECT_NE(files->items[i], nullptr) << "item " << i;
          EXPECT_STREQ(static_cast<const char *>(files->items[0]), "kept");
          uListDestroy(&files, ULIST_FREE_ITEMS);
          return true;
        }),
        0);
  }
}

}  // namespace
