// Writing and reading back: the input (up to its first NUL) is read into a
// dataset (what it stores, also when the read fails part-way); the dataset
// is written in each layout, and the text is read into a fresh dataset,
// which must equal the first one up to what the format loses on the way:
// - nodes with neither value nor children are not written (in the paths
//   layout, neither are nodes whose subtree holds no value), and nor are
//   the attributes of a node without a value, nor the top node's own value
//   and attributes;
// - a one-line value (or link target) loses its leading and trailing
//   whitespace;
// - a multi-line value gains a final line feed when it has none, and a link
//   whose target holds a line feed comes back as an ordinary value;
// - the children of a link come back below its target, which reading
//   follows; names with bytes other than ASCII letters, digits and "_"
//   (which stores through a link to such a path create) are written as
//   they are and read back as something else, or not at all: a dataset
//   with either is only read back, and what that gives goes through the
//   round trip again (a few times at most).
// The block layouts write the levels below the deepest block that the
// reader takes as path lines, so that every depth reads back.
// Attribute keys are letters and digits in any dataset that was read. The
// block layouts must also agree with hdf_write_string and hdf_dump_format.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <vel_util/vel_hdf.h>
#include <vel_util/vel_rand.h>
#include <vel_util/vel_str.h>

#include "hdf_model.h"

using fuzz::check;
using fuzz::Node;

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

std::string trimmed(const std::string &s) {
  size_t begin = 0, end = s.size();
  while (begin < end && is_space(s[begin]))
    begin++;
  while (end > begin && is_space(s[end - 1]))
    end--;
  return s.substr(begin, end - begin);
}

// What reading back the text written for the children of n gives.
std::vector<Node> expected_children(const Node &n, bool paths) {
  std::vector<Node> out;
  for (const Node &c : n.children) {
    Node e;
    e.name = c.name;
    e.children = expected_children(c, paths);
    if (!c.has_value) {
      // A block is written for any child list; path lines only for values.
      if (paths ? e.children.empty() : c.children.empty())
        continue;
      out.push_back(std::move(e));
      continue;
    }
    e.has_value = true;
    e.attrs = c.attrs;
    if (c.value.find('\n') != std::string::npos) {
      e.value = c.value;
      if (e.value.back() != '\n')
        e.value += '\n';
    } else {
      e.value = trimmed(c.value);
      e.is_link = c.is_link;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// True when the text written for the children of n reads back as written:
// no link below n has children and every name below n is readable.
bool reads_back_exactly(const Node &n) {
  for (const Node &c : n.children) {
    if (c.is_link && !c.children.empty())
      return false;
    for (char b : c.name)
      if (!is_name_byte(b))
        return false;
    if (!reads_back_exactly(c))
      return false;
  }
  return true;
}

struct Layout {
  const char *name;
  int dump_type;
  const char *prefix;
};

constexpr Layout kLayouts[] = {
    {"paths", HDF_DUMP_PATHS, nullptr},
    {"paths below p", HDF_DUMP_PATHS, "p"},
    {"blocks", HDF_DUMP_BLOCKS, nullptr},
    {"indented", HDF_DUMP_INDENTED, nullptr},
};

// Every writer draws the same random terminators, so their texts compare.
constexpr long kSeed = 1;

std::string dump(HDF *hdf, const Layout &layout) {
  vel_seed_rand(kSeed);
  STRING str;
  string_init(&str);
  VELERR *err = hdf_dump_str(hdf, layout.prefix, layout.dump_type, &str);
  check(err == nullptr, std::string("dump failed: ") + layout.name);
  std::string text = str.buffer != nullptr ? str.buffer : "";
  check(text.size() == static_cast<size_t>(str.length),
        std::string("NUL byte in the text written as ") + layout.name);
  string_clear(&str);
  return text;
}

// The other writers of the block layouts give the same text.
void check_other_writers(HDF *hdf, const Layout &layout,
                         const std::string &text) {
  if (layout.dump_type == HDF_DUMP_BLOCKS) {
    char *s = nullptr;
    vel_seed_rand(kSeed);
    check(hdf_write_string(hdf, &s) == nullptr && s != nullptr,
          "hdf_write_string");
    check(text == s, "hdf_write_string differs from the block layout");
    free(s);
  }
  if (layout.dump_type == HDF_DUMP_INDENTED) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    check(fp != nullptr, "open_memstream");
    vel_seed_rand(kSeed);
    check(hdf_dump_format(hdf, 7, fp) == nullptr, "hdf_dump_format");
    fclose(fp);
    check(text == std::string(buf, len),
          "hdf_dump_format differs from the indented layout");
    free(buf);
  }
}

constexpr int kMaxRounds = 3;

void round_trip(HDF *hdf, int round) {
  Node original = fuzz::model(hdf);
  bool exact = reads_back_exactly(original);
  if (!exact && round == kMaxRounds)
    return;
  for (const Layout &layout : kLayouts) {
    std::string text = dump(hdf, layout);
    check_other_writers(hdf, layout, text);
    HDF *back = fuzz::new_dataset();
    VELERR *err = hdf_read_string(back, text.c_str());
    fuzz::check_consistent(back, "after reading back");
    std::string where =
        std::string(layout.name) + " in round " + std::to_string(round);
    if (!exact) {
      verr_ignore(&err);
      round_trip(back, round + 1);
      hdf_destroy(&back);
      continue;
    }
    if (err != nullptr)
      fuzz::fail(where + ": the written text fails to read: " +
                 fuzz::innermost_message(err) + "\n" + text);
    Node want;
    std::vector<Node> children =
        expected_children(original, layout.dump_type == HDF_DUMP_PATHS);
    if (layout.prefix == nullptr) {
      want.children = std::move(children);
    } else if (!children.empty()) {
      Node below;
      below.name = layout.prefix;
      below.children = std::move(children);
      want.children.push_back(std::move(below));
    }
    std::string d = fuzz::difference(want, fuzz::model(back));
    if (!d.empty())
      fuzz::fail(where + ": " + d + "\ntext written:\n" + text);
    hdf_destroy(&back);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  HDF *hdf = fuzz::new_dataset();
  VELERR *err = hdf_read_string(hdf, text.c_str());
  verr_ignore(&err);  // what was stored before a failure is written too
  round_trip(hdf, 1);
  hdf_destroy(&hdf);
  return 0;
}
