// Failures of the file system under the whole-file and dataset functions: a
// disk that refuses writes, directories that cannot be opened or searched,
// a file that vanishes while it is read, and every file call failing in
// turn through the file-call seam. Each function gives its documented error
// and keeps what it promises to keep.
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
#include <sys/xattr.h>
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
#include <vel_util/ulocks.h>
#include <vel_util/vel_files.h>
#include <vel_util/vel_hdf.h>
#include <vel_util/vel_hdf_edit.h>

#include "fault.h"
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

// ---- Every file call fails in turn ----

// What a directory holds, recursively: "name/" for a directory, "name MODE:
// text" for a file, "name -> target" for a link, sorted, joined by " | ".
std::string Tree(const std::string &dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().string().substr(dir.size() + 1);
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0)
      lines.push_back(name + " ?");
    else if (S_ISDIR(st.st_mode))
      lines.push_back(name + "/");
    else if (S_ISLNK(st.st_mode))
      lines.push_back(name + " -> " +
                      fs::read_symlink(it->path(), ec).string());
    else
      lines.push_back(
          name + " " +
          (std::stringstream() << std::oct << (st.st_mode & 07777)).str() +
          ": " + ReadFile(it->path()));
  }
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string &line : lines)
    text += (text.empty() ? "" : " | ") + line;
  return text;
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// What a failure of one call must give: the messages it may be reported
// with (shell patterns, alternatives split by '|', the system's text
// following), and whether the operation may succeed all the same (a call
// whose failure the function works around).
struct CallFailure {
  const char *call;
  const char *message;
  bool may_succeed;
};

bool MatchesOneOf(const std::string &alternatives, const std::string &text) {
  std::stringstream in(alternatives);
  std::string pattern;
  while (std::getline(in, pattern, '|'))
    if (fnmatch(pattern.c_str(), text.c_str(), 0) == 0)
      return true;
  return false;
}

// What a failed operation may leave: what it found or what it was to
// make (kOldOrNew, no temporary file), or part of what it found, nothing
// else (kPartly, a removal that stopped), or anything the row lists in
// also.
enum class Leaves { kOldOrNew, kPartly };

// An operation swept over its file calls. Each run builds the fixture in a
// directory of its own; the operation returns its error and may add what it
// hands back (a loaded text) to *result.
struct IoRow {
  int line;
  const char *operation;
  void (*build)(const TempDir &dir);
  VELERR *(*run)(const TempDir &dir, std::string *result);
  std::string before;  // Tree() of the fixture
  std::string after;   // Tree() and " => " result after success
  Leaves leaves;
  std::vector<std::string> also;  // further states a failure may leave
  int type;                       // the error type of a failure
  std::vector<CallFailure> calls;
  // Further states a failure may leave when the calls go on failing.
  std::vector<std::string> also_persistent = {};
  // Messages may end with the system's text alone, without its number.
  bool bare_system_text = false;
};

// The lines of a Tree() state.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t bar = text.find(" | ", at);
    if (bar == std::string::npos)
      bar = text.size();
    lines.push_back(text.substr(at, bar - at));
    at = bar + 3;
  }
  return lines;
}

// Whether part is the lines of whole, or some of them.
bool IsPartOf(const std::string &part, const std::string &whole) {
  std::vector<std::string> have = Lines(part), all = Lines(whole);
  return std::all_of(have.begin(), have.end(), [&](const std::string &line) {
    return std::find(all.begin(), all.end(), line) != all.end();
  });
}

HDF *NewDataset(const char *text) {
  HDF *hdf = nullptr;
  EXPECT_EQ(hdf_init(&hdf), nullptr);
  EXPECT_EQ(hdf_read_string(hdf, text), nullptr);
  return hdf;
}

// The dataset's text, or "none" when a load failed.
std::string DatasetText(HDF *hdf) {
  char *text = nullptr;
  if (hdf_write_string(hdf, &text) != nullptr)
    return "?";
  std::string copy = text;
  free(text);
  return copy;
}

// The calls of the atomic writer over a regular file and their failures,
// and more.
std::vector<CallFailure> AtomicCalls(std::vector<CallFailure> more = {}) {
  std::vector<CallFailure> calls = {
      // Of a target whose status is unknown, the owner and mode would be
      // lost.
      {"stat", "Unable to stat */data.hdf", false},
      // The target unread, its attributes are read through its name; the
      // directory unopened, the rename is not synced.
      {"open", "Unable to open */data.hdf.*.*.* for writing", true},
      {"fstat", "Unable to stat */data.hdf.*.*.*", true},
      {"fdopen", "Unable to open */data.hdf.*.*.* for writing", false},
      {"fflush", "Unable to write */data.hdf.*.*.*", false},
      {"flistxattr", "Unable to read the extended attributes of */data.hdf",
       false},
      {"fremovexattr",
       "Unable to take the access list of */data.hdf.*.*.* away", false},
      {"fchmod", "Unable to set the permissions of */data.hdf.*.*.*", false},
      {"fsync", "Unable to sync */data.hdf.*.*.*|Unable to sync directory *",
       false},
      {"fclose", "Unable to close */data.hdf.*.*.*", false},
      {"rename", "Unable to rename file */data.hdf.*.*.* to */data.hdf", false},
      {"close", "", true},
  };
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

const std::vector<IoRow> &IoRows() {
  static const std::vector<IoRow> rows = [] {
    std::vector<IoRow> rows = {
        {__LINE__,
         "hdf_write_file_atomic over a private file",
         [](const TempDir &dir) {
           WriteFile(dir.file("data.hdf"), "old = 1\n");
           chmod(dir.file("data.hdf").c_str(), 0600);
         },
         [](const TempDir &dir, std::string *) {
           HDF *hdf = NewDataset("new = 2\n");
           VELERR *err =
               hdf_write_file_atomic(hdf, dir.file("data.hdf").c_str());
           hdf_destroy(&hdf);
           return err;
         },
         "data.hdf 600: old = 1\n",
         "data.hdf 600: new = 2\n",
         Leaves::kOldOrNew,
         {},
         VERR_IO,
         AtomicCalls()},
        {__LINE__,
         "hdf_write_file over a file",
         [](const TempDir &dir) {
           WriteFile(dir.file("data.hdf"), "old = 1\n");
         },
         [](const TempDir &dir, std::string *) {
           HDF *hdf = NewDataset("new = 2\n");
           VELERR *err = hdf_write_file(hdf, dir.file("data.hdf").c_str());
           hdf_destroy(&hdf);
           return err;
         },
         "data.hdf 644: old = 1\n",
         "data.hdf 644: new = 2\n",
         Leaves::kOldOrNew,
         {""},
         VERR_IO,
         {
             {"open", "Unable to open */data.hdf for writing", false},
             // Then a failed write could not tell whether to remove the file.
             {"fstat", "", true},
             {"fdopen", "Unable to open */data.hdf for writing", false},
             {"fflush", "Unable to write */data.hdf", false},
             {"fclose", "Unable to close */data.hdf", false},
         },
         // Emptied by the open when its removal fails too.
         {"data.hdf 644: "}},
        {__LINE__,
         "ve_save_file over a file",
         [](const TempDir &dir) {
           WriteFile(dir.file("data.txt"), "old text");
         },
         [](const TempDir &dir, std::string *) {
           return ve_save_file(dir.file("data.txt").c_str(), "new text");
         },
         "data.txt 644: old text",
         "data.txt 644: new text",
         Leaves::kOldOrNew,
         {"data.txt 644: "},
         VERR_IO,
         {
             {"open", "Unable to create file */data.txt", false},
             {"write", "Unable to write file */data.txt", false},
             {"close", "Unable to write file */data.txt", false},
         }},
        {__LINE__,
         "ve_mkdirs below a directory that exists",
         [](const TempDir &dir) { fs::create_directory(dir.file("a")); },
         [](const TempDir &dir, std::string *) {
           return ve_mkdirs(dir.file("a/b/c").c_str(), 0755);
         },
         "a/",
         "a/ | a/b/ | a/b/c/",
         Leaves::kPartly,
         {},
         VERR_SYSTEM,
         {{"mkdir", "ve_mkdirs: mkdir(*, 1ed) failed", false}}},
        {__LINE__,
         "ve_remove_dir of a tree",
         [](const TempDir &dir) {
           fs::create_directories(dir.file("t/d/e"));
           WriteFile(dir.file("t/f"), "1");
           WriteFile(dir.file("t/d/g"), "2");
           fs::create_directory_symlink("d", dir.file("t/link"));
         },
         [](const TempDir &dir, std::string *) {
           return ve_remove_dir(dir.file("t").c_str());
         },
         "t/ | t/d/ | t/d/e/ | t/d/g 644: 2 | t/f 644: 1 | t/link -> d",
         "",
         Leaves::kPartly,
         {},
         0,
         {
             {"stat", "Unable to stat file */t", false},
             {"open", "Unable to open directory */t", false},
             {"openat",
              "Unable to open directory */t/d|Unable to open "
              "directory */t/d/e",
              false},
             {"fdopendir", "Unable to open directory */t*", false},
             {"readdir", "Unable to read directory */t*", false},
             {"fstatat", "Unable to stat file */t/*", false},
             {"unlinkat", "Unable to unlink file */t/*|Unable to rmdir */t/d*",
              false},
             {"rmdir", "Unable to rmdir */t", false},
         }},
        {__LINE__,
         "ve_listdir",
         [](const TempDir &dir) {
           fs::create_directory(dir.file("l"));
           WriteFile(dir.file("l/x"), "");
         },
         [](const TempDir &dir, std::string *result) {
           ULIST *list = nullptr;
           VELERR *err = ve_listdir(dir.file("l").c_str(), &list);
           *result = list == nullptr ? "no list" : "list";
           if (list != nullptr)
             uListDestroy(&list, ULIST_FREE_ITEMS);
           return err;
         },
         "l/ | l/x 644: ",
         "l/ | l/x 644:  => list",
         Leaves::kOldOrNew,
         {"l/ | l/x 644:  => no list"},
         VERR_IO,
         {
             {"opendir", "Unable to opendir */l", false},
             {"readdir", "Unable to readdir */l", false},
         }},
        {__LINE__,
         "ve_load_file_len",
         [](const TempDir &dir) { WriteFile(dir.file("f"), "text"); },
         [](const TempDir &dir, std::string *result) {
           char *text = nullptr;
           int len = -1;
           VELERR *err = ve_load_file_len(dir.file("f").c_str(), &text, &len);
           *result = text == nullptr ? "none, " + std::to_string(len)
                                     : text + (", " + std::to_string(len));
           free(text);
           return err;
         },
         "f 644: text",
         "f 644: text => text, 4",
         Leaves::kOldOrNew,
         {"f 644: text => none, 0"},
         VERR_SYSTEM,
         {
             {"stat", "Unable to stat file */f", false},
             {"open", "Unable to open file */f", false},
             {"read", "Unable to read file */f", false},
             {"close", "", true},
         }},
        // A file whose size says nothing (empty here, as most of /proc) is
        // read to its end.
        {__LINE__,
         "ve_load_file_len of an empty file",
         [](const TempDir &dir) { WriteFile(dir.file("f"), ""); },
         [](const TempDir &dir, std::string *result) {
           char *text = nullptr;
           int len = -1;
           VELERR *err = ve_load_file_len(dir.file("f").c_str(), &text, &len);
           *result = text == nullptr
                         ? "none, " + std::to_string(len)
                         : "'" + (text + ("', " + std::to_string(len)));
           free(text);
           return err;
         },
         "f 644: ",
         "f 644:  => '', 0",
         Leaves::kOldOrNew,
         {"f 644:  => none, 0"},
         VERR_SYSTEM,
         {
             {"stat", "Unable to stat file */f", false},
             {"open", "Unable to open file */f", false},
             {"read", "Unable to read file */f", false},
             {"close", "", true},
         }},
        {__LINE__,
         "hdf_read_file of a file with an include",
         [](const TempDir &dir) {
           WriteFile(dir.file("main.hdf"), "a = 1\n#include \"inc.hdf\"\n");
           WriteFile(dir.file("inc.hdf"), "b = 2\n");
         },
         [](const TempDir &dir, std::string *result) {
           HDF *hdf = nullptr;
           EXPECT_EQ(hdf_init(&hdf), nullptr);
           EXPECT_EQ(hdf_set_value(hdf, "hdf.loadpaths.0", dir.path().c_str()),
                     nullptr);
           VELERR *err = hdf_read_file(hdf, "main.hdf");
           EXPECT_TRUE(HdfConsistent(hdf));
           HDF *loadpaths = hdf_get_obj(hdf, "hdf");
           EXPECT_EQ(hdf_remove_tree(hdf, "hdf"), nullptr) << loadpaths;
           *result = err == nullptr ? DatasetText(hdf) : "failed";
           hdf_destroy(&hdf);
           return err;
         },
         "inc.hdf 644: b = 2\n | main.hdf 644: a = 1\n#include \"inc.hdf\"\n",
         "inc.hdf 644: b = 2\n | main.hdf 644: a = 1\n#include \"inc.hdf\"\n "
         "=> a = 1\nb = 2\n",
         Leaves::kOldOrNew,
         {"inc.hdf 644: b = 2\n | main.hdf 644: a = 1\n#include \"inc.hdf\"\n "
          "=> failed"},
         0,
         {
             {"stat", "Stat of */*.hdf failed|Unable to stat file */*.hdf",
              false},
             {"open", "Unable to open file */*.hdf", false},
             {"fstat", "Unable to stat file */inc.hdf", false},
             {"read", "Unable to read file */*.hdf", false},
             {"close", "", true},
         }},
        {__LINE__,
         "fCreate of a lock file in a directory to make",
         [](const TempDir &) {},
         [](const TempDir &dir, std::string *) {
           std::string path = dir.file("locks/x.lock");
           int lock = -1;
           VELERR *err = fCreate(&lock, &path[0]);
           fDestroy(lock);
           return err;
         },
         "",
         "locks/ | locks/x.lock 644: ",
         Leaves::kOldOrNew,
         {"locks/"},
         0,
         {
             {"open", "Unable to open lock file */locks/x.lock", false},
             // Every prefix of the path is made, the system's directories
             // too.
             {"mkdir", "ve_mkdirs: mkdir(/*, 1ff) failed", false},
             {"close", "", true},
         }},
    };
    // Where the file system keeps extended attributes of users.
    std::string probe = shared_temp_base() + "/vel_io_xattr_probe";
    WriteFile(probe, "");
    bool user_xattrs = setxattr(probe.c_str(), "user.note", "x", 1, 0) == 0;
    unlink(probe.c_str());
    if (user_xattrs)
      rows.push_back(
          {__LINE__,
           "hdf_write_file_atomic over a file with an attribute",
           [](const TempDir &dir) {
             WriteFile(dir.file("data.hdf"), "old = 1\n");
             EXPECT_EQ(setxattr(dir.file("data.hdf").c_str(), "user.note",
                                "kept", 4, 0),
                       0);
           },
           [](const TempDir &dir, std::string *) {
             HDF *hdf = NewDataset("new = 2\n");
             VELERR *err =
                 hdf_write_file_atomic(hdf, dir.file("data.hdf").c_str());
             hdf_destroy(&hdf);
             char value[8];
             if (err == nullptr &&
                 getxattr(dir.file("data.hdf").c_str(), "user.note", value,
                          sizeof value) != 4)
               ADD_FAILURE() << "the attribute was not carried over";
             return err;
           },
           "data.hdf 644: old = 1\n",
           "data.hdf 644: new = 2\n",
           Leaves::kOldOrNew,
           {},
           VERR_IO,
           AtomicCalls({
               {"fgetxattr",
                "Unable to read the extended attribute user.note of */data.hdf",
                false},
               {"fsetxattr",
                "Unable to give */data.hdf.*.*.* the extended attribute "
                "user.note",
                false},
           })});
    rows.push_back(
        {__LINE__,
         "hdf_edit_open, hdf_edit_set and hdf_edit_commit",
         [](const TempDir &dir) {
           WriteFile(dir.file("data.hdf"), "a = 1\nb = 2\n");
         },
         [](const TempDir &dir, std::string *result) {
           HDF_EDIT *ed = nullptr;
           VELERR *err = hdf_edit_open(&ed, dir.file("data.hdf").c_str(), 0);
           if (err == nullptr)
             err = hdf_edit_set(ed, "a", "3");
           if (err == nullptr)
             err = hdf_edit_commit(ed);
           hdf_edit_close(&ed);
           // The lock file stays; what it is given of the file is the
           // edit's own business.
           if (unlink(dir.file("data.hdf.lock").c_str()) == 0)
             *result = "lock";
           return err;
         },
         "data.hdf 644: a = 1\nb = 2\n",
         "data.hdf 644: a = 3\nb = 2\n => lock",
         Leaves::kOldOrNew,
         {"data.hdf 644: a = 1\nb = 2\n => lock"},
         0,
         {
             {"lstat", "*/data.hdf", false},
             {"stat",
              "*/data.hdf|Unable to stat file */data.hdf|Unable to stat "
              "*/data.hdf",
              true},
             {"open",
              "*/data.hdf: cannot open the lock file */data.hdf.lock|Unable "
              "to open file */data.hdf|Unable to open */data.hdf.*.*.* for "
              "writing",
              true},
             {"fstat",
              "*/data.hdf: */data.hdf.lock|Unable to stat file "
              "*/data.hdf|Unable to stat */data.hdf.*.*.*",
              true},
             {"read", "Unable to read file */data.hdf", false},
             {"getxattr", "", true},
             {"fchmod", "Unable to set the permissions of */data.hdf.*.*.*",
              true},
             {"fdopen", "Unable to open */data.hdf.*.*.* for writing", false},
             {"fflush", "Unable to write */data.hdf.*.*.*", false},
             {"flistxattr",
              "Unable to read the extended attributes of */data.hdf", false},
             {"fremovexattr",
              "Unable to take the access list of */data.hdf.*.*.* away", false},
             {"fsync",
              "Unable to sync */data.hdf.*.*.*|Unable to sync directory *",
              false},
             {"fclose", "Unable to close */data.hdf.*.*.*", false},
             {"rename", "Unable to rename file */data.hdf.*.*.* to */data.hdf",
              false},
             {"close", "", true},
         },
         {},
         true});
    // Only root makes a file that must be given another owner.
    if (geteuid() == 0)
      rows.push_back(
          {__LINE__,
           "hdf_write_file_atomic over a file of another owner",
           [](const TempDir &dir) {
             WriteFile(dir.file("data.hdf"), "old = 1\n");
             EXPECT_EQ(chown(dir.file("data.hdf").c_str(), kNobody, kNobody),
                       0);
           },
           [](const TempDir &dir, std::string *) {
             HDF *hdf = NewDataset("new = 2\n");
             VELERR *err =
                 hdf_write_file_atomic(hdf, dir.file("data.hdf").c_str());
             hdf_destroy(&hdf);
             struct stat st;
             if (err == nullptr &&
                 (stat(dir.file("data.hdf").c_str(), &st) != 0 ||
                  st.st_uid != kNobody || st.st_gid != kNobody))
               ADD_FAILURE() << "owner or group not kept";
             return err;
           },
           "data.hdf 644: old = 1\n",
           "data.hdf 644: new = 2\n",
           Leaves::kOldOrNew,
           {},
           VERR_IO,
           AtomicCalls({
               {"fchown",
                "Unable to set the owner of */data.hdf.*.*.*|Unable to set the "
                "group of */data.hdf.*.*.*",
                false},
           })});
    return rows;
  }();
  return rows;
}

// The state with the temporary files of the atomic writer left out.
std::string WithoutTemporaries(const std::string &state) {
  std::string kept;
  for (const std::string &line : Lines(state))
    if (fnmatch("*.hdf.*.*.* *", line.c_str(), 0) != 0)
      kept += (kept.empty() ? "" : " | ") + line;
  return kept;
}

// Sweeps row: for every n until the operation makes no file call that
// fails, the nth file call fails with EIO, once or (persistent) from then
// on. The operation reports the failure of that call (of one of the calls
// that failed, when they go on failing) with its message and the system's
// text, leaves what it found or what it was to make, nothing half-written
// and no temporary file (unless the removal of it failed too), and keeps
// no descriptor; LeakSanitizer sees leaked memory.
void SweepFileCalls(const IoRow &row, bool persistent) {
  const std::string system_text =
      ": [" + std::to_string(EIO) + "] " + strerror(EIO);
  const std::string bare_text = std::string(": ") + strerror(EIO);
  std::set<std::string> failed_calls;
  long n = 1;
  for (; n < 1000; n++) {
    SCOPED_TRACE(testing::Message()
                 << "file call " << n << " fails"
                 << (persistent ? " and every later one" : ""));
    TempDir dir("vel_io_sweep");
    row.build(dir);
    ASSERT_EQ(Tree(dir.path()), row.before);
    size_t descriptors = OpenDescriptors();
    std::string result;
    VELERR *err;
    std::string fired;
    {
      IoFaultArm arm(n, EIO, persistent);
      err = row.run(dir, &result);
      fired = arm.fired() == nullptr ? "" : arm.fired();
    }
    int type = err == nullptr ? 0 : RaiseRecord(err)->type;
    std::string failure = TakeError(err);
    std::string state =
        Tree(dir.path()) + (result.empty() ? "" : " => " + result);
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor was kept";
    if (fired.empty()) {
      EXPECT_EQ(failure, "ok");
      EXPECT_EQ(state, row.after);
      break;
    }
    failed_calls.insert(fired);
    auto call =
        std::find_if(row.calls.begin(), row.calls.end(),
                     [&](const CallFailure &c) { return fired == c.call; });
    if (call == row.calls.end()) {
      ADD_FAILURE() << "no row for a failure of " << fired << ": " << failure;
      continue;
    }
    if (failure == "ok") {
      EXPECT_TRUE(persistent || call->may_succeed)
          << fired << " failed unreported";
      EXPECT_EQ(state, row.after);
      continue;
    }
    EXPECT_TRUE(row.type == 0 || type == row.type) << failure;
    std::string message = failure.substr(failure.find(' ') + 1);
    auto ends_with = [&](const std::string &end) {
      return message.size() >= end.size() &&
             message.compare(message.size() - end.size(), end.size(), end) == 0;
    };
    size_t text_at = std::string::npos;
    if (ends_with(system_text))
      text_at = message.size() - system_text.size();
    else if (row.bare_system_text && ends_with(bare_text))
      text_at = message.size() - bare_text.size();
    ASSERT_NE(text_at, std::string::npos)
        << fired << " failed without the system's text: " << failure;
    message.resize(text_at);
    bool named = MatchesOneOf(call->message, message);
    for (const CallFailure &c : row.calls)
      named = named || (persistent && MatchesOneOf(c.message, message));
    EXPECT_TRUE(named) << fired << " failed: " << failure
                       << "\nwant: " << call->message;
    if (persistent)
      state = WithoutTemporaries(state);
    auto listed = [&](const std::vector<std::string> &states) {
      return std::find(states.begin(), states.end(), state) != states.end();
    };
    bool kept = state == row.before || state == row.after || listed(row.also) ||
                (persistent && listed(row.also_persistent)) ||
                (row.leaves == Leaves::kPartly &&
                 (IsPartOf(state, row.before) || IsPartOf(state, row.after)));
    EXPECT_TRUE(kept) << fired << " failed: " << failure << "\nleft: " << state;
  }
  EXPECT_LT(n, 1000) << "the operation never ran without a failure";
  // Every call the table names is reached, or its row has gone stale.
  for (const CallFailure &c : row.calls)
    EXPECT_TRUE(failed_calls.count(c.call)) << c.call << " never failed";
}

TEST(FileCallFailures, EachCallFailsInTurnAndIsReportedCleanly) {
  VEL_REQUIRE_FAULTS();
  const mode_t old_umask = umask(022);
  for (const IoRow &row : IoRows()) {
    SCOPED_TRACE(testing::Message()
                 << row.operation << ", row at line " << row.line);
    SweepFileCalls(row, false);
  }
  umask(old_umask);
}

TEST(FileCallFailures, EveryCallFailingFromOneOnIsReportedCleanly) {
  VEL_REQUIRE_FAULTS();
  const mode_t old_umask = umask(022);
  for (const IoRow &row : IoRows()) {
    SCOPED_TRACE(testing::Message()
                 << row.operation << ", row at line " << row.line);
    SweepFileCalls(row, true);
  }
  umask(old_umask);
}

// A signal that interrupts a call which the function makes again: each
// such call interrupted in turn (EINTR once), the function succeeds all the
// same; the other calls' interruption is a failure like any other.
TEST(FileCallFailures, InterruptedCallsAreMadeAgain) {
  VEL_REQUIRE_FAULTS();
  struct Row {
    int line;
    const char *operation;
    VELERR *(*run)(const std::string &path);
    std::set<std::string> made_again;
    std::string want;  // the file afterwards
  } rows[] = {
      {__LINE__,
       "ve_save_file",
       [](const std::string &path) {
         return ve_save_file(path.c_str(), "new text");
       },
       // A close the signal interrupts has closed the file all the same.
       {"open", "write", "close"},
       "new text"},
      {__LINE__,
       "ve_load_file_len",
       [](const std::string &path) {
         char *text = nullptr;
         VELERR *err = ve_load_file_len(path.c_str(), &text, nullptr);
         if (err == nullptr && strcmp(text, "old text") != 0)
           ADD_FAILURE() << "loaded " << text;
         free(text);
         return err;
       },
       {"read", "close"},
       "old text"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.operation << ", row at line " << row.line);
    std::set<std::string> interrupted;
    long n = 1;
    for (; n < 100; n++) {
      SCOPED_TRACE(testing::Message() << "file call " << n << " interrupted");
      TempDir dir("vel_io_eintr");
      std::string path = dir.write("f", "old text");
      std::string failure, call;
      {
        IoFaultArm arm(n, EINTR);
        failure = TakeError(row.run(path));
        call = arm.fired() == nullptr ? "" : arm.fired();
      }
      if (call.empty())
        break;
      interrupted.insert(call);
      if (row.made_again.count(call)) {
        EXPECT_EQ(failure, "ok") << call;
        EXPECT_EQ(ReadFile(path), row.want) << call;
      } else {
        EXPECT_NE(failure.find(": [" + std::to_string(EINTR) + "] "),
                  std::string::npos)
            << call << ": " << failure;
      }
    }
    EXPECT_LT(n, 100);
    for (const std::string &call : row.made_again)
      EXPECT_TRUE(interrupted.count(call)) << call << " never interrupted";
  }
}

// Entries that vanish while ve_remove_dir works: just before its nth file
// call another process removes one entry of the tree (a file, a directory
// with what it holds, a link). The removal succeeds all the same, leaves
// nothing and keeps no descriptor.
TEST(FileCallFailures, RemovalToleratesEntriesThatVanish) {
  VEL_REQUIRE_FAULTS();
  const char *const vanishing[] = {"t/f", "t/d", "t/d/g", "t/d/e", "t/link"};
  for (const char *entry : vanishing) {
    std::set<std::string> hooked;
    long n = 1;
    for (; n < 1000; n++) {
      SCOPED_TRACE(testing::Message()
                   << entry << " vanishes before file call " << n);
      TempDir dir("vel_io_vanish");
      fs::create_directories(dir.file("t/d/e"));
      WriteFile(dir.file("t/f"), "1");
      WriteFile(dir.file("t/d/g"), "2");
      fs::create_directory_symlink("d", dir.file("t/link"));
      std::string victim = dir.file(entry);
      size_t descriptors = OpenDescriptors();
      std::string failure, call;
      {
        IoFaultArm arm(
            n,
            [](void *path) {
              std::error_code ec;
              fs::remove_all(*static_cast<std::string *>(path), ec);
            },
            &victim);
        failure = TakeError(ve_remove_dir(dir.file("t").c_str()));
        call = arm.fired() == nullptr ? "" : arm.fired();
      }
      EXPECT_EQ(failure, "ok") << "before " << call;
      EXPECT_EQ(Tree(dir.path()), "") << "before " << call;
      EXPECT_EQ(OpenDescriptors(), descriptors);
      if (call.empty())
        break;
      hooked.insert(call);
    }
    EXPECT_LT(n, 1000);
    // The window between the listing and the removal was hit.
    EXPECT_TRUE(hooked.count("fstatat") && hooked.count("unlinkat"));
  }
}

}  // namespace
