// velhdf_check.cc: what the reader forgives, found by reading as it does.
#include "velhdf_check.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include <vel_util/vel_files.h>

#include "vel_hdf_tool_priv.h"

namespace velhdf {
namespace {

// Hands the checker a view into the text that the FileTexts keeps, with its full length, so NUL
// bytes stay visible and nothing is copied here.
VELERR *check_load(void *ctx, HDF *hdf, const char *name, const char **text,
                   size_t *len) noexcept {
  std::string_view found;
  VELERR *err;
  try {
    err = static_cast<FileTexts *>(ctx)->load(hdf, name, &found);
  } catch (const std::bad_alloc &) {
    // The function is noexcept, so an exception that left it would end the program; running out of
    // memory becomes an error record instead.
    return verr_raise(VERR_NOMEM, "Unable to load %s", name);
  }
  if (err != nullptr)
    return verr_pass(err);
  *text = found.data();
  *len = found.size();
  return nullptr;
}

VELERR *load_text(void *ctx, HDF *hdf, const char *filename,
                  char **contents) noexcept {
  std::string_view text;
  VELERR *err;
  try {
    err = static_cast<FileTexts *>(ctx)->load(hdf, filename, &text);
  } catch (const std::bad_alloc &) {
    return verr_raise(VERR_NOMEM, "Unable to load %s", filename);
  }
  if (err != nullptr)
    return verr_pass(err);
  // The view's length bounds the search, since a string_view need not end in NUL. A text "ab\0cd"
  // gives len 2 and a copy of 3 bytes.
  size_t len = strnlen(text.data(), text.size());
  *contents = static_cast<char *>(vel_malloc(len + 1));
  if (*contents == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to copy the text of %s", filename);
  memcpy(*contents, text.data(), len);
  (*contents)[len] = '\0';
  return nullptr;
}

}  // namespace

void register_texts(HDF *hdf, FileTexts *texts) {
  hdf_register_fileload(hdf, texts, load_text);
}

bool check_read(HDF *hdf, const char *name, FileTexts &texts,
                CheckResult *result) {
  *result = CheckResult();
  HdfCheckResult found;
  HdfCheckStatus status =
      _hdf_check_read(hdf, name, &texts, check_load, &found);
  // Turned back into the exception, which main reports with exit status 3.
  if (status == HdfCheckStatus::kNoMemory)
    throw std::bad_alloc();
  for (size_t i = 0; i < found.findings.size(); i++)
    result->warnings.push_back({found.findings[i].file, found.findings[i].line,
                                found.findings[i].text});
  // A std::string cannot be built from a null pointer; without a failed file the field stays
  // empty.
  if (found.failed_file != nullptr)
    result->failed_file = found.failed_file;
  result->failed_line = found.failed_line;
  return status == HdfCheckStatus::kRead;
}

void DiskTexts::serve_first(std::string name, std::string text) {
  first_name_ = std::move(name);
  first_text_ = std::move(text);
  has_first_ = true;
  served_ = false;
}

VELERR *DiskTexts::load(HDF *hdf, const char *name, std::string_view *text) {
  // Noted before the served text is considered, so that an include following standard input is not
  // taken for the first file.
  bool first = !first_asked_;
  first_asked_ = true;
  // Served once per reading: a later request for the same name goes on to the search below.
  if (has_first_ && !served_ && first_name_ == name) {
    served_ = true;
    *text = first_text_;
    return nullptr;
  }
  // The path found is the key in files_, so different names that lead to one path share one text.
  std::string found = name;
  if (name[0] != '/') {
    char full[256];
    if (VELERR *err = _hdf_search_include(hdf, name, full))
      return verr_pass(err);
    found = full;
  }
  auto known = files_.find(found);
  if (known == files_.end()) {
    char *raw = nullptr;
    int len = 0;
    // The file a reading begins with may be a pipe, as for cat; an include
    // is loaded as the reader loads it.
    if (VELERR *err = first ? ve_load_file_len(found.c_str(), &raw, &len)
                            : _hdf_load_include(found.c_str(), &raw, &len))
      return verr_pass(err);
    std::string loaded;
    // raw is a malloc buffer that no object owns, so it must be freed here when the copy throws.
    try {
      loaded.assign(raw, static_cast<size_t>(len));
    } catch (...) {
      free(raw);
      throw;
    }
    free(raw);
    // Adding to a std::map does not move the strings it already holds, so views handed out earlier
    // stay valid.
    known = files_.emplace(found, std::move(loaded)).first;
  }
  *text = known->second;
  return nullptr;
}

}  // namespace velhdf
