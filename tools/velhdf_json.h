// velhdf_json.h: a dataset as JSON text.
//
// A node that has only a value becomes a JSON string. Any other node becomes
// an object: "@value" holds its value, "@link" (instead) the target path of
// a link, "@attrs" an object of its attributes in order (a key listed twice
// keeps its first value), and then come its children in order. A node with
// nothing at all is {}. Names from the text format never begin with "@",
// so these keys cannot meet a child's name. The root is always an object.
//
// Strings are JSON for every byte: '"', '\' and control bytes are escaped,
// well-formed UTF-8 is copied, and each byte that is not part of a
// well-formed UTF-8 sequence (overlong forms, surrogates and code points
// above U+10FFFF included) becomes U+FFFD, written "\ufffd".
#ifndef VELHDF_JSON_H
#define VELHDF_JSON_H

#include <string>
#include <string_view>

#include <vel_util/vel_hdf.h>

namespace velhdf {

// Appends text as a JSON string, quotes included.
void append_json_string(std::string &out, std::string_view text);

// The dataset below root as JSON, indented by two spaces per level, ending
// with a line feed.
std::string dataset_json(HDF *root);

}  // namespace velhdf

#endif  // VELHDF_JSON_H
