// velhdf_edit.cc: how the library's edits write a value.
#include "velhdf_edit.h"

#include "vel_hdf_scan_priv.h"

namespace velhdf {

std::string stored_value(std::string_view value) {
  std::string stored(value);
  if (_hdf_stored_adds_lf(value))
    stored += '\n';
  return stored;
}

}  // namespace velhdf
