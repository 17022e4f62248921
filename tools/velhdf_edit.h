// velhdf_edit.h: how the library's edits write a value, for from-json,
// which writes values as they do (set and del edit through vel_hdf_edit.h).
#ifndef VELHDF_EDIT_H
#define VELHDF_EDIT_H

#include <string>
#include <string_view>

namespace velhdf {

// What a reader gets back for value as an edit writes it: a multi-line value
// always ends with a line feed, so one is added when it lacks it.
std::string stored_value(std::string_view value);

}  // namespace velhdf

#endif  // VELHDF_EDIT_H
