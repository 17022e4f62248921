// velhdf_cmd_from_json.cc: the from-json command.
#include <errno.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "vel_hdf_tool_priv.h"
#include "velhdf_cli.h"
#include "velhdf_commands.h"
#include "velhdf_from_json.h"
#include "velhdf_input.h"

namespace velhdf {

// A FILE that can't be opened or read ends the command with kExitSystem, and text that is not
// acceptable JSON goes to fail_bad_input. With no argument or "-", the text comes from stdin,
// which messages call <stdin>.
int cmd_from_json(const std::vector<std::string> &args) {
  if (args.size() > 1 ||
      (args.size() == 1 && args[0].size() > 1 && args[0][0] == '-'))
    return usage("from-json", "[FILE|-]");
  std::string file = args.empty() ? "-" : args[0];
  std::string name = file == "-" ? "<stdin>" : file;
  FILE *in = file == "-" ? stdin : fopen(file.c_str(), "rb");
  if (in == nullptr)
    return fail_status(kExitSystem, system_error(file, errno));
  std::string text;
  int error = 0;
  // The error number comes back in error, so the fclose below, which may change errno, cannot
  // spoil the message.
  bool read = read_stream(in, &text, &error);
  if (in != stdin)
    fclose(in);
  if (!read)
    return fail_status(kExitSystem, system_error(name, error));
  vel::Hdf hdf;
  vel::Error err = hdf.init();
  std::string why;
  if (err)
    return fail_file(Options(), name, err);
  if (!json_to_dataset(text, hdf.get(), &why))
    return fail_bad_input("from-json: " + name + ": " + why);
  // Reached only once the whole text has been converted, so refused JSON prints no partial
  // dataset.
  err.reset(_hdf_dump_fp(hdf.get(), nullptr, HDF_DUMP_INDENTED, stdout));
  if (err)
    return fail_file(Options(), name, err);
  return kExitOk;
}

}  // namespace velhdf
