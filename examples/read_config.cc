// Reads the example configuration through the C++ layer: typed values with
// defaults, a level walked with range-for, a check against the schema
// shipped beside it, and where broken configurations fail: a read, a
// strict read and the schema.
//
//   read_config_cpp [CONFIG_DIR]    (default: examples/config)
//
// Exits 0 when everything behaves as the comments say.
#include <stdio.h>

#include <string>
#include <string_view>

#include <vel_util/vel_util.hpp>

namespace {

// Prints "FILE:LINE: message" and the include lines that led there.
size_t report(const vel::Error &err) {
  vel::Error::Locations places = err.locations();
  if (places.empty()) {
    printf("error: %s\n", err.summary().c_str());
    return 0;
  }
  for (size_t i = 0; i < places.size(); ++i) {
    std::string file(places[i].file);
    if (i == 0)
      printf("%s:%d: %.*s\n", file.c_str(), places[i].line,
             static_cast<int>(err.message().size()), err.message().data());
    else
      printf("  included from %s:%d\n", file.c_str(), places[i].line);
  }
  return places.size();
}

// Checks hdf against DIR/service.schema.hdf and prints every violation, one
// a line. Returns how many there are, or -1 when the check could not be
// made.
int check_schema(const std::string &dir, const vel::Hdf &hdf) {
  vel::Hdf schema;
  vel::Error err = schema.init();
  if (!err)
    err = schema.read_file((dir + "/service.schema.hdf").c_str());
  if (err) {
    report(err);
    return -1;
  }
  vel::Result<vel::Violations> violations = vel::validate(hdf, schema);
  if (!violations) {
    report(violations.error());
    return -1;
  }
  for (std::string_view line : *violations)
    printf("%.*s\n", static_cast<int>(line.size()), line.data());
  return static_cast<int>(violations->size());
}

vel::Error read_config(const std::string &dir, const std::string &name,
                       const std::string &loadpath, vel::Hdf &hdf) {
  if (vel::Error err = hdf.init())
    return err;
  if (vel::Error err =
          hdf.set_value("hdf.loadpaths.0", (dir + "/" + loadpath).c_str()))
    return err;
  // Strictly (what velhdf check warns of fails the read), with the place
  // of every value, so that errors about values can name it.
  return hdf.read_file((dir + "/" + name).c_str(),
                       vel::Read::strict | vel::Read::locations);
}

}  // namespace

int main(int argc, char **argv) {
  std::string dir = argc > 1 ? argv[1] : "examples/config";
  vel::Hdf hdf;
  if (vel::Error err = read_config(dir, "service.hdf", "shared", hdf)) {
    report(err);
    return 1;
  }

  // Typed values; value_or takes the default where the file says nothing.
  vel::Result<int> workers = hdf.get<int>("service.workers");
  vel::Result<double> timeout = hdf.get<double>("http.timeout", 10.0);
  bool debug = hdf.get<bool>("service.debug", false).value_or(false);
  if (!workers || !timeout) {
    report(!workers ? workers.error() : timeout.error());
    return 1;
  }
  std::string_view name =
      hdf.get<std::string_view>("service.name").value_or("?");
  printf("%.*s: %d workers, timeout %.1f s, debug %s\n",
         static_cast<int>(name.size()), name.data(), *workers, *timeout,
         debug ? "on" : "off");

  // A node's attributes, and a level child by child.
  vel::Node listen = hdf.child("service.listen");
  printf("listen on %s with",
         std::string(listen.value().value_or("?")).c_str());
  for (vel::Attr a : listen.attrs())
    printf(" %s=%s", std::string(a.key).c_str(), std::string(a.value).c_str());
  printf("\ndatabases:\n");
  for (vel::Node db : hdf.child("databases").children()) {
    vel::Result<int> port = db.get<int>("port");
    if (!port) {
      report(port.error());
      continue;
    }
    printf("  %-8s %s:%d (%s)\n", std::string(db.name()).c_str(),
           std::string(db.get<std::string_view>("host", "?").value_or("?"))
               .c_str(),
           *port, std::string(db.attr("driver").value_or("no driver")).c_str());
  }

  // A value that is not what the program expects is an error, not a 2,
  // at the place the file gave it.
  std::printf(
      "service.version is not an integer on purpose; the error shows its "
      "place:\n");
  vel::Result<int> version = hdf.get<int>("service.version");
  bool ok = !version && version.error().matches(VERR_PARSE);
  if (!version && report(version.error()) != 1)
    ok = false;

  // Everything the schema asks of the configuration.
  if (check_schema(dir, hdf) == 0)
    printf("service.hdf conforms to service.schema.hdf\n");
  else
    ok = false;

  // A broken configuration: where it fails, include by include.
  std::printf(
      "broken/main.hdf is broken on purpose; the error shows its "
      "place:\n");
  vel::Hdf broken;
  vel::Error err = read_config(dir, "broken/main.hdf", "broken", broken);
  if (report(err) != 2)
    ok = false;

  // A block never closed: a plain read would take what follows into it;
  // the strict read refuses the file, at the block's line.
  std::printf(
      "broken/unclosed.hdf is broken on purpose; the error shows its "
      "place:\n");
  vel::Hdf unclosed;
  vel::Error strict =
      read_config(dir, "broken/unclosed.hdf", "broken", unclosed);
  if (!strict.matches(VERR_PARSE) || report(strict) != 1)
    ok = false;

  // A configuration that reads but breaks the schema: every violation.
  std::printf(
      "broken/settings.hdf is broken on purpose; the error shows its "
      "place:\n");
  vel::Hdf settings;
  if (vel::Error read =
          read_config(dir, "broken/settings.hdf", "broken", settings)) {
    report(read);
    ok = false;
  } else if (check_schema(dir, settings) != 4) {
    ok = false;
  }
  return ok ? 0 : 1;
}
