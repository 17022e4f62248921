// velhdf_check.cc: what the reader forgives, found by reading as it does.
#include "velhdf_check.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <unordered_map>

#include <vel_util/vel_files.h>

#include "vel_hdf_tool_priv.h"
#include "velhdf_edit.h"

namespace velhdf {
namespace {

bool only_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(), vel_is_space);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && vel_is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && vel_is_space(text.back()))
    text.remove_suffix(1);
  return text;
}

// The file name of an include line: the text after "#include ", trimmed,
// without a pair of enclosing double quotes.
std::string include_name(std::string_view text, const Item &item) {
  std::string_view name = trimmed(
      text.substr(item.indent_end + 9, item.line_end - item.indent_end - 9));
  if (!name.empty() && name.front() == '"' && name.back() == '"') {
    name.remove_suffix(1);
    if (!name.empty())
      name.remove_prefix(1);
  }
  return std::string(name);
}

std::string quoted(std::string_view name) {
  return "'" + std::string(name) + "'";
}

size_t count_lines(std::string_view text) {
  size_t lines =
      static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// One text being read, and the text whose include line opened it.
struct Text {
  std::string source;
  int line;  // the reader's line counter
  int include_depth;
  const Text *includer;
};

struct Link {
  std::string file;
  int line;
  std::string name;
  HDF *node;
};

class Checker {
 public:
  Checker(HDF *root, FileTexts &texts, CheckResult *result,
          HdfReadBounds *bounds)
      : root_(root), texts_(texts), result_(result), bounds_(bounds) {}

  // Reads the file name into hdf, at block depth depth.
  bool read(HDF *hdf, const char *name, const Text *includer, int depth);
  // Warns of the links that lead nowhere once everything is read.
  void check_links();

 private:
  bool fail(const std::string &file, int line) {
    result_->failed_file = file;
    result_->failed_line = line;
    return false;
  }
  void warn(const Text &text, int line, std::string what) {
    result_->warnings.push_back({text.source, line, std::move(what)});
  }
  // Whether the reader goes on to load an include of name.
  bool admit(const char *name, const Text &includer);
  // A statement stored; *node is where (null for none).
  bool store(HDF *hdf, std::string_view text, const Item &item, Text &t,
             HDF **node);

  HDF *root_;
  FileTexts &texts_;
  CheckResult *result_;
  HdfReadBounds *bounds_;  // the reader's, counted as the reader counts
  std::vector<Link> links_;
};

bool Checker::admit(const char *name, const Text &includer) {
  if (includer.include_depth + 1 >= kHdfMaxIncludeDepth)
    return false;
  for (const Text *r = &includer; r != nullptr; r = r->includer)
    if (r->source == name)
      return false;
  return bounds_->admit_include();
}

bool Checker::store(HDF *hdf, std::string_view text, const Item &item, Text &t,
                    HDF **node) {
  const char *name = item.name.c_str();
  std::string operand(
      text.substr(item.operand_begin, item.operand_end - item.operand_begin));
  VELERR *err = nullptr;
  switch (item.op) {
    case Op::kSet:
      err = _hdf_store(hdf, name, operand.c_str(), HdfOwn::kCopy, HdfAs::kValue,
                       nullptr, node);
      break;
    case Op::kCopy: {
      const char *value = hdf_get_value(hdf->top, operand.c_str(), nullptr);
      if (value == nullptr)
        warn(t, item.line,
             quoted(item.name) + " copies " + quoted(operand) + ", which " +
                 (hdf_get_obj(hdf->top, operand.c_str()) == nullptr
                      ? "does not exist"
                      : "has no value") +
                 " here: it gets the empty value");
      err = _hdf_store(hdf, name, value != nullptr ? value : "", HdfOwn::kCopy,
                       HdfAs::kValue, nullptr, node);
      break;
    }
    case Op::kLink:
      err = _hdf_store(hdf, name, operand.c_str(), HdfOwn::kCopy, HdfAs::kLink,
                       nullptr, node);
      break;
    case Op::kMulti: {
      size_t start = std::min(item.line_end + 1, text.size());
      MultiLine value = read_multiline(text, start, operand);
      t.line += value.reads;
      if (!value.terminated)
        warn(t, item.line,
             "the multi-line value of " + quoted(item.name) +
                 " has no terminator line " + quoted(operand) +
                 ": it takes the rest of the file");
      err = _hdf_store(hdf, name, value.value.c_str(), HdfOwn::kCopy,
                       HdfAs::kValue, nullptr, node);
      break;
    }
    default: break;
  }
  if (err == nullptr)
    return true;
  verr_ignore(&err);
  return fail(t.source, t.line);
}

bool Checker::read(HDF *hdf, const char *name, const Text *includer,
                   int depth) {
  if (includer != nullptr && !admit(name, *includer))
    return fail(includer->source, includer->line);
  std::string_view file;
  if (VELERR *err = texts_.load(hdf, name, &file)) {
    verr_ignore(&err);
    return includer != nullptr ? fail(includer->source, includer->line)
                               : fail(name, 0);
  }
  Text t{name, 0, includer != nullptr ? includer->include_depth + 1 : 0,
         includer};
  std::string_view text = file.substr(0, file.find('\0'));
  bool within = true;
  if (VELERR *err = bounds_->take_text(includer != nullptr ? name : nullptr,
                                       text.size(), &within)) {
    verr_ignore(&err);
    within = false;
  }
  if (!within)
    return includer != nullptr ? fail(includer->source, includer->line)
                               : fail(name, 0);
  Scan scan;
  std::string why;
  bool scanned = scan_text(text, &scan, &why);

  size_t count = scan.items.size();
  std::vector<HDF *> opened(count, nullptr);  // blocks: the node read into
  std::vector<int> nesting(count, 0);         // blocks open around the item
  std::unordered_map<HDF *, int> assigned;    // nodes given a value: where
  for (size_t i = 0; i < count; i++) {
    const Item &item = scan.items[i];
    HDF *node = item.parent < 0 ? hdf : opened[item.parent];
    int nest = item.parent < 0 ? 0 : nesting[item.parent] + 1;
    nesting[i] = nest;
    t.line = item.line;
    if (item.kind == ItemKind::kInclude) {
      std::string included = include_name(text, item);
      if (included[0] != '/' && node != root_ &&
          hdf_get_child(node, "hdf.loadpaths") == nullptr &&
          hdf_get_child(root_, "hdf.loadpaths") != nullptr)
        warn(t, item.line,
             "this include in a block is not looked up along the root's load "
             "paths, only along the block's own hdf.loadpaths (it has none)");
      if (!read(node, included.c_str(), &t, depth + nest))
        return false;
      continue;
    }
    if (item.kind != ItemKind::kStatement)
      continue;
    if (item.op == Op::kBlock) {
      if (depth + nest >= kHdfMaxBlockDepth)
        return fail(t.source, t.line);
      HDF *block = hdf_get_obj(node, item.name.c_str());
      VELERR *err =
          block != nullptr
              ? _hdf_store(block, nullptr, block->value, HdfOwn::kCopy,
                           HdfAs::kValue, nullptr, nullptr)
              : _hdf_store(node, item.name.c_str(), nullptr, HdfOwn::kCopy,
                           HdfAs::kValue, nullptr, &block);
      if (err != nullptr) {
        verr_ignore(&err);
        return fail(t.source, t.line);
      }
      opened[i] = block;
      continue;
    }
    HDF *stored = nullptr;
    if (!store(node, text, item, t, &stored))
      return false;
    if (stored == nullptr)
      continue;
    auto seen = assigned.emplace(stored, item.line);
    if (!seen.second) {
      warn(t, item.line,
           (item.name.empty() ? std::string("the block's own node")
                              : quoted(item.name)) +
               " is given a value again (first at line " +
               std::to_string(seen.first->second) + "): the later one wins");
      seen.first->second = item.line;
    }
    if (item.op == Op::kLink && stored->is_link)
      links_.push_back({t.source, item.line, item.name, stored});
  }
  if (!scanned)
    return fail(t.source, scan.lines);

  for (size_t i = 0; i < count; i++) {
    const Item &item = scan.items[i];
    if (item.op == Op::kBlock && item.close < 0)
      warn(t, item.line,
           (item.name.empty() ? std::string("the block")
                              : "block " + quoted(item.name)) +
               " is never closed: it runs to the end of the file");
  }
  if (scan.stopped) {
    std::string_view rest = file.substr(scan.read_end);
    if (!only_space(rest))
      warn(t, scan.items.back().line,
           "this \"}\" closes no block and ends the reading: the " +
               std::to_string(count_lines(rest)) +
               " line(s) after it are ignored");
  } else if (text.size() < file.size()) {
    int line =
        text.empty() || text.back() == '\n' ? scan.lines + 1 : scan.lines;
    warn(t, line,
         "a NUL byte ends the text here: the rest of the file (" +
             std::to_string(file.size() - text.size()) + " bytes) is not read");
  }
  return true;
}

void Checker::check_links() {
  std::unordered_map<const HDF *, size_t> last;
  for (size_t i = 0; i < links_.size(); i++)
    last[links_[i].node] = i;
  for (size_t i = 0; i < links_.size(); i++) {
    const Link &link = links_[i];
    if (last[link.node] != i || !link.node->is_link)
      continue;
    const char *target = link.node->value != nullptr ? link.node->value : "";
    if (hdf_get_obj(root_, target) == nullptr)
      result_->warnings.push_back(
          {link.file, link.line,
           "link " + quoted(link.name) + " leads to " + quoted(target) +
               ", which does not exist once the file is read"});
  }
}

VELERR *load_text(void *ctx, HDF *hdf, const char *filename,
                  char **contents) noexcept {
  std::string_view text;
  VELERR *err;
  try {
    err = static_cast<FileTexts *>(ctx)->load(hdf, filename, &text);
  } catch (const std::bad_alloc &) {
    return verr_raise(VERR_NOMEM, "Unable to load %s", filename);
  }
  if (err != nullptr)
    return verr_pass(err);
  size_t len = strnlen(text.data(), text.size());
  *contents = static_cast<char *>(vel_malloc(len + 1));
  if (*contents == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to copy the text of %s", filename);
  memcpy(*contents, text.data(), len);
  (*contents)[len] = '\0';
  return nullptr;
}

}  // namespace

void register_texts(HDF *hdf, FileTexts *texts) {
  hdf_register_fileload(hdf, texts, load_text);
}

bool check_read(HDF *hdf, const char *name, FileTexts &texts,
                CheckResult *result) {
  *result = CheckResult();
  HDF *root = hdf->top != nullptr ? hdf->top : hdf;
  HdfReadBounds bounds(root);
  Checker checker(root, texts, result, &bounds);
  if (!checker.read(hdf, name, nullptr, 0))
    return false;
  checker.check_links();
  return true;
}

void DiskTexts::serve_first(std::string name, std::string text) {
  first_name_ = std::move(name);
  first_text_ = std::move(text);
  has_first_ = true;
  served_ = false;
}

VELERR *DiskTexts::load(HDF *hdf, const char *name, std::string_view *text) {
  bool first = !first_asked_;
  first_asked_ = true;
  if (has_first_ && !served_ && first_name_ == name) {
    served_ = true;
    *text = first_text_;
    return nullptr;
  }
  std::string found = name;
  if (name[0] != '/') {
    char full[256];
    if (VELERR *err = _hdf_search_include(hdf, name, full))
      return verr_pass(err);
    found = full;
  }
  auto known = files_.find(found);
  if (known == files_.end()) {
    char *raw = nullptr;
    int len = 0;
    // The file a reading begins with may be a pipe, as for cat; an include
    // is loaded as the reader loads it.
    if (VELERR *err = first ? ve_load_file_len(found.c_str(), &raw, &len)
                            : _hdf_load_include(found.c_str(), &raw, &len))
      return verr_pass(err);
    std::string loaded;
    try {
      loaded.assign(raw, static_cast<size_t>(len));
    } catch (...) {
      free(raw);
      throw;
    }
    free(raw);
    known = files_.emplace(found, std::move(loaded)).first;
  }
  *text = known->second;
  return nullptr;
}

}  // namespace velhdf
