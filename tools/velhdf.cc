// velhdf: reads, checks and edits dataset files from the command line.
//
// Reading commands go through the library's reader; set and del edit the
// file's text (velhdf_edit.h), read the result back and compare it with the
// old dataset changed as requested before the library's atomic writer
// replaces the file, all under the lock file FILE.lock.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <vel_util/ulocks.h>
#include <vel_util/vel_files.h>
#include <vel_util/vel_util.hpp>

#include "vel_hdf_priv.h"
#include "velhdf_check.h"
#include "velhdf_edit.h"
#include "velhdf_from_json.h"
#include "velhdf_files.h"
#include "velhdf_json.h"
#include "velhdf_tree.h"

namespace {

using velhdf::Path;

constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitSystem = 3;

// The short synopsis; the manual page velhdf(1) has the whole text.
const char kHelp[] = R"(Usage: velhdf [-I DIR]... [--traceback] COMMAND ARGS...

Reads, checks and edits dataset files. The manual page velhdf(1) tells the
whole story ("man velhdf").

Commands:
  get FILE PATH [DEFAULT]    print the value at PATH (links followed)
  set FILE PATH=VALUE...     store values by editing FILE's text
  del FILE PATH...           remove subtrees by editing FILE's text
  dump [--layout paths|blocks|indented] [--prefix P] FILE
                             write the dataset in the text format
  check [--strict] FILE...   read each FILE: "FILE: OK" or the error, after
                             warnings of what the reader forgives (--strict:
                             warnings are errors)
  list FILE [PATH]           the names of PATH's children, one per line
  json [--follow-links] FILE [PATH]
                             write the dataset, or PATH's subtree, as JSON
                             (indented up to 32 levels, no deeper)
  from-json [FILE|-]         read JSON, write it as a dataset file

FILE "-" reads standard input (all but set and del).

Options:
  -I DIR       add DIR to the load paths, searched for relative file names
               and includes before the working directory
  --traceback  with an error, also write the library's whole traceback
  -h, --help   show this help and exit
  --version    show the version and exit

Exit status:
  0  success
  1  not found (get without DEFAULT, del, list, json)
  2  bad input: parse error, bad arguments, an edit that cannot be made
     exactly, warnings of check --strict
  3  input/output or system error
)";

// ---- Output ----

// Standard output, checked: the first failed write is remembered, and
// finish() reports it (and a failed flush or close) as an error.
class Output {
 public:
  void write(std::string_view text) {
    if (text.empty() || failed_)
      return;
    if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
      failed_ = true;
      errno_ = errno;
    }
  }
  // Flushes and closes standard output; 0, or the errno of the failure.
  int finish() {
    if (!failed_ && fflush(stdout) != 0) {
      failed_ = true;
      errno_ = errno;
    }
    if (fclose(stdout) != 0 && !failed_) {
      failed_ = true;
      errno_ = errno;
    }
    return failed_ ? (errno_ != 0 ? errno_ : EIO) : 0;
  }

 private:
  bool failed_ = false;
  int errno_ = 0;
};

Output out;

struct Options {
  std::vector<std::string> load_paths;
  bool traceback = false;
};

// ---- Errors ----

// The innermost record that is not a pass frame, or null.
const VELERR *raise_record(const VELERR *err) {
  for (; err != nullptr && err != VELERR_INTERNAL; err = err->next)
    if (err->type != VERR_PASS)
      return err;
  return nullptr;
}

// Parse errors and refused names are bad input; everything else (missing
// or unreadable files, memory, locks) is an input/output or system error.
int exit_code_for(const vel::Error &err) {
  const VELERR *raise = raise_record(err.get());
  if (raise != nullptr && (raise->type == VERR_PARSE || raise->type == VERR_ASSERT))
    return kExitBadInput;
  return kExitSystem;
}

// The summary of a chain on one line, followed by the places that the
// reader's "In file NAME:LINE" frames name, innermost first, when the
// message does not name that place itself.
std::string describe(const vel::Error &err) {
  std::string line = err.summary();
  const VELERR *raise = raise_record(err.get());
  std::vector<std::string> places;
  for (const VELERR *r = err.get(); r != nullptr && r != VELERR_INTERNAL;
       r = r->next) {
    static const char kContext[] = "In file ";
    if (r->type != VERR_PASS ||
        strncmp(r->message, kContext, sizeof kContext - 1) != 0)
      continue;
    places.insert(places.begin(), r->message + sizeof kContext - 1);
  }
  std::string suffix;
  std::string previous;
  for (const std::string &place : places) {
    if (place == previous)
      continue;  // one frame per enclosing block, all on the same line
    previous = place;
    if (raise != nullptr && strncmp(raise->message, ("[" + place + "]").c_str(),
                                    place.size() + 2) == 0)
      continue;
    suffix += suffix.empty() ? " (at " : ", ";
    suffix += place;
  }
  if (!suffix.empty())
    line += suffix + ")";
  return line;
}

// Writes text on standard error. Messages quote the files' text and the
// arguments, so control bytes are shown as \xHH: a line feed cannot break
// an error line, nor an escape sequence reach the terminal. The line feeds
// of a traceback are its own.
void write_error(const std::string &text, bool lines) {
  std::string shown;
  for (unsigned char c : text) {
    if ((c >= 0x20 && c != 0x7F) || (lines && c == '\n')) {
      shown += static_cast<char>(c);
      continue;
    }
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    shown += hex;
  }
  fputs(shown.c_str(), stderr);
}

void say(const std::string &line) {
  write_error("velhdf: " + line, false);
  fputc('\n', stderr);
}

int fail(const std::string &line) {
  say(line);
  return kExitBadInput;
}

int fail(int code, const std::string &line) {
  say(line);
  return code;
}

int fail(const Options &options, int code, const std::string &line,
         const vel::Error &err) {
  say(line);
  if (options.traceback)
    write_error(err.traceback(), true);
  return code;
}

int fail(const Options &options, const std::string &file,
         const vel::Error &err) {
  return fail(options, exit_code_for(err), file + ": " + describe(err), err);
}

std::string system_error(const std::string &what, int error) {
  return what + ": " + strerror(error);
}

// ---- Reading ----

// The name under which the dataset's load paths given with -I are stored:
// "-" is not a name character, so no file can write to these nodes.
std::string load_path_node(size_t i) {
  return "hdf.loadpaths.-I" + std::to_string(i + 1);
}

// A new dataset holding the load paths of -I.
vel::Error new_dataset(const Options &options, vel::Hdf *hdf) {
  vel::Error err = hdf->init();
  for (size_t i = 0; !err && i < options.load_paths.size(); i++)
    err = hdf->set_value(load_path_node(i).c_str(),
                         options.load_paths[i].c_str());
  return err;
}

// Takes the load paths of -I out again, and the nodes that held only them.
void drop_load_paths(const Options &options, vel::Hdf *hdf) {
  if (options.load_paths.empty())
    return;
  for (size_t i = 0; i < options.load_paths.size(); i++)
    (void)hdf->remove_tree(load_path_node(i).c_str());
  for (const char *name : {"hdf.loadpaths", "hdf"}) {
    Path path;
    velhdf::parse_path(name, &path);
    HDF *node = velhdf::find_plain(hdf->get(), path);
    if (node != nullptr && velhdf::is_empty_node(node))
      (void)hdf->remove_tree(name);
  }
}

// A file loader that hands out one text held in memory as the first file
// read, by name, and loads every other file (the includes) as the reader
// itself does: relative names along the load paths, then from disk.
struct MemoryLoader {
  const char *name;
  const std::string *text;
  bool served;
};

VELERR *load_file(void *ctx, HDF *hdf, const char *filename,
                  char **contents) noexcept {
  auto *loader = static_cast<MemoryLoader *>(ctx);
  if (!loader->served && strcmp(filename, loader->name) == 0) {
    loader->served = true;
    *contents = strdup(loader->text->c_str());
    if (*contents == nullptr)
      return verr_raise(VERR_NOMEM, "Unable to copy the text of %s", filename);
    return nullptr;
  }
  char full[256];
  const char *path = filename;
  if (filename[0] != '/') {
    VELERR *err = hdf_search_path(hdf, filename, full);
    if (err != nullptr)
      return verr_pass(err);
    path = full;
  }
  return verr_pass(ve_load_file(path, contents));
}

// Reads the file named name through the file loader fileload.
vel::Error read_through(const Options &options, const std::string &name,
                        void *ctx, HDF_FILELOAD_FUNC fileload, vel::Hdf *hdf) {
  vel::Error err = new_dataset(options, hdf);
  if (err)
    return err;
  hdf->register_fileload(ctx, fileload);
  err = hdf->read_file(name.c_str());
  hdf->register_fileload(nullptr, nullptr);
  drop_load_paths(options, hdf);
  return err;
}

// Reads text as the file named name, its includes from disk.
vel::Error read_text(const Options &options, const std::string &name,
                     const std::string &text, vel::Hdf *hdf) {
  MemoryLoader loader{name.c_str(), &text, false};
  return read_through(options, name, &loader, load_file, hdf);
}

// Reads text as the file named name for an edit, its includes through the
// edit's cache.
vel::Error read_edit_text(const Options &options, velhdf::FileCache *cache,
                          const std::string &name, const std::string &text,
                          vel::Hdf *hdf) {
  cache->expect(name, &text);
  return read_through(options, name, cache, velhdf::FileCache::load, hdf);
}

bool read_stream(FILE *in, std::string *text, int *error) {
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, in)) > 0)
    text->append(buffer, n);
  if (ferror(in)) {
    *error = errno;
    return false;
  }
  return true;
}

bool read_stdin(std::string *text, int *error) {
  return read_stream(stdin, text, error);
}

// Reads FILE ("-": standard input) for the reading commands; on failure
// writes the error line and returns its exit code, else 0.
int read_input(const Options &options, const std::string &file,
               vel::Hdf *hdf) {
  if (file == "-") {
    std::string text;
    int error = 0;
    if (!read_stdin(&text, &error))
      return fail(kExitSystem, system_error("standard input", error));
    vel::Error err = read_text(options, "<stdin>", text, hdf);
    return err ? fail(options, "<stdin>", err) : kExitOk;
  }
  vel::Error err = new_dataset(options, hdf);
  if (!err)
    err = hdf->read_file(file.c_str());
  drop_load_paths(options, hdf);
  return err ? fail(options, file, err) : kExitOk;
}

// ---- Reading commands ----

int usage(const char *command, const char *synopsis) {
  return fail(std::string(command) + ": usage: velhdf " + command + " " +
              synopsis + " (see velhdf --help)");
}

int cmd_get(const Options &options, const std::vector<std::string> &args) {
  if (args.size() < 2 || args.size() > 3)
    return usage("get", "FILE PATH [DEFAULT]");
  Path path;
  if (!velhdf::parse_path(args[1], &path))
    return fail("get: invalid path '" + args[1] + "'");
  vel::Hdf hdf;
  if (int code = read_input(options, args[0], &hdf))
    return code;
  const char *value = hdf.get_value(args[1].c_str());
  if (value == nullptr && args.size() == 3)
    value = args[2].c_str();
  if (value == nullptr) {
    bool exists = hdf.get_obj(args[1].c_str()) != nullptr;
    return fail(kExitNotFound, args[0] + ": " + args[1] +
                                   (exists ? " has no value" : " not found"));
  }
  out.write(value);
  out.write("\n");
  return kExitOk;
}

bool option_value(const std::vector<std::string> &args, size_t *i,
                  const char *option, std::string *value) {
  const std::string &arg = args[*i];
  size_t len = strlen(option);
  if (arg.compare(0, len, option) != 0)
    return false;
  if (arg.size() == len && *i + 1 < args.size()) {
    *value = args[++*i];
    return true;
  }
  if (arg.size() > len && arg[len] == '=') {
    *value = arg.substr(len + 1);
    return true;
  }
  return false;
}

int cmd_dump(const Options &options, const std::vector<std::string> &args) {
  static const char kSynopsis[] =
      "[--layout paths|blocks|indented] [--prefix P] FILE";
  int layout = HDF_DUMP_PATHS;
  std::string prefix;
  bool has_prefix = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); i++) {
    std::string value;
    if (option_value(args, &i, "--layout", &value)) {
      if (value == "paths")
        layout = HDF_DUMP_PATHS;
      else if (value == "blocks")
        layout = HDF_DUMP_BLOCKS;
      else if (value == "indented")
        layout = HDF_DUMP_INDENTED;
      else
        return fail("dump: unknown layout '" + value +
                    "' (paths, blocks or indented)");
    } else if (option_value(args, &i, "--prefix", &value)) {
      Path path;
      if (!velhdf::parse_path(value, &path))
        return fail("dump: invalid prefix '" + value + "'");
      prefix = value;
      has_prefix = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return usage("dump", kSynopsis);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 1)
    return usage("dump", kSynopsis);
  if (has_prefix && layout != HDF_DUMP_PATHS)
    return fail("dump: --prefix goes with the paths layout only");
  vel::Hdf hdf;
  if (int code = read_input(options, files[0], &hdf))
    return code;
  vel::String text;
  vel::Error err =
      hdf.dump_str(has_prefix ? prefix.c_str() : nullptr, layout, text);
  if (err)
    return fail(options, files[0], err);
  out.write(text.view());
  return kExitOk;
}

// Checks one file: the library's reader says whether it reads, and how it
// fails; then check_read reads it again, from the same texts, for what the
// reader forgives. Every warning is one line on standard error.
int check_file(const Options &options, const std::string &file, bool strict) {
  velhdf::DiskTexts texts;
  std::string name = file;
  if (file == "-") {
    std::string text;
    int error = 0;
    if (!read_stdin(&text, &error))
      return fail(kExitSystem, system_error("standard input", error));
    name = "<stdin>";
    texts.serve_first(name, std::move(text));
  }
  vel::Hdf hdf;
  vel::Error err = new_dataset(options, &hdf);
  if (!err) {
    velhdf::register_texts(hdf.get(), &texts);
    err = hdf.read_file(name.c_str());
  }
  if (err)
    return fail(options, name, err);
  vel::Hdf again;
  if ((err = new_dataset(options, &again)))
    return fail(options, name, err);
  texts.rewind();
  velhdf::CheckResult result;
  if (!velhdf::check_read(again.get(), name.c_str(), texts, &result))
    return fail(kExitSystem, name + ": the checker lost track of the reader at " +
                                 result.failed_file + ":" +
                                 std::to_string(result.failed_line));
  for (const velhdf::Warning &warning : result.warnings) {
    write_error(warning.file + ":" + std::to_string(warning.line) +
                    ": warning: " + warning.text,
                false);
    fputc('\n', stderr);
  }
  if (strict && !result.warnings.empty())
    return kExitBadInput;
  out.write(name + ": OK\n");
  return kExitOk;
}

int cmd_check(const Options &options, const std::vector<std::string> &args) {
  std::vector<std::string> files;
  bool strict = false;
  for (const std::string &arg : args) {
    if (arg == "--strict")
      strict = true;
    else if (arg.size() > 1 && arg[0] == '-')
      return usage("check", "[--strict] FILE...");
    else
      files.push_back(arg);
  }
  if (files.empty())
    return usage("check", "[--strict] FILE...");
  int worst = kExitOk;
  for (const std::string &file : files)
    worst = std::max(worst, check_file(options, file, strict));
  return worst;
}

// The node at args[1] (the root when absent) of the dataset read from
// args[0]; on failure writes the error and returns its exit code.
int subtree(const Options &options, const char *command,
            const std::vector<std::string> &args, vel::Hdf *hdf, HDF **node) {
  if (args.size() > 1) {
    Path path;
    if (!velhdf::parse_path(args[1], &path))
      return fail(std::string(command) + ": invalid path '" + args[1] + "'");
  }
  if (int code = read_input(options, args[0], hdf))
    return code;
  *node = args.size() > 1 ? hdf->get_obj(args[1].c_str()) : hdf->get();
  if (*node == nullptr)
    return fail(kExitNotFound, args[0] + ": " + args[1] + " not found");
  return kExitOk;
}

int cmd_list(const Options &options, const std::vector<std::string> &args) {
  if (args.empty() || args.size() > 2)
    return usage("list", "FILE [PATH]");
  vel::Hdf hdf;
  HDF *node;
  if (int code = subtree(options, "list", args, &hdf, &node))
    return code;
  for (HDF *child = node->child; child != nullptr; child = child->next) {
    out.write(std::string_view(child->name, size_t(child->name_len)));
    out.write("\n");
  }
  return kExitOk;
}

class OutputSink : public velhdf::JsonSink {
 public:
  void write(std::string_view text) override { out.write(text); }
};

int cmd_json(const Options &options, const std::vector<std::string> &args) {
  std::vector<std::string> operands;
  bool follow = false;
  for (const std::string &arg : args) {
    if (arg == "--follow-links")
      follow = true;
    else if (arg.size() > 1 && arg[0] == '-')
      return usage("json", "[--follow-links] FILE [PATH]");
    else
      operands.push_back(arg);
  }
  if (operands.empty() || operands.size() > 2)
    return usage("json", "[--follow-links] FILE [PATH]");
  vel::Hdf hdf;
  HDF *node;
  if (int code = subtree(options, "json", operands, &hdf, &node))
    return code;
  OutputSink sink;
  std::string why;
  std::string path = operands.size() > 1 ? operands[1] : "";
  if (!velhdf::write_json(node, operands.size() == 1, follow, sink, &why, path))
    return fail(operands[0] + ": " + why);
  return kExitOk;
}

int cmd_from_json(const std::vector<std::string> &args) {
  if (args.size() > 1 || (args.size() == 1 && args[0].size() > 1 && args[0][0] == '-'))
    return usage("from-json", "[FILE|-]");
  std::string file = args.empty() ? "-" : args[0];
  std::string name = file == "-" ? "<stdin>" : file;
  FILE *in = file == "-" ? stdin : fopen(file.c_str(), "rb");
  if (in == nullptr)
    return fail(kExitSystem, system_error(file, errno));
  std::string text;
  int error = 0;
  bool read = read_stream(in, &text, &error);
  if (in != stdin)
    fclose(in);
  if (!read)
    return fail(kExitSystem, system_error(name, error));
  vel::Hdf hdf;
  vel::Error err = hdf.init();
  std::string why;
  if (err)
    return fail(Options(), name, err);
  if (!velhdf::json_to_dataset(text, hdf.get(), &why))
    return fail("from-json: " + name + ": " + why);
  err.reset(_hdf_dump_fp(hdf.get(), nullptr, HDF_DUMP_INDENTED, stdout));
  if (err)
    return fail(Options(), name, err);
  return kExitOk;
}

// ---- Editing ----

struct SetRequest {
  Path path;
  std::string value;
};

// The file that set and del edit: FILE looked up like a file to read
// (along the load paths, then the working directory; created as named when
// found nowhere), a symbolic link followed to its target.
int edit_target(const Options &options, const std::string &file,
                std::string *target) {
  std::string name = file;
  if (file[0] != '/') {
    vel::Hdf scratch;
    vel::Error err = new_dataset(options, &scratch);
    char full[256];
    if (!err)
      err.reset(hdf_search_path(scratch.get(), file.c_str(), full));
    if (!err)
      name = full;
    else if (!err.matches(VERR_NOT_FOUND))
      return fail(options, file, err);
  }
  struct stat st;
  if (lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char *real = realpath(name.c_str(), nullptr);
    if (real == nullptr)
      return fail(kExitSystem, system_error(file, errno));
    name = real;
    free(real);
  }
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return fail(kExitSystem, file + ": not a regular file");
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  if (stat(dir.c_str(), &st) != 0)
    return fail(kExitSystem, system_error(file, errno));
  if (!S_ISDIR(st.st_mode))
    return fail(kExitSystem, system_error(file, ENOTDIR));
  *target = name;
  return kExitOk;
}

// Holds the lock file FILE.lock while it lives. The file is opened as
// fCreate opens it (write-only, appending, created with mode 0666 less the
// umask), but never through a symbolic link and only when it is a regular
// file: a link planted at that name would have velhdf open and lock
// whatever it points to.
class FileLock {
 public:
  ~FileLock() {
    fUnlock(fd_);
    fDestroy(fd_);
  }
  // 0 once the lock is held; else the exit code, the error line written.
  int lock(const Options &options, const std::string &file,
           const std::string &target) {
    std::string path = target + ".lock";
    fd_ = open(path.c_str(),
               O_WRONLY | O_APPEND | O_NONBLOCK | O_CREAT | O_NOFOLLOW |
                   O_CLOEXEC | O_NOCTTY,
               0666);
    struct stat st;
    if (fd_ < 0) {
      int error = errno;
      if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail(kExitSystem, file + ": the lock file " + path +
                                     " is a symbolic link; velhdf does not "
                                     "follow it");
      return fail(kExitSystem,
                  system_error(file + ": cannot open the lock file " + path,
                               error));
    }
    if (fstat(fd_, &st) != 0)
      return fail(kExitSystem, system_error(file + ": " + path, errno));
    if (!S_ISREG(st.st_mode))
      return fail(kExitSystem,
                  file + ": the lock file " + path + " is not a regular file");
    vel::Error err(fLock(fd_));
    if (err)
      return fail(options, kExitSystem, file + ": " + describe(err), err);
    return kExitOk;
  }

 private:
  int fd_ = -1;
};

// The new text, and the file it replaces (null for a new file), whose
// owner and permissions the new file takes over where it may.
struct NewText {
  const std::string *text;
  const struct stat *old;
};

VELERR *write_new_text(void *ctx, FILE *fp) noexcept {
  auto *text = static_cast<NewText *>(ctx);
  if (text->old != nullptr) {
    int fd = fileno(fp);
    // Only a privileged process may give a file away; others keep theirs.
    if (fchown(fd, text->old->st_uid, text->old->st_gid) != 0 && errno != EPERM)
      return verr_raise_errno(VERR_IO, "Unable to set the owner of the new file");
    if (fchmod(fd, text->old->st_mode & 07777) != 0)
      return verr_raise_errno(VERR_IO,
                              "Unable to set the permissions of the new file");
  }
  fwrite(text->text->data(), 1, text->text->size(), fp);
  return nullptr;
}

// Why an edit whose text reads back as another dataset than the one asked
// for, first differing at where, cannot be made.
std::string refusal(bool is_set, const std::string &file,
                    const std::string &where, const std::vector<Path> &changed) {
  Path at;
  if (!where.empty() && velhdf::parse_path(where, &at)) {
    for (const Path &path : changed) {
      if (!velhdf::has_prefix(at, path))
        continue;
      if (is_set)
        return "cannot set " + where + ": an include later in " + file +
               " sets it again wherever " + file + " could";
      return "cannot delete " + velhdf::join_path(path) + ": " + where +
             " would remain (an included file or a link defines it too)";
    }
  }
  return "editing its text would change " +
         (where.empty() ? std::string("the root's own value") : where) +
         " too (a copy or a link depends on what changed)";
}

int cmd_edit(const Options &options, const char *command,
             const std::vector<std::string> &args) {
  bool is_set = strcmp(command, "set") == 0;
  if (args.size() < 2)
    return usage(command, is_set ? "FILE PATH=VALUE..." : "FILE PATH...");
  const std::string &file = args[0];
  if (file == "-")
    return fail(std::string(command) + ": cannot edit standard input");
  if (file.empty())
    return fail(std::string(command) + ": empty file name");
  std::vector<SetRequest> requests;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string &arg = args[i];
    size_t eq = is_set ? arg.find('=') : std::string::npos;
    if (is_set && eq == std::string::npos)
      return fail("set: expected PATH=VALUE, got '" + arg + "'");
    SetRequest request;
    std::string path = arg.substr(0, eq);
    if (!velhdf::parse_path(path, &request.path))
      return fail(std::string(command) + ": invalid path '" + path + "'");
    if (is_set)
      request.value = arg.substr(eq + 1);
    requests.push_back(std::move(request));
  }

  // The error types are told apart from here on, before any dataset (and
  // with it the registry) exists for an absolute FILE.
  if (vel::Error err{verr_init()})
    return fail(options, kExitSystem, file + ": " + describe(err), err);
  std::string target;
  if (int code = edit_target(options, file, &target))
    return code;
  FileLock lock;
  if (int code = lock.lock(options, file, target))
    return code;

  // The text, and the dataset it reads as, under the lock. Nothing read
  // from here on may block (velhdf_files.h), and every read of the edit
  // takes the includes from one cache.
  std::string text;
  struct stat st = {};
  vel::Error err(velhdf::load_regular(target.c_str(), &text, &st));
  bool exists = !(err && err.matches(VERR_NOT_FOUND));
  if (err && exists)
    return fail(options, kExitSystem, file + ": " + describe(err), err);
  velhdf::FileCache cache;
  vel::Hdf old;
  err = exists ? read_edit_text(options, &cache, target, text, &old)
               : new_dataset(options, &old);
  if (err)
    return fail(options, file, err);

  velhdf::Scan scan;
  std::string why;
  if (!velhdf::scan_text(text, &scan, &why))
    return fail(file + ": cannot edit: " + why);
  velhdf::TextEditor editor(text, std::move(scan), old.get());
  for (const SetRequest &request : requests) {
    std::string path = velhdf::join_path(request.path);
    if (is_set) {
      if (!editor.plan_set(request.path, request.value, &why))
        return fail(file + ": " + why);
      continue;
    }
    Path where;
    HDF *node = nullptr;
    if (!editor.resolve(request.path, &where, &node))
      node = nullptr;
    if (node == nullptr || velhdf::is_empty_node(node))
      return fail(kExitNotFound, file + ": " + path + " not found");
    if (!editor.plan_del(request.path))
      return fail(file + ": cannot delete " + path + ": " + file +
                  " does not define it itself (an included file does); " +
                  file + " left unchanged");
  }

  // The old dataset becomes the one expected, the requests applied in
  // order; the first that fails ends the edit. changed: where each request
  // lands, links resolved.
  std::vector<Path> changed;
  for (const SetRequest &request : requests) {
    std::string path = velhdf::join_path(request.path);
    Path where;
    if (is_set)
      err = old.set_value(path.c_str(),
                          velhdf::stored_value(request.value).c_str());
    else if (velhdf::canonical_path(old.get(), request.path, false, &where))
      err = old.remove_tree(velhdf::join_path(where).c_str());
    if (err)
      return fail(options, file, err);
    if (!is_set)
      changed.push_back(where);
  }
  for (size_t i = 0; i < editor.set_count(); i++)
    changed.push_back(editor.set_path(i));

  std::string edited;
  while (true) {
    edited = editor.render();
    vel::Hdf fresh;
    err = read_edit_text(options, &cache, target, edited, &fresh);
    if (err)
      return fail(options, kExitBadInput,
                  file + ": the edited text does not read back: " +
                      describe(err) + "; " + file + " left unchanged",
                  err);
    std::string where;
    velhdf::ChildLookup lookup;
    if (velhdf::same_dataset(old.get(), fresh.get(), &where, &lookup))
      break;
    bool moved = false;
    for (size_t i = 0; i < editor.set_count(); i++)
      if (!velhdf::same_value_at(old.get(), fresh.get(), editor.set_path(i),
                                 &lookup))
        moved = editor.next_placement(i) || moved;
    if (!moved)
      return fail(file + ": " + refusal(is_set, file, where, changed) + "; " +
                  file + " left unchanged");
  }
  if (exists && edited == text)
    return kExitOk;
  NewText new_text{&edited, exists ? &st : nullptr};
  err.reset(_hdf_write_atomic(target.c_str(), write_new_text, &new_text));
  if (err)
    return fail(options, kExitSystem, file + ": " + describe(err), err);
  return kExitOk;
}

// ---- Start ----

// Standard streams that are closed would be handed out again by open, and
// the tool's output would land in the lock or temporary file: give each an
// open descriptor on which writes (or reads, for standard input) fail.
void guard_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
}

int run(int argc, char **argv) {
  Options options;
  int i = 1;
  for (; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out.write(kHelp);
      return kExitOk;
    }
    if (arg == "--version") {
      out.write("velhdf " VELHDF_VERSION "\n");
      return kExitOk;
    }
    if (arg == "--traceback") {
      options.traceback = true;
    } else if (arg == "-I") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0')
        return fail("-I needs a directory");
      options.load_paths.push_back(argv[++i]);
    } else if (arg.compare(0, 2, "-I") == 0) {
      options.load_paths.push_back(arg.substr(2));
    } else if (arg == "--") {
      i++;
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail("unknown option '" + arg + "' (see velhdf --help)");
    } else {
      break;
    }
  }
  if (i >= argc)
    return fail("no command given (see velhdf --help)");
  std::string command = argv[i];
  std::vector<std::string> args(argv + i + 1, argv + argc);
  if (command == "get")
    return cmd_get(options, args);
  if (command == "set" || command == "del")
    return cmd_edit(options, command.c_str(), args);
  if (command == "dump")
    return cmd_dump(options, args);
  if (command == "check")
    return cmd_check(options, args);
  if (command == "json")
    return cmd_json(options, args);
  if (command == "list")
    return cmd_list(options, args);
  if (command == "from-json")
    return cmd_from_json(args);
  return fail("unknown command '" + command + "' (see velhdf --help)");
}

}  // namespace

int main(int argc, char **argv) {
  guard_standard_descriptors();
  // A closed pipe is then a failed write, reported, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  int code;
  try {
    code = run(argc, argv);
  } catch (const std::bad_alloc &) {
    code = fail(kExitSystem, "out of memory");
  }
  if (int error = out.finish())
    code = fail(kExitSystem, system_error("cannot write standard output", error));
  return code;
}
