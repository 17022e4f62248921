// velhdf_files.h: the files that set and del read.
//
// An edit holds FILE's lock while it reads, so it must never wait on what it
// reads: it reads regular files only, opened without blocking, and refuses a
// pipe, FIFO or device. An edit also reads FILE's includes several times
// (the text as it is, the edited text, maybe more placements), and each of
// those reads must see the same includes, or a neighbour's edit of an
// include in between would look like a change the edit made: FileCache
// reads each include once and hands out that text from then on.
#ifndef VELHDF_FILES_H
#define VELHDF_FILES_H

#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include <vel_util/vel_hdf.h>

namespace velhdf {

// Reads the regular file at path whole into *text, and its status into *st
// (which may be null), without blocking: anything but a regular file is
// refused (VERR_IO). A missing file is VERR_NOT_FOUND; the other failures
// are those of the library's ve_load_file.
VELERR *load_regular(const char *path, std::string *text, struct stat *st);

// A file loader (hdf_register_fileload) for the reads of one edit. The
// first request of the name given to expect() during a read gets the text
// given with it; every other name is looked up along the load paths (as the
// reader does without a loader), read once with load_regular and then
// served from memory, so that all reads of the edit see the same text.
class FileCache {
 public:
  // The next read takes the file named name from text, which must outlive
  // that read.
  void expect(const std::string &name, const std::string *text);
  static VELERR *load(void *ctx, HDF *hdf, const char *filename,
                      char **contents) noexcept;

 private:
  VELERR *find(HDF *hdf, const char *filename, const std::string **text);

  std::string name_;
  const std::string *text_ = nullptr;
  bool served_ = true;
  // The file that a name, with the load paths in force, was found as.
  std::unordered_map<std::string, std::string> found_;
  // The text of each file read, by the name it was found as.
  std::unordered_map<std::string, std::string> texts_;
};

}  // namespace velhdf

#endif  // VELHDF_FILES_H
