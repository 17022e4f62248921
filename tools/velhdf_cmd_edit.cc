// velhdf_cmd_edit.cc: set and del, over the library's edits
// (vel_hdf_edit.h): the requests are parsed, the file is opened for an
// edit (under its lock), each request is made in order, and the edit is
// committed. The library's messages are velhdf's, but for the few phrases
// in which the library speaks of itself.
#include <string.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vel_util/vel_hdf_edit.h>

#include "velhdf_cli.h"
#include "velhdf_commands.h"
#include "velhdf_tree.h"

namespace velhdf {
namespace {

struct Request {
  std::string path;
  std::string value;  // set only
};

// The requests of args[1...], each "PATH=VALUE" (set) or "PATH" (del).
int parse_requests(const char *command, bool is_set, const Args &args,
                   std::vector<Request> *requests) {
  for (size_t i = 1; i < args.size(); i++) {
    const std::string &arg = args[i];
    size_t eq = is_set ? arg.find('=') : std::string::npos;
    if (is_set && eq == std::string::npos)
      return fail_bad_input("set: expected PATH=VALUE, got '" + arg + "'");
    Request request;
    request.path = arg.substr(0, eq);
    Path parts;
    if (!parse_path(request.path, &parts))
      return fail_bad_input(std::string(command) + ": invalid path '" +
                            request.path + "'");
    if (is_set)
      request.value = arg.substr(eq + 1);
    requests->push_back(std::move(request));
  }
  return kExitOk;
}

const VELERR *raised(const VELERR *err) {
  while (err->next != nullptr && err->next != VELERR_INTERNAL)
    err = err->next;
  return err;
}

// The library's words for itself, and velhdf's.
constexpr std::pair<const char *, const char *> kPhrases[] = {
    {"only a file that could be written in place is edited",
     "velhdf edits only a file it could write in place"},
    {"is a symbolic link, which is not followed",
     "is a symbolic link; velhdf does not follow it"},
    {"has other names (hard links), and is not used",
     "has other names (hard links); velhdf does not use it"},
    {"(any of them could hold the lock), and is not used",
     "(any of them could hold the lock); velhdf does not use it"},
    {"(the process may not keep them; HDF_EDIT_ALLOW_OWNER_CHANGE allows "
     "that)",
     "(velhdf may not keep them; --allow-owner-change allows that)"},
};

// Reports a failure of the edit of file. The library's own refusals and
// failures name the file first and are written as they are; what comes
// from the reader or the dataset is described as every command does.
int fail_edit(const Options &options, const std::string &file, VELERR *raw) {
  vel::Error err(raw);
  if (err.get() == VELERR_INTERNAL || err.matches(VERR_NOMEM))
    return fail_status(kExitSystem, "out of memory");
  const VELERR *raise = raised(err.get());
  std::string line = raise->message;
  std::string prefix = file + ": ";
  if (line.compare(0, prefix.size(), prefix) != 0)
    return fail_file(options, file, err);
  for (const auto &phrase : kPhrases) {
    size_t at = line.find(phrase.first);
    if (at != std::string::npos)
      line.replace(at, strlen(phrase.first), phrase.second);
  }
  int code = kExitSystem;
  if (raise->type == VERR_ASSERT || raise->type == VERR_PARSE)
    code = kExitBadInput;
  else if (raise->type == VERR_NOT_FOUND)
    code = kExitNotFound;
  return fail_status(code, line);
}

void say_waiting(void *ctx, const char *path) {
  say(*static_cast<const std::string *>(ctx) + ": waiting for the lock " +
      path + ", which another edit holds");
}

// Closes the edit however the command ends.
struct EditHolder {
  HDF_EDIT *ed = nullptr;
  ~EditHolder() { hdf_edit_close(&ed); }
};

}  // namespace

int cmd_edit(const Options &options, const char *command, const Args &args) {
  bool is_set = strcmp(command, "set") == 0;
  if (args.size() < 2)
    return usage(command, is_set ? "FILE PATH=VALUE..." : "FILE PATH...");
  const std::string &file = args[0];
  if (file == "-")
    return fail_bad_input(std::string(command) +
                          ": cannot edit standard input");
  if (file.empty())
    return fail_bad_input(std::string(command) + ": empty file name");
  std::vector<Request> requests;
  if (int code = parse_requests(command, is_set, args, &requests))
    return code;

  // The error types are told apart from here on, before any dataset (and
  // with it the registry) exists for an absolute FILE.
  if (vel::Error err{verr_init()})
    return fail_traced(options, kExitSystem, file + ": " + describe(err), err);
  std::vector<const char *> load_paths;
  for (const std::string &dir : options.load_paths)
    load_paths.push_back(dir.c_str());
  HDF_EDIT_OPTIONS edit_options = {};
  // The requests are checked together, as one edit.
  edit_options.flags =
      HDF_EDIT_DEFER_CHECKS |
      (options.allow_owner_change ? HDF_EDIT_ALLOW_OWNER_CHANGE : 0u);
  edit_options.load_paths = load_paths.data();
  edit_options.load_path_count = static_cast<int>(load_paths.size());
  edit_options.wait_seconds = options.wait_seconds;
  edit_options.waiting = say_waiting;
  edit_options.waiting_ctx = const_cast<std::string *>(&file);
  EditHolder edit;
  if (VELERR *err =
          hdf_edit_open_options(&edit.ed, file.c_str(), &edit_options))
    return fail_edit(options, file, err);
  for (const Request &request : requests) {
    VELERR *err = is_set ? hdf_edit_set(edit.ed, request.path.c_str(),
                                        request.value.c_str())
                         : hdf_edit_del(edit.ed, request.path.c_str());
    if (err != nullptr)
      return fail_edit(options, file, err);
  }
  if (VELERR *err = hdf_edit_commit(edit.ed)) {
    vel::Error held(err);
    const VELERR *raise = raised(held.get());
    if (strncmp(raise->message, (file + ": ").c_str(), file.size() + 2) == 0)
      return fail_edit(options, file, held.release());
    return fail_traced(options, kExitSystem, file + ": " + describe(held),
                       held);
  }
  return kExitOk;
}

}  // namespace velhdf
