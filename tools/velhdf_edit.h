// velhdf_edit.h: editing the text of a dataset file in place.
//
// scan_text is the library's scanner (vel_hdf_scan_priv.h), its items
// copied with their names for the checker. TextEditor changes only the
// statements that define the requested paths, removes the lines of deleted
// subtrees and adds new statements; every other byte of the text stays as
// it was. The lines it writes end as the text's first line
// does, with CR LF or LF. What the result reads as is the caller's to check:
// links, copies (":=") and included files can make a text edit mean more
// than the request, and the caller compares the datasets before using it.
#ifndef VELHDF_EDIT_H
#define VELHDF_EDIT_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <unordered_map>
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

class TextEditor {
 public:
  // text, and old (the dataset that text reads as, includes and all), must
  // outlive the editor; old must stay unchanged until the last plan_set,
  // plan_del or resolve.
  TextEditor(std::string_view text, Scan scan, HDF *old);

  // Where a store to path lands in old (canonical_path), and the node there
  // (null when missing). False when its links cannot be followed.
  bool resolve(const Path &path, Path *where, HDF **node);

  // Plans storing value at path: in place of the last statement of the text
  // that sets it, else as a new statement at the end of the innermost block
  // that encloses it, else at the top level. A path given again replaces
  // its earlier value. False with *error when path cannot be followed
  // through its links or the text has no place to add it.
  bool plan_set(const Path &path, std::string value, std::string *error);
  // Plans taking out every statement and block of the text that stores
  // into the subtree at path. Returns false when there is none.
  bool plan_del(const Path &path);

  // The planned sets, by the paths they store into (links resolved).
  size_t set_count() const { return sets_.size(); }
  const Path &set_path(size_t i) const { return sets_[i].path; }
  // Moves set i on to its next placement, for when the text does not read
  // back as planned (an include later in the text sets the path again, for
  // instance); false when it has none left.
  bool next_placement(size_t i);

  // The edited text.
  std::string render() const;

 private:
  struct Placement {
    int item;  // the statement replaced, or the block added to
    bool replace;
  };
  struct Set {
    Path path;
    std::string value;
    std::vector<Placement> places;  // in order of preference
    size_t current = 0;
  };

  // Ends a line the editor writes: CR LF in a text whose first line ends so
  // (only LF after a CR that the line holds already), else LF.
  void end_line(std::string &out) const;
  std::string replacement(const Item &item, const std::string &value) const;
  std::string addition(int block, const Path &path,
                       const std::string &value) const;
  size_t addition_offset(int block) const;
  std::string indent_of(int block) const;

  std::string_view text_;
  bool crlf_ = false;
  Scan scan_;
  Resolver resolver_;
  // Per item, where it stores (statements) or reads into (blocks), links
  // resolved, as a path of resolver_'s table; -1 when its links could not
  // be followed (and for items that are not statements).
  std::vector<int> target_;
  // Per path of the table (indexes beyond the end: none): the last
  // statement that stores a value there, the last block that reads into it
  // and that new lines may be added to, and the first statement that
  // stores there, each statement linking to the next one, by next_item_.
  std::vector<int> last_set_;
  std::vector<int> last_block_;
  std::vector<int> first_item_;
  std::vector<int> next_item_;
  // Per block (index item + 1; 0 for the top level): its last statement.
  std::vector<int> last_statement_;
  std::vector<Set> sets_;
  std::unordered_map<int, size_t> set_of_;  // by path: its index in sets_
  std::vector<std::pair<size_t, size_t>> removed_;
};

}  // namespace velhdf

#endif  // VELHDF_EDIT_H
