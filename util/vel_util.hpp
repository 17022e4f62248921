// vel_util.hpp: a header-only C++ layer over vel_util.
//
// Three move-only owners, with no behaviour of their own beyond ownership
// and conversion: vel::Error holds an error chain and releases it on
// destruction, vel::Hdf holds a dataset root and destroys it, vel::String
// holds a STRING and clears it. Each member calls one C function, whose
// contract in vel_err.h, vel_hdf.h or vel_str.h applies unchanged; pointers
// that members return belong to the owner, as they do in C. Fallible members
// return a vel::Error, empty on success. A moved-from owner is empty. Nothing
// here throws, except std::string allocating the texts of Error.
#ifndef VEL_UTIL_HPP
#define VEL_UTIL_HPP

#include <stddef.h>

#include <string>
#include <string_view>

#include "vel_err.h"
#include "vel_hdf.h"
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
  const char *c_str() const noexcept {
    return str_.buffer != nullptr ? str_.buffer : "";
  }
  size_t size() const noexcept { return static_cast<size_t>(str_.length); }
  bool empty() const noexcept { return str_.length == 0; }
  std::string_view view() const noexcept { return {c_str(), size()}; }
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

 private:
  VELERR *err_ = nullptr;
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

  // Getters: pointers into the dataset, or the caller's default.
  const char *get_value(const char *name,
                        const char *defval = nullptr) const noexcept {
    return hdf_get_value(hdf_, name, defval);
  }
  int get_int_value(const char *name, int defval) const noexcept {
    return hdf_get_int_value(hdf_, name, defval);
  }
  HDF *get_obj(const char *name) const noexcept {
    return hdf_get_obj(hdf_, name);
  }
  HDF *get_child(const char *name) const noexcept {
    return hdf_get_child(hdf_, name);
  }
  HDF_ATTR *get_attr(const char *name) const noexcept {
    return hdf_get_attr(hdf_, name);
  }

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

}  // namespace vel

#endif  // VEL_UTIL_HPP
