// velhdf_commands.h: velhdf's commands, each given the arguments after its
// name; each returns the exit status, its error lines written.
#ifndef VELHDF_COMMANDS_H
#define VELHDF_COMMANDS_H

#include "velhdf_cli.h"

namespace velhdf {

int cmd_get(const Options &options, const Args &args);
int cmd_dump(const Options &options, const Args &args);
int cmd_list(const Options &options, const Args &args);
int cmd_json(const Options &options, const Args &args);
int cmd_check(const Options &options, const Args &args);
int cmd_from_json(const Args &args);
// set and del (command names which).
int cmd_edit(const Options &options, const char *command, const Args &args);

}  // namespace velhdf

#endif  // VELHDF_COMMANDS_H
