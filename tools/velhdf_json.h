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
//
// The output is indented by two spaces per level up to kJsonIndentLevels
// levels and no further, so its size stays linear in the dataset's however
// deep it is. It is handed to a sink in pieces of bounded size.
#ifndef VELHDF_JSON_H
#define VELHDF_JSON_H

#include <stddef.h>

#include <string>
#include <string_view>

#include <vel_util/vel_hdf.h>

namespace velhdf {

constexpr size_t kJsonIndentLevels = 32;
// With links followed, at most this many nodes are written in place of
// links (each link followed counts one more): a link may lead to a large
// subtree, or to a node that links back, many times over.
constexpr long kJsonFollowBudget = 1000000;

// Receives the output in pieces.
class JsonSink {
 public:
  virtual void write(std::string_view text) = 0;

 protected:
  ~JsonSink() = default;
};

// Appends text as a JSON string, quotes included.
void append_json_string(std::string &out, std::string_view text);

// Writes node and its subtree as JSON, ending with a line feed: as an object
// when as_object (the root), otherwise as a member value would be. With
// follow_links, each link is written as the node it resolves to (from
// node's root); a link that resolves to nothing, a link back to a node
// whose subtree is being written (a cycle) or more than kJsonFollowBudget
// nodes through links make it fail: false with *error saying why, and
// nothing written (the links are followed once without output first).
// path names node in messages (empty for the root).
bool write_json(HDF *node, bool as_object, bool follow_links, JsonSink &sink,
                std::string *error, std::string_view path = {});

}  // namespace velhdf

#endif  // VELHDF_JSON_H
