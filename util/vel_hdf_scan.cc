// vel_hdf_scan.cc: the text of a dataset file cut into the reader's pieces
// (vel_hdf_scan_priv.h). It may call the seam and the character classes.
#include "vel_hdf_scan_priv.h"

#include "vel_ctype_priv.h"

namespace {

// Works on the half-open range from pos to end: a run of whitespace up to the limit gives end
// itself, so callers compare with end before they read the byte.
size_t skip_space(std::string_view text, size_t pos, size_t end) {
  while (pos < end && vel_is_space(text[pos]))
    pos++;
  return pos;
}

size_t trim_end(std::string_view text, size_t begin, size_t end) {
  while (end > begin && vel_is_space(text[end - 1]))
    end--;
  return end;
}

// Skips an attribute list that starts just after "[", as the reader parses
// it; the position after "]", or npos when it is malformed.
size_t skip_attrs(std::string_view text, size_t pos, size_t end) {
  // Each pass takes one key, its optional value and an optional comma, so "a=1, b]" takes two
  // passes and "]" alone takes none.
  while (pos < end && text[pos] != ']') {
    size_t key_end = pos;
    while (key_end < end && vel_is_key_char(text[key_end]))
      key_end++;
    // An empty key must fail here: it also guarantees that every pass moves forward, so the loop
    // ends.
    if (key_end == pos || key_end >= end)
      return std::string_view::npos;
    pos = skip_space(text, key_end, end);
    if (pos < end && text[pos] == '=') {
      pos = skip_space(text, pos + 1, end);
      if (pos < end && text[pos] == '"') {
        pos++;
        // The step of two after a backslash can land past end, which is why the limit is tested
        // with >= before each byte is read.
        while (true) {
          if (pos >= end)
            return std::string_view::npos;
          if (text[pos] == '"')
            break;
          // A backslash hides the next byte; digits after it are plain
          // bytes for finding the closing quote.
          pos += text[pos] == '\\' ? 2 : 1;
        }
        pos++;
      } else {
        while (pos < end && text[pos] != ' ' && text[pos] != ',' &&
               text[pos] != ']')
          pos++;
        if (pos >= end)
          return std::string_view::npos;
      }
    }
    pos = skip_space(text, pos, end);
    if (pos < end && text[pos] == ',')
      pos++;
    pos = skip_space(text, pos, end);
  }
  return pos < end ? pos + 1 : std::string_view::npos;
}

// Near the end of the text the view comes out shorter than word and so compares unequal; no range
// check is needed.
bool starts_with(std::string_view text, size_t pos, std::string_view word) {
  return _hdf_view(text, pos, word.size()) == word;
}

// Whether piece, a read of a multi-line value, is its terminator line.
bool ends_value(std::string_view piece, std::string_view term) {
  // The byte after the terminator must exist and be whitespace. For "EOM", the piece "EOM\n" ends
  // the value, while "EOMX\n" and a final "EOM" without a line feed belong to it.
  return piece.size() > term.size() &&
         _hdf_view(piece, 0, term.size()) == term &&
         vel_is_space(piece[term.size()]);
}

// The line counter at offset at: one more than the line feeds before it.
int line_at(std::string_view text, size_t at) {
  int line = 1;
  for (size_t i = 0; i < at; i++)
    line += text[i] == '\n';
  return line;
}

// Parses the statement of item, whose first byte is at p, into its name,
// attributes, operator and operand; the reason when the reader refuses it.
const char *parse_statement(std::string_view text, size_t p, HdfItem *item) {
  size_t q = p;
  while (q < item->line_end && vel_is_name_char(text[q]))
    q++;
  item->name = _hdf_view(text, p, q - p);
  q = skip_space(text, q, item->line_end);
  if (q < item->line_end && text[q] == '[') {
    q = skip_attrs(text, q + 1, item->line_end);
    if (q == std::string_view::npos)
      return "malformed attribute list";
    q = skip_space(text, q, item->line_end);
  }
  item->op_begin = q;
  // NUL stands for a byte past the line. _hdf_scan_text refuses texts that hold one, so it cannot
  // be mistaken for input, and it matches no operator.
  char c = q < item->line_end ? text[q] : '\0';
  char d = q + 1 < item->line_end ? text[q + 1] : '\0';
  // ":=" has to be tried before ":", or every copy would be taken for a link.
  if (c == '=')
    item->op = HdfOp::kSet;
  else if (c == ':' && d == '=')
    item->op = HdfOp::kCopy;
  else if (c == ':')
    item->op = HdfOp::kLink;
  else if (c == '{')
    item->op = HdfOp::kBlock;
  else if (c == '<' && d == '<')
    item->op = HdfOp::kMulti;
  else
    return "no operator";
  // For "a << EOM" at offset 0, op_begin is 2, op_end 4, and the operand is [5, 8).
  bool two = item->op == HdfOp::kCopy || item->op == HdfOp::kMulti;
  item->op_end = q + (two ? 2 : 1);
  item->operand_begin = skip_space(text, item->op_end, item->line_end);
  item->operand_end = trim_end(text, item->operand_begin, item->line_end);
  // An empty terminator would make ends_value accept any piece that begins with whitespace.
  if (item->op == HdfOp::kMulti && item->operand_begin == item->operand_end)
    return "no terminator after \"<<\"";
  return nullptr;
}

}  // namespace

HdfMultiLine _hdf_read_multiline(std::string_view text, size_t pos,
                                 std::string_view term) {
  HdfMultiLine result{pos, pos, false, 0};
  result.end =
      _hdf_for_each_piece(text, pos, term.size(), [&](std::string_view piece) {
        result.reads++;
        // The terminator counts as a read and moves end, but not value_end. "x\ny\nEOM\n" gives
        // three reads, value_end at pos + 4 and end at pos + 8.
        if (ends_value(piece, term)) {
          result.terminated = true;
          return false;
        }
        result.value_end += piece.size();
        return true;
      });
  return result;
}

HdfScanStatus _hdf_scan_text(std::string_view text, HdfScan *scan) {
  // Indexes into scan->items of the blocks not yet closed, innermost last.
  SmallVec<int, 16> open;
  size_t pos = 0;
  int line = 0;
  auto fail = [&](const char *what) {
    scan->broken = what;
    scan->lines = line;
    return HdfScanStatus::kBroken;
  };
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    line = line_at(text, nul);
    return fail("holds a NUL byte");
  }
  while (pos < text.size()) {
    HdfItem item;
    item.begin = pos;
    item.parent = open.empty() ? -1 : open.back();
    size_t nl = text.find('\n', pos);
    item.line_end = nl == std::string_view::npos ? text.size() : nl;
    item.end = nl == std::string_view::npos ? text.size() : nl + 1;
    item.line = ++line;
    size_t p = skip_space(text, pos, item.line_end);
    item.indent_end = p;
    pos = item.end;
    // The item is pushed only after it is complete, so this is the index it will get; close and
    // the open stack rely on that.
    int index = static_cast<int>(scan->items.size());

    // Must come before the "#" test, which would take includes as comments. The trailing space
    // counts: "#include" alone is a comment.
    if (starts_with(text, p, "#include ")) {
      item.kind = HdfItemKind::kInclude;
    } else if (p < item.line_end && text[p] == '#') {
      item.kind = HdfItemKind::kComment;
    } else if (p < item.line_end && text[p] == '}') {
      item.kind = HdfItemKind::kBlockEnd;
      if (trim_end(text, p, item.line_end) != p + 1)
        return fail("text after \"}\"");
      // Nothing is open to close, so the item is stored here and the loop left; read_end then
      // falls just after this line.
      if (open.empty()) {
        if (!scan->items.push_back(item))
          return HdfScanStatus::kNoMemory;
        scan->stopped = true;
        break;
      }
      scan->items[open.back()].close = index;
      open.pop();
    } else if (p == item.line_end) {
      item.kind = HdfItemKind::kBlank;
    } else {
      item.kind = HdfItemKind::kStatement;
      if (const char *why = parse_statement(text, p, &item))
        return fail(why);
      if (item.op == HdfOp::kBlock) {
        if (!open.push_back(index))
          return HdfScanStatus::kNoMemory;
      } else if (item.op == HdfOp::kMulti) {
        std::string_view term = _hdf_view(
            text, item.operand_begin, item.operand_end - item.operand_begin);
        HdfMultiLine value = _hdf_read_multiline(text, item.end, term);
        line += value.reads;
        item.end = value.end;
        pos = value.end;
        // Reading can also stop short of the text's end without a terminator; the scan then goes
        // on from there as ordinary lines.
        scan->open_value = !value.terminated && value.end == text.size();
      }
    }
    if (!scan->items.push_back(item))
      return HdfScanStatus::kNoMemory;
  }
  scan->read_end = pos;
  scan->open_at_end = open.empty() ? -1 : open.back();
  scan->lines = line;
  return HdfScanStatus::kScanned;
}

bool _hdf_needs_multiline(std::string_view value) {
  // front() and back() need at least one byte.
  if (value.empty())
    return false;
  return value.find('\n') != std::string_view::npos ||
         vel_is_space(value.front()) || vel_is_space(value.back());
}

bool _hdf_stored_adds_lf(std::string_view value) {
  // The first test is false for an empty value, which keeps back() valid. " a" gains a line feed;
  // "a" and "a\n" do not.
  return _hdf_needs_multiline(value) && value.back() != '\n';
}
