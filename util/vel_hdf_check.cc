// vel_hdf_check.cc: what the reader forgives, found by reading as it does.
//
// The checker reads a file into a dataset statement by statement through
// the general store, as the reader does with a file loader registered, so
// that it sees the dataset as each line found it: the lines come from the
// scanner (vel_hdf_scan_priv.h), the texts from the caller's loader. On the
// way it collects findings about what the reader accepts silently. C++
// without exceptions; every allocation goes through the seam, and a
// failed one ends the check with HdfCheckStatus::kNoMemory.
#include "vel_hdf_tool_priv.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "vel_alloc_priv.h"
#include "vel_ctype_priv.h"
#include "vel_hdf.h"
#include "vel_hdf_priv.h"
#include "vel_hdf_scan_priv.h"
#include "vel_small_vec_priv.h"
#include "vel_str.h"

namespace {

bool only_space(std::string_view text) {
  for (char c : text)
    if (!vel_is_space(c))
      return false;
  return true;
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
std::string_view include_name(std::string_view text, const HdfItem &item) {
  std::string_view name = trimmed(_hdf_view(
      text, item.indent_end + 9, item.line_end - item.indent_end - 9));
  if (!name.empty() && name.front() == '"' && name.back() == '"') {
    name.remove_suffix(1);
    if (!name.empty())
      name.remove_prefix(1);
  }
  return name;
}

size_t count_lines(std::string_view text) {
  size_t lines = 0;
  for (char c : text)
    lines += c == '\n';
  return lines + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Releases err; true when it failed for memory, which ends the check
// (the reader, given the memory, would have gone on).
bool dropped_nomem(VELERR **err) {
  const VELERR *r = *err;
  if (r == VELERR_INTERNAL) {
    *err = nullptr;
    return true;
  }
  while (r->next != nullptr && r->next != VELERR_INTERNAL)
    r = r->next;
  bool nomem = r->type == VERR_NOMEM || r->next == VELERR_INTERNAL;
  verr_ignore(err);
  return nomem;
}

int shown(size_t len) { return len < size_t(INT32_MAX) ? int(len) : INT32_MAX; }

// A heap copy of a view, NUL-terminated; null when memory is short.
char *copy_of(std::string_view text) {
  return vel_strndup(text.data(), text.size());
}

// A set of nodes, each with a number: open addressing, through the seam.
class NodeTable {
 public:
  NodeTable() = default;
  NodeTable(const NodeTable &) = delete;
  NodeTable &operator=(const NodeTable &) = delete;
  ~NodeTable() { vel_free(slots_); }

  // Adds node, which the caller knows is not in the table, with value: it
  // waits in a list, written in order, and moves into the table at the next
  // add, so that a file whose statements each make their node never
  // probes the table. False when memory is short.
  bool add_new(const HDF *node, int value) {
    return new_.push_back(Slot{node, value});
  }
  // The number of node, or null; after an add, which moves what add_new
  // left into the table.
  int *find(const HDF *node) {
    if (cap_ == 0)
      return nullptr;
    Slot *s = slot(node);
    return s->node == node ? &s->value : nullptr;
  }
  // Adds node with value unless it is there; *added tells which. False
  // when memory is short.
  bool add(const HDF *node, int value, int **at, bool *added) {
    if (!settle() || ((count_ + 1) * 2 > cap_ && !grow()))
      return false;
    Slot *s = slot(node);
    *added = s->node == nullptr;
    if (*added) {
      s->node = node;
      s->value = value;
      ++count_;
    }
    *at = &s->value;
    return true;
  }

 private:
  struct Slot {
    const HDF *node;
    int value;
  };
  // The nodes of one 4 KiB page go to one run of kRun slots, in their
  // order there, and the pages are spread by a mixed hash: the checker adds
  // nodes in about the order they were carved, so that the adds (and the
  // moves of a growth) touch a few lines of the table at a time rather than
  // one at random each, which cost a cache miss per node.
  // A node's block takes at least 64 bytes on 64-bit targets, so that the
  // nodes of a page fall on different slots of its run, some two to a
  // cache line (on 32-bit ones two may meet, and the probe goes on).
  static constexpr unsigned kPageBits = 12;
  static constexpr unsigned kNodeBits = 6;
  static constexpr size_t kRun = size_t(1) << (kPageBits - kNodeBits);
  Slot *slot(const HDF *node) const {
    uint64_t at = reinterpret_cast<uintptr_t>(node);
    uint64_t h = at >> kPageBits;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    // Turned by h within the run, so that pages whose nodes lie at the
    // same offsets do not meet on the same slots.
    h = (h * kRun) | (((at >> kNodeBits) + h) & (kRun - 1));
    for (size_t i = size_t(h) & (cap_ - 1);; i = (i + 1) & (cap_ - 1))
      if (slots_[i].node == nullptr || slots_[i].node == node)
        return &slots_[i];
  }
  bool settle() {
    for (size_t i = 0; i < new_.size(); ++i) {
      if ((count_ + 1) * 2 > cap_ && !grow())
        return false;
      Slot *s = slot(new_[i].node);
      // The node's address may have been another's, freed since.
      count_ += s->node == nullptr;
      *s = new_[i];
    }
    new_.clear();
    return true;
  }
  bool grow() {
    size_t cap = cap_ == 0 ? 16 : cap_ * 2;
    auto *slots = static_cast<Slot *>(vel_calloc(cap, sizeof(Slot)));
    if (slots == nullptr)
      return false;
    Slot *old = slots_;
    size_t old_cap = cap_;
    slots_ = slots;
    cap_ = cap;
    for (size_t i = 0; i < old_cap; ++i)
      if (old[i].node != nullptr)
        *slot(old[i].node) = old[i];
    vel_free(old);
    return true;
  }
  Slot *slots_ = nullptr;
  size_t cap_ = 0;
  size_t count_ = 0;
  SmallVec<Slot, 8> new_;  // from add_new, not yet in slots_
};

// One text being read, and the text whose include line opened it.
struct Text {
  const char *source;
  int line;  // the reader's line counter
  int include_depth;
  const Text *includer;
  int physical;  // the physical line of the include line being read
};

struct Link {
  char *file;
  int line;
  char *name;
  HDF *node;
};

class Checker {
 public:
  Checker(HDF *root, void *ctx, HdfCheckLoad load, HdfCheckResult *result,
          HdfReadBounds *bounds)
      : root_(root), ctx_(ctx), load_(load), result_(result), bounds_(bounds) {}
  Checker(const Checker &) = delete;
  Checker &operator=(const Checker &) = delete;
  ~Checker() {
    for (size_t i = 0; i < links_.size(); ++i) {
      vel_free(links_[i].file);
      vel_free(links_[i].name);
    }
  }

  // Reads the file name into hdf, at block depth depth.
  bool read(HDF *hdf, const char *name, const Text *includer, int depth);
  // Finds the links that lead nowhere once everything is read.
  bool check_links();
  bool out_of_memory() const { return nomem_; }

 private:
  bool fail(const char *file, int line) {
    vel_free(result_->failed_file);
    result_->failed_file = vel_strdup(file);
    result_->failed_line = line;
    if (result_->failed_file == nullptr)
      nomem_ = true;
    return false;
  }
  bool no_memory() {
    nomem_ = true;
    return false;
  }
  // A finding at line of file; chain: the text whose include lines led
  // there (null for none).
  bool find(const Text *chain, const char *file, int line, const char *fmt, ...)
      VEL_PRINTF(5, 6);
  bool admit(const char *name, const Text &includer);
  bool store(HDF *hdf, std::string_view text, const HdfItem &item, int line,
             Text &t, HDF **node);
  // Copies of a and b, each NUL-terminated, into the buffer of the
  // statement being stored, which the next call reuses; false when memory
  // is short.
  bool hold(std::string_view a, std::string_view b, char **pa, char **pb);

  HDF *root_;
  void *ctx_;
  HdfCheckLoad load_;
  HdfCheckResult *result_;
  HdfReadBounds *bounds_;  // the reader's, counted as the reader counts
  SmallVec<Link, 1> links_;
  SmallVec<char, 256> held_;  // see hold
  bool nomem_ = false;
};

bool Checker::hold(std::string_view a, std::string_view b, char **pa,
                   char **pb) {
  held_.clear();
  char *at = held_.grow_by(a.size() + b.size() + 2);
  if (at == nullptr)
    return false;
  if (!a.empty())
    memcpy(at, a.data(), a.size());
  at[a.size()] = '\0';
  if (!b.empty())
    memcpy(at + a.size() + 1, b.data(), b.size());
  at[a.size() + 1 + b.size()] = '\0';
  *pa = at;
  *pb = at + a.size() + 1;
  return true;
}

bool Checker::find(const Text *chain, const char *file, int line,
                   const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = vsprintf_alloc(fmt, ap);
  va_end(ap);
  char *name = vel_strdup(file);
  int depth = 0;
  for (const Text *r = chain != nullptr ? chain->includer : nullptr;
       r != nullptr; r = r->includer)
    ++depth;
  auto *places = depth == 0 ? nullptr
                            : static_cast<HdfPlace *>(
                                  vel_calloc(size_t(depth), sizeof(HdfPlace)));
  bool ok = text != nullptr && name != nullptr && (depth == 0 || places);
  int i = 0;
  for (const Text *r = chain != nullptr ? chain->includer : nullptr;
       ok && r != nullptr; r = r->includer, ++i) {
    places[i] = HdfPlace{vel_strdup(r->source), r->physical};
    ok = places[i].file != nullptr;
  }
  HdfFinding *f = ok ? result_->findings.push() : nullptr;
  if (f == nullptr) {
    for (int j = 0; places != nullptr && j < depth; ++j)
      vel_free(places[j].file);
    vel_free(places);
    vel_free(text);
    vel_free(name);
    return no_memory();
  }
  *f = HdfFinding{name, line, text, places, depth};
  return true;
}

bool Checker::admit(const char *name, const Text &includer) {
  if (includer.include_depth + 1 >= kHdfMaxIncludeDepth)
    return false;
  for (const Text *r = &includer; r != nullptr; r = r->includer)
    if (strcmp(r->source, name) == 0)
      return false;
  return bounds_->admit_include();
}

// The physical lines of a text, counted forwards.
struct Lines {
  std::string_view text;
  size_t pos = 0;
  int line = 1;
  // The physical line of the byte at at, which is never before the last.
  int at(size_t at) {
    for (; pos < at && pos < text.size(); ++pos)
      line += text[pos] == '\n';
    return line;
  }
  // [pos, end) is known to hold no line feed (the rest of the line at
  // pos): the next count starts at end.
  void past(size_t end) {
    if (end > pos)
      pos = end;
  }
};

// Whether the comment line at p is an include to the eye: "#include" in
// any case of letters, then a space or a tab, but not the lower-case
// "#include " that the reader takes.
bool looks_like_include(std::string_view p) {
  static const char kWord[] = "#include";
  if (p.size() < 9 || (p[8] != ' ' && p[8] != '\t'))
    return false;
  for (size_t i = 0; i < 8; ++i)
    if ((p[i] >= 'A' && p[i] <= 'Z' ? char(p[i] - 'A' + 'a') : p[i]) !=
        kWord[i])
      return false;
  return p.substr(0, 9) != "#include ";
}

bool Checker::store(HDF *hdf, std::string_view text, const HdfItem &item,
                    int line, Text &t, HDF **node) {
  std::string_view operand_text = _hdf_view(
      text, item.operand_begin, item.operand_end - item.operand_begin);
  char *name = nullptr;
  char *operand = nullptr;
  char *multi = nullptr;
  VELERR *err = nullptr;
  bool ok = hold(item.name, operand_text, &name, &operand);
  const int nlen = shown(item.name.size());
  switch (ok ? item.op : HdfOp::kNone) {
    case HdfOp::kSet:
      if (operand_text.find(" # ") != std::string_view::npos)
        ok = find(&t, t.source, line,
                  "the value of '%.*s' holds \" # \": a line has no comment "
                  "at its end, the value is \"%s\"",
                  nlen, item.name.data(), operand);
      if (ok)
        err = _hdf_store(hdf, name, operand, HdfOwn::kCopy, HdfAs::kValue,
                         nullptr, node);
      break;
    case HdfOp::kCopy: {
      const char *value = hdf_get_value(hdf->top, operand, nullptr);
      if (value == nullptr)
        ok = find(&t, t.source, line,
                  "'%.*s' copies '%s', which %s here: it gets the empty value",
                  nlen, item.name.data(), operand,
                  hdf_get_obj(hdf->top, operand) == nullptr ? "does not exist"
                                                            : "has no value");
      if (ok)
        err = _hdf_store(hdf, name, value != nullptr ? value : "",
                         HdfOwn::kCopy, HdfAs::kValue, nullptr, node);
      break;
    }
    case HdfOp::kLink:
      err = _hdf_store(hdf, name, operand, HdfOwn::kCopy, HdfAs::kLink, nullptr,
                       node);
      break;
    case HdfOp::kMulti: {
      size_t start =
          item.line_end + 1 < text.size() ? item.line_end + 1 : text.size();
      HdfMultiLine value = _hdf_read_multiline(text, start, operand);
      t.line += value.reads;
      if (!value.terminated)
        ok = find(&t, t.source, line,
                  "the multi-line value of '%.*s' has no terminator line "
                  "'%s': it takes the rest of the file",
                  nlen, item.name.data(), operand);
      // A terminator line longer than the reader's piece: the reader goes
      // on inside it, and takes the rest for a line of its own.
      std::string_view rest = _hdf_view(text, value.end);
      rest = trimmed(rest.substr(0, rest.find('\n')));
      if (ok && value.terminated && value.end > 0 &&
          text[value.end - 1] != '\n' && !rest.empty()) {
        int at = line;
        for (size_t i = item.line_end; i < value.value_end && i < text.size();
             ++i)
          at += text[i] == '\n';
        ok = find(&t, t.source, at,
                  "the terminator line of '%.*s' is longer than the reader "
                  "reads at once: the rest of it, \"%.*s\", is read as a "
                  "statement",
                  nlen, item.name.data(), shown(rest.size()), rest.data());
      }
      multi = ok ? copy_of(_hdf_view(text, start, value.value_end - start))
                 : nullptr;
      ok = ok && multi != nullptr;
      if (ok)
        err = _hdf_store(hdf, name, multi, HdfOwn::kCopy, HdfAs::kValue,
                         nullptr, node);
      break;
    }
    default: break;
  }
  vel_free(multi);
  if (!ok)
    return no_memory();
  if (err == nullptr)
    return true;
  if (dropped_nomem(&err))
    return no_memory();
  return fail(t.source, t.line);
}

bool Checker::read(HDF *hdf, const char *name, const Text *includer,
                   int depth) {
  if (includer != nullptr && !admit(name, *includer))
    return fail(includer->source, includer->line);
  const char *raw = nullptr;
  size_t raw_len = 0;
  if (VELERR *err = load_(ctx_, hdf, name, &raw, &raw_len)) {
    if (dropped_nomem(&err))
      return no_memory();
    return includer != nullptr ? fail(includer->source, includer->line)
                               : fail(name, 0);
  }
  std::string_view file(raw, raw_len);
  Text t{name, 0, includer != nullptr ? includer->include_depth + 1 : 0,
         includer, 0};
  std::string_view text = file.substr(0, strnlen(raw, raw_len));
  bool within = true;
  if (VELERR *err = bounds_->take_text(includer != nullptr ? name : nullptr,
                                       text.size(), &within)) {
    if (dropped_nomem(&err))
      return no_memory();
    within = false;
  }
  if (!within)
    return includer != nullptr ? fail(includer->source, includer->line)
                               : fail(name, 0);
  HdfScan scan;
  HdfScanStatus status = _hdf_scan_text(text, &scan);
  if (status == HdfScanStatus::kNoMemory)
    return no_memory();
  if (text.substr(0, 3) == "\xEF\xBB\xBF" &&
      !find(&t, t.source, 1,
            "a UTF-8 byte-order mark begins the file: the reader takes its "
            "three bytes for the start of the first line"))
    return false;
  Lines lines{text};

  size_t count = scan.items.size();
  // For each item: the node a block reads into, and the blocks open
  // around it.
  struct Open {
    HDF *node;
    int nesting;
    int line;  // physical
  };
  SmallVec<Open, 16> opened;
  if (opened.grow_by(count) == nullptr)
    return no_memory();
  NodeTable assigned;  // nodes given a value: where
  for (size_t i = 0; i < count; i++) {
    const HdfItem &item = scan.items[i];
    HDF *node = item.parent < 0 ? hdf : opened[size_t(item.parent)].node;
    int nest = item.parent < 0 ? 0 : opened[size_t(item.parent)].nesting + 1;
    int line = lines.at(item.begin);
    lines.past(item.line_end);
    opened[i] = Open{nullptr, nest, line};
    t.line = item.line;
    if (item.kind == HdfItemKind::kComment &&
        looks_like_include(_hdf_view(text, item.indent_end,
                                     item.line_end - item.indent_end)) &&
        !find(&t, t.source, line,
              "this line is a comment to the reader, not an include: an "
              "include line begins with \"#include\" in lower case and a "
              "space"))
      return false;
    if (item.kind == HdfItemKind::kInclude) {
      char *included = copy_of(include_name(text, item));
      if (included == nullptr)
        return no_memory();
      bool ok = true;
      if (included[0] != '/' && node != root_ &&
          hdf_get_child(node, "hdf.loadpaths") == nullptr &&
          hdf_get_child(root_, "hdf.loadpaths") != nullptr)
        ok = find(&t, t.source, line,
                  "this include in a block is not looked up along the root's "
                  "load paths, only along the block's own hdf.loadpaths (it "
                  "has none)");
      t.physical = line;
      ok = ok && read(node, included, &t, depth + nest);
      vel_free(included);
      if (!ok)
        return false;
      continue;
    }
    if (item.kind != HdfItemKind::kStatement)
      continue;
    if (item.op == HdfOp::kBlock) {
      if (depth + nest >= kHdfMaxBlockDepth)
        return fail(t.source, t.line);
      char *block_name;
      char *none;
      if (!hold(item.name, {}, &block_name, &none))
        return no_memory();
      HDF *block = hdf_get_obj(node, block_name);
      VELERR *err =
          block != nullptr
              ? _hdf_store(block, nullptr, block->value, HdfOwn::kCopy,
                           HdfAs::kValue, nullptr, nullptr)
              : _hdf_store(node, block_name, nullptr, HdfOwn::kCopy,
                           HdfAs::kValue, nullptr, &block);
      if (err != nullptr) {
        if (dropped_nomem(&err))
          return no_memory();
        return fail(t.source, t.line);
      }
      opened[i].node = block;
      continue;
    }
    HDF *last = node->last_child;
    HDF *stored = nullptr;
    if (!store(node, text, item, line, t, &stored))
      return false;
    if (stored == nullptr)
      continue;
    // A store appends only the nodes it makes, and moves none: a node that
    // became the last of the level is new, and was given no value before.
    bool made = stored != last && stored == node->last_child;
    int *first = nullptr;
    bool added = true;
    if (made ? !assigned.add_new(stored, line)
             : !assigned.add(stored, line, &first, &added))
      return no_memory();
    if (!added) {
      bool ok = item.name.empty()
                    ? find(&t, t.source, line,
                           "the block's own node is given a value again "
                           "(first at line %d): the later one wins",
                           *first)
                    : find(&t, t.source, line,
                           "'%.*s' is given a value again (first at line "
                           "%d): the later one wins",
                           shown(item.name.size()), item.name.data(), *first);
      if (!ok)
        return false;
      *first = line;
    }
    if (item.op == HdfOp::kLink && stored->is_link) {
      Link link{vel_strdup(t.source), line, copy_of(item.name), stored};
      if (link.file == nullptr || link.name == nullptr ||
          !links_.push_back(link)) {
        vel_free(link.file);
        vel_free(link.name);
        return no_memory();
      }
    }
  }
  if (status == HdfScanStatus::kBroken)
    return fail(t.source, scan.lines);

  for (size_t i = 0; i < count; i++) {
    const HdfItem &item = scan.items[i];
    if (item.op != HdfOp::kBlock || item.close >= 0)
      continue;
    bool ok = item.name.empty()
                  ? find(&t, t.source, opened[i].line,
                         "the block is never closed: it runs to the end of "
                         "the file")
                  : find(&t, t.source, opened[i].line,
                         "block '%.*s' is never closed: it runs to the end of "
                         "the file",
                         shown(item.name.size()), item.name.data());
    if (!ok)
      return false;
  }
  if (scan.stopped) {
    std::string_view rest = _hdf_view(file, scan.read_end);
    if (!only_space(rest) &&
        !find(&t, t.source, opened[count - 1].line,
              "this \"}\" closes no block and ends the reading: the %zu "
              "line(s) after it are ignored",
              count_lines(rest)))
      return false;
  } else if (text.size() < file.size()) {
    if (!find(&t, t.source, lines.at(text.size()),
              "a NUL byte ends the text here: the rest of the file (%zu "
              "bytes) is not read",
              file.size() - text.size()))
      return false;
  }
  return true;
}

bool Checker::check_links() {
  // Only the last link stored into a node counts.
  NodeTable last;
  for (size_t i = 0; i < links_.size(); i++) {
    int *at;
    bool added;
    if (!last.add(links_[i].node, int(i), &at, &added))
      return no_memory();
    *at = int(i);
  }
  for (size_t i = 0; i < links_.size(); i++) {
    const Link &link = links_[i];
    if (*last.find(link.node) != int(i) || !link.node->is_link)
      continue;
    const char *target = link.node->value != nullptr ? link.node->value : "";
    if (hdf_get_obj(root_, target) == nullptr &&
        !find(nullptr, link.file, link.line,
              "link '%s' leads to '%s', which does not exist once the file is "
              "read",
              link.name, target))
      return false;
  }
  return true;
}

}  // namespace

void _hdf_check_clear(HdfCheckResult *result) {
  for (size_t i = 0; i < result->findings.size(); ++i) {
    HdfFinding &f = result->findings[i];
    for (int j = 0; j < f.chain_len; ++j)
      vel_free(f.chain[j].file);
    vel_free(f.chain);
    vel_free(f.file);
    vel_free(f.text);
  }
  result->findings.clear();
  vel_free(result->failed_file);
  result->failed_file = nullptr;
  result->failed_line = 0;
}

HdfCheckStatus _hdf_check_read(HDF *hdf, const char *name, void *ctx,
                               HdfCheckLoad load, HdfCheckResult *result) {
  _hdf_check_clear(result);
  HDF *root = hdf->top != nullptr ? hdf->top : hdf;
  HdfReadBounds bounds(root);
  Checker checker(root, ctx, load, result, &bounds);
  bool read = checker.read(hdf, name, nullptr, 0) && checker.check_links();
  if (checker.out_of_memory())
    return HdfCheckStatus::kNoMemory;
  return read ? HdfCheckStatus::kRead : HdfCheckStatus::kFailed;
}
