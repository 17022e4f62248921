// velhdf_check.h: what the reader forgives, found by reading as it does.
//
// check_read runs the library's checker (_hdf_check_read,
// vel_hdf_tool_priv.h), which reads a file into a dataset the way the
// library's reader does with a file loader registered, statement by
// statement through the same store routine, so that it sees the dataset as
// each line found it; the texts come from a FileTexts, which the library's
// reader can be given too (register_texts), so that both see the same
// files. Its warnings are what the reader accepts silently: a block never
// closed, a "}" that ends the reading early, a multi-line value without its
// terminator line, a copy of nothing, a link to nothing, a NUL byte, a
// value given twice in one file, an include in a block that does not see
// the root's load paths, a terminator line padded past the reader's piece,
// a line that looks like an include but is a comment, a byte-order mark
// and a value holding " # ".
#ifndef VELHDF_CHECK_H
#define VELHDF_CHECK_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <vel_util/vel_hdf.h>

namespace velhdf {

// The texts of the files of a read, by the name an include line or the
// caller gives, with every byte (a NUL byte included).
class FileTexts {
 public:
  FileTexts() = default;
  FileTexts(const FileTexts &) = delete;
  FileTexts &operator=(const FileTexts &) = delete;

  // *text: the text of the file named name for a read into hdf; it stays
  // valid as long as this object. A failure is handed to the reader.
  virtual VELERR *load(HDF *hdf, const char *name, std::string_view *text) = 0;

 protected:
  ~FileTexts() = default;
};

// Files from disk, found and loaded as the reader finds them without a file
// loader: a relative name along the load paths below the node read into,
// then in the working directory; an include only from a regular file, while
// the file a reading begins with (its first request) may be a pipe. Each
// file is read once and kept, so that a second read sees the same text (and
// a pipe is not opened again).
class DiskTexts final : public FileTexts {
 public:
  // The first request of name in each reading (see rewind) gets text: the
  // text of standard input, for instance.
  void serve_first(std::string name, std::string text);
  // A new reading begins.
  void rewind() {
    served_ = false;
    first_asked_ = false;
  }
  VELERR *load(HDF *hdf, const char *name, std::string_view *text) override;

 private:
  std::string first_name_;
  std::string first_text_;
  bool has_first_ = false;
  bool served_ = false;
  bool first_asked_ = false;  // the reading has asked for its first file
  std::map<std::string, std::string> files_;  // by the name found
};

// Makes texts the file loader of hdf's dataset: the reader gets each text
// up to its first NUL byte, as it would read it from a file.
void register_texts(HDF *hdf, FileTexts *texts);

struct Warning {
  std::string file;  // the name the text was read under
  int line;          // the physical line there
  std::string text;
};

struct CheckResult {
  std::vector<Warning> warnings;  // in the order of reading
  // When the reading fails: the file and line that the reader reports (line
  // 0 when the first file cannot be had at all).
  std::string failed_file;
  int failed_line = 0;
};

// Reads the file name (as the reader with a file loader would: texts
// supplies every file) into hdf, normally a new dataset. False when the
// reading fails where the reader fails.
bool check_read(HDF *hdf, const char *name, FileTexts &texts,
                CheckResult *result);

}  // namespace velhdf

#endif  // VELHDF_CHECK_H
