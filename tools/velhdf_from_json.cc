// velhdf_from_json.cc: JSON text as a dataset.
#include "velhdf_from_json.h"

#include <string.h>

#include <unordered_map>
#include <vector>

#include "vel_hdf_tool_priv.h"
#include "velhdf_edit.h"
#include "velhdf_tree.h"

namespace velhdf {
namespace {

// The empty string is refused on its own, as the loop would let it pass.
bool is_name(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!vel_is_component_char(c))
      return false;
  return true;
}

// Narrower than is_name: the message in attrs allows letters and digits but no underscore.
bool is_key(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s)
    if (!vel_is_key_char(c))
      return false;
  return true;
}

// A token of a JSON Pointer: "~" written "~0", "/" written "~1".
std::string pointer_token(std::string_view name) {
  std::string token;
  // One pass over the source characters, so the "~" that stands in for a "/" is not escaped again:
  // "a/b~c" becomes "a~1b~0c".
  for (char c : name) {
    if (c == '~')
      token += "~0";
    else if (c == '/')
      token += "~1";
    else
      token += c;
  }
  return token;
}

// Appends one code point in one to four bytes: U+00E9 gives C3 A9 and U+20AC gives E2 82 AC. There
// is no range check here. The caller, Parser::string, passes at most 0x10FFFF and has already
// refused lone surrogates.
void append_utf8(std::string &out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Reads the text once from left to right and stores members as they are read, so after a failure
// the root may be partly filled. Open objects and arrays are kept on stack_ and not on the call
// stack. A method that fails puts the message in error_ and returns false, and its caller must
// stop there so that the first message stands.
class Parser {
 public:
  Parser(std::string_view in, HDF *root) : in_(in), root_(root) {}
  bool run(std::string *error);

 private:
  // An object or array being read, and the node it fills.
  struct Level {
    HDF *node;
    HDF *parent;       // null for the root
    std::string name;  // the node's name in parent
    bool array;
    long index;  // arrays: the next element's name
    // "@link": the target, stored once the object ends, so that the
    // children are stored into the node itself and not through the link.
    bool has_link = false;
    std::string link;
  };

  // False at the end of the text, so callers can test for a character without a bounds check of
  // their own.
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  void skip_space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' ||
                                 in_[pos_] == '\n' || in_[pos_] == '\r'))
      pos_++;
  }
  bool expect(char c) {
    skip_space();
    if (!at(c))
      return syntax(std::string("'") + c + "'");
    pos_++;
    skip_space();
    return true;
  }
  std::string place() const;  // of pos_, for messages
  bool syntax(const std::string &expected);
  // A place in the document: the member name of the level below the first
  // levels levels of the stack, and maybe a key below that. Its JSON
  // Pointer is made only for a message, so that deep documents with many
  // members cost no more than flat ones.
  struct Place {
    // Counts the root, which has no name of its own: with "a" open below the root, levels 2 and
    // name "b" give "/a/b", and key "@link" makes it "/a/b/@link".
    size_t levels;
    // This and key are views of strings held by the caller, so a Place must not outlive them.
    std::string_view name;
    std::string_view key = {};
    // Kept apart from key because an empty key is possible in JSON and still has to show in the
    // pointer.
    bool has_key = false;
  };
  std::string pointer_of(const Place &place) const {
    std::string out;
    for (size_t i = 1; i < place.levels && i < stack_.size(); i++)
      out += "/" + pointer_token(stack_[i].name);
    out += "/" + pointer_token(place.name);
    if (place.has_key)
      out += "/" + pointer_token(place.key);
    return out;
  }
  bool refuse(const Place &place, const std::string &why) {
    error_ = "at " + pointer_of(place) + ": " + why;
    return false;
  }
  bool string(std::string *out);
  bool hex4(unsigned long *code);
  bool number(std::string *out);
  bool scalar(const Place &pointer, std::string *out);
  bool member(size_t level);
  bool own_part(size_t level, const std::string &name, const Place &pointer);
  bool attrs(HDF *node, const Place &pointer);
  bool set(HDF *node, const char *name, const std::string &value, int link,
           const Place &pointer, HDF **stored = nullptr);
  bool forget(HDF *node, const Place &pointer);

  std::string_view in_;
  size_t pos_ = 0;
  HDF *root_;
  std::vector<Level> stack_;
  std::string error_;
};

std::string Parser::place() const {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos_ && i < in_.size(); i++) {
    column++;
    if (in_[i] == '\n') {
      line++;
      column = 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool Parser::syntax(const std::string &expected) {
  error_ = place() + ": expected " + expected;
  return false;
}

bool Parser::hex4(unsigned long *code) {
  // Checked once for all four digits, so the loop can index without a bounds test. On a bad digit
  // pos_ stays on it, and the message names that place.
  if (in_.size() - pos_ < 4)
    return syntax("four hexadecimal digits");
  *code = 0;
  for (int i = 0; i < 4; i++, pos_++) {
    char c = in_[pos_];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0)
      return syntax("four hexadecimal digits");
    *code = *code * 16 + unsigned(digit);
  }
  return true;
}

// Reads from the opening quote to just past the closing one, decoding escapes into *out. Bytes
// from 0x80 up are copied as they are, with no check that they form UTF-8.
bool Parser::string(std::string *out) {
  if (!at('"'))
    return syntax("a string");
  pos_++;
  out->clear();
  while (true) {
    if (pos_ >= in_.size())
      return syntax("the end of the string");
    // Unsigned, since a plain char may be signed and would make the bytes of a UTF-8 sequence look
    // like control bytes below 0x20.
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      pos_++;
      return true;
    }
    if (c < 0x20)
      return syntax("no control byte in a string (escape it)");
    if (c != '\\') {
      *out += static_cast<char>(c);
      pos_++;
      continue;
    }
    pos_++;
    // At the end of the text e becomes NUL, which no case takes, so a backslash with nothing after
    // it ends in the default error.
    char e = pos_ < in_.size() ? in_[pos_++] : '\0';
    switch (e) {
      case '"': *out += '"'; continue;
      case '\\': *out += '\\'; continue;
      case '/': *out += '/'; continue;
      case 'b': *out += '\b'; continue;
      case 'f': *out += '\f'; continue;
      case 'n': *out += '\n'; continue;
      case 'r': *out += '\r'; continue;
      case 't': *out += '\t'; continue;
      case 'u': break;
      default:
        pos_--;
        return syntax(
            "an escape: \\\", \\\\, \\/, \\b, \\f, \\n, \\r, \\t or \\u");
    }
    unsigned long code;
    if (!hex4(&code))
      return false;
    // A low surrogate is valid only as the second half of a pair, which is read below, so one met
    // here stands alone.
    if (code >= 0xDC00 && code <= 0xDFFF)
      return syntax("a high surrogate before a low one");
    if (code >= 0xD800 && code <= 0xDBFF) {
      unsigned long low;
      if (in_.substr(pos_, 2) != "\\u")
        return syntax("a low surrogate after a high one");
      pos_ += 2;
      if (!hex4(&low))
        return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return syntax("a low surrogate after a high one");
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(*out, code);
  }
}

bool Parser::number(std::string *out) {
  size_t start = pos_;
  auto digits = [&]() {
    size_t from = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9')
      pos_++;
    return pos_ > from;
  };
  if (at('-'))
    pos_++;
  if (at('0'))
    pos_++;
  else if (!digits())
    return syntax("a digit");
  if (at('.')) {
    pos_++;
    if (!digits())
      return syntax("a digit after '.'");
  }
  if (at('e') || at('E')) {
    pos_++;
    if (at('+') || at('-'))
      pos_++;
    if (!digits())
      return syntax("a digit in the exponent");
  }
  out->assign(in_.substr(start, pos_ - start));
  return true;
}

bool Parser::scalar(const Place &pointer, std::string *out) {
  if (at('{') || at('['))
    return refuse(pointer, "a string, number, true, false or null goes here");
  if (at('"'))
    return string(out);
  if (at('-') || (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'))
    return number(out);
  for (const char *word : {"true", "false", "null"}) {
    // What follows the word is not looked at here: in "truex" the x is refused by the caller,
    // which wants a comma or a closing bracket. The word null becomes an empty value.
    if (in_.substr(pos_, strlen(word)) == word) {
      pos_ += strlen(word);
      out->assign(strcmp(word, "null") == 0 ? "" : word);
      return true;
    }
  }
  return syntax("a value");
}

bool Parser::set(HDF *node, const char *name, const std::string &value,
                 int link, const Place &pointer, HDF **stored) {
  // The store is given a C string, which would end at the NUL and lose the rest of the value.
  if (value.find('\0') != std::string::npos)
    return refuse(pointer, "a value cannot hold U+0000 (a NUL byte)");
  // A value takes the form an edit would give it, with a line feed added to a multi-line one that
  // lacks it, while a link's target is stored unchanged. A null name means the node itself, as for
  // "@value".
  std::string text = link ? value : stored_value(value);
  VELERR *err =
      _hdf_store(node, name, text.c_str(), HdfOwn::kCopy,
                 link ? HdfAs::kLink : HdfAs::kValue, nullptr, stored);
  if (err == nullptr)
    return true;
  const VELERR *raise = err;
  while (raise->next != nullptr && raise->next != VELERR_INTERNAL)
    raise = raise->next;
  bool known = err != VELERR_INTERNAL;
  std::string message = known ? raise->message : "out of memory";
  verr_ignore(&err);
  return refuse(pointer, "cannot store the value: " + message);
}

// A member given again in an object replaces the earlier one whole, as JSON
// parsers commonly take it: what the earlier one gave its node (children and
// attributes; the store has replaced its value or link) goes, and the node
// keeps its place among its siblings.
bool Parser::forget(HDF *node, const Place &pointer) {
  _dealloc_hdf_attr(&node->attrs);
  // Takes the first child anew each time, as removing it changes the list. For a node just created
  // there is nothing to remove.
  while (node->child != nullptr) {
    VELERR *err = hdf_remove_tree(node, node->child->name);
    if (err != nullptr) {
      verr_ignore(&err);
      return refuse(pointer, "cannot replace the member given before");
    }
  }
  return true;
}

// Replaces the node's attributes; a key given twice keeps its first place
// and its last value.
bool Parser::attrs(HDF *node, const Place &pointer) {
  if (!at('{'))
    return refuse(pointer, "@attrs is an object of strings");
  pos_++;
  skip_space();
  // The new attributes are built in a list of their own, and the node's old ones go only after the
  // whole object has been read. An error on the way leaves the node as it was.
  HDF_ATTR *list = nullptr;
  HDF_ATTR **tail = &list;
  std::unordered_map<std::string, HDF_ATTR *> by_key;
  bool ok = true;
  if (at('}')) {
    pos_++;
  } else {
    while (ok) {
      std::string key, value;
      ok = string(&key) && expect(':');
      Place where{pointer.levels, pointer.name, key, true};
      if (ok && !is_key(key))
        ok = refuse(where, "'" + key +
                               "' is not an attribute key (ASCII letters and "
                               "digits)");
      ok = ok && scalar(where, &value);
      if (ok && value.find('\0') != std::string::npos)
        ok = refuse(where, "a value cannot hold U+0000 (a NUL byte)");
      if (!ok)
        break;
      // The map finds the entry of a repeated key, while the list keeps the order:
      // {"a":1,"b":2,"a":3} gives a=3, then b=2.
      HDF_ATTR *&entry = by_key[key];
      if (entry != nullptr) {
        vel_free(entry->value);
      } else {
        entry = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
        if (entry != nullptr) {
          *tail = entry;
          // A new entry is linked in before its key and value are copied, so if a copy fails, the
          // release of list at the end covers it too.
          tail = &entry->next;
          entry->key = _strndup(key.c_str(), int(key.size()));
        }
      }
      if (entry != nullptr)
        entry->value = _strndup(value.c_str(), int(value.size()));
      if (entry == nullptr || entry->key == nullptr || entry->value == nullptr)
        ok = refuse(where, "out of memory");
      skip_space();
      if (ok && at(',')) {
        pos_++;
        skip_space();
        continue;
      }
      if (ok && !at('}'))
        ok = syntax("',' or '}'");
      pos_++;
      break;
    }
  }
  // Also done for an empty object, so "@attrs": {} takes away attributes given earlier.
  if (ok)
    _dealloc_hdf_attr(&node->attrs);
  if (ok && list != nullptr) {
    bool taken = false;
    // The node's present value is passed along with the list, so that setting attributes leaves
    // the value as it is.
    VELERR *err = _hdf_store(node, nullptr, node->value, HdfOwn::kCopy,
                             HdfAs::kValue, list, nullptr, &taken);
    // Once the store has taken the list it belongs to the node, and releasing it below as well
    // would free it twice.
    if (taken)
      list = nullptr;
    if (err != nullptr)
      ok = refuse(pointer, "out of memory");
    verr_ignore(&err);
  }
  _dealloc_hdf_attr(&list);
  return ok;
}

// "@value", "@link" and "@attrs": the parts of the node at stack_[level].
bool Parser::own_part(size_t level, const std::string &name,
                      const Place &pointer) {
  Level &top = stack_[level];
  // Only the root has no parent. The check comes first, so all three names are refused there.
  if (top.parent == nullptr)
    return refuse(pointer,
                  "the root has no value, link or attributes in the "
                  "text format");
  if (name == "@attrs")
    return attrs(top.node, pointer);
  if (name != "@value" && name != "@link")
    return refuse(pointer, "'" + name + "' is not a name of the text format");
  std::string value;
  if (!scalar(pointer, &value))
    return false;
  if (name == "@value") {
    // A value and a link exclude each other in either order: this catches "@value" after "@link",
    // and the test of node->value below catches the reverse.
    if (top.has_link)
      return refuse(pointer, "a link has no value of its own");
    return set(top.node, nullptr, value, 0, pointer);
  }
  // The text holds a link's target as the rest of its line, trimmed.
  if (value.find('\n') != std::string::npos ||
      (!value.empty() &&
       (vel_is_space(value.front()) || vel_is_space(value.back()))))
    return refuse(pointer,
                  "a link's target is one line without white space at its "
                  "ends");
  if (top.node->value != nullptr)
    return refuse(pointer, "a link has no value of its own");
  if (value.find('\0') != std::string::npos)
    return refuse(pointer, "a value cannot hold U+0000 (a NUL byte)");
  // Only noted here; run stores the link when the object closes. A second "@link" replaces the
  // first.
  top.has_link = true;
  top.link = std::move(value);
  return true;
}

// One member of the object (or element of the array) at stack_[level].
bool Parser::member(size_t level) {
  // An array element is named by its position, so ["x","y"] under a gives a.0 = x and a.1 = y. A
  // scalar is stored at once, while an object or array is only opened here and its members are
  // read by later turns of run.
  std::string name;
  if (stack_[level].array) {
    name = std::to_string(stack_[level].index++);
  } else if (!string(&name) || !expect(':')) {
    return false;
  }
  skip_space();
  Place pointer{level + 1, name};
  if (!stack_[level].array && !name.empty() && name[0] == '@')
    return own_part(level, name, pointer);
  if (!is_name(name))
    return refuse(pointer, "'" + name +
                               "' is not a name of the text format (ASCII "
                               "letters, digits and _)");
  HDF *node = stack_[level].node;
  if (!at('{') && !at('[')) {
    std::string value;
    HDF *stored = nullptr;
    // The order matters: set stores the new value and hands back the node, then forget clears what
    // an earlier member of the same name left. {"a":{"b":1},"a":2} ends as a = 2 without b.
    return scalar(pointer, &value) &&
           set(node, name.c_str(), value, 0, pointer, &stored) &&
           forget(stored, pointer);
  }
  // The root counts as a level, so at most kJsonMaxDepth objects and arrays are open at once. The
  // bracket is not yet consumed, and the message points at it.
  if (stack_.size() >= kJsonMaxDepth) {
    error_ = place() + ": nested deeper than " + std::to_string(kJsonMaxDepth) +
             " levels";
    return false;
  }
  bool array = at('[');
  pos_++;
  // A key given again finds its node by the level's index, and the store
  // takes its value or link away.
  HDF *child = nullptr;
  // The node is made when the bracket opens, so an empty object or array still leaves a node,
  // without a value.
  VELERR *err = _hdf_store(node, name.c_str(), nullptr, HdfOwn::kCopy,
                           HdfAs::kValue, nullptr, &child);
  if (err != nullptr) {
    verr_ignore(&err);
    return refuse(pointer, "out of memory");
  }
  if (!forget(child, pointer))
    return false;
  // This may move the levels in memory, so no reference to a Level may be used after it; run
  // therefore passes an index.
  stack_.push_back({child, node, name, array, 0, false, {}});
  return true;
}

// Each turn of the loop either closes the innermost level or reads one member of it, until the
// root closes. The text must start with an object or array; a bare scalar is refused.
bool Parser::run(std::string *error) {
  skip_space();
  bool ok = at('{') || at('[') || syntax("an object or an array");
  if (ok) {
    stack_.push_back({root_, nullptr, "", at('['), 0, false, {}});
    pos_++;
  }
  bool first = true;  // the innermost open level has no member yet
  while (ok && !stack_.empty()) {
    skip_space();
    char close = stack_.back().array ? ']' : '}';
    if (at(close)) {
      Level &done = stack_.back();
      // The closing level is left out of the count because its own name is given as the last step
      // before "@link".
      Place link_place{stack_.size() - 1, done.name, "@link", true};
      // The text writes a link's children below its name, where reading
      // stores them through the link: they would not come back its own.
      if (done.has_link && done.node->child != nullptr)
        ok = refuse(link_place, "a link has no children of its own");
      else
        ok = !done.has_link ||
             set(done.parent, done.name.c_str(), done.link, 1, link_place);
      if (!ok)
        break;
      pos_++;
      stack_.pop_back();
      // The level now on top has just had a member completed, so a comma or its closing bracket
      // must follow.
      first = false;
      continue;
    }
    if (!first && !at(','))
      ok = syntax(std::string("',' or '") + close + "'");
    else if (!first)
      pos_++;
    skip_space();
    size_t depth = stack_.size();
    ok = ok && member(depth - 1);
    // A deeper stack means that member opened an object or array, which may close at once or start
    // without a comma. Otherwise a member was finished at this level.
    first = stack_.size() > depth;
  }
  skip_space();
  if (ok && pos_ != in_.size())
    ok = syntax("the end of the text");
  if (!ok)
    *error = error_;
  return ok;
}

}  // namespace

// Adds to what root already holds and sets *error only on failure. A byte order mark is dropped
// before parsing, so the columns in messages do not count it.
bool json_to_dataset(std::string_view json, HDF *root, std::string *error) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (json.substr(0, kByteOrderMark.size()) == kByteOrderMark)
    json.remove_prefix(kByteOrderMark.size());
  return Parser(json, root).run(error);
}

}  // namespace velhdf
