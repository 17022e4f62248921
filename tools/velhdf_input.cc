// velhdf_input.cc: datasets read for the commands.
#include "velhdf_input.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vel_hdf_tool_priv.h"
#include "velhdf_tree.h"

namespace velhdf {
namespace {

// The name under which the dataset's load paths given with -I are stored:
// "-" is not a name character, so no file can write to these nodes.
std::string load_path_node(size_t i) {
  return "hdf.loadpaths.-I" + std::to_string(i + 1);
}

}  // namespace

vel::Error new_dataset(const Options &options, vel::Hdf *hdf) {
  vel::Error err = hdf->init();
  for (size_t i = 0; !err && i < options.load_paths.size(); i++)
    err = hdf->set_value(load_path_node(i).c_str(),
                         options.load_paths[i].c_str());
  return err;
}

namespace {

// Takes the load paths of -I out again, and the nodes that held only them.
void drop_load_paths(const Options &options, vel::Hdf *hdf) {
  if (options.load_paths.empty())
    return;
  for (size_t i = 0; i < options.load_paths.size(); i++)
    (void)hdf->remove_tree(load_path_node(i).c_str());
  for (const char *name : {"hdf.loadpaths", "hdf"}) {
    Path path;
    parse_path(name, &path);
    HDF *node = find_plain(hdf->get(), path);
    if (node != nullptr && is_empty_node(node))
      (void)hdf->remove_tree(name);
  }
}

// A file loader that hands out one text held in memory as the first file
// read, by name, and loads every other file (the includes) as the reader
// itself does: relative names along the load paths, then from disk, within
// the bounds of the read and from regular files only.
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
    VELERR *err = _hdf_search_include(hdf, filename, full);
    if (err != nullptr)
      return verr_pass(err);
    path = full;
  }
  return verr_pass(_hdf_load_include(path, contents, nullptr));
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

}  // namespace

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

int read_input(const Options &options, const std::string &file, vel::Hdf *hdf) {
  if (file == "-") {
    std::string text;
    int error = 0;
    if (!read_stdin(&text, &error))
      return fail_status(kExitSystem, system_error("standard input", error));
    vel::Error err = read_text(options, "<stdin>", text, hdf);
    return err ? fail_file(options, "<stdin>", err) : kExitOk;
  }
  vel::Error err = new_dataset(options, hdf);
  if (!err)
    err = hdf->read_file(file.c_str());
  drop_load_paths(options, hdf);
  return err ? fail_file(options, file, err) : kExitOk;
}

}  // namespace velhdf
