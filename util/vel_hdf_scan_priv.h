// vel_hdf_scan_priv.h: the text of a dataset file cut into the pieces the
// reader takes up (private, not installed, not exported).
//
// _hdf_scan_text follows the reader's rules line by line: include lines,
// comments, block ends, blank lines and statements with their attribute
// lists and operators, multi-line values taken in the very reads the reader
// makes, and a "}" at the top level that ends the reading. It stores
// nothing: an item is a set of offsets into the text, which must outlive
// the scan. The editor changes a text by these pieces, and velhdf's checker
// reads by them. Allocation is through the seam; nothing here throws.
#ifndef VEL_HDF_SCAN_PRIV_H
#define VEL_HDF_SCAN_PRIV_H

#include <stddef.h>

#include <string_view>

#include "vel_hdf_tool_priv.h"
#include "vel_small_vec_priv.h"

// text.substr(pos, count) that never throws: pos past the end gives an
// empty view. The library is built without exceptions, and links with C.
inline std::string_view _hdf_view(std::string_view text, size_t pos,
                                  size_t count = std::string_view::npos) {
  if (pos > text.size())
    pos = text.size();
  size_t rest = text.size() - pos;
  return std::string_view(text.data() + pos, count < rest ? count : rest);
}

enum class HdfItemKind { kInclude, kComment, kBlockEnd, kBlank, kStatement };

// Statement operators: "=", ":=", ":", "{" and "<<".
enum class HdfOp { kNone, kSet, kCopy, kLink, kBlock, kMulti };

// One piece of text that the reader takes up: a line, or a multi-line
// statement with its value and terminator. Offsets are into the text.
struct HdfItem {
  HdfItemKind kind = HdfItemKind::kBlank;
  HdfOp op = HdfOp::kNone;
  size_t begin = 0;          // first byte
  size_t end = 0;            // just past the last byte the reader consumed
  size_t indent_end = 0;     // past the leading whitespace
  size_t line_end = 0;       // end of the first line, before its line feed
  size_t op_begin = 0;       // statements: the operator
  size_t op_end = 0;         // statements: just past the operator
  size_t operand_begin = 0;  // statements: the operand, trimmed, is
  size_t operand_end = 0;    // [operand_begin, operand_end)
  std::string_view name;     // statements: the name as written, maybe empty
  int line = 0;              // the reader's line counter at its first line
  int parent = -1;           // the enclosing block's item, -1 at the top level
  int close = -1;            // blocks: their "}" item, -1 when open at the end
};

struct HdfScan {
  SmallVec<HdfItem, 1> items;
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
  // Why the text breaks the reader's rules (a static string, for the line
  // lines), or null.
  const char *broken = nullptr;
};

enum class HdfScanStatus {
  kScanned,   // the whole text follows the reader's rules
  kBroken,    // it breaks them at line scan->lines, for scan->broken
  kNoMemory,  // the items could not all be held
};

// Scans text into *scan, which must be fresh. A text that holds a NUL byte
// (which would end the reading early) is broken at the line of the NUL.
// When broken or out of memory, *scan holds the items before that line.
HdfScanStatus _hdf_scan_text(std::string_view text, HdfScan *scan);

// A multi-line value read as the reader reads it, from a position (the
// line after the statement) up to its terminator line. The value is the
// text from that position to value_end: the reader's pieces are contiguous.
struct HdfMultiLine {
  size_t value_end;  // where the value ends (the terminator line begins)
  size_t end;        // where the reader goes on
  bool terminated;   // false: the value ran to the end of the text
  int reads;         // the reads it took, each counted as a line
};
HdfMultiLine _hdf_read_multiline(std::string_view text, size_t pos,
                                 std::string_view term);

// Splits text from pos into the reads that the reader makes of a multi-line
// value whose terminator has term_len bytes, and hands each to piece until
// it returns false. Returns where the reading stops. The reader reads into
// a buffer of kHdfMultiLineStep bytes that grows by as much whenever fewer
// than the terminator's length plus kHdfMultiLineSlack bytes are left; each
// read stops after a line feed or when the buffer is full. Long lines
// therefore arrive in pieces, and the reading may stop inside a line.
template <typename Piece>
size_t _hdf_for_each_piece(std::string_view text, size_t pos, size_t term_len,
                           Piece piece) {
  size_t size = kHdfMultiLineStep;
  size_t used = 0;
  while (true) {
    size_t room = size - used - 1;
    size_t n = 0;
    while (n < room && pos + n < text.size()) {
      n++;
      if (text[pos + n - 1] == '\n')
        break;
    }
    if (n == 0)
      return pos;
    pos += n;
    if (!piece(_hdf_view(text, pos - n, n)))
      return pos;
    used += n;
    if (used + term_len + kHdfMultiLineSlack > size)
      size += kHdfMultiLineStep;
  }
}

// Whether value must be written as a multi-line value: it holds a line
// feed, or begins or ends with whitespace, which a one-line value loses.
bool _hdf_needs_multiline(std::string_view value);
// Whether a reader gets value back with a line feed added when the editor
// writes it: a multi-line value always ends with one.
bool _hdf_stored_adds_lf(std::string_view value);

#endif  // VEL_HDF_SCAN_PRIV_H
