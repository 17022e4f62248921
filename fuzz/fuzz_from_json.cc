// velhdf's JSON reader on arbitrary text:
// - it never crashes, leaks or leaves the tree inconsistent, whether it
//   accepts the text or refuses it part-way;
// - what it accepts is written by the library's writer as text that reads
//   back as the same dataset (empty nodes, and the attributes of nodes
//   without a value, which the writer leaves out, aside).
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <vel_util/vel_hdf.h>
#include <vel_util/vel_str.h>

#include "../tools/velhdf_from_json.h"
#include "../tools/velhdf_tree.h"
#include "hdf_model.h"
#include "vel_hdf_tool_priv.h"

using fuzz::check;

namespace {

// The writer leaves out the attributes of a node that has no value (the
// text has no line to carry them), so they are dropped from what the text is
// compared with.
void drop_unwritten_attrs(HDF *root) {
  std::vector<HDF *> todo{root};
  while (!todo.empty()) {
    HDF *node = todo.back();
    todo.pop_back();
    if (node->value == nullptr && !node->is_link)
      _dealloc_hdf_attr(&node->attrs);
    for (HDF *c = node->child; c != nullptr; c = c->next)
      todo.push_back(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string json(reinterpret_cast<const char *>(data), size);
  HDF *hdf = fuzz::new_dataset();
  std::string error;
  bool ok = velhdf::json_to_dataset(json, hdf, &error);
  fuzz::check_consistent(hdf, "after reading JSON");
  check(ok || !error.empty(), "a refusal without a reason");
  if (ok) {
    STRING text;
    string_init(&text);
    check(hdf_dump_str(hdf, nullptr, HDF_DUMP_INDENTED, &text) == nullptr,
          "dump");
    HDF *back = fuzz::new_dataset();
    VELERR *err =
        hdf_read_string(back, text.buffer != nullptr ? text.buffer : "");
    check(err == nullptr,
          "the text written does not read back: " +
              (err != nullptr ? fuzz::innermost_message(err) : std::string()));
    drop_unwritten_attrs(hdf);
    std::string where;
    velhdf::ChildLookup lookup;
    check(velhdf::same_dataset(hdf, back, &where, &lookup),
          "the text written reads back otherwise at " + where);
    hdf_destroy(&back);
    string_clear(&text);
  }
  hdf_destroy(&hdf);
  return 0;
}
