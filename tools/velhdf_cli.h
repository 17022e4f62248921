// velhdf_cli.h: what velhdf's commands share: exit statuses, the checked
// standard output, the global options, and the failure helpers.
//
// Every failure helper writes one line "velhdf: LINE" on standard error
// (control bytes shown as \xHH) and returns the exit status to end with;
// their names say which status that is and where the line comes from.
#ifndef VELHDF_CLI_H
#define VELHDF_CLI_H

#include <stddef.h>

#include <string>
#include <string_view>
#include <vector>
#include <vel_util/vel_util.hpp>

namespace velhdf {

constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitSystem = 3;

// Standard output, checked: the first failed write is remembered, and
// finish() reports it (and a failed flush or close) as an error.
class Output {
 public:
  void write(std::string_view text);
  // Flushes and closes standard output; 0, or the errno of the failure.
  int finish();

 private:
  bool failed_ = false;
  int errno_ = 0;
};

extern Output out;

// The options given before the command.
struct Options {
  std::vector<std::string> load_paths;  // -I, in order
  bool traceback = false;
  // set and del: replace FILE although its owner or group would change
  // (--allow-owner-change), and give up waiting for its lock after this
  // many seconds (--wait; negative: wait as long as it takes).
  bool allow_owner_change = false;
  double wait_seconds = -1;
};

using Args = std::vector<std::string>;

// The summary of a chain on one line, followed by the places that the
// reader's "In file NAME:LINE" frames name, innermost first, when the
// message does not name that place itself.
std::string describe(const vel::Error &err);

// "WHAT: the text of errno value error".
std::string system_error(const std::string &what, int error);

// Writes text on standard error, control bytes shown as \xHH; with lines,
// its line feeds are kept (a traceback's own).
void write_error(const std::string &text, bool lines);

// Writes "velhdf: LINE" on standard error.
void say(const std::string &line);

// line; exit status kExitBadInput.
int fail_bad_input(const std::string &line);

// line; exit status code.
int fail_status(int code, const std::string &line);

// line, then err's whole traceback with --traceback; exit status code.
int fail_traced(const Options &options, int code, const std::string &line,
                const vel::Error &err);

// "FILE: " and describe(err), as fail_traced; the exit status follows from
// err: kExitBadInput for a parse error or a refused name, else kExitSystem.
int fail_file(const Options &options, const std::string &file,
              const vel::Error &err);

// "COMMAND: usage: velhdf COMMAND SYNOPSIS ..."; exit status kExitBadInput.
int usage(const char *command, const char *synopsis);

// Whether args[*i] is option with a value, "OPTION VALUE" (*i then moves to
// the value) or "OPTION=VALUE"; the value in *value.
bool option_value(const Args &args, size_t *i, const char *option,
                  std::string *value);

}  // namespace velhdf

#endif  // VELHDF_CLI_H
