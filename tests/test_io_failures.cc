// Failures of the file system under the whole-file and dataset functions: a
// disk that refuses writes, directories that cannot be opened or searched,
// and a file that vanishes while it is read. Each function gives its
// documented error and keeps what it promises to keep.
//
// The cases that need a refusal run in a child process: the disk limit is
// set there, and permissions are tested there under an unprivileged user
// when the tests run as root (root passes every permission check).
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <vel_util/ulist.h>
#include <vel_util/vel_files.h>
#include <vel_util/vel_hdf.h>

#include "hdf_check.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A directory of the test's own, owned by the user the refusals run as.
class RefusalDir : public TempDir {
 public:
  RefusalDir() : TempDir("vel_io") {
    if (geteuid() == 0 && chown(path().c_str(), kNobody, kNobody) != 0)
      ADD_FAILURE() << "chown " << path() << ": " << strerror(errno);
  }
};

// The names in dir, sorted, joined by blanks; "?" when it cannot be read.
std::string Entries(const std::string &dir) {
  bool readable;
  std::string text;
  for (const std::string &n : DirEntries(dir, &readable))
    text += (text.empty() ? "" : " ") + n;
  return readable ? text : "?";
}

// What a case saw: the failure, and the state of what it should keep.
struct Seen {
  std::string failure;
  std::string state;
};

// Runs body in a child process, as an unprivileged user when the tests run
// as root, and returns what it saw (failure and state on two lines).
template <class Body>
Seen InChild(bool unprivileged, Body body) {
  auto [status, report] = in_child([&](std::string &out) {
    if (unprivileged && geteuid() == 0 && !become_nobody())
      return 3;
    Seen seen = body();
    out = seen.failure + "\n" + seen.state;
    return 0;
  });
  EXPECT_EQ(status, 0) << "child status " << status;
  size_t lf = report.find('\n');
  if (lf == std::string::npos)
    return {report, ""};
  return {report.substr(0, lf), report.substr(lf + 1)};
}

// type 0: success, seen as pattern "ok".
void ExpectSeen(const Seen &seen, int type, const std::string &pattern,
                const std::string &state) {
  std::string want = type == 0 ? pattern : ErrorText(type, pattern);
  EXPECT_EQ(fnmatch(want.c_str(), seen.failure.c_str(), 0), 0)
      << "failure: " << seen.failure << "\nwant: " << want;
  EXPECT_EQ(seen.state, state);
}

HDF *Example() {
  HDF *hdf = nullptr;
  EXPECT_EQ(hdf_init(&hdf), nullptr);
  for (int i = 0; i < 400; i++)
    EXPECT_EQ(hdf_set_value(hdf, ("group.leaf" + std::to_string(i)).c_str(),
                            "a value that fills the disk quickly"),
              nullptr);
  return hdf;
}

// ---- A disk that refuses writes ----

// Writes beyond kLimit bytes fail with EFBIG (SIGXFSZ ignored), as on a
// full disk. Every writer reports VERR_IO with the system's text, and:
// ve_save_file leaves what it wrote (it rewrites in place), hdf_write_file
// removes its incomplete file, hdf_write_file_atomic leaves the target as
// it was and no temporary file.
TEST(DiskRefusesWrites, EachWriterReportsAndKeepsWhatItPromises) {
  constexpr rlim_t kLimit = 4096;
  const std::string old_text = "old = 1\n";
  const std::string big(3 * kLimit, 'b');
  struct Row {
    int line;
    const char *writer;
    std::string (*write)(HDF *, const std::string &, const std::string &);
    const char *message;  // shell pattern; the system's text follows
    std::string state;    // the target afterwards, and the directory
  } rows[] = {
      {__LINE__, "ve_save_file",
       [](HDF *, const std::string &path, const std::string &text) {
         return TakeError(ve_save_file(path.c_str(), text.c_str()));
       },
       "Unable to write file */data.hdf", big.substr(0, kLimit) + "|data.hdf"},
      {__LINE__, "hdf_write_file",
       [](HDF *hdf, const std::string &path, const std::string &) {
         return TakeError(hdf_write_file(hdf, path.c_str()));
       },
       "Unable to * */data.hdf", "|"},
      {__LINE__, "hdf_write_file_atomic",
       [](HDF *hdf, const std::string &path, const std::string &) {
         return TakeError(hdf_write_file_atomic(hdf, path.c_str()));
       },
       "Unable to * */data.hdf.*.*.*", old_text + "|data.hdf"},
  };
  HDF *hdf = Example();
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.writer << ", row at line " << row.line);
    RefusalDir dir;
    std::string target = dir.file("data.hdf");
    WriteFile(target, old_text);
    Seen seen = InChild(false, [&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit;
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = kLimit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return Seen{"setrlimit failed", ""};
      std::string failure = row.write(hdf, target, big);
      return Seen{failure, ReadFile(target) + "|" + Entries(dir.path())};
    });
    ExpectSeen(seen, VERR_IO, std::string(row.message) + ": \\[27\\] *",
               row.state);
  }
  hdf_destroy(&hdf);
}

// ---- Directories that cannot be opened or searched ----

// Each case builds its fixture in its own directory, takes permissions
// away, runs the operation and gives them back before looking at what is
// left.
TEST(LockedDirectories, OperationsReportAndLeaveTheRestAlone) {
  struct Row {
    int line;
    const char *operation;
    Seen (*run)(const RefusalDir &dir);
    int type;
    const char *message;  // shell pattern
    const char *state;
  } rows[] = {
      {__LINE__, "ve_listdir of a directory that cannot be read",
       [](const RefusalDir &dir) {
         fs::create_directory(dir.file("d"));
         WriteFile(dir.file("d/x"), "");
         chmod(dir.file("d").c_str(), 0300);
         ULIST *list = nullptr;
         std::string failure =
             TakeError(ve_listdir(dir.file("d").c_str(), &list));
         chmod(dir.file("d").c_str(), 0700);
         return Seen{failure,
                     std::string(list == nullptr ? "no list " : "list ") +
                         Entries(dir.file("d"))};
       },
       VERR_IO, "Unable to opendir */d: \\[13\\] *", "no list x"},
      {__LINE__, "ve_listdir of a regular file",
       [](const RefusalDir &dir) {
         WriteFile(dir.file("f"), "");
         ULIST *list = nullptr;
         std::string failure =
             TakeError(ve_listdir(dir.file("f").c_str(), &list));
         return Seen{failure, list == nullptr ? "no list" : "list"};
       },
       VERR_IO, "Unable to opendir */f: \\[20\\] *", "no list"},
      {__LINE__, "ve_remove_dir of a tree with a directory that cannot be read",
       [](const RefusalDir &dir) {
         fs::create_directories(dir.file("t/locked"));
         WriteFile(dir.file("t/locked/kept"), "");
         chmod(dir.file("t/locked").c_str(), 0300);
         std::string failure = TakeError(ve_remove_dir(dir.file("t").c_str()));
         chmod(dir.file("t/locked").c_str(), 0700);
         return Seen{failure, Entries(dir.file("t")) + "/" +
                                  Entries(dir.file("t/locked"))};
       },
       VERR_IO, "Unable to open directory */t/locked: \\[13\\] *",
       "locked/kept"},
      // Without a descriptor of the directory there is no sync: the file is
      // replaced all the same.
      {__LINE__, "hdf_write_file_atomic into a directory that cannot be read",
       [](const RefusalDir &dir) {
         fs::create_directory(dir.file("w"));
         WriteFile(dir.file("w/data.hdf"), "old = 1\n");
         HDF *hdf = nullptr;
         EXPECT_EQ(hdf_init(&hdf), nullptr);
         EXPECT_EQ(hdf_set_value(hdf, "new", "2"), nullptr);
         chmod(dir.file("w").c_str(), 0300);  // files can be made, not listed
         std::string failure = TakeError(
             hdf_write_file_atomic(hdf, dir.file("w/data.hdf").c_str()));
         chmod(dir.file("w").c_str(), 0700);
         hdf_destroy(&hdf);
         return Seen{failure, Entries(dir.file("w")) + ": " +
                                  ReadFile(dir.file("w/data.hdf"))};
       },
       0, "ok", "data.hdf: new = 2\n"},
      {__LINE__, "hdf_read_file along a load path that cannot be searched",
       [](const RefusalDir &dir) {
         fs::create_directory(dir.file("p"));
         WriteFile(dir.file("p/x.hdf"), "a = 1\n");
         HDF *hdf = nullptr;
         EXPECT_EQ(hdf_init(&hdf), nullptr);
         EXPECT_EQ(hdf_set_value(hdf, "hdf.loadpaths.0", dir.file("p").c_str()),
                   nullptr);
         chmod(dir.file("p").c_str(), 0600);
         std::string failure = TakeError(hdf_read_file(hdf, "x.hdf"));
         chmod(dir.file("p").c_str(), 0700);
         std::string state =
             hdf_get_obj(hdf, "a") == nullptr ? "nothing read" : "read";
         hdf_destroy(&hdf);
         return Seen{failure, state};
       },
       VERR_SYSTEM, "Stat of */p/x.hdf failed: \\[13\\] *", "nothing read"},
      {__LINE__, "ve_load_file_len of a file that cannot be opened",
       [](const RefusalDir &dir) {
         WriteFile(dir.file("secret"), "text");
         chmod(dir.file("secret").c_str(), 0200);
         char *text = nullptr;
         int len = -1;
         std::string failure = TakeError(
             ve_load_file_len(dir.file("secret").c_str(), &text, &len));
         return Seen{failure, (text == nullptr ? "no text, " : "text, ") +
                                  std::to_string(len)};
       },
       VERR_SYSTEM, "Unable to open file */secret: \\[13\\] *", "no text, 0"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.operation << ", row at line " << row.line);
    RefusalDir dir;
    Seen seen = InChild(true, [&] { return row.run(dir); });
    ExpectSeen(seen, row.type, row.message, row.state);
  }
}

// ---- A file that vanishes while it is read ----

// Another thread keeps removing the file and putting it back (as a whole,
// by a rename) with one of two texts of the same size. Every read either
// sees a whole text or fails as a missing file or one that vanished between
// the look-up and the open; the dataset keeps its invariants; nothing leaks.
TEST(VanishingFile, ReadsSeeAWholeTextOrAMissingFile) {
  RefusalDir dir;
  const std::string name = "data.hdf";
  const std::string path = dir.file(name);
  const std::string texts[] = {"v = 1\nw = one\n", "v = 2\nw = two\n"};
  std::atomic<bool> stop{false};
  std::thread remover([&] {
    for (unsigned i = 0; !stop.load(); i++) {
      std::string temp = dir.file("next");
      WriteFile(temp, texts[i % 2]);
      rename(temp.c_str(), path.c_str());
      unlink(path.c_str());
    }
  });
  const std::string missing[] = {
      ErrorText(VERR_NOT_FOUND, "Path " + name + " not found"),
      ErrorText(VERR_NOT_FOUND, "File " + path + " not found"),
      ErrorText(VERR_SYSTEM, "Unable to open file " + path +
                                 ": [2] No such file or directory"),
  };
  int whole = 0, vanished = 0;
  for (int i = 0; i < 200000 && (whole < 50 || vanished < 50); i++) {
    HDF *hdf = nullptr;
    ASSERT_EQ(hdf_init(&hdf), nullptr);
    ASSERT_EQ(hdf_set_value(hdf, "hdf.loadpaths.0", dir.path().c_str()),
              nullptr);
    std::string failure = TakeError(hdf_read_file(hdf, name.c_str()));
    ASSERT_TRUE(HdfConsistent(hdf));
    if (failure == "ok") {
      whole++;
      std::string v = hdf_get_value(hdf, "v", "");
      ASSERT_TRUE(v == "1" || v == "2") << v;
      ASSERT_STREQ(hdf_get_value(hdf, "w", ""), v == "1" ? "one" : "two");
    } else {
      vanished++;
      ASSERT_TRUE(failure == missing[0] || failure == missing[1] ||
                  failure == missing[2])
          << failure;
      ASSERT_EQ(hdf_get_obj(hdf, "v"), nullptr);
    }
    hdf_destroy(&hdf);

    char *text = nullptr;
    int len = -1;
    failure = TakeError(ve_load_file_len(path.c_str(), &text, &len));
    if (failure == "ok") {
      ASSERT_TRUE(text == texts[0] || text == texts[1]) << text;
      ASSERT_EQ(len, static_cast<int>(texts[0].size()));
    } else {
      ASSERT_TRUE(failure == missing[1] || failure == missing[2]) << failure;
      ASSERT_EQ(text, nullptr);
      ASSERT_EQ(len, 0);
    }
    free(text);
  }
  stop = true;
  remover.join();
  EXPECT_GE(whole, 50);
  EXPECT_GE(vanished, 50);
}

}  // namespace
