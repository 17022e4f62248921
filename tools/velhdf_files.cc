// velhdf_files.cc: the files that set and del read.
#include "velhdf_files.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "vel_hdf_tool_priv.h"

namespace velhdf {
namespace {

// Size of the name buffer of hdf_search_path (255 bytes and a NUL).
constexpr size_t kFullSize = 256;

VELERR *refuse_irregular(const char *path) {
  return verr_raise(VERR_IO,
                    "File %s is not a regular file (set and del read no pipes, "
                    "FIFOs or devices)",
                    path);
}

}  // namespace

VELERR *load_regular(const char *path, std::string *text, struct stat *st) {
  text->clear();
  // Looked at before it is opened: opening a device or a FIFO can wait, or
  // do something.
  struct stat before;
  if (vel_io_stat(path, &before) != 0) {
    if (errno == ENOENT)
      return verr_raise(VERR_NOT_FOUND, "File %s not found", path);
    return verr_raise_errno(VERR_SYSTEM, "Unable to stat file %s", path);
  }
  if (!S_ISREG(before.st_mode))
    return refuse_irregular(path);
  // The file may have been replaced since: without blocking, and looked at
  // again through the descriptor.
  int fd = vel_io_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return verr_raise(VERR_NOT_FOUND, "File %s not found", path);
    return verr_raise_errno(VERR_SYSTEM, "Unable to open file %s", path);
  }
  struct stat now;
  VELERR *err = nullptr;
  if (vel_io_fstat(fd, &now) != 0)
    err = verr_raise_errno(VERR_SYSTEM, "Unable to stat file %s", path);
  else if (!S_ISREG(now.st_mode))
    err = refuse_irregular(path);
  else if (now.st_size >= INT_MAX) {
    errno = EFBIG;
    err = verr_raise_errno(VERR_SYSTEM, "Unable to read file %s", path);
  }
  if (err == nullptr) {
    // The size seen now, or less when the file shrinks meanwhile, as the
    // library's ve_load_file reads.
    size_t size = static_cast<size_t>(now.st_size);
    text->resize(size);
    size_t done = 0;
    while (done < size) {
      ssize_t got = vel_io_read(fd, &(*text)[done], size - done);
      if (got == 0)
        break;
      if (got < 0) {
        if (errno == EINTR)
          continue;
        err = verr_raise_errno(VERR_SYSTEM, "Unable to read file %s", path);
        break;
      }
      done += static_cast<size_t>(got);
    }
    text->resize(done);
  }
  vel_io_close(fd);
  if (err != nullptr) {
    text->clear();
    return err;
  }
  if (st != nullptr)
    *st = now;
  return nullptr;
}

void FileCache::expect(const std::string &name, const std::string *text) {
  name_ = name;
  text_ = text;
  served_ = false;
}

VELERR *FileCache::find(HDF *hdf, const char *filename,
                        const std::string **text) {
  if (!served_ && name_ == filename) {
    served_ = true;
    *text = text_;
    return nullptr;
  }
  // A relative name is looked up along the load paths in force where the
  // include line stands, which the files read may have changed.
  std::string key(filename);
  std::string full(filename);
  if (filename[0] != '/') {
    key += '\0';
    for (HDF *dir = hdf_get_child(hdf, "hdf.loadpaths"); dir != nullptr;
         dir = hdf_obj_next(dir)) {
      if (const char *value = hdf_obj_value(dir)) {
        key += value;
        key += '\0';
      }
    }
    auto found = found_.find(key);
    if (found != found_.end()) {
      full = found->second;
    } else {
      char path[kFullSize];
      if (VELERR *err = _hdf_search_include(hdf, filename, path))
        return verr_pass(err);
      full = path;
      found_.emplace(key, full);
    }
  }
  auto read = texts_.find(full);
  if (read == texts_.end()) {
    std::string loaded;
    if (VELERR *err = load_regular(full.c_str(), &loaded, nullptr))
      return verr_pass(err);
    read = texts_.emplace(full, std::move(loaded)).first;
  }
  *text = &read->second;
  return nullptr;
}

VELERR *FileCache::load(void *ctx, HDF *hdf, const char *filename,
                        char **contents) noexcept {
  *contents = nullptr;
  const std::string *text = nullptr;
  VELERR *err;
  try {
    err = static_cast<FileCache *>(ctx)->find(hdf, filename, &text);
  } catch (const std::bad_alloc &) {
    return verr_raise(VERR_NOMEM, "Unable to allocate memory to load file %s",
                      filename);
  }
  if (err != nullptr)
    return verr_pass(err);
  // find sets text whenever it returns no error.
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
  *contents = vel_strndup(text->data(), text->size());
  if (*contents == nullptr)
    return verr_raise(VERR_NOMEM, "Unable to allocate memory to load file %s",
                      filename);
  return nullptr;
}

}  // namespace velhdf
