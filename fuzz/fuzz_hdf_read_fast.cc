// The reader's short road for plain statements against the general store:
// a text (the input up to its first NUL) read into a dataset prepared the
// same way, once each way, must give the same tree, the same lookup caches,
// level indexes, flags and ownership, and the same failure, frame by frame.
// The input's first byte chooses the preparation: a few children (enough
// for an index, or not) and a link at the top, so that the statements meet
// existing nodes, indexed levels and links; the text is then read a second
// time into what the first reading left.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <vel_util/vel_hdf.h>

#include "hdf_model.h"
#include "vel_hdf_priv.h"

using fuzz::check;

namespace {

HDF *prepared(unsigned char how) {
  HDF *hdf = fuzz::new_dataset();
  int children = how % 16;
  for (int i = 0; i < children; ++i) {
    std::string name = std::string(1, char('a' + i));
    check(hdf_set_value(hdf, name.c_str(), "v") == nullptr, "prepare");
    check(hdf_set_value(hdf, ("s." + name).c_str(), "w") == nullptr, "prepare");
  }
  if (how & 16)
    check(hdf_set_symlink(hdf, "l", "s") == nullptr, "prepare");
  if (how & 32)
    check(hdf_get_obj(hdf, "s") == nullptr ||
              hdf_set_value(hdf, "s.a", "again") == nullptr,
          "prepare");  // warms the cache of s
  return hdf;
}

VELERR *read(HDF *hdf, const std::string &text, bool fast) {
  _hdf_read_roads = fast ? kHdfRoadsAll : 0;
  VELERR *err = hdf_read_string(hdf, text.c_str());
  _hdf_read_roads = kHdfRoadsAll;
  return err;
}

std::string chain(const VELERR *err) {
  std::string out;
  for (; err != nullptr && err != VELERR_INTERNAL; err = err->next)
    out += std::string(err->function) + ":" + std::to_string(err->type) + ":" +
           err->message + "\n";
  return out;
}

// Position of node among the children of parent (-1 for null, -2 when it is
// not one of them).
int position(const HDF *parent, const HDF *node) {
  if (node == nullptr)
    return -1;
  int i = 0;
  for (const HDF *c = parent->child; c != nullptr; c = c->next, ++i)
    if (c == node)
      return i;
  return -2;
}

// Compares what the two readings left, node by node, iteratively.
void compare(HDF *a, HDF *b) {
  std::vector<std::pair<HDF *, HDF *>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    std::string where = x->name != nullptr ? x->name : "(root)";
    check((x->name == nullptr) == (y->name == nullptr) &&
              (x->name == nullptr || strcmp(x->name, y->name) == 0),
          "names differ at " + where);
    check((x->value == nullptr) == (y->value == nullptr) &&
              (x->value == nullptr || strcmp(x->value, y->value) == 0),
          "values differ at " + where);
    check(x->is_link == y->is_link && x->owns_value == y->owns_value,
          "flags differ at " + where);
    const HDF_ATTR *p = x->attrs, *q = y->attrs;
    for (; p != nullptr && q != nullptr; p = p->next, q = q->next)
      check(strcmp(p->key, q->key) == 0 && strcmp(p->value, q->value) == 0,
            "attributes differ at " + where);
    check(p == nullptr && q == nullptr, "attribute counts differ at " + where);
    check((x->hash == nullptr) == (y->hash == nullptr) &&
              (x->hash == nullptr ||
               x->hash->entry_count == y->hash->entry_count),
          "indexes differ at " + where);
    check(position(x, x->cached_child) == position(y, y->cached_child) &&
              position(x, x->cached_prev) == position(y, y->cached_prev),
          "lookup caches differ at " + where);
    check(position(x, x->last_child) == position(y, y->last_child),
          "last children differ at " + where);
    HDF *c = x->child, *d = y->child;
    for (; c != nullptr && d != nullptr; c = c->next, d = d->next)
      pending.push_back({c, d});
    check(c == nullptr && d == nullptr, "child counts differ at " + where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  text = text.substr(0, text.find('\0'));
  HDF *general = prepared(data[0]);
  HDF *fast = prepared(data[0]);
  // Read twice: the second time the statements meet the nodes, caches and
  // indexes that the first left (a dotted statement that repeats the one
  // before it then begins where that one stopped).
  for (int round = 0; round < 2; ++round) {
    VELERR *general_err = read(general, text, false);
    VELERR *fast_err = read(fast, text, true);
    check(chain(general_err) == chain(fast_err),
          "failures differ:\n" + chain(general_err) + "against\n" +
              chain(fast_err));
    compare(general, fast);
    fuzz::check_consistent(fast, "after the short road");
    verr_ignore(&general_err);
    verr_ignore(&fast_err);
  }
  hdf_destroy(&general);
  hdf_destroy(&fast);
  return 0;
}
