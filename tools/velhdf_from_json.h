// velhdf_from_json.h: JSON text as a dataset.
//
// Objects become nodes, arrays nodes whose children are named 0, 1, 2 ...,
// and scalars values: a string as it is, a number as written, true and
// false as those words, null as the empty value. The keys that the JSON
// writer (velhdf_json.h) gives a node's own parts are read back: "@value"
// (its value), "@link" (the path it links to) and "@attrs" (an object of its
// attributes). A value that begins or ends with white space or holds a line
// feed is stored as the text format can write it, ending with a line feed
// (velhdf::stored_value).
//
// The parser keeps its own stack, never deeper than kJsonMaxDepth, and
// looks at each byte of the text once: hostile text cannot exhaust the
// call stack, and its work is linear in its size.
#ifndef VELHDF_FROM_JSON_H
#define VELHDF_FROM_JSON_H

#include <string>
#include <string_view>

#include <vel_util/vel_hdf.h>

namespace velhdf {

// Objects and arrays nested at once; the dataset's blocks may nest as deep.
constexpr size_t kJsonMaxDepth = 1000;

// Reads json (an object or an array, after an optional UTF-8 byte-order
// mark) into root, normally a new dataset. A member name given twice in one
// object (an attribute key in "@attrs" too) takes the last one's content in
// the first one's place. False with *error when the text is not JSON, or
// holds what the dataset cannot: a name that is not a name of the text
// format (ASCII letters, digits and "_"), a value with a NUL byte, a link
// with a value or children. *error names the JSON path (a JSON Pointer) or
// the line and column. root is then partly filled.
bool json_to_dataset(std::string_view json, HDF *root, std::string *error);

}  // namespace velhdf

#endif  // VELHDF_FROM_JSON_H
