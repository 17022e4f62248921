// vel_hdf_schema.cc: checks of a dataset against a schema (hdf_validate).
//
// The schema is compiled first into rules, one per schema node in
// breadth-first order, so that the rules of a node's children lie together
// and a level finds its rule by a binary search of their names; the
// compilation refuses what it does not understand before any data is
// looked at. The data is then walked depth first without recursion, each
// level of it beside the rule whose children describe it. It may call the
// public interface, the walk and the typed getters' reading of values.
#include "vel_hdf.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "vel_err_priv.h"
#include "vel_hdf_priv.h"
#include "vel_hdf_typed_priv.h"
#include "vel_small_vec_priv.h"
#include "vel_str.h"
#include "wildmat.h"

namespace {

constexpr const char kFunction[] = "hdf_validate";

enum class Type : unsigned char { kAny, kString, kInt, kDouble, kBool };

enum : unsigned {
  kRequired = 1u,
  kClosed = 2u,
  kEach = 4u,
  kHasMin = 8u,
  kHasMax = 16u,
};

// What one schema node asks of the data node at its path.
struct Rule {
  HDF *node;       // the schema node
  int32_t parent;  // its parent's rule; -1 for the schema's top
  int32_t first;   // the rules of its children: [first, first+count)
  int32_t count;
  int32_t required_first;  // its required children: Schema::required
  int32_t required_count;
  unsigned flags;
  Type type;
  HdfTypedValue min, max;  // i for kInt, d otherwise
  const char *min_text;    // the bounds as the schema writes them
  const char *max_text;
  const char *oneof;  // words between "|", or null
  const char *match;  // a wildmat pattern, or null
};

struct Schema {
  SmallVec<Rule, 8> rules;
  // by_name[first .. first+count) are the rules of one node's children,
  // sorted by name.
  SmallVec<int32_t, 8> by_name;
  SmallVec<int32_t, 8> required;
};

// ---- Compiling the schema ----

// The path of rule from the schema's top, for messages: cut at its front
// when it does not fit.
void rule_path(Schema &s, int32_t rule, char *out, size_t size) {
  char *end = out + size - 1;
  char *at = end;
  *at = '\0';
  for (int32_t r = rule; r > 0; r = s.rules.data()[r].parent) {
    const HDF *node = s.rules.data()[r].node;
    size_t len = size_t(node->name_len) + (at != end ? 1 : 0);
    if (len + 3 > size_t(at - out)) {
      at -= 3;
      memcpy(at, "...", 3);
      break;
    }
    if (at != end)
      *--at = '.';
    at -= node->name_len;
    memcpy(at, node->name, size_t(node->name_len));
  }
  if (at == end) {
    const char *own = hdf_obj_name(s.rules.data()[rule].node);
    snprintf(out, size, "%s", own != nullptr ? own : "<root>");
    return;
  }
  memmove(out, at, size_t(end - at) + 1);
}

VELERR *malformed(Schema &s, int32_t rule, const char *why) {
  char path[160];
  rule_path(s, rule, path, sizeof path);
  return VEL_RAISE_AS(kFunction, VERR_ASSERT, "Invalid schema at %s: %s", path,
                      why);
}

bool is_flag_word(const char *key) {
  return strcmp(key, "required") == 0 || strcmp(key, "closed") == 0 ||
         strcmp(key, "each") == 0;
}

// Reads one attribute into r; a message in why when it is not understood.
bool read_attr(Rule *r, const HDF_ATTR *a, char *why, size_t size) {
  const char *key = a->key;
  const char *value = a->value != nullptr ? a->value : "1";
  if (is_flag_word(key)) {
    HdfTypedValue on;
    if (_hdf_parse_typed(HdfTyped::kBool, value, &on) != HdfParsed::kOk) {
      snprintf(why, size, "%s=\"%.64s\" is not a boolean", key, value);
      return false;
    }
    unsigned flag = key[0] == 'r' ? kRequired : key[0] == 'c' ? kClosed : kEach;
    r->flags = on.i != 0 ? r->flags | flag : r->flags & ~flag;
    return true;
  }
  if (strcmp(key, "type") == 0) {
    static const char *const kNames[] = {"string", "int", "double", "bool"};
    static const Type kTypes[] = {Type::kString, Type::kInt, Type::kDouble,
                                  Type::kBool};
    for (size_t i = 0; i < 4; ++i)
      if (strcmp(value, kNames[i]) == 0) {
        r->type = kTypes[i];
        return true;
      }
    snprintf(why, size,
             "type=\"%.64s\" is none of string, int, double and bool", value);
    return false;
  }
  if (strcmp(key, "min") == 0 || strcmp(key, "max") == 0) {
    (key[1] == 'i' ? r->min_text : r->max_text) = value;
    r->flags |= key[1] == 'i' ? kHasMin : kHasMax;
    return true;
  }
  if (strcmp(key, "oneof") == 0 || strcmp(key, "match") == 0) {
    if (value[0] == '\0') {
      snprintf(why, size, "%s is empty", key);
      return false;
    }
    (key[0] == 'o' ? r->oneof : r->match) = value;
    return true;
  }
  snprintf(why, size, "unknown attribute \"%.64s\"", key);
  return false;
}

// Reads a bound as the rule's type reads numbers.
bool read_bound(const Rule &r, const char *text, HdfTypedValue *out) {
  HdfTyped as = r.type == Type::kInt ? HdfTyped::kInt64 : HdfTyped::kDouble;
  return _hdf_parse_typed(as, text, out) == HdfParsed::kOk;
}

int compare_bounds(const Rule &r) {
  if (r.type == Type::kInt)
    return r.min.i < r.max.i ? -1 : r.min.i > r.max.i;
  return r.min.d < r.max.d ? -1 : r.min.d > r.max.d;
}

VELERR *read_rule(Schema &s, int32_t index) {
  Rule &r = s.rules.data()[index];
  char why[200];
  if (r.node->is_link)
    return malformed(s, index, "a schema node cannot be a link");
  for (const HDF_ATTR *a = r.node->attrs; a != nullptr; a = a->next)
    if (!read_attr(&r, a, why, sizeof why))
      return malformed(s, index, why);
  if ((r.flags & (kHasMin | kHasMax)) == 0)
    return nullptr;
  if (r.type == Type::kString || r.type == Type::kBool)
    return malformed(s, index, "min and max bound numbers only");
  const char *wanted = r.type == Type::kInt ? "an integer" : "a number";
  if ((r.flags & kHasMin) && !read_bound(r, r.min_text, &r.min)) {
    snprintf(why, sizeof why, "min=\"%.64s\" is not %s", r.min_text, wanted);
    return malformed(s, index, why);
  }
  if ((r.flags & kHasMax) && !read_bound(r, r.max_text, &r.max)) {
    snprintf(why, sizeof why, "max=\"%.64s\" is not %s", r.max_text, wanted);
    return malformed(s, index, why);
  }
  if ((r.flags & kHasMin) && (r.flags & kHasMax) && compare_bounds(r) > 0)
    return malformed(s, index, "min is greater than max");
  return nullptr;
}

bool name_less(const HDF *a, const HDF *b) {
  int n = std::min(a->name_len, b->name_len);
  int c = memcmp(a->name, b->name, size_t(n));
  return c != 0 ? c < 0 : a->name_len < b->name_len;
}

VELERR *no_memory() {
  return VEL_RAISE_AS(kFunction, VERR_NOMEM,
                      "Unable to allocate memory to check against a schema");
}

VELERR *compile(HDF *top, Schema &s) {
  Rule root{};
  root.node = top;
  root.parent = -1;
  if (!s.rules.push_back(root))
    return no_memory();
  for (size_t i = 0; i < s.rules.size(); ++i) {
    int32_t index = int32_t(i);
    if (VELERR *err = read_rule(s, index))
      return err;
    s.rules.data()[i].first = int32_t(s.rules.size());
    for (HDF *c = s.rules.data()[i].node->child; c != nullptr; c = c->next) {
      if (s.rules.size() >= size_t(INT32_MAX))
        return malformed(s, index, "too many schema nodes");
      Rule child{};
      child.node = c;
      child.parent = index;
      if (!s.rules.push_back(child))
        return no_memory();
      s.rules.data()[i].count++;
    }
  }
  if (!s.by_name.reserve(s.rules.size()))
    return no_memory();
  for (size_t i = 0; i < s.rules.size(); ++i)
    s.by_name.push_back(int32_t(i));
  Rule *rules = s.rules.data();
  for (size_t i = 0; i < s.rules.size(); ++i) {
    Rule &r = rules[i];
    int32_t *level = s.by_name.data() + r.first;
    std::sort(level, level + r.count, [rules](int32_t a, int32_t b) {
      return name_less(rules[a].node, rules[b].node);
    });
    r.required_first = int32_t(s.required.size());
    for (int32_t k = r.first; k < r.first + r.count; ++k)
      if (rules[k].flags & kRequired) {
        if (!s.required.push_back(k))
          return no_memory();
        r.required_count++;
      }
  }
  return nullptr;
}

// The rule of the child of rule named like node, or -1.
int32_t find_child(Schema &s, const Rule &rule, const HDF *node) {
  const int32_t *level = s.by_name.data() + rule.first;
  const Rule *rules = s.rules.data();
  const int32_t *end = level + rule.count;
  const int32_t *at = std::lower_bound(
      level, end, node,
      [rules](int32_t r, const HDF *n) { return name_less(rules[r].node, n); });
  if (at == end || name_less(node, rules[*at].node))
    return -1;
  return *at;
}

// ---- Links met on the way ----

// The (rule, target) pairs whose levels have been walked after a link, so
// that data whose links lead to the same nodes over and over is walked
// once for each schema node, not once for each way to it.
class SeenLinks {
 public:
  SeenLinks() = default;
  SeenLinks(const SeenLinks &) = delete;
  SeenLinks &operator=(const SeenLinks &) = delete;
  ~SeenLinks() { vel_free(slots_); }

  enum class Added { kNew, kSeen, kNoMemory };
  // members tells the level of an "each" node's members from its own.
  Added add(int32_t rule, bool members, const HDF *target) {
    if ((count_ + 1) * 2 > capacity_ && !grow())
      return Added::kNoMemory;
    int64_t key = int64_t(rule) * 2 + (members ? 1 : 0);
    size_t at = slot_of(key, target);
    if (slots_[at].target != nullptr)
      return Added::kSeen;
    slots_[at] = {target, key};
    ++count_;
    return Added::kNew;
  }

 private:
  struct Slot {
    const HDF *target;
    int64_t key;
  };

  static size_t hash(int64_t key, const HDF *target) {
    uint64_t x = uint64_t(uintptr_t(target)) ^ (uint64_t(key) << 31);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9u;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebu;
    return size_t(x ^ (x >> 31));
  }
  // The slot holding the pair, or the empty slot where it belongs.
  size_t slot_of(int64_t key, const HDF *target) const {
    size_t at = hash(key, target) & (capacity_ - 1);
    while (slots_[at].target != nullptr &&
           (slots_[at].target != target || slots_[at].key != key))
      at = (at + 1) & (capacity_ - 1);
    return at;
  }
  bool grow() {
    size_t capacity = capacity_ != 0 ? capacity_ * 2 : 16;
    auto *slots = static_cast<Slot *>(vel_calloc(capacity, sizeof(Slot)));
    if (slots == nullptr)
      return false;
    Slot *old = slots_;
    size_t old_capacity = capacity_;
    slots_ = slots;
    capacity_ = capacity;
    for (size_t i = 0; i < old_capacity; ++i)
      if (old[i].target != nullptr)
        slots_[slot_of(old[i].key, old[i].target)] = old[i];
    vel_free(old);
    return true;
  }

  Slot *slots_ = nullptr;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

// ---- Walking the data ----

// One level of the data being walked: the children of owner, described by
// the children of rule; or, for a members frame, the members of an "each"
// node, each of which is such a level.
struct Frame {
  int32_t rule;
  bool members;
  HDF *next;        // the next child of the level to look at
  size_t path_len;  // the path's length at the owner
  uint64_t serial;  // marks the rules of the children found in this level
  int32_t found_required;
  HDF *placed;  // where a child it lacks is placed: the owner, or the
                // first of its children with a place; null for none
};

class Walk {
 public:
  Walk(Schema &s, HdfViolationSink sink, void *ctx)
      : s_(s), sink_(sink), ctx_(ctx) {
    string_init(&path_);
  }
  ~Walk() { string_clear(&path_); }
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  VELERR *run(HDF *data, int *count);

 private:
  VELERR *report(HDF *node, const char *fmt, ...) VEL_PRINTF(3, 4);
  VELERR *check_value(const Rule &r, HDF *node, const char *value);
  VELERR *visit(int32_t rule, HDF *node);
  VELERR *enter(int32_t rule, bool members, HDF *owner, bool through_link);
  VELERR *step();
  VELERR *finish(const Frame &f);
  VELERR *push_name(const HDF *node);
  // The path of the node at hand; the top is shown by its own name.
  const char *shown_path() const {
    return path_.length > 0 ? path_.buffer : top_name_;
  }
  void pop_to(size_t len) {
    path_.length = int(len);
    if (path_.buffer != nullptr)
      path_.buffer[len] = '\0';
  }

  Schema &s_;
  HdfViolationSink sink_;
  void *ctx_;
  STRING path_;
  SmallVec<Frame, 8> frames_;
  SmallVec<uint64_t, 8> stamps_;  // by rule: the serial of the level that
                                  // last found a data node for it
  uint64_t serial_ = 0;
  SeenLinks seen_;
  int count_ = 0;
  const char *top_name_ = "<root>";
};

bool has_place(HDF *node) {
  return hdf_obj_location(node, nullptr, nullptr) != 0;
}

// The node whose place a violation of node names: node itself when a read
// placed it (a link's own line, a value's), else the first of its
// children that has a place (a block's first line that holds a value);
// null for none. Costs node's children, which no other walk looks at.
HDF *placed(HDF *node) {
  if (node == nullptr || has_place(node))
    return node;
  if (node->is_link)
    return nullptr;
  for (HDF *c = node->child; c != nullptr; c = c->next)
    if (has_place(c))
      return c;
  return nullptr;
}

// What a link leads to; null for a link to nothing.
HDF *resolved(HDF *node) {
  if (!node->is_link)
    return node;
  HDF *target;
  return _walk_hdf(node->top, node->value, &target) == 0 ? target : nullptr;
}

VELERR *Walk::push_name(const HDF *node) {
  VELERR *err = nullptr;
  if (path_.length > 0)
    err = string_append(&path_, ".");
  if (err == nullptr)
    err = string_appendn(&path_, node->name, node->name_len);
  return err != nullptr ? VEL_PASS_AS(kFunction, err) : nullptr;
}

VELERR *Walk::report(HDF *node, const char *fmt, ...) {
  char text[2 * kHdfQuotedSize + 128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ++count_;
  HdfViolation v;
  v.node = node;
  v.path = shown_path();
  v.text = text;
  return sink_(ctx_, &v);
}

bool is_choice(const char *words, const char *value) {
  size_t len = strlen(value);
  for (const char *w = words;; ++w) {
    const char *bar = strchr(w, '|');
    size_t n = bar != nullptr ? size_t(bar - w) : strlen(w);
    if (n == len && memcmp(w, value, n) == 0)
      return true;
    if (bar == nullptr)
      return false;
    w = bar;
  }
}

VELERR *Walk::check_value(const Rule &r, HDF *node, const char *value) {
  // Quoted only for a message: most values break no rule.
  char shown[kHdfQuotedSize];
  auto quoted = [&shown, value]() {
    _hdf_quote_value(value, shown);
    return shown;
  };
  bool numeric = r.type == Type::kInt || r.type == Type::kDouble ||
                 (r.flags & (kHasMin | kHasMax)) != 0;
  if (numeric || r.type == Type::kBool) {
    HdfTyped as = r.type == Type::kInt    ? HdfTyped::kInt64
                  : r.type == Type::kBool ? HdfTyped::kBool
                                          : HdfTyped::kDouble;
    HdfTypedValue got;
    HdfParsed why = _hdf_parse_typed(as, value, &got);
    if (why == HdfParsed::kNoLocale)
      return VEL_RAISE_ERRNO_AS(kFunction, VERR_SYSTEM,
                                "Unable to make the C locale to read %s",
                                shown_path());
    if (why == HdfParsed::kRange)
      return report(node, "%s is out of range for %s", quoted(),
                    _hdf_typed_range(as));
    if (why != HdfParsed::kOk)
      return report(node, "%s is not %s", quoted(), _hdf_typed_what(as));
    if (numeric) {
      bool is_int = as == HdfTyped::kInt64;
      if ((r.flags & kHasMin) && (is_int ? got.i < r.min.i : got.d < r.min.d))
        if (VELERR *err = report(node, "%s is less than the minimum %.64s",
                                 quoted(), r.min_text))
          return err;
      if ((r.flags & kHasMax) && (is_int ? got.i > r.max.i : got.d > r.max.d))
        if (VELERR *err = report(node, "%s is greater than the maximum %.64s",
                                 quoted(), r.max_text))
          return err;
    }
  }
  if (r.oneof != nullptr && !is_choice(r.oneof, value)) {
    char words[kHdfQuotedSize];
    _hdf_quote_value(r.oneof, words);
    if (VELERR *err = report(node, "%s is not one of %s", quoted(), words))
      return err;
  }
  if (r.match != nullptr && !wildmat(value, r.match)) {
    char pattern[kHdfQuotedSize];
    _hdf_quote_value(r.match, pattern);
    if (VELERR *err = report(node, "%s does not match %s", quoted(), pattern))
      return err;
  }
  return nullptr;
}

// Checks the data node at the path against rule, and enters its level
// when the rule describes one.
VELERR *Walk::visit(int32_t rule, HDF *node) {
  const Rule &r = s_.rules.data()[rule];
  HDF *target = resolved(node);
  const char *value = target != nullptr ? target->value : nullptr;
  bool leaf = r.count == 0 && (r.flags & (kClosed | kEach)) == 0;
  if (value == nullptr && leaf && (r.flags & kRequired))
    return report(placed(node), "is required to have a value");
  if (value != nullptr)
    if (VELERR *err = check_value(r, target, value))
      return err;
  if (leaf)
    return nullptr;
  return enter(rule, (r.flags & kEach) != 0, target, node->is_link != 0);
}

// owner is null for a link to nothing: a level without children.
VELERR *Walk::enter(int32_t rule, bool members, HDF *owner, bool through_link) {
  if (through_link && owner != nullptr)
    switch (seen_.add(rule, members, owner)) {
      case SeenLinks::Added::kNew: break;
      case SeenLinks::Added::kSeen: return nullptr;
      case SeenLinks::Added::kNoMemory: return no_memory();
    }
  Frame f{};
  f.rule = rule;
  f.members = members;
  f.next = owner != nullptr ? owner->child : nullptr;
  f.path_len = size_t(path_.length);
  f.serial = ++serial_;
  // Below the top only: the top's first value is no place for what the
  // whole text lacks.
  f.placed =
      owner != nullptr && f.path_len > 0 && has_place(owner) ? owner : nullptr;
  if (!frames_.push_back(f))
    return no_memory();
  return nullptr;
}

// Reports the required children that a level lacks.
VELERR *Walk::finish(const Frame &f) {
  const Rule &r = s_.rules.data()[f.rule];
  if (f.members || f.found_required == r.required_count)
    return nullptr;
  const int32_t *required = s_.required.data() + r.required_first;
  for (int32_t i = 0; i < r.required_count; ++i) {
    int32_t k = required[i];
    if (stamps_.data()[k] == f.serial)
      continue;
    if (VELERR *err = push_name(s_.rules.data()[k].node))
      return err;
    if (VELERR *err = report(f.placed, "is required"))
      return err;
    pop_to(f.path_len);
  }
  return nullptr;
}

// Takes the next child of the innermost level.
VELERR *Walk::step() {
  Frame &f = frames_.back();
  pop_to(f.path_len);
  HDF *child = f.next;
  if (child == nullptr) {
    Frame done = f;
    frames_.pop();
    return finish(done);
  }
  f.next = child->next;
  if (f.placed == nullptr && f.path_len > 0 && has_place(child))
    f.placed = child;
  int32_t rule = f.rule;
  if (VELERR *err = push_name(child))
    return err;
  if (f.members)
    return enter(rule, false, resolved(child), child->is_link != 0);
  const Rule &r = s_.rules.data()[rule];
  int32_t found = find_child(s_, r, child);
  if (found < 0) {
    if (r.flags & kClosed)
      return report(placed(child), "is not in the schema");
    return nullptr;
  }
  stamps_.data()[found] = f.serial;
  if (s_.rules.data()[found].flags & kRequired)
    f.found_required++;
  return visit(found, child);
}

VELERR *Walk::run(HDF *data, int *count) {
  if (!stamps_.reserve(s_.rules.size()))
    return no_memory();
  for (size_t i = 0; i < s_.rules.size(); ++i)
    stamps_.push_back(0);
  const char *own = hdf_obj_name(data);
  top_name_ = own != nullptr ? own : "<root>";
  VELERR *err = visit(0, data);
  while (err == nullptr && !frames_.empty())
    err = step();
  *count = count_;
  return err;
}

}  // namespace

VELERR *_hdf_validate_each(HDF *data, HDF *schema, HdfViolationSink sink,
                           void *ctx, int *count) {
  *count = 0;
  if (data == nullptr || schema == nullptr || sink == nullptr)
    return VEL_RAISE_AS(kFunction, VERR_ASSERT,
                        "Invalid call to hdf_validate: NULL %s",
                        data == nullptr     ? "data"
                        : schema == nullptr ? "schema"
                                            : "sink");
  Schema s;
  if (VELERR *err = compile(schema, s))
    return err;
  Walk walk(s, sink, ctx);
  return walk.run(data, count);
}

namespace {

// Writes each violation into report, one line each, and keeps the first
// for the failure's message.
struct Collect {
  STRING *report;
  char first[256];
  bool have_first;
};

VELERR *collect(void *ctx, const HdfViolation *v) {
  auto *c = static_cast<Collect *>(ctx);
  const char *file;
  int line;
  bool where = v->node != nullptr && hdf_obj_location(v->node, &file, &line);
  if (!c->have_first) {
    if (where)
      snprintf(c->first, sizeof c->first, "%s:%d: %s: %s", file, line, v->path,
               v->text);
    else
      snprintf(c->first, sizeof c->first, "%s: %s", v->path, v->text);
    c->have_first = true;
  }
  if (c->report == nullptr)
    return nullptr;
  VELERR *err = where ? string_appendf(c->report, "%s:%d: %s: %s\n", file, line,
                                       v->path, v->text)
                      : string_appendf(c->report, "%s: %s\n", v->path, v->text);
  return err != nullptr ? VEL_PASS_AS(kFunction, err) : nullptr;
}

}  // namespace

VELERR *hdf_validate(HDF *data, HDF *schema, STRING *report) {
  Collect c;
  c.report = report;
  c.have_first = false;
  int count;
  if (VELERR *err = _hdf_validate_each(data, schema, collect, &c, &count))
    return err;
  if (count == 0)
    return nullptr;
  return VEL_RAISE_AS(kFunction, VERR_PARSE, "%s", c.first);
}
