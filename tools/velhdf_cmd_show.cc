// velhdf_cmd_show.cc: the commands that print what a file reads as: get,
// dump, list and json.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "velhdf_cli.h"
#include "velhdf_commands.h"
#include "velhdf_input.h"
#include "velhdf_json.h"
#include "velhdf_tree.h"

namespace velhdf {
namespace {

// The node at args[1] (the root when absent) of the dataset read from
// args[0]; on failure writes the error and returns its exit code.
int subtree(const Options &options, const char *command,
            const std::vector<std::string> &args, vel::Hdf *hdf, HDF **node) {
  // The path is checked before the input is read, so a malformed one is refused without waiting on
  // a file or standard input. The caller must have made sure that args[0] exists. The node handed
  // back belongs to the dataset in hdf, which must outlive its use.
  if (args.size() > 1) {
    Path path;
    if (!parse_path(args[1], &path))
      return fail_bad_input(std::string(command) + ": invalid path '" +
                            args[1] + "'");
  }
  if (int code = read_input(options, args[0], hdf))
    return code;
  *node = args.size() > 1 ? hdf->get_obj(args[1].c_str()) : hdf->get();
  if (*node == nullptr)
    return fail_status(kExitNotFound, args[0] + ": " + args[1] + " not found");
  return kExitOk;
}

// The value at path checked by the typed getter of type and written
// normalised into *shown: an integer in decimal, a double in the fewest
// digits that read back the same, a boolean as true or false.
VELERR *typed_value(HDF *hdf, const char *path, const std::string &type,
                    std::string *shown) {
  // The getters get a default of 0, but cmd_get calls this only when the path has a value, so a 0
  // shown is the value's own.
  char text[64];
  if (type == "int") {
    int64_t v = 0;
    if (VELERR *err = hdf_get_int64(hdf, path, 0, &v))
      return err;
    snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
  } else if (type == "double") {
    double v = 0;
    if (VELERR *err = hdf_get_double(hdf, path, 0, &v))
      return err;
    // Precision grows until the text reads back as v: 0.25 gives "0.2" with one digit, which
    // differs, then "0.25", which is kept. Seventeen significant digits are enough for an IEEE
    // double, so the loop needs no fallback. A NaN equals nothing, itself included, and v != v
    // stops it at the first try. The %g form can be an exponent: 100 is shown as 1e+02.
    for (int digits = 1; digits <= 17; digits++) {
      snprintf(text, sizeof text, "%.*g", digits, v);
      if (strtod(text, nullptr) == v || v != v)
        break;
    }
  } else {
    int v = 0;
    if (VELERR *err = hdf_get_bool(hdf, path, 0, &v))
      return err;
    snprintf(text, sizeof text, "%s", v ? "true" : "false");
  }
  *shown = text;
  return nullptr;
}

// The type of the record that raised err.
int verr_raised_type(const VELERR *err) {
  // The first record is read without a test, so err must be a real record, neither null nor
  // VELERR_INTERNAL. The loop stops before a VELERR_INTERNAL in the chain for the same reason.
  const VELERR *r = err;
  while (r->next != nullptr && r->next != VELERR_INTERNAL)
    r = r->next;
  return r->type;
}

// "FILE:LINE: " (when err names a place) and the failure's message.
std::string placed_message(const VELERR *err) {
  HDF_ERROR_LOCATION place;
  std::string line;
  if (hdf_error_locations(err, &place, 1) > 0)
    line = std::string(place.file, size_t(place.file_len)) + ":" +
           std::to_string(place.line) + ": ";
  return line + hdf_error_message(err);
}

// Lets write_json, which knows only the JsonSink interface, write to the program's output.
class OutputSink : public JsonSink {
 public:
  void write(std::string_view text) override { out.write(text); }
};

}  // namespace

// Looks the value up, falls back on DEFAULT, and prints the value as it stands or, with --type, as
// typed_value writes it. Arguments and path are all checked before the input is read.
int cmd_get(const Options &options, const std::vector<std::string> &all) {
  static const char kSynopsis[] =
      "[--type int|double|bool] FILE PATH [DEFAULT]";
  std::vector<std::string> args;
  std::string type;
  // Options may stand before, between or after the operands. A lone "-" is kept as an operand by
  // the size test, and when --type is repeated the last one counts.
  for (size_t i = 0; i < all.size(); i++) {
    if (option_value(all, &i, "--type", &type)) {
      if (type != "int" && type != "double" && type != "bool")
        return fail_bad_input("get: unknown type '" + type +
                              "' (int, double or bool)");
    } else if (all[i].size() > 1 && all[i][0] == '-') {
      return usage("get", kSynopsis);
    } else {
      args.push_back(all[i]);
    }
  }
  if (args.size() < 2 || args.size() > 3)
    return usage("get", kSynopsis);
  Path path;
  if (!parse_path(args[1], &path))
    return fail_bad_input("get: invalid path '" + args[1] + "'");
  vel::Hdf hdf;
  // Locations are asked for only with --type, whose failures are reported by placed_message with
  // file and line.
  if (int code =
          read_input(options, args[0], &hdf,
                     type.empty() ? vel::Read::none : vel::Read::locations))
    return code;
  const char *value = hdf.get_value(args[1].c_str());
  if (value == nullptr && args.size() == 3) {
    value = args[2].c_str();
    // The default is checked as a value of the file would be.
    if (!type.empty()) {
      // Storing the default in the dataset in memory lets typed_value read it by the same path.
      // Without --type it is printed as given and nothing is stored.
      vel::Error err = hdf.set_value(args[1].c_str(), value);
      if (err)
        return fail_file(options, args[0], err);
    }
  }
  if (value == nullptr) {
    // A node may exist without a value, for instance when it only has children, and the message
    // tells this from a path that is not there.
    bool exists = hdf.get_obj(args[1].c_str()) != nullptr;
    return fail_status(
        kExitNotFound,
        args[0] + ": " + args[1] + (exists ? " has no value" : " not found"));
  }
  if (type.empty()) {
    out.write(value);
    out.write("\n");
    return kExitOk;
  }
  std::string shown;
  VELERR *err = typed_value(hdf.get(), args[1].c_str(), type, &shown);
  if (err == nullptr) {
    out.write(shown + "\n");
    return kExitOk;
  }
  // VELERR_INTERNAL is tested first because verr_raised_type would read it as a record. The type
  // and the message are both taken before verr_ignore gives the error up.
  int type_of_err = err == VELERR_INTERNAL ? VERR_NOMEM : verr_raised_type(err);
  std::string line = placed_message(err);
  verr_ignore(&err);
  // Text that does not parse as the type, or is out of its range, is the input's fault and gives
  // kExitBadInput; other failures count as the system's.
  if (type_of_err != VERR_PARSE && type_of_err != VERR_OUTOFRANGE)
    return fail_status(kExitSystem, args[0] + ": " + line);
  write_error(line, false);
  fputc('\n', stderr);
  return kExitBadInput;
}

// Exactly one FILE is required, while the options may come in any order and the last of a repeated
// one wins.
int cmd_dump(const Options &options, const std::vector<std::string> &args) {
  static const char kSynopsis[] =
      "[--layout paths|blocks|indented] [--prefix P] FILE";
  int layout = HDF_DUMP_PATHS;
  std::string prefix;
  bool has_prefix = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); i++) {
    std::string value;
    if (option_value(args, &i, "--layout", &value)) {
      if (value == "paths")
        layout = HDF_DUMP_PATHS;
      else if (value == "blocks")
        layout = HDF_DUMP_BLOCKS;
      else if (value == "indented")
        layout = HDF_DUMP_INDENTED;
      else
        return fail_bad_input("dump: unknown layout '" + value +
                              "' (paths, blocks or indented)");
    } else if (option_value(args, &i, "--prefix", &value)) {
      // The parsed form serves only as a check; the dump is given the prefix as text.
      Path path;
      if (!parse_path(value, &path))
        return fail_bad_input("dump: invalid prefix '" + value + "'");
      prefix = value;
      has_prefix = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      return usage("dump", kSynopsis);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 1)
    return usage("dump", kSynopsis);
  // Tested after the loop, as --layout may follow --prefix on the command line.
  if (has_prefix && layout != HDF_DUMP_PATHS)
    return fail_bad_input("dump: --prefix goes with the paths layout only");
  vel::Hdf hdf;
  if (int code = read_input(options, files[0], &hdf))
    return code;
  // The dump is collected in memory first, so a failure in it is reported without part of the text
  // having been written.
  vel::String text;
  vel::Error err =
      hdf.dump_str(has_prefix ? prefix.c_str() : nullptr, layout, text);
  if (err)
    return fail_file(options, files[0], err);
  out.write(text.view());
  return kExitOk;
}

// Prints the names of the node's direct children, one to a line in sibling order, and does not
// descend. A node without children prints nothing and still succeeds.
int cmd_list(const Options &options, const std::vector<std::string> &args) {
  if (args.empty() || args.size() > 2)
    return usage("list", "FILE [PATH]");
  vel::Hdf hdf;
  HDF *node;
  if (int code = subtree(options, "list", args, &hdf, &node))
    return code;
  // subtree sets node whenever it returns kExitOk.
  // NOLINTNEXTLINE(clang-analyzer-core.NullDereference)
  for (HDF *child = node->child; child != nullptr; child = child->next) {
    out.write(std::string_view(child->name, size_t(child->name_len)));
    out.write("\n");
  }
  return kExitOk;
}

int cmd_json(const Options &options, const std::vector<std::string> &args) {
  std::vector<std::string> operands;
  bool follow = false;
  // A lone "-" passes as an operand; other arguments that begin with "-" must be --follow-links.
  for (const std::string &arg : args) {
    if (arg == "--follow-links")
      follow = true;
    else if (arg.size() > 1 && arg[0] == '-')
      return usage("json", "[--follow-links] FILE [PATH]");
    else
      operands.push_back(arg);
  }
  if (operands.empty() || operands.size() > 2)
    return usage("json", "[--follow-links] FILE [PATH]");
  vel::Hdf hdf;
  HDF *node;
  if (int code = subtree(options, "json", operands, &hdf, &node))
    return code;
  OutputSink sink;
  std::string why;
  // Stays empty for the whole dataset, and the second argument of write_json then says that node
  // is the root.
  std::string path = operands.size() > 1 ? operands[1] : "";
  // subtree sets node whenever it returns kExitOk.
  // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
  if (!write_json(node, operands.size() == 1, follow, sink, &why, path))
    return fail_bad_input(operands[0] + ": " + why);
  return kExitOk;
}

}  // namespace velhdf
