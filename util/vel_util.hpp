// vel_util.hpp: a header-only C++ layer over vel_util.
//
// Owners: vel::Error holds an error chain and releases it on destruction,
// vel::Hdf holds a dataset root and destroys it, vel::String holds a STRING
// and clears it, vel::Edit holds an edit of a dataset file (and its lock)
// and closes it. They are move-only; a moved-from owner is empty.
// Views: vel::Node is a non-owning handle on a node of a dataset (valid
// while the node lives), with its name, value, attributes, children and
// typed values; vel::Result<T> holds a value or the Error that explains why
// there is none. Paths are std::string_view and need not be NUL-terminated.
// Each member calls the C functions of vel_err.h, vel_hdf.h,
// vel_hdf_edit.h or vel_str.h,
// whose contracts apply unchanged; string views and pointers that members
// return point into the dataset, as they do in C, and stay valid until
// that value changes or the node is destroyed. Members that would hand out
// such a view or pointer from a temporary owner, which takes its dataset,
// string or chain with it at the end of the statement, are deleted for
// rvalues: keep the owner in a variable first. Fallible members return a
// vel::Error (empty on success) or a vel::Result. Nothing here throws,
// except std::string allocating the texts of Error::summary and traceback;
// no member turns a null C string into a std::string or std::string_view.
#ifndef VEL_UTIL_HPP
#define VEL_UTIL_HPP

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vel_err.h"
#include "vel_hdf.h"
#include "vel_hdf_edit.h"
#include "vel_str.h"

namespace vel {

// ---- STRING ----

class String {
 public:
  String() noexcept { string_init(&str_); }
  ~String() { string_clear(&str_); }
  String(String &&other) noexcept : str_(other.str_) {
    string_init(&other.str_);
  }
  String &operator=(String &&other) noexcept {
    if (this != &other) {
      string_clear(&str_);
      str_ = other.str_;
      string_init(&other.str_);
    }
    return *this;
  }
  String(const String &) = delete;
  String &operator=(const String &) = delete;

  // For the C functions that append to a STRING.
  STRING *get() noexcept { return &str_; }
  const STRING *get() const noexcept { return &str_; }

  // The text; "" before the first growth. Valid until the next change.
  const char *c_str() const &noexcept {
    return str_.buffer != nullptr ? str_.buffer : "";
  }
  const char *c_str() const && = delete;
  size_t size() const noexcept { return static_cast<size_t>(str_.length); }
  bool empty() const noexcept { return str_.length == 0; }
  std::string_view view() const &noexcept { return {c_str(), size()}; }
  std::string_view view() const && = delete;
  std::string str() const { return std::string(view()); }

  // Hands the buffer over (null when there is none): the caller frees it.
  // The string is empty afterwards.
  char *release() noexcept {
    char *buffer = str_.buffer;
    string_init(&str_);
    return buffer;
  }
  void clear() noexcept { string_clear(&str_); }

 private:
  STRING str_;
};

// ---- Error chains ----

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;
  // Takes the chain over (null, a chain, or VELERR_INTERNAL).
  explicit Error(VELERR *err) noexcept : err_(err) {}
  ~Error() { verr_ignore(&err_); }
  Error(Error &&other) noexcept : err_(other.release()) {}
  Error &operator=(Error &&other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  Error(const Error &) = delete;
  Error &operator=(const Error &) = delete;

  // True when the owner holds a failure.
  explicit operator bool() const noexcept { return err_ != nullptr; }
  VELERR *get() const noexcept { return err_; }
  // Hands the chain over to the caller; the owner is empty afterwards.
  VELERR *release() noexcept {
    VELERR *err = err_;
    err_ = nullptr;
    return err;
  }
  // Releases the chain held now and takes err over.
  void reset(VELERR *err = nullptr) noexcept {
    verr_ignore(&err_);
    err_ = err;
  }

  // verr_match: whether a record of type is in the chain (see vel_err.h).
  bool matches(int type) const noexcept { return verr_match(err_, type) != 0; }
  // "Type: message" of the innermost failure; "" for success.
  std::string summary() const {
    String str;
    verr_error_string(err_, str.get());
    return str.str();
  }
  // The whole chain in the layout of verr_log_error; "" for success.
  std::string traceback() const {
    String str;
    verr_error_traceback(err_, str.get());
    return str.str();
  }

  // Where a read failed (hdf_error_locations): a text's name and a line.
  struct Location {
    std::string_view file;
    int line;  // as the reader counts lines
  };
  // The places of the failure, innermost first: the failing statement, then
  // each include line that led to it. Views into the chain.
  class Locations {
   public:
    const Location *begin() const noexcept { return places_; }
    const Location *end() const noexcept { return places_ + held_; }
    size_t size() const noexcept { return static_cast<size_t>(held_); }
    bool empty() const noexcept { return held_ == 0; }
    const Location &operator[](size_t i) const noexcept { return places_[i]; }
    // All the chain names; more than size() only past kMax.
    int total() const noexcept { return total_; }

    // Includes nest 64 files deep at most.
    static constexpr int kMax = 72;

   private:
    friend class Error;
    explicit Locations(const VELERR *err) noexcept {
      HDF_ERROR_LOCATION raw[kMax];
      total_ = hdf_error_locations(err, raw, kMax);
      held_ = total_ < kMax ? total_ : kMax;
      for (int i = 0; i < held_; ++i)
        places_[i] = {{raw[i].file, static_cast<size_t>(raw[i].file_len)},
                      raw[i].line};
    }
    Location places_[kMax] = {};
    int held_ = 0;
    int total_ = 0;
  };
  Locations locations() const &noexcept { return Locations(err_); }
  Locations locations() const && = delete;
  // The failing statement's place, when the chain names one.
  std::optional<Location> location() const &noexcept {
    Locations all = locations();
    if (all.empty())
      return std::nullopt;
    return all[0];
  }
  std::optional<Location> location() const && = delete;
  // The failure's message without the reader's "[FILE:LINE] " in front
  // (hdf_error_message); "" for success.
  std::string_view message() const &noexcept { return hdf_error_message(err_); }
  std::string_view message() const && = delete;

 private:
  VELERR *err_ = nullptr;
};

// ---- Results ----

// A value of type T, or the Error that tells why there is none; like
// std::expected<T, Error>, without exceptions.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) noexcept : value_(std::move(value)) {}
  // A failure; an empty Error gives a result holding T().
  Result(Error err) noexcept : err_(std::move(err)) {}

  bool has_value() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return has_value(); }
  // The value. Calling it on a failure aborts the program (as
  // std::optional::value does without exceptions): test the result first.
  const T &value() const noexcept {
    if (err_)
      abort();
    return value_;
  }
  const T &operator*() const noexcept { return value(); }
  const T *operator->() const noexcept { return &value(); }
  // The value, or other on a failure.
  T value_or(T other) const noexcept { return err_ ? other : value_; }
  // The failure; empty when there is a value.
  const Error &error() const noexcept { return err_; }
  // Hands the failure over; the result then holds T().
  Error take_error() noexcept { return std::move(err_); }

 private:
  T value_{};
  Error err_;
};

// ---- C strings that may be null ----

// A value the dataset hands out as a C string, null when there is none. It
// converts to const char * for the C interface, but deliberately not to
// std::string or std::string_view, whose constructors would take a null
// pointer: use view() or value_or() for those.
class CStr {
 public:
  constexpr CStr(const char *s) noexcept : s_(s) {}
  constexpr operator const char *() const noexcept { return s_; }
  operator std::string() const = delete;
  operator std::string_view() const = delete;

  constexpr const char *c_str() const noexcept { return s_; }
  constexpr bool has_value() const noexcept { return s_ != nullptr; }
  std::optional<std::string_view> view() const noexcept {
    if (s_ == nullptr)
      return std::nullopt;
    return std::string_view(s_);
  }
  std::string_view value_or(std::string_view other) const noexcept {
    return s_ != nullptr ? std::string_view(s_) : other;
  }

 private:
  const char *s_;
};

namespace detail {

// A NUL-terminated copy of a path: on the stack, or for a long one in a
// STRING (so the allocation is the library's and a failure a VELERR). A
// path holding a NUL byte names no node: c_str() is then null.
class CPath {
 public:
  explicit CPath(std::string_view path) noexcept {
    string_init(&long_);
    if (!path.empty() && memchr(path.data(), '\0', path.size()) != nullptr)
      return;
    if (path.size() < sizeof short_) {
      if (!path.empty())
        memcpy(short_, path.data(), path.size());
      short_[path.size()] = '\0';
      c_str_ = short_;
      return;
    }
    if (path.size() > static_cast<size_t>(INT_MAX)) {
      err_ = verr_raise(VERR_NOMEM, "Unable to hold a path of %zu bytes",
                        path.size());
      return;
    }
    err_ = string_appendn(&long_, path.data(), static_cast<int>(path.size()));
    if (err_ == nullptr)
      c_str_ = long_.buffer;
  }
  ~CPath() {
    string_clear(&long_);
    verr_ignore(&err_);
  }
  CPath(const CPath &) = delete;
  CPath &operator=(const CPath &) = delete;

  const char *c_str() const noexcept { return c_str_; }
  // The failure to copy the path, handed over; null when there was none.
  VELERR *take_error() noexcept {
    VELERR *err = err_;
    err_ = nullptr;
    return err;
  }

 private:
  char short_[256];
  STRING long_;
  const char *c_str_ = nullptr;
  VELERR *err_ = nullptr;
};

// The typed values that point into the dataset rather than copy from it.
template <class T>
constexpr bool kIsView = std::is_same_v<T, std::string_view>;

// At most this many bytes of a path or value go into a message.
constexpr int kShown = 64;

inline int shown_length(std::string_view text) noexcept {
  return text.size() > static_cast<size_t>(kShown)
             ? kShown
             : static_cast<int>(text.size());
}

// The typed getters of Node::get; defval null: no default.
template <class T>
Result<T> get(HDF *node, std::string_view path, const T *defval) noexcept {
  static_assert(std::is_same_v<T, std::string_view> ||
                    std::is_same_v<T, int64_t> || std::is_same_v<T, int> ||
                    std::is_same_v<T, double> || std::is_same_v<T, bool>,
                "get<T> reads std::string_view, int64_t, int, double or bool");
  CPath name(path);
  if (VELERR *err = name.take_error())
    return Error(verr_pass(err));
  const char *text = name.c_str() != nullptr
                         ? hdf_get_value(node, name.c_str(), nullptr)
                         : nullptr;
  if (text == nullptr) {
    if (defval != nullptr)
      return *defval;
    return Error(verr_raise(VERR_NOT_FOUND, "%.*s: no such value",
                            shown_length(path), path.data()));
  }
  if constexpr (std::is_same_v<T, std::string_view>) {
    return std::string_view(text);
  } else if constexpr (std::is_same_v<T, double>) {
    double out = 0;
    VELERR *err = hdf_get_double(node, name.c_str(), 0, &out);
    if (err != nullptr)
      return Error(err);
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    int out = 0;
    VELERR *err = hdf_get_bool(node, name.c_str(), 0, &out);
    if (err != nullptr)
      return Error(err);
    return out != 0;
  } else {
    int64_t out = 0;
    VELERR *err = hdf_get_int64(node, name.c_str(), 0, &out);
    if (err != nullptr)
      return Error(err);
    if constexpr (std::is_same_v<T, int>) {
      if (out < INT_MIN || out > INT_MAX) {
        // The text converted, so it is a number between white space.
        std::string_view number(text);
        size_t first = number.find_first_not_of(" \t\n\v\f\r");
        size_t last = number.find_last_not_of(" \t\n\v\f\r");
        number = number.substr(first, last - first + 1);
        return Error(verr_raise(
            VERR_OUTOFRANGE, "%.*s: \"%.*s\"%s is out of range for int",
            shown_length(path), path.data(), shown_length(number),
            number.data(), number.size() > kShown ? "..." : ""));
      }
      return static_cast<int>(out);
    } else {
      return out;
    }
  }
}

}  // namespace detail

// ---- Nodes ----

// One attribute of a node.
struct Attr {
  std::string_view key;
  std::string_view value;
};

// A non-owning handle on a node, or on none (then every query finds
// nothing). Cheap to copy; valid while the node lives.
class Node {
 public:
  Node() noexcept = default;
  explicit Node(HDF *node) noexcept : node_(node) {}

  explicit operator bool() const noexcept { return node_ != nullptr; }
  HDF *get() const noexcept { return node_; }
  friend bool operator==(Node a, Node b) noexcept { return a.node_ == b.node_; }
  friend bool operator!=(Node a, Node b) noexcept { return a.node_ != b.node_; }

  // The node's own name (the last component of its path); "" for a root.
  std::string_view name() const noexcept {
    if (node_ == nullptr || node_->name == nullptr)
      return {};
    return {node_->name, static_cast<size_t>(node_->name_len)};
  }
  // The value (for a link, its target's); empty when there is none.
  std::optional<std::string_view> value() const noexcept {
    const char *v = hdf_obj_value(node_);
    if (v == nullptr)
      return std::nullopt;
    return std::string_view(v);
  }
  bool is_link() const noexcept { return node_ != nullptr && node_->is_link; }
  // The value of the node's first attribute called key; empty when none.
  std::optional<std::string_view> attr(std::string_view key) const noexcept {
    for (const HDF_ATTR *a = hdf_obj_attr(node_); a != nullptr; a = a->next)
      if (a->key != nullptr && key == a->key)
        return a->value != nullptr ? std::string_view(a->value)
                                   : std::string_view();
    return std::nullopt;
  }
  // The node at path below this one (links followed; "" is this node); an
  // empty handle when there is none, or when memory is short for copying
  // a path of 256 bytes or more.
  Node child(std::string_view path) const noexcept {
    detail::CPath name(path);
    return Node(name.c_str() != nullptr ? hdf_get_obj(node_, name.c_str())
                                        : nullptr);
  }

  // Steps of the iterators below.
  struct ChildSteps {
    using Raw = HDF;
    using Value = Node;
    static Node make(HDF *node) noexcept { return Node(node); }
    static HDF *next(HDF *node) noexcept { return hdf_obj_next(node); }
  };
  struct AttrSteps {
    using Raw = const HDF_ATTR;
    using Value = Attr;
    static Attr make(const HDF_ATTR *a) noexcept {
      return {a->key != nullptr ? std::string_view(a->key) : std::string_view(),
              a->value != nullptr ? std::string_view(a->value)
                                  : std::string_view()};
    }
    static const HDF_ATTR *next(const HDF_ATTR *a) noexcept { return a->next; }
  };

  // An input iterator along one of the C lists; the default one is the end.
  template <class Steps>
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = typename Steps::Value;
    using difference_type = ptrdiff_t;
    using pointer = const value_type *;
    using reference = value_type;
    Iterator() noexcept = default;
    explicit Iterator(typename Steps::Raw *at) noexcept : at_(at) {}
    value_type operator*() const noexcept { return Steps::make(at_); }
    Iterator &operator++() noexcept {
      at_ = Steps::next(at_);
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(Iterator a, Iterator b) noexcept {
      return a.at_ == b.at_;
    }
    friend bool operator!=(Iterator a, Iterator b) noexcept {
      return a.at_ != b.at_;
    }

   private:
    typename Steps::Raw *at_ = nullptr;
  };
  using ChildIterator = Iterator<ChildSteps>;
  using AttrIterator = Iterator<AttrSteps>;

  template <class It>
  class Range {
   public:
    explicit Range(It first) noexcept : first_(first) {}
    It begin() const noexcept { return first_; }
    It end() const noexcept { return It(); }
    bool empty() const noexcept { return first_ == It(); }

   private:
    It first_;
  };

  // The children in their order (for a link, its target's):
  // for (vel::Node c : node.children()) ...
  Range<ChildIterator> children() const noexcept {
    return Range<ChildIterator>(ChildIterator(hdf_obj_child(node_)));
  }
  // The node's own attributes in their order (links not followed).
  Range<AttrIterator> attrs() const noexcept {
    return Range<AttrIterator>(AttrIterator(hdf_obj_attr(node_)));
  }

  // The value at path below this node, typed: std::string_view (a view into
  // the dataset), int64_t, int, double or bool, read as hdf_get_int64,
  // hdf_get_double and hdf_get_bool read them (int: as int64_t, then
  // VERR_OUTOFRANGE beyond int). No node or no value at path fails with
  // VERR_NOT_FOUND; with a default, gives the default instead.
  template <class T>
  Result<T> get(std::string_view path) const noexcept {
    return detail::get<T>(node_, path, nullptr);
  }
  template <class T>
  Result<T> get(std::string_view path, T defval) const noexcept {
    return detail::get<T>(node_, path, &defval);
  }

 private:
  HDF *node_ = nullptr;
};

// ---- Datasets ----

class Hdf {
 public:
  // No dataset yet: call init, or adopt a root.
  Hdf() noexcept = default;
  // Takes the root over.
  explicit Hdf(HDF *root) noexcept : hdf_(root) {}
  ~Hdf() { hdf_destroy(&hdf_); }
  Hdf(Hdf &&other) noexcept : hdf_(other.release()) {}
  Hdf &operator=(Hdf &&other) noexcept {
    if (this != &other) {
      hdf_destroy(&hdf_);
      hdf_ = other.release();
    }
    return *this;
  }
  Hdf(const Hdf &) = delete;
  Hdf &operator=(const Hdf &) = delete;

  // Destroys the dataset held now (if any) and creates an empty one. On
  // failure the owner is empty.
  Error init() {
    hdf_destroy(&hdf_);
    return Error(hdf_init(&hdf_));
  }
  explicit operator bool() const noexcept { return hdf_ != nullptr; }
  HDF *get() const noexcept { return hdf_; }
  // Hands the root over to the caller (who destroys it); empty afterwards.
  HDF *release() noexcept {
    HDF *root = hdf_;
    hdf_ = nullptr;
    return root;
  }

  // Reading.
  Error read_file(const char *path) { return Error(hdf_read_file(hdf_, path)); }
  Error read_string(const char *text) {
    return Error(hdf_read_string(hdf_, text));
  }
  Error read_string_ignore(const char *text, bool ignore) {
    return Error(hdf_read_string_ignore(hdf_, text, ignore ? 1 : 0));
  }
  void register_fileload(void *ctx, HDF_FILELOAD_FUNC fileload) noexcept {
    hdf_register_fileload(hdf_, ctx, fileload);
  }

  // The root, the node at path, and typed values, as Node gives them. A
  // temporary owner gives no node and no std::string_view (they would
  // outlive the dataset), but copied values (int, double, ...) all the same.
  Node root() const &noexcept { return Node(hdf_); }
  Node root() const && = delete;
  Node child(std::string_view path) const &noexcept {
    return root().child(path);
  }
  Node child(std::string_view path) const && = delete;
  template <class T>
  Result<T> get(std::string_view path) const &noexcept {
    return root().get<T>(path);
  }
  template <class T>
  Result<T> get(std::string_view path, T defval) const &noexcept {
    return root().get<T>(path, defval);
  }
  template <class T, std::enable_if_t<!detail::kIsView<T>, int> = 0>
  Result<T> get(std::string_view path) const &&noexcept {
    return root().get<T>(path);
  }
  template <class T, std::enable_if_t<!detail::kIsView<T>, int> = 0>
  Result<T> get(std::string_view path, T defval) const &&noexcept {
    return root().get<T>(path, defval);
  }
  template <class T, std::enable_if_t<detail::kIsView<T>, int> = 0>
  Result<T> get(std::string_view path) const && = delete;
  template <class T, std::enable_if_t<detail::kIsView<T>, int> = 0>
  Result<T> get(std::string_view path, T defval) const && = delete;

  // Getters: pointers into the dataset, or the caller's default. The value
  // is a CStr: null when there is none and no default. The pointers are
  // refused from a temporary owner.
  CStr get_value(const char *name,
                 const char *defval = nullptr) const &noexcept {
    return hdf_get_value(hdf_, name, defval);
  }
  CStr get_value(const char *name,
                 const char *defval = nullptr) const && = delete;
  int get_int_value(const char *name, int defval) const noexcept {
    return hdf_get_int_value(hdf_, name, defval);
  }
  HDF *get_obj(const char *name) const &noexcept {
    return hdf_get_obj(hdf_, name);
  }
  HDF *get_obj(const char *name) const && = delete;
  HDF *get_child(const char *name) const &noexcept {
    return hdf_get_child(hdf_, name);
  }
  HDF *get_child(const char *name) const && = delete;
  HDF_ATTR *get_attr(const char *name) const &noexcept {
    return hdf_get_attr(hdf_, name);
  }
  HDF_ATTR *get_attr(const char *name) const && = delete;

  // Setters.
  Error set_value(const char *name, const char *value) {
    return Error(hdf_set_value(hdf_, name, value));
  }
  Error set_int_value(const char *name, int value) {
    return Error(hdf_set_int_value(hdf_, name, value));
  }
  Error set_symlink(const char *src, const char *dest) {
    return Error(hdf_set_symlink(hdf_, src, dest));
  }
  Error set_copy(const char *dest, const char *src) {
    return Error(hdf_set_copy(hdf_, dest, src));
  }
  Error set_attr(const char *name, const char *key, const char *value) {
    return Error(hdf_set_attr(hdf_, name, key, value));
  }

  // Tree operations.
  Error remove_tree(const char *name) {
    return Error(hdf_remove_tree(hdf_, name));
  }
  // Copies the children of src (of any dataset) under name.
  Error copy(const char *name, HDF *src) {
    return Error(hdf_copy(hdf_, name, src));
  }

  // Writing.
  Error dump_str(const char *prefix, int dump_type, String &str) const {
    return Error(hdf_dump_str(hdf_, prefix, dump_type, str.get()));
  }
  Error write_file(const char *path) const {
    return Error(hdf_write_file(hdf_, path));
  }
  Error write_file_atomic(const char *path) const {
    return Error(hdf_write_file_atomic(hdf_, path));
  }

 private:
  HDF *hdf_ = nullptr;
};

// ---- Edits that keep the text ----

// An edit of a dataset file or text (vel_hdf_edit.h): set and del change
// only the statements they must, each checked by a reading of the result,
// and commit writes the file back. Closing (or destroying) the owner drops
// what was not committed and releases the lock.
class Edit {
 public:
  // No edit yet: call open or open_string.
  Edit() noexcept = default;
  // Takes the edit over.
  explicit Edit(HDF_EDIT *ed) noexcept : ed_(ed) {}
  ~Edit() { hdf_edit_close(&ed_); }
  Edit(Edit &&other) noexcept : ed_(other.release()) {}
  Edit &operator=(Edit &&other) noexcept {
    if (this != &other) {
      hdf_edit_close(&ed_);
      ed_ = other.release();
    }
    return *this;
  }
  Edit(const Edit &) = delete;
  Edit &operator=(const Edit &) = delete;

  // Close the edit held now (if any) and open another; on failure the
  // owner is empty.
  Error open(const char *path, unsigned flags = 0) {
    hdf_edit_close(&ed_);
    return Error(hdf_edit_open(&ed_, path, flags));
  }
  Error open(const char *path, const HDF_EDIT_OPTIONS &options) {
    hdf_edit_close(&ed_);
    return Error(hdf_edit_open_options(&ed_, path, &options));
  }
  Error open_string(const char *text, unsigned flags = 0) {
    hdf_edit_close(&ed_);
    return Error(hdf_edit_open_string(&ed_, text, flags));
  }
  Error open_string(const char *text, const HDF_EDIT_OPTIONS &options) {
    hdf_edit_close(&ed_);
    return Error(hdf_edit_open_string_options(&ed_, text, &options));
  }
  explicit operator bool() const noexcept { return ed_ != nullptr; }
  HDF_EDIT *get() const noexcept { return ed_; }
  // Hands the edit over to the caller (who closes it); empty afterwards.
  HDF_EDIT *release() noexcept {
    HDF_EDIT *ed = ed_;
    ed_ = nullptr;
    return ed;
  }
  // Releases the edit and its lock now.
  void close() noexcept { hdf_edit_close(&ed_); }

  Error set(const char *name, const char *value) {
    return Error(hdf_edit_set(ed_, name, value));
  }
  Error del(const char *name) { return Error(hdf_edit_del(ed_, name)); }
  Error commit() { return Error(hdf_edit_commit(ed_)); }

  // The dataset as the edited text reads, valid until the next change;
  // not from a temporary owner.
  Node data() const &noexcept { return Node(hdf_edit_data(ed_)); }
  Node data() const && = delete;
  // The edited text into text (its earlier content replaced).
  Error text(String &text) const {
    char *copy = nullptr;
    Error err(hdf_edit_text(ed_, &copy));
    if (!err)
      err.reset(string_set(text.get(), copy));
    free(copy);
    return err;
  }

 private:
  HDF_EDIT *ed_ = nullptr;
};

}  // namespace vel

#endif  // VEL_UTIL_HPP
