// test_vel_hdf_edit.cc: edits of a dataset text that keep the text
// (vel_hdf_edit.h).
#include "vel_hdf_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "fault.h"
#include "test_support.h"

namespace {

// One set ("PATH=VALUE") or del ("-PATH") of a row.
struct Step {
  std::string request;
};

VELERR *apply(HDF_EDIT *ed, const std::string &request) {
  if (request[0] == '-')
    return hdf_edit_del(ed, request.c_str() + 1);
  size_t eq = request.find('=');
  return hdf_edit_set(ed, request.substr(0, eq).c_str(),
                      request.c_str() + eq + 1);
}

std::string text_of(HDF_EDIT *ed) {
  char *text = nullptr;
  VELERR *err = hdf_edit_text(ed, &text);
  EXPECT_EQ(TakeError(err), "ok");
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// Every node with a value or a link, one line each, in the order of the
// dataset: what two texts read as compared.
void flatten(HDF *node, const std::string &path, std::string *out) {
  for (HDF *c = node->child; c != nullptr; c = c->next) {
    std::string at = path.empty() ? c->name : path + "." + c->name;
    if (c->value != nullptr)
      *out += at + (c->is_link ? " : " : " = ") +
              testing::PrintToString(std::string(c->value)) + "\n";
    flatten(c, at, out);
  }
}

std::string dump(HDF *hdf) {
  std::string out;
  if (hdf != nullptr)
    flatten(hdf, "", &out);
  return out;
}

std::string read_dump(const std::string &text) {
  HDF *hdf = nullptr;
  EXPECT_EQ(TakeError(hdf_init(&hdf)), "ok");
  EXPECT_EQ(TakeError(hdf_read_string(hdf, text.c_str())), "ok");
  std::string out = dump(hdf);
  hdf_destroy(&hdf);
  return out;
}

struct Row {
  int line;
  std::string text;
  std::vector<std::string> steps;
  std::string want;  // the edited text, or "!" and the last step's failure
};

void run_row(const Row &row) {
  SCOPED_TRACE("row at line " + std::to_string(row.line) + ": " +
               testing::PrintToString(row.text));
  HDF_EDIT *ed = nullptr;
  ASSERT_EQ(TakeError(hdf_edit_open_string(&ed, row.text.c_str(), 0)), "ok");
  std::string failure = "ok";
  for (const std::string &step : row.steps) {
    std::string before = text_of(ed);
    std::string data_before = dump(hdf_edit_data(ed));
    failure = TakeError(apply(ed, step));
    if (failure != "ok") {
      // A refused step leaves the edit as it was.
      EXPECT_EQ(text_of(ed), before) << step;
      EXPECT_EQ(dump(hdf_edit_data(ed)), data_before) << step;
    }
  }
  std::string text = text_of(ed);
  if (!row.want.empty() && row.want[0] == '!') {
    EXPECT_NE(failure.find(row.want.substr(1)), std::string::npos)
        << "got " << failure;
  } else {
    EXPECT_EQ(failure, "ok");
    EXPECT_EQ(text, row.want);
    // What the edit says it reads as is what the text reads as.
    EXPECT_EQ(dump(hdf_edit_data(ed)), read_dump(text));
  }
  hdf_edit_close(&ed);
  EXPECT_EQ(ed, nullptr);
}

TEST(HdfEdit, SetsAndDeletesKeepingEveryOtherByte) {
  const Row rows[] = {
      {__LINE__,
       "# top\na = 1  # not a comment\n\nb = 2\n",
       {"b=3"},
       "# top\na = 1  # not a comment\n\nb = 3\n"},
      {__LINE__,
       "a {\n  # inside\n  x = 1\n}\n",
       {"a.y=2"},
       "a {\n  # inside\n  x = 1\n  y = 2\n}\n"},
      {__LINE__, "a = 1", {"b=2"}, "a = 1\nb = 2\n"},
      {__LINE__, "a = 1\r\nb = 2\r\n", {"c=3"}, "a = 1\r\nb = 2\r\nc = 3\r\n"},
      {__LINE__, "a=1\n", {"a="}, "a=\n"},
      {__LINE__, "a : b\nb = 1\n", {"a=2"}, "a = 2\nb = 1\n"},
      // The last statement that sets a path is the one replaced.
      {__LINE__, "a = 1\na = 2\n", {"a=3"}, "a = 1\na = 3\n"},
      // Values a plain line cannot hold get the multi-line form.
      {__LINE__, "a = 1\n", {"a= x"}, "a << EOM\n x\nEOM\n"},
      {__LINE__, "a = 1\n", {"a=x\nEOM\ny"}, "a << EOM1\nx\nEOM\ny\nEOM1\n"},
      {__LINE__, "v << T\nold\nT\nw = 1\n", {"v=new"}, "v = new\nw = 1\n"},
      {__LINE__,
       "a = 1\nb {\n  c = 2\n  d = 3\n}\ne = 4\n",
       {"-b"},
       "a = 1\ne = 4\n"},
      {__LINE__,
       "a = 1\nb.c = 2\nb {\n  d = 3\n}\n",
       {"-b", "f=5"},
       "a = 1\nf = 5\n"},
      {__LINE__, "a = 1\nb = 2\n", {"a=3", "a=4", "b=5"}, "a = 4\nb = 5\n"},
      // A set in a subtree deleted later went into the text twice.
      {__LINE__,
       "a = 1\nc = 2\nc = 3\n# end",
       {"c=4", "-c", "d=5"},
       "a = 1\n# end\nd = 5\n"},
      // Refusals say why, and change nothing.
      {__LINE__, "a = 1\nb := a\n", {"a=2"}, "!would change b too"},
      {__LINE__, "a = 1\nb := a\n", {"-a"}, "!would change b too"},
      {__LINE__, "a = 1\n", {"-nope"}, "!<text>: nope not found"},
      {__LINE__, "a {\n  b = 1\n", {"c=1"}, "!no place to add c"},
      {__LINE__, "a : b\nb : a\n", {"a.x=1"}, "!cannot follow the links on"},
      {__LINE__, "a = 1\n", {"a..b=1"}, "!Invalid path"},
      {__LINE__, "a = 1\n", {"a=2", "-nope", "b=3"}, "a = 2\nb = 3\n"},
      // The reader's buffer is full but for the terminator and its slack
      // after the first line: it reads 12 bytes of the second, then "EOM z"
      // as a piece of its own, which EOM would end.
      {__LINE__,
       "a = 1\n",
       {"a=" + std::string(114, 'x') + "\n" + std::string(12, 'y') + "EOM z"},
       "a << EOM1\n" + std::string(114, 'x') + "\n" + std::string(12, 'y') +
           "EOM z\nEOM1\n"},
      // What follows the terminator of a value made multi-line stays.
      {__LINE__,
       "a = 1\r\nb = 2\r\n",
       {"a= x"},
       "a << EOM\r\n x\nEOM\r\nb = 2\r\n"},
      {__LINE__, "a << T  \nold\nT\n", {"a= x"}, "a << EOM  \n x\nEOM\n"},
      {__LINE__, "a = 1\n", {"b.c= x"}, "a = 1\nb.c << EOM\n x\nEOM\n"},
      // A block open at the end takes new lines at the end; not one that
      // opens inside a multi-line value left open, or before another.
      {__LINE__, "a {\n  b = 1\n", {"a.c=2"}, "a {\n  b = 1\n  c = 2\n"},
      {__LINE__, "v << T\na {\n", {"a.c=2"}, "!no place to add a.c"},
      {__LINE__, "a {\n  v << T\nx\n", {"a.c=2"}, "!no place to add a.c"},
      {__LINE__, "a {\n  b {\n  x = 1\n", {"a.c=2"}, "!no place to add a.c"},
  };
  for (const Row &row : rows)
    run_row(row);
}

#ifdef VEL_FAULT_INJECTION
// The lock file of an edit that ended removed just before the nth file
// call: between the open that finds it there and the open of it, the lock
// is made again, and the edit goes on.
TEST(HdfEdit, LockFileRemovedBetweenItsOpensIsMadeAgain) {
  std::set<std::string> hooked;
  long n = 1;
  for (; n < 100; n++) {
    SCOPED_TRACE(::testing::Message() << "removed before file call " << n);
    TempDir dir;
    std::string path = dir.write("f.hdf", "a = 1\n");
    std::string lock = dir.write("f.hdf.lock", "");
    HDF_EDIT *ed = nullptr;
    std::string opened, call;
    {
      IoFaultArm arm(
          n, [](void *p) { unlink(static_cast<std::string *>(p)->c_str()); },
          &lock);
      opened = TakeError(hdf_edit_open(&ed, path.c_str(), 0));
      call = arm.fired() == nullptr ? "" : arm.fired();
    }
    // Removed once open, it is not taken: another edit could make it anew.
    if (opened != "ok") {
      EXPECT_EQ(call, "fstat") << opened;
      EXPECT_NE(opened.find("the lock file " + lock + " was removed"),
                std::string::npos)
          << opened;
    }
    if (ed != nullptr) {
      EXPECT_EQ(TakeError(hdf_edit_set(ed, "a", "2")), "ok");
      EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
      EXPECT_EQ(ReadFile(path), "a = 2\n");
    }
    hdf_edit_close(&ed);
    if (call.empty())
      break;
    hooked.insert(call);
  }
  EXPECT_LT(n, 100);
  EXPECT_TRUE(hooked.count("open"));
}
#endif

TEST(HdfEdit, OpenRefusesATextThatBreaksTheFormat) {
  HDF_EDIT *ed = nullptr;
  VELERR *err = hdf_edit_open_string(&ed, "a = 1\nb 2\n", 0);
  EXPECT_TRUE(verr_match(err, VERR_PARSE)) << RaiseText(err);
  verr_ignore(&err);
  EXPECT_EQ(ed, nullptr);
}

TEST(HdfEdit, CommitReplacesTheFileKeepingItsMode) {
  TempDir dir;
  std::string path = dir.write("f.hdf", "# kept\na = 1\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  HDF_EDIT *ed = nullptr;
  ASSERT_EQ(TakeError(hdf_edit_open(&ed, path.c_str(), 0)), "ok");
  EXPECT_EQ(TakeError(hdf_edit_set(ed, "b", "2")), "ok");
  EXPECT_EQ(ReadFile(path), "# kept\na = 1\n");  // nothing before commit
  // A second edit of the file waits for the lock, here not at all.
  HDF_EDIT *other = nullptr;
  std::string locked = TakeError(hdf_edit_open(&other, path.c_str(), 0));
  EXPECT_NE(locked.find("another edit holds it"), std::string::npos) << locked;
  EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
  EXPECT_EQ(ReadFile(path), "# kept\na = 1\nb = 2\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The edit goes on from the text committed.
  EXPECT_EQ(TakeError(hdf_edit_del(ed, "a")), "ok");
  EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
  EXPECT_EQ(ReadFile(path), "# kept\nb = 2\n");
  hdf_edit_close(&ed);
  ASSERT_EQ(TakeError(hdf_edit_open(&other, path.c_str(), 0)), "ok");
  hdf_edit_close(&other);
}

TEST(HdfEdit, IncludesStayAndAreNotCopiedIn) {
  TempDir dir;
  dir.write("inc.hdf", "x = 1\ny = 2\n");
  std::string path = dir.write("main.hdf", "#include \"inc.hdf\"\nz = 3\n");
  HDF_EDIT_OPTIONS options = {};
  const char *paths[] = {dir.path().c_str()};
  options.load_paths = paths;
  options.load_path_count = 1;
  HDF_EDIT *ed = nullptr;
  ASSERT_EQ(TakeError(hdf_edit_open_options(&ed, path.c_str(), &options)),
            "ok");
  EXPECT_STREQ(hdf_get_value(hdf_edit_data(ed), "x", ""), "1");
  // Set after the include, a value of it is overridden in the file itself.
  EXPECT_EQ(TakeError(hdf_edit_set(ed, "x", "5")), "ok");
  EXPECT_EQ(text_of(ed), "#include \"inc.hdf\"\nz = 3\nx = 5\n");
  // Only the included file defines y.
  std::string refused = TakeError(hdf_edit_del(ed, "y"));
  EXPECT_NE(refused.find("does not define it itself"), std::string::npos)
      << refused;
  EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
  hdf_edit_close(&ed);
  EXPECT_EQ(ReadFile(dir.file("inc.hdf")), "x = 1\ny = 2\n");
  EXPECT_EQ(hdf_edit_data(nullptr), nullptr);
}

// A copy of a value set too reads as asked only once both are made: each
// change checked alone is refused, the two checked together are kept.
TEST(HdfEdit, DeferredChecksTakeChangesTogether) {
  TempDir dir;
  const char kText[] = "a : b\nc := a\n";
  std::string path = dir.write("f.hdf", kText);
  HDF_EDIT *ed = nullptr;
  ASSERT_EQ(TakeError(hdf_edit_open(&ed, path.c_str(), 0)), "ok");
  std::string alone = TakeError(hdf_edit_set(ed, "a", "x"));
  EXPECT_NE(alone.find("would change c too"), std::string::npos) << alone;
  hdf_edit_close(&ed);

  ASSERT_EQ(TakeError(hdf_edit_open(&ed, path.c_str(), HDF_EDIT_DEFER_CHECKS)),
            "ok");
  EXPECT_EQ(TakeError(hdf_edit_set(ed, "a", "x")), "ok");
  // Until the commit, the dataset is the one asked for.
  EXPECT_STREQ(hdf_get_value(hdf_edit_data(ed), "a", ""), "x");
  std::string refused = TakeError(hdf_edit_commit(ed));
  EXPECT_NE(refused.find("would change c too"), std::string::npos) << refused;
  EXPECT_EQ(ReadFile(path), kText);
  EXPECT_EQ(TakeError(hdf_edit_set(ed, "c", "y")), "ok");
  EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
  EXPECT_EQ(ReadFile(path), "a = x\nc = y\n");
  hdf_edit_close(&ed);
}

// A string's edit has no file: its commit makes the deferred checks only.
TEST(HdfEdit, AStringCommitsNothing) {
  HDF_EDIT *ed = nullptr;
  ASSERT_EQ(TakeError(hdf_edit_open_string(&ed, "a : b\nc := a\n",
                                           HDF_EDIT_DEFER_CHECKS)),
            "ok");
  EXPECT_EQ(TakeError(hdf_edit_set(ed, "a", "x")), "ok");
  std::string refused = TakeError(hdf_edit_commit(ed));
  EXPECT_NE(refused.find("would change c too"), std::string::npos) << refused;
  EXPECT_EQ(TakeError(hdf_edit_set(ed, "c", "y")), "ok");
  EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
  EXPECT_EQ(text_of(ed), "a = x\nc = y\n");
  hdf_edit_close(&ed);
  hdf_edit_close(&ed);
  hdf_edit_close(nullptr);
}

}  // namespace
