// velhdf_cmd_check.cc: the check command.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vel_hdf_tool_priv.h"
#include "velhdf_check.h"
#include "velhdf_cli.h"
#include "velhdf_commands.h"
#include "velhdf_input.h"

namespace velhdf {
namespace {

// Writes each violation of a schema check as an error line:
// "FILE:LINE: error: PATH: TEXT", or "FILE: error: PATH: TEXT" (the file
// checked) where the data has no place for it.
struct Violations {
  const std::string *file;
  int count = 0;
};

VELERR *write_violation(void *ctx, const HdfViolation *v) {
  auto *found = static_cast<Violations *>(ctx);
  const char *file;
  int line;
  try {
    std::string where =
        v->node != nullptr && hdf_obj_location(v->node, &file, &line)
            ? std::string(file) + ":" + std::to_string(line)
            : *found->file;
    write_error(where + ": error: " + v->path + ": " + v->text, false);
  } catch (...) {
    return verr_raise(VERR_NOMEM, "Unable to write a violation of %s",
                      found->file->c_str());
  }
  fputc('\n', stderr);
  found->count++;
  return nullptr;
}

// Checks the dataset read from file against schema (when there is one):
// kExitBadInput after the violations, else kExitOk.
int check_schema(const Options &options, const std::string &file,
                 const vel::Hdf &hdf, const vel::Hdf *schema) {
  if (schema == nullptr)
    return kExitOk;
  Violations found{&file};
  int count = 0;
  vel::Error err(_hdf_validate_each(hdf.get(), schema->get(), write_violation,
                                    &found, &count));
  if (err)
    return fail_file(options, file, err);
  return found.count > 0 ? kExitBadInput : kExitOk;
}

// The schema of --schema, read as any file is, and compiled once before
// any file is checked, so that one it cannot be is refused at once.
int read_schema(const Options &options, const std::string &file,
                vel::Hdf *schema) {
  vel::Error err = new_dataset(options, schema);
  if (!err)
    err = schema->read_file(file.c_str());
  vel::Hdf empty;
  if (!err)
    err = empty.init();
  if (!err)
    err = vel::Error(hdf_validate(empty.get(), schema->get(), nullptr));
  if (err && !(err.get() != VELERR_INTERNAL && err.get()->type == VERR_PARSE))
    return fail_file(options, file, err);
  return kExitOk;
}

// Checks one file: the library's reader says whether it reads, and how it
// fails; then check_read reads it again, from the same texts, for what the
// reader forgives. Every warning is one line on standard error.
int check_file(const Options &options, const std::string &file, bool strict,
               const vel::Hdf *schema) {
  DiskTexts texts;
  std::string name = file;
  if (file == "-") {
    std::string text;
    int error = 0;
    if (!read_stdin(&text, &error))
      return fail_status(kExitSystem, system_error("standard input", error));
    name = "<stdin>";
    texts.serve_first(name, std::move(text));
  }
  vel::Hdf hdf;
  vel::Error err = new_dataset(options, &hdf);
  if (!err) {
    register_texts(hdf.get(), &texts);
    // The places of the values, for the violations of a schema.
    err = hdf.read_file(name.c_str(), schema != nullptr ? vel::Read::locations
                                                        : vel::Read::none);
  }
  if (err)
    return fail_file(options, name, err);
  vel::Hdf again;
  if ((err = new_dataset(options, &again)))
    return fail_file(options, name, err);
  texts.rewind();
  CheckResult result;
  if (!check_read(again.get(), name.c_str(), texts, &result))
    return fail_status(kExitSystem,
                       name + ": the checker lost track of the reader at " +
                           result.failed_file + ":" +
                           std::to_string(result.failed_line));
  for (const Warning &warning : result.warnings) {
    write_error(warning.file + ":" + std::to_string(warning.line) +
                    ": warning: " + warning.text,
                false);
    fputc('\n', stderr);
  }
  if (strict && !result.warnings.empty())
    return kExitBadInput;
  if (int status = check_schema(options, name, hdf, schema))
    return status;
  out.write(name + ": OK\n");
  return kExitOk;
}

}  // namespace

int cmd_check(const Options &options, const std::vector<std::string> &args) {
  static const char kSynopsis[] = "[--strict] [--schema SCHEMA] FILE...";
  std::vector<std::string> files;
  bool strict = false;
  std::string schema_file;
  bool with_schema = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    if (arg == "--strict")
      strict = true;
    else if (option_value(args, &i, "--schema", &schema_file))
      with_schema = true;
    else if (arg.size() > 1 && arg[0] == '-')
      return usage("check", kSynopsis);
    else
      files.push_back(arg);
  }
  if (files.empty() || (with_schema && schema_file.empty()))
    return usage("check", kSynopsis);
  vel::Hdf schema;
  if (with_schema)
    if (int status = read_schema(options, schema_file, &schema))
      return status;
  int worst = kExitOk;
  for (const std::string &file : files)
    worst = std::max(worst, check_file(options, file, strict,
                                       with_schema ? &schema : nullptr));
  return worst;
}

}  // namespace velhdf
