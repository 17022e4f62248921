// velhdf_json.cc: a dataset as JSON text.
#include "velhdf_json.h"

#include <stddef.h>
#include <string.h>

#include <set>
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

void indent(std::string &out, size_t level) { out.append(2 * level, ' '); }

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

std::string dataset_json(HDF *root) {
  // One frame per open object: the next child to write, and whether the
  // object has no member yet. Iterative, for trees of any depth.
  struct Frame {
    HDF *next;
    bool empty;
  };
  std::string out;
  std::vector<Frame> stack;
  stack.push_back({root->child, !open_object(out, root, 1)});
  while (!stack.empty()) {
    size_t level = stack.size();
    Frame &frame = stack.back();
    if (frame.next == nullptr) {
      if (!frame.empty) {
        out += '\n';
        indent(out, level - 1);
      }
      out += '}';
      stack.pop_back();
      continue;
    }
    HDF *child = frame.next;
    frame.next = child->next;
    out += frame.empty ? "\n" : ",\n";
    frame.empty = false;
    indent(out, level);
    append_json_string(out, child->name);
    out += ": ";
    if (is_plain(child)) {
      append_json_string(out, child->value);
      continue;
    }
    bool members = open_object(out, child, level + 1);
    stack.push_back({child->child, !members});
  }
  out += '\n';
  return out;
}

}  // namespace velhdf
