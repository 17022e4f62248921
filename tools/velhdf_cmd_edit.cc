// velhdf_cmd_edit.cc: set and del, in stages: the requests are parsed, the
// file is loaded under its lock, each request is planned as an edit of the
// text, the old dataset is changed as requested into the one expected, the
// edited text is rendered until it reads back as that dataset, and the file
// is replaced.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "velhdf_cli.h"
#include "velhdf_commands.h"
#include "velhdf_edit.h"
#include "velhdf_files.h"
#include "velhdf_input.h"
#include "velhdf_replace.h"
#include "velhdf_tree.h"

namespace velhdf {
namespace {

struct SetRequest {
  Path path;
  std::string value;  // set only
};

// One set or del: FILE as named, and the requests in order.
struct Edit {
  const Options &options;
  bool is_set;
  std::string file;
  std::vector<SetRequest> requests;
};

// The file under the lock: its text and status, whether it exists, and the
// dataset it reads as (with no file, an empty one). Every read of the edit
// takes the includes from cache.
struct Loaded {
  std::string text;
  struct stat st = {};
  bool exists = false;
  FileCache cache;
  vel::Hdf old;
};

// The requests of args[1...], each "PATH=VALUE" (set) or "PATH" (del).
int parse_requests(const char *command, const Args &args, Edit *edit) {
  for (size_t i = 1; i < args.size(); i++) {
    const std::string &arg = args[i];
    size_t eq = edit->is_set ? arg.find('=') : std::string::npos;
    if (edit->is_set && eq == std::string::npos)
      return fail_bad_input("set: expected PATH=VALUE, got '" + arg + "'");
    SetRequest request;
    std::string path = arg.substr(0, eq);
    if (!parse_path(path, &request.path))
      return fail_bad_input(std::string(command) + ": invalid path '" + path +
                            "'");
    if (edit->is_set)
      request.value = arg.substr(eq + 1);
    edit->requests.push_back(std::move(request));
  }
  return kExitOk;
}

// The text of target, and the dataset it reads as, with the lock held.
// Nothing read from here on may block (velhdf_files.h).
int load_locked(const Edit &edit, const std::string &target, Loaded *loaded) {
  vel::Error err(load_regular(target.c_str(), &loaded->text, &loaded->st));
  loaded->exists = !(err && err.matches(VERR_NOT_FOUND));
  if (err && loaded->exists)
    return fail_traced(edit.options, kExitSystem,
                       edit.file + ": " + describe(err), err);
  err = loaded->exists ? read_edit_text(edit.options, &loaded->cache, target,
                                        loaded->text, &loaded->old)
                       : new_dataset(edit.options, &loaded->old);
  if (err)
    return fail_file(edit.options, edit.file, err);
  return kExitOk;
}

// Plans each request as an edit of the text; the first that cannot be
// planned ends the edit.
int plan(const Edit &edit, TextEditor *editor) {
  const std::string &file = edit.file;
  for (const SetRequest &request : edit.requests) {
    if (edit.is_set) {
      std::string why;
      if (!editor->plan_set(request.path, request.value, &why))
        return fail_bad_input(file + ": " + why);
      continue;
    }
    std::string path = join_path(request.path);
    Path where;
    HDF *node = nullptr;
    if (!editor->resolve(request.path, &where, &node))
      node = nullptr;
    if (node == nullptr || is_empty_node(node))
      return fail_status(kExitNotFound, file + ": " + path + " not found");
    if (!editor->plan_del(request.path))
      return fail_bad_input(file + ": cannot delete " + path + ": " + file +
                            " does not define it itself (an included file "
                            "does); " +
                            file + " left unchanged");
  }
  return kExitOk;
}

// Changes the old dataset into the one expected, the requests applied in
// order; the first that fails ends the edit. changed: where each request
// lands, links resolved.
int expect(const Edit &edit, const TextEditor &editor, vel::Hdf *old,
           std::vector<Path> *changed) {
  for (const SetRequest &request : edit.requests) {
    vel::Error err;
    Path where;
    if (edit.is_set)
      err = old->set_value(join_path(request.path).c_str(),
                           stored_value(request.value).c_str());
    else if (canonical_path(old->get(), request.path, false, &where))
      err = old->remove_tree(join_path(where).c_str());
    if (err)
      return fail_file(edit.options, edit.file, err);
    if (!edit.is_set)
      changed->push_back(where);
  }
  for (size_t i = 0; i < editor.set_count(); i++)
    changed->push_back(editor.set_path(i));
  return kExitOk;
}

// Why an edit whose text reads back as another dataset than the one asked
// for, first differing at where, cannot be made.
std::string refusal(bool is_set, const std::string &file,
                    const std::string &where,
                    const std::vector<Path> &changed) {
  Path at;
  if (!where.empty() && parse_path(where, &at)) {
    for (const Path &path : changed) {
      if (!has_prefix(at, path))
        continue;
      if (is_set)
        return "cannot set " + where + ": an include later in " + file +
               " sets it again wherever " + file + " could";
      return "cannot delete " + join_path(path) + ": " + where +
             " would remain (an included file or a link defines it too)";
    }
  }
  return "editing its text would change " +
         (where.empty() ? std::string("the root's own value") : where) +
         " too (a copy or a link depends on what changed)";
}

// Renders the edited text into *edited until it reads back as the expected
// dataset, moving each set whose value reads back otherwise to its next
// placement; refuses the edit when no set can move.
int render_verified(const Edit &edit, const std::string &target, Loaded *loaded,
                    TextEditor *editor, const std::vector<Path> &changed,
                    std::string *edited) {
  const std::string &file = edit.file;
  HDF *expected = loaded->old.get();
  while (true) {
    *edited = editor->render();
    vel::Hdf fresh;
    vel::Error err =
        read_edit_text(edit.options, &loaded->cache, target, *edited, &fresh);
    if (err)
      return fail_traced(edit.options, kExitBadInput,
                         file + ": the edited text does not read back: " +
                             describe(err) + "; " + file + " left unchanged",
                         err);
    std::string where;
    ChildLookup lookup;
    if (same_dataset(expected, fresh.get(), &where, &lookup))
      return kExitOk;
    bool moved = false;
    for (size_t i = 0; i < editor->set_count(); i++)
      if (!same_value_at(expected, fresh.get(), editor->set_path(i), &lookup))
        moved = editor->next_placement(i) || moved;
    if (!moved)
      return fail_bad_input(file + ": " +
                            refusal(edit.is_set, file, where, changed) + "; " +
                            file + " left unchanged");
  }
}

}  // namespace

int cmd_edit(const Options &options, const char *command, const Args &args) {
  Edit edit{options, strcmp(command, "set") == 0, {}, {}};
  if (args.size() < 2)
    return usage(command, edit.is_set ? "FILE PATH=VALUE..." : "FILE PATH...");
  edit.file = args[0];
  const std::string &file = edit.file;
  if (file == "-")
    return fail_bad_input(std::string(command) +
                          ": cannot edit standard input");
  if (file.empty())
    return fail_bad_input(std::string(command) + ": empty file name");
  if (int code = parse_requests(command, args, &edit))
    return code;

  // The error types are told apart from here on, before any dataset (and
  // with it the registry) exists for an absolute FILE.
  if (vel::Error err{verr_init()})
    return fail_traced(options, kExitSystem, file + ": " + describe(err), err);
  std::string target;
  if (int code = edit_target(options, file, &target))
    return code;
  bool exists = false;
  struct stat st;
  if (int code = check_editable(file, target, &exists, &st))
    return code;
  FileLock lock;
  if (int code = lock.lock(options, file, target, exists ? &st : nullptr))
    return code;
  Loaded loaded;
  if (int code = load_locked(edit, target, &loaded))
    return code;

  Scan scan;
  std::string why;
  if (!scan_text(loaded.text, &scan, &why))
    return fail_bad_input(file + ": cannot edit: " + why);
  TextEditor editor(loaded.text, std::move(scan), loaded.old.get());
  if (int code = plan(edit, &editor))
    return code;
  std::vector<Path> changed;
  if (int code = expect(edit, editor, &loaded.old, &changed))
    return code;
  std::string edited;
  if (int code =
          render_verified(edit, target, &loaded, &editor, changed, &edited))
    return code;
  if (loaded.exists && edited == loaded.text)
    return kExitOk;
  return replace_file(options, file, target, edited);
}

}  // namespace velhdf
