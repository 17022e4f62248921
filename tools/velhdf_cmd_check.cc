// velhdf_cmd_check.cc: the check command.
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velhdf_check.h"
#include "velhdf_cli.h"
#include "velhdf_commands.h"
#include "velhdf_input.h"

namespace velhdf {
namespace {

// Checks one file: the library's reader says whether it reads, and how it
// fails; then check_read reads it again, from the same texts, for what the
// reader forgives. Every warning is one line on standard error.
int check_file(const Options &options, const std::string &file, bool strict) {
  // Declared before the datasets and so destroyed after them: hdf is given a pointer to it as its
  // file loader.
  DiskTexts texts;
  std::string name = file;
  if (file == "-") {
    std::string text;
    int error = 0;
    if (!read_stdin(&text, &error))
      return fail_status(kExitSystem, system_error("standard input", error));
    // The same string must go to serve_first and to both readings, because load compares names to
    // find this text.
    name = "<stdin>";
    texts.serve_first(name, std::move(text));
  }
  vel::Hdf hdf;
  vel::Error err = new_dataset(options, &hdf);
  if (!err) {
    register_texts(hdf.get(), &texts);
    err = hdf.read_file(name.c_str());
  }
  if (err)
    return fail_file(options, name, err);
  vel::Hdf again;
  if ((err = new_dataset(options, &again)))
    return fail_file(options, name, err);
  // Without this, the second reading would find the text of standard input already served and look
  // for a file called "<stdin>".
  texts.rewind();
  CheckResult result;
  // The reader has just accepted these same texts, so a failure here is a disagreement between the
  // two and not bad input.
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
  // The warnings are already written by now; strict only withholds the OK line and changes the
  // status.
  if (strict && !result.warnings.empty())
    return kExitBadInput;
  out.write(name + ": OK\n");
  return kExitOk;
}

}  // namespace

int cmd_check(const Options &options, const std::vector<std::string> &args) {
  std::vector<std::string> files;
  bool strict = false;
  for (const std::string &arg : args) {
    // Options may also follow file names, and a lone "-" falls through to the files.
    if (arg == "--strict")
      strict = true;
    else if (arg.size() > 1 && arg[0] == '-')
      return usage("check", "[--strict] FILE...");
    else
      files.push_back(arg);
  }
  if (files.empty())
    return usage("check", "[--strict] FILE...");
  // A failure does not stop the loop, and the highest status wins: files that give 0, 3 and 2 end
  // with 3.
  int worst = kExitOk;
  for (const std::string &file : files)
    worst = std::max(worst, check_file(options, file, strict));
  return worst;
}

}  // namespace velhdf
