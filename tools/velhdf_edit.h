// velhdf_edit.h: the items of a dataset text, for velhdf's checker, and
// how the editor writes a value.
//
// scan_text is the library's scanner (vel_hdf_scan_priv.h), its items
// copied with their names. set and del edit through the library's edits
// (vel_hdf_edit.h); from-json writes values as they do.
#ifndef VELHDF_EDIT_H
#define VELHDF_EDIT_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>

#include <vel_util/vel_hdf.h>

#include "vel_hdf_scan_priv.h"
#include "velhdf_tree.h"

namespace velhdf {

using ItemKind = HdfItemKind;
using Op = HdfOp;

// One piece of text that the reader takes up: a line, or a multi-line
// statement with its value and terminator. Offsets are into the text.
struct Item {
  ItemKind kind = ItemKind::kBlank;
  Op op = Op::kNone;
  size_t begin = 0;          // first byte
  size_t end = 0;            // just past the last byte the reader consumed
  size_t indent_end = 0;     // past the leading whitespace
  size_t line_end = 0;       // end of the first line, before its line feed
  size_t op_begin = 0;       // statements: the operator
  size_t op_end = 0;         // statements: just past the operator
  size_t operand_begin = 0;  // statements: the operand, trimmed, is
  size_t operand_end = 0;    // [operand_begin, operand_end)
  std::string name;          // statements: the name as written, maybe empty
  int line = 0;              // the reader's line counter at its first line
  int parent = -1;           // the enclosing block's item, -1 at the top level
  int close = -1;            // blocks: their "}" item, -1 when open at the end
};

struct Scan {
  std::vector<Item> items;
  // The reader stops at a "}" line at the top level (the last item then);
  // the bytes after it are never read.
  bool stopped = false;
  size_t read_end = 0;
  // The innermost block still open where the reading ends, or -1.
  int open_at_end = -1;
  // The text ends inside a multi-line value that has no terminator line:
  // nothing can be added at its end.
  bool open_value = false;
  // The reader's line counter where the scan ended: at the end of what is
  // read, or at the line that breaks the rules.
  int lines = 0;
};

// Scans text; false with *error naming the line when the text breaks the
// reader's rules, or holds a NUL byte (which would end the reading early).
// On failure *scan holds the items before that line, and its lines.
bool scan_text(std::string_view text, Scan *scan, std::string *error);

// A multi-line value read as the reader reads it, from pos (the line after
// the statement) up to its terminator line.
struct MultiLine {
  std::string value;
  size_t end;       // where the reader goes on
  bool terminated;  // false: the value ran to the end of the text
  int reads;        // the reads it took, each counted as a line
};
MultiLine read_multiline(std::string_view text, size_t pos,
                         std::string_view term);

// Whether value must be written as a multi-line value: it holds a line
// feed, or begins or ends with whitespace, which a one-line value loses.
bool needs_multiline(std::string_view value);
// What a reader gets back for value as the editor writes it: a multi-line
// value always ends with a line feed, so one is added when it lacks it.
std::string stored_value(std::string_view value);

}  // namespace velhdf

#endif  // VELHDF_EDIT_H
