// velhdf_json.cc: a dataset as JSON text.
#include "velhdf_json.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <unordered_set>
#include <vector>

namespace velhdf {
namespace {

bool in(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at
// text[i], or 0 (the table of well-formed byte sequences of Unicode 3.9).
size_t utf8_sequence(std::string_view text, size_t i) {
  auto at = [&](size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  unsigned char b0 = at(0);
  unsigned char low = 0x80, high = 0xBF;
  size_t len = 0;
  if (in(b0, 0xC2, 0xDF)) {
    len = 2;
  } else if (in(b0, 0xE0, 0xEF)) {
    len = 3;
    if (b0 == 0xE0)
      low = 0xA0;
    if (b0 == 0xED)
      high = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    len = 4;
    if (b0 == 0xF0)
      low = 0x90;
    if (b0 == 0xF4)
      high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (!in(at(1), low, high))
    return 0;
  for (size_t k = 2; k < len; k++)
    if (!in(at(k), 0x80, 0xBF))
      return 0;
  return len;
}

void indent(std::string &out, size_t level) {
  out.append(2 * std::min(level, kJsonIndentLevels), ' ');
}

// A node written as a plain JSON string.
bool is_plain(const HDF *node) {
  return node->value != nullptr && !node->is_link && node->attrs == nullptr &&
         node->child == nullptr;
}

void append_attrs(std::string &out, const HDF_ATTR *attr) {
  std::set<std::string_view> seen;
  out += '{';
  for (; attr != nullptr; attr = attr->next) {
    if (!seen.insert(attr->key).second)
      continue;
    if (seen.size() > 1)
      out += ", ";
    append_json_string(out, attr->key);
    out += ": ";
    append_json_string(out, attr->value != nullptr ? attr->value : "");
  }
  out += '}';
}

// Writes "{" and the node's own members at the given level; false when
// there were none.
bool open_object(std::string &out, const HDF *node, size_t level) {
  out += '{';
  bool any = false;
  auto member = [&](const char *key) {
    out += any ? ",\n" : "\n";
    any = true;
    indent(out, level);
    append_json_string(out, key);
    out += ": ";
  };
  if (node->is_link) {
    member("@link");
    append_json_string(out, node->value != nullptr ? node->value : "");
  } else if (node->value != nullptr) {
    member("@value");
    append_json_string(out, node->value);
  }
  if (node->attrs != nullptr) {
    member("@attrs");
    append_attrs(out, node->attrs);
  }
  return any;
}

class NullSink : public JsonSink {
 public:
  void write(std::string_view) override {}
};

// Writes one dataset (or subtree) in pieces of about kPiece bytes.
class JsonWriter {
 public:
  JsonWriter(HDF *top, bool follow_links, JsonSink &sink, std::string_view path)
      : top_(top), follow_(follow_links), sink_(sink), path_(path) {}

  bool write(HDF *node, bool as_object, std::string *error);

 private:
  static constexpr size_t kPiece = 64 * 1024;

  // One frame per open object: its node, the next child to write, whether
  // it has no member yet, and whether it was reached through a link.
  struct Frame {
    HDF *node;
    HDF *next;
    bool empty;
    bool linked;
    std::string_view name;  // as written in the parent object
  };

  void flush(bool all) {
    if (out_.size() >= kPiece || (all && !out_.empty())) {
      sink_.write(out_);
      out_.clear();
    }
  }
  // What child of parent (null: child is the node written) stands for:
  // itself, or with links followed, the node it resolves to. Null with
  // *error_ set when it cannot be written.
  HDF *resolve(HDF *parent, HDF *child, bool *linked);
  // Writes node as a member value at level (its members one deeper);
  // pushes a frame when it becomes an object.
  bool value(HDF *node, size_t level, bool linked, std::string_view name);
  // The member path of child, for messages.
  std::string path_of(const HDF *child) const;

  HDF *top_;
  bool follow_;
  JsonSink &sink_;
  std::string_view path_;  // of the node written
  std::string out_;
  std::vector<Frame> stack_;
  std::unordered_set<const HDF *>
      open_;  // nodes of the frames, to follow links
  long budget_ = kJsonFollowBudget;
  std::string error_;
};

std::string JsonWriter::path_of(const HDF *child) const {
  std::string path(path_);
  if (!path.empty())
    path += '.';
  for (const Frame &frame : stack_) {
    if (frame.name.empty())
      continue;
    path.append(frame.name);
    path += '.';
  }
  if (child->name != nullptr)
    path.append(child->name, size_t(child->name_len));
  return path;
}

HDF *JsonWriter::resolve(HDF *parent, HDF *child, bool *linked) {
  if (!follow_ || !child->is_link)
    return child;
  *linked = true;
  const char *to = child->value != nullptr ? child->value : "";
  // Looked up by its name, the link itself counts among the links followed,
  // as in a look-up of its path: its target alone would allow one more.
  HDF *target = parent != nullptr ? hdf_get_obj(parent, child->name)
                                  : hdf_get_obj(top_, to);
  const char *why = target == nullptr
                        ? "it leads nowhere (a missing node, a cycle of "
                          "links, or too many links)"
                    : open_.count(target) != 0 ? "it leads back into itself"
                                               : nullptr;
  if (why == nullptr)
    return target;
  error_ =
      "cannot follow the link " + path_of(child) + " to " + to + ": " + why;
  return nullptr;
}

bool JsonWriter::value(HDF *node, size_t level, bool linked,
                       std::string_view name) {
  if (linked && --budget_ < 0) {
    error_ = "links lead to more than " + std::to_string(kJsonFollowBudget) +
             " nodes";
    return false;
  }
  if (is_plain(node)) {
    append_json_string(out_, node->value);
    return true;
  }
  bool members = open_object(out_, node, level + 1);
  stack_.push_back({node, node->child, !members, linked, name});
  if (follow_)
    open_.insert(node);
  return true;
}

bool JsonWriter::write(HDF *node, bool as_object, std::string *error) {
  bool ok = true;
  if (as_object) {
    stack_.push_back(
        {node, node->child, !open_object(out_, node, 1), false, {}});
    open_.insert(node);
  } else {
    bool linked = false;
    HDF *shown = resolve(nullptr, node, &linked);
    ok = shown != nullptr && value(shown, 0, linked, {});
  }
  while (ok && !stack_.empty()) {
    flush(false);
    size_t level = stack_.size();
    Frame &frame = stack_.back();
    if (frame.next == nullptr) {
      if (!frame.empty) {
        out_ += '\n';
        indent(out_, level - 1);
      }
      out_ += '}';
      open_.erase(frame.node);
      stack_.pop_back();
      continue;
    }
    HDF *child = frame.next;
    frame.next = child->next;
    out_ += frame.empty ? "\n" : ",\n";
    frame.empty = false;
    bool linked = frame.linked;
    indent(out_, level);
    std::string_view name(child->name, size_t(child->name_len));
    append_json_string(out_, name);
    out_ += ": ";
    HDF *shown = resolve(frame.node, child, &linked);
    ok = shown != nullptr && value(shown, level, linked, name);
  }
  if (!ok) {
    *error = error_;
    return false;
  }
  out_ += '\n';
  flush(true);
  return true;
}

}  // namespace

void append_json_string(std::string &out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t len = utf8_sequence(text, i);
      if (len == 0) {
        out += "\\ufffd";
        i++;
      } else {
        out.append(text.substr(i, len));
        i += len;
      }
      continue;
    }
    i++;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

bool write_json(HDF *node, bool as_object, bool follow_links, JsonSink &sink,
                std::string *error, std::string_view path) {
  HDF *top = node->top != nullptr ? node->top : node;
  if (follow_links) {
    NullSink nothing;
    if (!JsonWriter(top, true, nothing, path).write(node, as_object, error))
      return false;
  }
  return JsonWriter(top, follow_links, sink, path)
      .write(node, as_object, error);
}

}  // namespace velhdf
