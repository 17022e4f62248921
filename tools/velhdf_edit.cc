// velhdf_edit.cc: editing the text of a dataset file in place.
#include "velhdf_edit.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <unordered_set>
#include <utility>

#include "vel_hdf_scan_priv.h"
#include "vel_hdf_tool_priv.h"

namespace velhdf {
namespace {

// The first of EOM, EOM1, EOM2, ... that no read of the value's lines, as
// the reader reads them, can be taken for. Where the reads begin depends
// only on the terminator's length, so the value is split once per length.
std::string choose_terminator(const std::string &body) {
  std::unordered_set<std::string_view> met;  // beginnings of reads
  size_t split = 0;                          // the length met is made for
  for (int i = 0;; i++) {
    std::string term = i == 0 ? "EOM" : "EOM" + std::to_string(i);
    if (term.size() != split) {
      split = term.size();
      met.clear();
      _hdf_for_each_piece(body, 0, split, [&](std::string_view piece) {
        if (piece.size() > split && vel_is_space(piece[split]))
          met.insert(piece.substr(0, split));
        return true;
      });
    }
    if (met.count(term) == 0)
      return term;
  }
}

bool sets_value(const Item &item) {
  return item.kind == ItemKind::kStatement && item.op != Op::kBlock;
}

}  // namespace

MultiLine read_multiline(std::string_view text, size_t pos,
                         std::string_view term) {
  HdfMultiLine read = _hdf_read_multiline(text, pos, term);
  return {std::string(text.substr(pos, read.value_end - pos)), read.end,
          read.terminated, read.reads};
}

bool scan_text(std::string_view text, Scan *scan, std::string *error) {
  HdfScan found;
  HdfScanStatus status = _hdf_scan_text(text, &found);
  if (status == HdfScanStatus::kNoMemory)
    throw std::bad_alloc();
  Scan result;
  result.items.reserve(found.items.size());
  for (size_t i = 0; i < found.items.size(); i++) {
    const HdfItem &from = found.items[i];
    Item item;
    item.kind = from.kind;
    item.op = from.op;
    item.begin = from.begin;
    item.end = from.end;
    item.indent_end = from.indent_end;
    item.line_end = from.line_end;
    item.op_begin = from.op_begin;
    item.op_end = from.op_end;
    item.operand_begin = from.operand_begin;
    item.operand_end = from.operand_end;
    item.name = std::string(from.name);
    item.line = from.line;
    item.parent = from.parent;
    item.close = from.close;
    result.items.push_back(std::move(item));
  }
  result.stopped = found.stopped;
  result.read_end = found.read_end;
  result.open_at_end = found.open_at_end;
  result.open_value = found.open_value;
  result.lines = found.lines;
  *scan = std::move(result);
  if (status == HdfScanStatus::kBroken) {
    *error = "line " + std::to_string(found.lines) + ": " + found.broken;
    return false;
  }
  return true;
}

bool needs_multiline(std::string_view value) {
  return _hdf_needs_multiline(value);
}

std::string stored_value(std::string_view value) {
  std::string stored(value);
  if (_hdf_stored_adds_lf(value))
    stored += '\n';
  return stored;
}

TextEditor::TextEditor(std::string_view text, Scan scan, HDF *old)
    : text_(text), scan_(std::move(scan)), resolver_(old) {
  size_t first_lf = text.find('\n');
  crlf_ = first_lf != std::string_view::npos && first_lf > 0 &&
          text[first_lf - 1] == '\r';
  size_t count = scan_.items.size();
  target_.assign(count, -1);
  next_item_.assign(count, -1);
  last_statement_.assign(count + 1, -1);
  // The node each block reads into, where its statements resolve from.
  std::vector<HDF *> node(count, nullptr);
  auto at = [](std::vector<int> &per_path, int id) -> int & {
    if (per_path.size() <= static_cast<size_t>(id))
      per_path.resize(static_cast<size_t>(id) + 1, -1);
    return per_path[id];
  };
  std::vector<int> last_item;  // per path: the last statement seen so far
  Components name;
  for (size_t i = 0; i < count; i++) {
    const Item &item = scan_.items[i];
    if (item.kind != ItemKind::kStatement)
      continue;
    last_statement_[item.parent + 1] = static_cast<int>(i);
    int from = PathTable::kRoot;
    HDF *from_node = old;
    if (item.parent >= 0) {
      from = target_[item.parent];
      from_node = node[item.parent];
      if (from < 0)
        continue;
    }
    name.clear();
    if (!item.name.empty() && !split_path(item.name, &name))
      continue;  // the reader refuses such a name
    // A block line opens the node it finds, links followed to the end; a
    // store replaces a link at its last component.
    bool follow_last = item.op == Op::kBlock || name.empty();
    int id;
    if (!resolver_.resolve(from, from_node, name, follow_last, &id, &node[i]))
      continue;
    target_[i] = id;
    if (sets_value(item))
      at(last_set_, id) = static_cast<int>(i);
    // A block still open where the reading ends can only take new lines
    // there, and not when the text ends inside a multi-line value.
    bool open_elsewhere =
        item.close < 0 &&
        (scan_.open_at_end != static_cast<int>(i) || scan_.open_value);
    if (item.op == Op::kBlock && !open_elsewhere)
      at(last_block_, id) = static_cast<int>(i);
    int &previous = at(last_item, id);
    if (previous < 0)
      at(first_item_, id) = static_cast<int>(i);
    else
      next_item_[previous] = static_cast<int>(i);
    previous = static_cast<int>(i);
  }
}

bool TextEditor::resolve(const Path &path, Path *where, HDF **node) {
  int id;
  if (!resolver_.resolve(PathTable::kRoot, resolver_.root(), path, false, &id,
                         node))
    return false;
  *where = resolver_.table().path(id);
  return true;
}

bool TextEditor::plan_set(const Path &path, std::string value,
                          std::string *error) {
  int target;
  HDF *node;
  if (!resolver_.resolve(PathTable::kRoot, resolver_.root(), path, false,
                         &target, &node)) {
    *error = "cannot follow the links on " + join_path(path);
    return false;
  }
  auto known = set_of_.find(target);
  if (known != set_of_.end()) {
    sets_[known->second].value = std::move(value);
    return true;
  }
  auto lookup = [](const std::vector<int> &per_path, int id) {
    return static_cast<size_t>(id) < per_path.size() ? per_path[id] : -1;
  };
  int last = lookup(last_set_, target);
  // The innermost block that encloses the path; of several that read into
  // the same node, the last.
  int block = -1;
  for (int id = target; id != PathTable::kRoot && block < 0;) {
    id = resolver_.table().parent(id);
    block = lookup(last_block_, id);
  }
  Set set{resolver_.table().path(target), std::move(value), {}, 0};
  if (last >= 0)
    set.places.push_back({last, true});
  if (block >= 0)
    set.places.push_back({block, false});
  if (scan_.open_at_end < 0 && (scan_.stopped || !scan_.open_value))
    set.places.push_back({-1, false});
  if (set.places.empty()) {
    *error = "no place to add " + join_path(path) +
             (scan_.open_value
                  ? ": the text ends inside a multi-line value without its "
                    "terminator line"
                  : ": the text ends inside a block that does not enclose it");
    return false;
  }
  set_of_.emplace(target, sets_.size());
  sets_.push_back(std::move(set));
  return true;
}

bool TextEditor::plan_del(const Path &path) {
  int target;
  HDF *node;
  if (!resolver_.resolve(PathTable::kRoot, resolver_.root(), path, false,
                         &target, &node) ||
      target == PathTable::kRoot)
    return false;
  bool found = false;
  resolver_.table().visit_below(target, [&](int id) {
    if (static_cast<size_t>(id) >= first_item_.size())
      return;
    for (int i = first_item_[id]; i >= 0; i = next_item_[i]) {
      const Item &item = scan_.items[i];
      size_t end = item.end;
      if (item.op == Op::kBlock)
        end = item.close >= 0 ? scan_.items[item.close].end : scan_.read_end;
      removed_.emplace_back(item.begin, end);
      found = true;
    }
  });
  return found;
}

bool TextEditor::next_placement(size_t i) {
  Set &set = sets_[i];
  if (set.current + 1 >= set.places.size())
    return false;
  set.current++;
  return true;
}

std::string TextEditor::render() const {
  struct Edit {
    size_t begin;
    size_t end;
    std::string text;
    size_t order;
  };
  std::vector<Edit> edits;
  std::vector<std::pair<size_t, size_t>> removed = removed_;
  std::sort(removed.begin(), removed.end());
  for (const auto &range : removed) {
    // Blocks nest, so ranges either hold one another or do not meet.
    if (!edits.empty() && range.first < edits.back().end) {
      edits.back().end = std::max(edits.back().end, range.second);
      continue;
    }
    edits.push_back({range.first, range.second, "", 0});
  }
  for (size_t k = 0; k < sets_.size(); k++) {
    const Set &set = sets_[k];
    const Placement &place = set.places[set.current];
    if (place.replace) {
      const Item &item = scan_.items[place.item];
      edits.push_back({item.begin, item.end, replacement(item, set.value), k});
    } else {
      size_t offset = addition_offset(place.item);
      edits.push_back(
          {offset, offset, addition(place.item, set.path, set.value), k});
    }
  }
  std::stable_sort(
      edits.begin(), edits.end(), [](const Edit &a, const Edit &b) {
        return a.begin != b.begin ? a.begin < b.begin : a.order < b.order;
      });
  std::string out;
  size_t cursor = 0;
  for (const Edit &edit : edits) {
    out.append(text_.substr(cursor, edit.begin - cursor));
    // Only the end of a text can lack its line feed.
    if (edit.begin == edit.end && !out.empty() && out.back() != '\n')
      end_line(out);
    out += edit.text;
    cursor = edit.end;
  }
  out.append(text_.substr(cursor));
  return out;
}

void TextEditor::end_line(std::string &out) const {
  if (crlf_ && (out.empty() || out.back() != '\r'))
    out += '\r';
  out += '\n';
}

std::string TextEditor::replacement(const Item &item,
                                    const std::string &value) const {
  std::string_view prefix =
      text_.substr(item.begin, item.op_begin - item.begin);
  bool has_operand = item.operand_begin < item.operand_end;
  std::string_view trailing =
      has_operand
          ? text_.substr(item.operand_end, item.line_end - item.operand_end)
          : text_.substr(item.op_end, item.line_end - item.op_end);
  bool glue = !prefix.empty() && !vel_is_space(prefix.back());
  std::string out(prefix);
  if (needs_multiline(value)) {
    std::string body = stored_value(value);
    std::string term = choose_terminator(body);
    out += glue ? " << " : "<< ";
    out += term;
    out += trailing;
    end_line(out);
    out += body;
    out += term;
    end_line(out);
    return out;
  }
  std::string_view space = " ";
  if (item.op == Op::kSet && has_operand)
    space = text_.substr(item.op_end, item.operand_begin - item.op_end);
  if (item.op != Op::kSet && glue)
    out += ' ';
  out += '=';
  if (!value.empty()) {
    out += space;
    out += value;
  }
  out += trailing;
  if (item.op == Op::kMulti || item.end > item.line_end)
    end_line(out);
  return out;
}

std::string TextEditor::addition(int block, const Path &path,
                                 const std::string &value) const {
  std::string out(indent_of(block));
  out +=
      join_path(path, block >= 0 ? resolver_.table().depth(target_[block]) : 0);
  if (needs_multiline(value)) {
    std::string body = stored_value(value);
    std::string term = choose_terminator(body);
    out += " << " + term;
    end_line(out);
    out += body + term;
    end_line(out);
    return out;
  }
  out += value.empty() ? " =" : " = " + value;
  end_line(out);
  return out;
}

size_t TextEditor::addition_offset(int block) const {
  if (block >= 0) {
    int close = scan_.items[block].close;
    return close >= 0 ? scan_.items[close].begin : scan_.read_end;
  }
  return scan_.stopped ? scan_.items.back().begin : scan_.read_end;
}

std::string TextEditor::indent_of(int block) const {
  int last = last_statement_[block + 1];
  if (last >= 0) {
    const Item &item = scan_.items[last];
    return std::string(text_.substr(item.begin, item.indent_end - item.begin));
  }
  if (block < 0)
    return "";
  const Item &opener = scan_.items[block];
  return std::string(
             text_.substr(opener.begin, opener.indent_end - opener.begin)) +
         "  ";
}

}  // namespace velhdf
