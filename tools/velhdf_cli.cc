// velhdf_cli.cc: standard output, error lines and the failure helpers.
#include "velhdf_cli.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace velhdf {

Output out;

void Output::write(std::string_view text) {
  if (text.empty() || failed_)
    return;
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    failed_ = true;
    errno_ = errno;
  }
}

int Output::finish() {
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

namespace {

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
  if (raise != nullptr &&
      (raise->type == VERR_PARSE || raise->type == VERR_ASSERT))
    return kExitBadInput;
  return kExitSystem;
}

}  // namespace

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

int fail_bad_input(const std::string &line) {
  say(line);
  return kExitBadInput;
}

int fail_status(int code, const std::string &line) {
  say(line);
  return code;
}

int fail_traced(const Options &options, int code, const std::string &line,
                const vel::Error &err) {
  say(line);
  if (options.traceback)
    write_error(err.traceback(), true);
  return code;
}

int fail_file(const Options &options, const std::string &file,
              const vel::Error &err) {
  return fail_traced(options, exit_code_for(err), file + ": " + describe(err),
                     err);
}

std::string system_error(const std::string &what, int error) {
  return what + ": " + strerror(error);
}

int usage(const char *command, const char *synopsis) {
  return fail_bad_input(std::string(command) + ": usage: velhdf " + command +
                        " " + synopsis + " (see velhdf --help)");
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

}  // namespace velhdf
