// velhdf: reads, checks and edits dataset files from the command line.
//
// Reading commands go through the library's reader; set and del go
// through the library's edits (vel_hdf_edit.h), which change the file's
// text, read the result back and compare it with the dataset asked for
// before the file is replaced, all under the lock file FILE.lock.
//
// This file holds the options and the dispatch. Each command lives in a
// file velhdf_cmd_*.cc (velhdf_commands.h); what they share is in
// velhdf_cli.h (output, exit statuses, failure helpers) and velhdf_input.h
// (reading a dataset).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "vel_hdf_tool_priv.h"
#include "velhdf_cli.h"
#include "velhdf_commands.h"

namespace velhdf {
namespace {

// The short synopsis; the manual page velhdf(1) has the whole text.
const char kHelp[] = R"(Usage: velhdf [-I DIR]... [--traceback] COMMAND ARGS...

Reads, checks and edits dataset files. The manual page velhdf(1) tells the
whole story ("man velhdf").

Commands:
  get [--type int|double|bool] FILE PATH [DEFAULT]
                             print the value at PATH (links followed),
                             checked as that type
  set FILE PATH=VALUE...     store values by editing FILE's text
  del FILE PATH...           remove subtrees by editing FILE's text
  dump [--layout paths|blocks|indented] [--prefix P] FILE
                             write the dataset in the text format
  check [--strict] [--schema SCHEMA] FILE...
                             read each FILE: "FILE: OK" or the error, after
                             warnings of what the reader forgives (--strict:
                             warnings are errors); with SCHEMA, every
                             violation of it is an error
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
  --wait SECONDS
               set and del: give up (exit 3) when another edit holds FILE's
               lock for longer
  --allow-owner-change
               set and del: replace FILE even when velhdf cannot give the
               new file FILE's owner or group
  -h, --help   show this help and exit
  --version    show the version and exit

Exit status:
  0  success
  1  not found (get without DEFAULT, del, list, json)
  2  bad input: parse error, bad arguments, an edit that cannot be made
     exactly, warnings of check --strict, violations of check --schema
  3  input/output or system error
)";

// Standard streams that are closed would be handed out again by open, and
// the tool's output would land in the lock or temporary file: give each an
// open descriptor on which writes (or reads, for standard input) fail.
void guard_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
      open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
}

// A number of seconds, "N" or "N.F", at most a day (a wait longer than
// that is no wait with a time-out).
bool parse_seconds(const std::string &text, double *seconds) {
  constexpr double kMaxWait = 86400;
  size_t digits = text.find_first_not_of("0123456789");
  if (text.empty() || digits == 0)
    return false;
  if (digits != std::string::npos &&
      (text[digits] != '.' || digits + 1 == text.size() ||
       text.find_first_not_of("0123456789", digits + 1) != std::string::npos))
    return false;
  *seconds = std::min(strtod(text.c_str(), nullptr), kMaxWait);
  return true;
}

int run(int argc, char **argv) {
  Options options;
  const Args argv_all(argv, argv + argc);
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
    std::string value;
    size_t at = static_cast<size_t>(i);
    if (arg == "--traceback") {
      options.traceback = true;
    } else if (arg == "--allow-owner-change") {
      options.allow_owner_change = true;
    } else if (option_value(argv_all, &at, "--wait", &value)) {
      i = static_cast<int>(at);
      if (!parse_seconds(value, &options.wait_seconds))
        return fail_bad_input("--wait needs a number of seconds, got '" +
                              value + "'");
    } else if (arg == "--wait") {
      return fail_bad_input("--wait needs a number of seconds");
    } else if (arg == "-I") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0')
        return fail_bad_input("-I needs a directory");
      options.load_paths.push_back(argv[++i]);
    } else if (arg.compare(0, 2, "-I") == 0) {
      options.load_paths.push_back(arg.substr(2));
    } else if (arg == "--") {
      i++;
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail_bad_input("unknown option '" + arg + "' (see velhdf --help)");
    } else {
      break;
    }
  }
  if (i >= argc)
    return fail_bad_input("no command given (see velhdf --help)");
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
  return fail_bad_input("unknown command '" + command +
                        "' (see velhdf --help)");
}

#ifdef VEL_FAULT_INJECTION
// The fault-injection build lets a test fail the Nth file call of a run:
// VELHDF_IO_FAULT="N ERRNO" (once) or "N ERRNO persistent" (from then on).
// The name of the call that failed, if one did, is the last line written to
// standard error, "io fault: CALL".
void arm_io_fault() {
  const char *spec = getenv("VELHDF_IO_FAULT");
  long nth = 0;
  int error = 0;
  char mode[16] = "";
  if (spec != nullptr && sscanf(spec, "%ld %d %15s", &nth, &error, mode) >= 2)
    vel_io_fault_arm(nth, error, strcmp(mode, "persistent") == 0);
}

void report_io_fault() {
  vel_io_fault_disarm();
  if (const char *call = vel_io_fault_fired())
    fprintf(stderr, "io fault: %s\n", call);
}
#else
void arm_io_fault() {}
void report_io_fault() {}
#endif

}  // namespace
}  // namespace velhdf

int main(int argc, char **argv) {
  velhdf::guard_standard_descriptors();
  velhdf::arm_io_fault();
  // A closed pipe is then a failed write, reported, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  int code;
  try {
    code = velhdf::run(argc, argv);
  } catch (const std::bad_alloc &) {
    code = velhdf::fail_status(velhdf::kExitSystem, "out of memory");
  }
  if (int error = velhdf::out.finish())
    code = velhdf::fail_status(
        velhdf::kExitSystem,
        velhdf::system_error("cannot write standard output", error));
  velhdf::report_io_fault();
  return code;
}
