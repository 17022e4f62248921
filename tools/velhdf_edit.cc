// velhdf_edit.cc: the items of a dataset text, for velhdf's checker.
#include "velhdf_edit.h"

#include <string.h>

#include <new>
#include <utility>

#include "vel_hdf_scan_priv.h"

namespace velhdf {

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

}  // namespace velhdf
