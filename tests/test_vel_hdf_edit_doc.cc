// The examples of docs/editing.md, edited as the document says they edit.
//
// Every fenced block of the document with an info string belongs to an
// example (indented code is prose):
//   hdf          the file main.hdf
//   hdf NAME     another file of the example (an include), at NAME
//   edit         requests, one a line: "set PATH = VALUE" ("\n" in VALUE is
//                a line feed) or "del PATH"
//   result       main.hdf once the requests are made and committed
//   refused      the message of the last request, which fails; main.hdf
//                stays as it was
// An example is a run of hdf blocks, an edit block and one expectation. A
// block of any other kind fails the test, so that no example goes
// unchecked. The files lie in a fresh directory, which is the edit's load
// path, so that main.hdf is found (and named) as "main.hdf".
#include <vel_util/vel_hdf_edit.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

#ifndef VEL_EDITING_DOC
#error "VEL_EDITING_DOC must name docs/editing.md"
#endif

namespace {

struct Block {
  int line;          // of the opening fence in the document
  std::string kind;  // first word of the info string
  std::string arg;   // the rest
  std::string text;
};

std::vector<Block> blocks_of(const std::string &doc) {
  std::vector<Block> out;
  std::istringstream in(doc);
  std::string line;
  int number = 0;
  Block *open = nullptr;
  while (std::getline(in, line)) {
    number++;
    if (line.rfind("```", 0) != 0) {
      if (open != nullptr)
        open->text += line + "\n";
      continue;
    }
    if (open != nullptr) {
      open = nullptr;
      continue;
    }
    std::string info = line.substr(3);
    size_t space = info.find(' ');
    out.push_back({number, info.substr(0, space),
                   space == std::string::npos ? "" : info.substr(space + 1),
                   ""});
    open = &out.back();
  }
  EXPECT_EQ(open, nullptr) << "a block is not closed";
  return out;
}

std::string unescaped(const std::string &value) {
  std::string out;
  for (size_t i = 0; i < value.size(); i++) {
    if (value.compare(i, 2, "\\n") == 0) {
      out += '\n';
      i++;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Makes the requests of edit on ed; the last failure's message, or "".
std::string run_requests(HDF_EDIT *ed, const std::string &edit) {
  std::istringstream in(edit);
  std::string line;
  std::string failure;
  while (std::getline(in, line)) {
    VELERR *err = nullptr;
    if (line.rfind("set ", 0) == 0) {
      size_t eq = line.find(" = ");
      EXPECT_NE(eq, std::string::npos) << line;
      std::string path = line.substr(4, eq - 4);
      err = hdf_edit_set(ed, path.c_str(),
                         unescaped(line.substr(eq + 3)).c_str());
    } else if (line.rfind("del ", 0) == 0) {
      err = hdf_edit_del(ed, line.substr(4).c_str());
    } else {
      ADD_FAILURE() << "not a request: " << line;
      continue;
    }
    failure = err != nullptr ? hdf_error_message(err) : "";
    verr_ignore(&err);
  }
  return failure;
}

TEST(EditingDoc, EveryExampleEditsAsShown) {
  std::ifstream file(VEL_EDITING_DOC);
  ASSERT_TRUE(file.is_open()) << VEL_EDITING_DOC;
  std::stringstream doc;
  doc << file.rdbuf();
  std::vector<Block> blocks = blocks_of(doc.str());
  int examples = 0;
  for (size_t i = 0; i < blocks.size();) {
    SCOPED_TRACE("example at docs/editing.md:" +
                 std::to_string(blocks[i].line));
    TempDir dir("edit_doc");
    std::map<std::string, std::string> files;
    for (; i < blocks.size() && blocks[i].kind == "hdf"; i++)
      files[blocks[i].arg.empty() ? "main.hdf" : blocks[i].arg] =
          blocks[i].text;
    ASSERT_TRUE(files.count("main.hdf")) << "an example begins with main.hdf";
    ASSERT_LT(i + 1, blocks.size());
    ASSERT_EQ(blocks[i].kind, "edit");
    const Block &edit = blocks[i++];
    const Block &want = blocks[i++];
    ASSERT_TRUE(want.kind == "result" || want.kind == "refused") << want.kind;
    for (const auto &f : files)
      dir.write(f.first, f.second);

    HDF_EDIT_OPTIONS options = {};
    const char *paths[] = {dir.path().c_str()};
    options.load_paths = paths;
    options.load_path_count = 1;
    HDF_EDIT *ed = nullptr;
    ASSERT_EQ(TakeError(hdf_edit_open_options(&ed, "main.hdf", &options)),
              "ok");
    std::string failure = run_requests(ed, edit.text);
    if (want.kind == "result") {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
      EXPECT_EQ(ReadFile(dir.file("main.hdf")), want.text);
    } else {
      EXPECT_EQ(failure + "\n", want.text);
      EXPECT_EQ(TakeError(hdf_edit_commit(ed)), "ok");
      EXPECT_EQ(ReadFile(dir.file("main.hdf")), files["main.hdf"]);
    }
    for (const auto &f : files)
      if (f.first != "main.hdf") {
        EXPECT_EQ(ReadFile(dir.file(f.first)), f.second) << "includes stay";
      }
    hdf_edit_close(&ed);
    examples++;
  }
  EXPECT_GT(examples, 0);
}

}  // namespace
