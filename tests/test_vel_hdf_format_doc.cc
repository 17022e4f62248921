// The examples of docs/format.md, read as the document says they read.
//
// Every fenced block of the document belongs to an example; its info string
// says what it is:
//   hdf          the file main.hdf, read with hdf_read_file
//   hdf NAME     another file of the example (an include), at the relative NAME
//   paths        the dataset after the read, written in the paths layout
//   error        the read fails: "Type: message" of the innermost record, then
//                one line "at FILE:LINE" per place that the read's context
//                frames name, innermost first (one line per run of equal
//                places)
//   blocks       what the writer makes of the dataset in the blocks layout
//   indented     the same in the indented layout (the layout of written files)
//   reread       the dataset that each of the three written texts reads back
//                as, in the paths layout; "reread LAYOUT..." (paths, blocks,
//                indented) for the texts of those layouts only, where they
//                differ: together the reread blocks then cover all three
//   values       lines "PATH = VALUE": what a program that gets PATH (links
//                followed) receives; a line "PATH" alone: no value
//   violations   what hdf_validate reports of main.hdf, read again with
//                HDF_READ_LOCATIONS, against the example's file schema.hdf:
//                one line per violation, "(no violations)" when the data
//                conform, or "Type: message" when the schema is refused
// An example is a run of input blocks (hdf) followed by a run of expectation
// blocks; it is read in a fresh working directory that holds its files, and
// the read must succeed unless the example has an error block. A block of
// any other kind fails the test, so that no example goes unchecked.
// Lines are compared without their trailing blanks, which the document's
// text cannot be trusted to keep; the writer's random multi-line terminators
// are drawn after a fixed seed, so that they appear in the document as text.
#include <vel_util/vel_hdf.h>

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <vel_util/vel_rand.h>
#include <vel_util/vel_str.h>

#include "test_support.h"

#ifndef VEL_FORMAT_DOC
#error "VEL_FORMAT_DOC must name docs/format.md"
#endif

namespace {

struct Block {
  int line;          // of the opening fence in the document
  std::string kind;  // first word of the info string
  std::string arg;   // the rest, trimmed
  std::string text;
};

struct Example {
  int line = 0;                              // of the first block
  std::map<std::string, std::string> files;  // relative name -> text
  std::map<std::string, Block> expect;       // kind -> block (not reread)
  std::vector<Block> rereads;
};

struct Layout {
  const char *name;
  int type;
};
const Layout kLayouts[] = {{"paths", HDF_DUMP_PATHS},
                           {"blocks", HDF_DUMP_BLOCKS},
                           {"indented", HDF_DUMP_INDENTED}};

// Whether the reread block applies to the text written in layout.
bool covers(const Block &reread, const char *layout) {
  if (reread.arg.empty())
    return true;
  std::string words = " " + reread.arg + " ";
  return words.find(std::string(" ") + layout + " ") != std::string::npos;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos)
    return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The text with the trailing blanks of every line removed.
std::string without_trailing_blanks(const std::string &text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(pos, end - pos);
    line.erase(line.find_last_not_of(" \t") + 1);
    out += line;
    if (nl == std::string::npos)
      break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The fenced blocks of a Markdown text: fences are lines that begin with
// three backquotes; an indented fence, or one of tildes, is a fault.
std::vector<Block> fenced_blocks(const std::string &doc, std::string *fault) {
  std::vector<Block> blocks;
  Block *open = nullptr;
  int lineno = 0;
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string line =
        doc.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? doc.size() : nl + 1;
    ++lineno;
    if (line.compare(0, 3, "```") != 0) {
      std::string t = trim(line);
      if (open == nullptr &&
          (t.compare(0, 3, "```") == 0 || t.compare(0, 3, "~~~") == 0))
        *fault = "line " + std::to_string(lineno) +
                 ": a fence that the test would not see";
      if (open != nullptr)
        open->text += line + "\n";
      continue;
    }
    if (open != nullptr) {
      if (trim(line) != "```")
        *fault = "line " + std::to_string(lineno) + ": a fence inside a block";
      open = nullptr;
      continue;
    }
    std::string info = trim(line.substr(3));
    size_t space = info.find(' ');
    blocks.push_back(Block{
        lineno, info.substr(0, space),
        space == std::string::npos ? "" : trim(info.substr(space + 1)), ""});
    open = &blocks.back();
  }
  if (open != nullptr)
    *fault = "line " + std::to_string(open->line) + ": block never closed";
  return blocks;
}

bool is_expectation(const std::string &kind) {
  return kind == "paths" || kind == "error" || kind == "blocks" ||
         kind == "indented" || kind == "reread" || kind == "values" ||
         kind == "violations";
}

// Groups the blocks into examples; *fault names the first block that fits
// no example.
std::vector<Example> examples_of(const std::vector<Block> &blocks,
                                 std::string *fault) {
  std::vector<Example> examples;
  bool expecting = false;  // the last example has had an expectation block
  for (const Block &b : blocks) {
    std::string where = "line " + std::to_string(b.line) + ": ";
    if (b.kind == "hdf") {
      if (examples.empty() || expecting)
        examples.push_back(Example{});
      expecting = false;
      Example &ex = examples.back();
      if (ex.line == 0)
        ex.line = b.line;
      std::string name = b.arg.empty() ? "main.hdf" : b.arg;
      if (name[0] == '/' || name.find("..") != std::string::npos ||
          !ex.files.emplace(name, b.text).second) {
        *fault = where + "bad or repeated file name " + name;
        return {};
      }
    } else if (is_expectation(b.kind) && !examples.empty()) {
      expecting = true;
      if (b.kind == "reread") {
        examples.back().rereads.push_back(b);
      } else if (!b.arg.empty() ||
                 !examples.back().expect.emplace(b.kind, b).second) {
        *fault =
            where + "a second " + b.kind + " block, or words after " + b.kind;
        return {};
      }
    } else {
      *fault = where + "a block of kind \"" + b.kind + "\" outside an example";
      return {};
    }
  }
  for (const Example &ex : examples) {
    std::string where = "line " + std::to_string(ex.line) + ": ";
    if (ex.files.count("main.hdf") == 0)
      *fault = where + "an example without a main.hdf block";
    else if (ex.expect.count("violations") != ex.files.count("schema.hdf"))
      *fault = where +
               "a schema.hdf block without a violations block, or "
               "the other way round";
    else if (ex.expect.empty() && ex.rereads.empty())
      *fault = where + "an example without an expectation block";
    for (const Layout &layout : kLayouts) {
      int n = 0;
      for (const Block &b : ex.rereads)
        n += covers(b, layout.name);
      if (!ex.rereads.empty() && n != 1)
        *fault = where + std::to_string(n) + " reread blocks for the " +
                 layout.name + " layout";
    }
  }
  return examples;
}

// The chain as the error blocks show it; consumes err.
std::string error_text(VELERR *err) {
  STRING summary;
  string_init(&summary);
  verr_error_string(err, &summary);
  std::string text = summary.buffer != nullptr ? summary.buffer : "";
  string_clear(&summary);
  text += "\n";
  std::vector<std::string> places;  // outermost first
  static const char kContext[] = "In file ";
  for (const VELERR *r = err; r != nullptr && r != VELERR_INTERNAL; r = r->next)
    if (r->type == VERR_PASS &&
        strncmp(r->message, kContext, sizeof kContext - 1) == 0)
      places.push_back(r->message + sizeof kContext - 1);
  std::string previous;
  for (auto p = places.rbegin(); p != places.rend(); ++p) {
    if (*p != previous)
      text += "at " + *p + "\n";
    previous = *p;
  }
  verr_ignore(&err);
  return text;
}

// The dataset below hdf in a layout, with the terminators a fixed seed draws.
std::string written(HDF *hdf, int layout) {
  vel_seed_rand(1);
  STRING str;
  string_init(&str);
  VELERR *err = hdf_dump_str(hdf, nullptr, layout, &str);
  std::string text = str.buffer != nullptr ? str.buffer : "";
  string_clear(&str);
  EXPECT_EQ(err, nullptr) << error_text(err);
  return text;
}

namespace fs = std::filesystem;

// A fresh directory holding an example's files, and the working directory
// while it lives; removed with its contents.
class ExampleDir {
 public:
  explicit ExampleDir(const std::map<std::string, std::string> &files)
      : dir_("format_doc") {
    if (dir_.path().empty())
      return;
    fs::path path = dir_.path();
    for (const auto &file : files) {
      fs::path name = path / file.first;
      std::error_code ignored;  // WriteFile's result is what is checked
      fs::create_directories(name.parent_path(), ignored);
      WriteFile(name.string(), file.second);
    }
    std::error_code ec;
    old_ = fs::current_path(ec);
    fs::current_path(path, ec);
    if (ec)
      ADD_FAILURE() << "chdir " << path << ": " << ec.message();
  }
  ~ExampleDir() {
    if (dir_.path().empty())
      return;
    std::error_code ec;
    fs::current_path(old_, ec);
  }
  ExampleDir(const ExampleDir &) = delete;
  ExampleDir &operator=(const ExampleDir &) = delete;
  bool ready() const { return !dir_.path().empty(); }

 private:
  TempDir dir_;
  fs::path old_;
};

void expect_text(const Example &ex, const char *kind,
                 const std::string &actual) {
  auto it = ex.expect.find(kind);
  if (it == ex.expect.end())
    return;
  EXPECT_EQ(without_trailing_blanks(actual),
            without_trailing_blanks(it->second.text))
      << "the " << kind << " block at docs/format.md:" << it->second.line;
}

// Each line of a values block against hdf_get_value.
void expect_values(HDF *hdf, const Block &b) {
  size_t pos = 0;
  for (int n = 1; pos < b.text.size(); ++n) {
    size_t nl = b.text.find('\n', pos);
    std::string line = trim(b.text.substr(pos, nl - pos));
    pos = nl + 1;
    size_t eq = line.find(" =");
    std::string path = trim(line.substr(0, eq));
    const char *got = hdf_get_value(hdf, path.c_str(), nullptr);
    std::string shown = got == nullptr ? path : path + " = " + got;
    EXPECT_EQ(without_trailing_blanks(shown), line)
        << "line " << n << " of the values block at docs/format.md:" << b.line;
  }
}

// What hdf_validate says of main.hdf, with its places, against the file
// schema.hdf.
std::string violations() {
  HDF *hdf = nullptr, *schema = nullptr;
  EXPECT_EQ(hdf_init(&hdf), nullptr);
  EXPECT_EQ(hdf_init(&schema), nullptr);
  VELERR *err = hdf_read_file_opts(hdf, "main.hdf", HDF_READ_LOCATIONS);
  EXPECT_EQ(err, nullptr) << error_text(err);
  err = hdf_read_file(schema, "schema.hdf");
  EXPECT_EQ(err, nullptr) << error_text(err);
  STRING report;
  string_init(&report);
  err = hdf_validate(hdf, schema, &report);
  std::string text = report.buffer != nullptr ? report.buffer : "";
  string_clear(&report);
  hdf_destroy(&schema);
  hdf_destroy(&hdf);
  if (err == nullptr)
    return "(no violations)\n";
  if (verr_match(err, VERR_PARSE))
    verr_ignore(&err);
  else
    text = error_text(err);
  return text;
}

void check_example(const Example &ex) {
  ExampleDir dir(ex.files);
  ASSERT_TRUE(dir.ready());

  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  VELERR *err = hdf_read_file(hdf, "main.hdf");
  if (ex.expect.count("error") != 0)
    expect_text(ex, "error",
                err == nullptr ? "(the read succeeded)\n" : error_text(err));
  else
    EXPECT_EQ(err, nullptr) << error_text(err);

  expect_text(ex, "paths", written(hdf, HDF_DUMP_PATHS));
  expect_text(ex, "blocks", written(hdf, HDF_DUMP_BLOCKS));
  expect_text(ex, "indented", written(hdf, HDF_DUMP_INDENTED));
  if (ex.expect.count("values") != 0)
    expect_values(hdf, ex.expect.at("values"));
  if (ex.expect.count("violations") != 0)
    expect_text(ex, "violations", violations());

  for (const Block &reread : ex.rereads) {
    for (const Layout &layout : kLayouts) {
      if (!covers(reread, layout.name))
        continue;
      HDF *back = nullptr;
      ASSERT_EQ(hdf_init(&back), nullptr);
      VELERR *rerr = hdf_read_string(back, written(hdf, layout.type).c_str());
      EXPECT_EQ(rerr, nullptr) << error_text(rerr);
      EXPECT_EQ(without_trailing_blanks(written(back, HDF_DUMP_PATHS)),
                without_trailing_blanks(reread.text))
          << "the " << layout.name << " layout read back, against the "
          << "reread block at docs/format.md:" << reread.line;
      hdf_destroy(&back);
    }
  }
  hdf_destroy(&hdf);
}

TEST(FormatDoc, EveryExampleReadsAsShown) {
  std::string doc = ReadFile(VEL_FORMAT_DOC);
  ASSERT_FALSE(doc.empty()) << "cannot read " << VEL_FORMAT_DOC;
  std::string fault;
  std::vector<Block> blocks = fenced_blocks(doc, &fault);
  ASSERT_EQ(fault, "");
  std::vector<Example> examples = examples_of(blocks, &fault);
  ASSERT_EQ(fault, "");
  ASSERT_FALSE(examples.empty());
  for (const Example &ex : examples) {
    SCOPED_TRACE(testing::Message()
                 << "the example at docs/format.md:" << ex.line);
    check_example(ex);
  }
}

}  // namespace
