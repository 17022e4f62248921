/* Reads the example configuration with typed values, walks a level of it,
 * checks it against the schema shipped beside it, and shows where broken
 * configurations fail: a read, a strict read and the schema.
 *
 *   read_config [CONFIG_DIR]    (default: examples/config)
 *
 * Exits 0 when everything behaves as the comments say. */
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <vel_util/vel_util.h>

/* Prints "FILE:LINE: message" and the include lines that led there, or the
 * whole summary when the chain names no line. Returns the number of places. */
static int report(VELERR *err) {
  HDF_ERROR_LOCATION places[8];
  int n = hdf_error_locations(err, places, 8);
  if (n == 0) {
    STRING text;
    string_init(&text);
    verr_error_string(err, &text);
    printf("error: %s\n", text.buffer != NULL ? text.buffer : "");
    string_clear(&text);
    return 0;
  }
  printf("%.*s:%d: %s\n", places[0].file_len, places[0].file, places[0].line,
         hdf_error_message(err));
  for (int i = 1; i < n && i < 8; i++)
    printf("  included from %.*s:%d\n", places[i].file_len, places[i].file,
           places[i].line);
  return n;
}

/* The value of the attribute key of node, or fallback. */
static const char *attr_value(HDF *node, const char *key,
                              const char *fallback) {
  for (HDF_ATTR *a = hdf_obj_attr(node); a != NULL; a = a->next)
    if (strcmp(a->key, key) == 0)
      return a->value;
  return fallback;
}

/* Checks hdf against DIR/service.schema.hdf and prints every violation,
 * one a line. Returns how many there are, or -1 when the check could not
 * be made. */
static int check_schema(const char *dir, HDF *hdf) {
  char path[1024];
  HDF *schema = NULL;
  VELERR *err = hdf_init(&schema);
  snprintf(path, sizeof path, "%s/service.schema.hdf", dir);
  if (err == NULL)
    err = hdf_read_file(schema, path);
  STRING violations;
  string_init(&violations);
  if (err == NULL)
    err = hdf_validate(hdf, schema, &violations);
  int count = 0;
  for (int i = 0; i < violations.length; i++)
    count += violations.buffer[i] == '\n';
  if (err != NULL && !verr_match(err, VERR_PARSE)) {
    report(err);
    count = -1;
  }
  if (violations.length > 0)
    fputs(violations.buffer, stdout);
  verr_ignore(&err);
  string_clear(&violations);
  hdf_destroy(&schema);
  return count;
}

/* Reads DIR/NAME with DIR/LOADPATH as load path into a new dataset,
 * strictly (what velhdf check warns of fails the read), with the place of
 * every value, so that errors about values can name it. */
static VELERR *read_config(const char *dir, const char *name,
                           const char *loadpath, HDF **hdf) {
  char path[1024];
  VELERR *err = hdf_init(hdf);
  if (err != NULL)
    return verr_pass(err);
  snprintf(path, sizeof path, "%s/%s", dir, loadpath);
  err = hdf_set_value(*hdf, "hdf.loadpaths.0", path);
  if (err != NULL)
    return verr_pass(err);
  snprintf(path, sizeof path, "%s/%s", dir, name);
  return verr_pass(
      hdf_read_file_opts(*hdf, path, HDF_READ_STRICT | HDF_READ_LOCATIONS));
}

int main(int argc, char **argv) {
  const char *dir = argc > 1 ? argv[1] : "examples/config";
  HDF *hdf = NULL;
  VELERR *err = read_config(dir, "service.hdf", "shared", &hdf);
  if (err != NULL) {
    report(err);
    verr_ignore(&err);
    hdf_destroy(&hdf);
    return 1;
  }

  /* Typed values: a default where the file says nothing (service.debug). */
  int64_t workers = 0, max_body = 0;
  double timeout = 0;
  int debug = 0;
  err = hdf_get_int64(hdf, "service.workers", 1, &workers);
  if (err == NULL)
    err = hdf_get_int64(hdf, "http.max_body", 65536, &max_body);
  if (err == NULL)
    err = hdf_get_double(hdf, "http.timeout", 10.0, &timeout);
  if (err == NULL)
    err = hdf_get_bool(hdf, "service.debug", 0, &debug);
  if (err != NULL) {
    report(err);
    verr_ignore(&err);
    hdf_destroy(&hdf);
    return 1;
  }
  printf("%s: %" PRId64 " workers, bodies up to %" PRId64
         " bytes, "
         "timeout %.1f s, debug %s\n",
         hdf_get_value(hdf, "service.name", "?"), workers, max_body, timeout,
         debug ? "on" : "off");

  /* A level, child by child, with an attribute and a typed value each. */
  printf("databases:\n");
  for (HDF *db = hdf_get_child(hdf, "databases"); db != NULL;
       db = hdf_obj_next(db)) {
    int64_t port = 0;
    err = hdf_get_int64(db, "port", 0, &port);
    if (err != NULL) {
      report(err);
      verr_ignore(&err);
      continue;
    }
    printf("  %-8s %s:%" PRId64 " (%s)\n", hdf_obj_name(db),
           hdf_get_value(db, "host", "?"), port,
           attr_value(db, "driver", "no driver"));
  }

  /* A value that is not what the program expects is an error, not a 2,
   * at the place the file gave it. */
  printf(
      "service.version is not an integer on purpose; the error shows its "
      "place:\n");
  int64_t version = 0;
  err = hdf_get_int64(hdf, "service.version", 0, &version);
  int ok = err != NULL && verr_match(err, VERR_PARSE) && version == 0;
  if (report(err) != 1)
    ok = 0;
  verr_ignore(&err);

  /* Everything the schema asks of the configuration. */
  int violations = check_schema(dir, hdf);
  if (violations == 0)
    printf("service.hdf conforms to service.schema.hdf\n");
  else
    ok = 0;
  hdf_destroy(&hdf);

  /* A broken configuration: where it fails, include by include. */
  printf("broken/main.hdf is broken on purpose; the error shows its place:\n");
  err = read_config(dir, "broken/main.hdf", "broken", &hdf);
  if (report(err) != 2)
    ok = 0;
  verr_ignore(&err);
  hdf_destroy(&hdf);

  /* A block never closed: a plain read would take what follows into it;
   * the strict read refuses the file, at the block's line. */
  printf(
      "broken/unclosed.hdf is broken on purpose; the error shows its "
      "place:\n");
  err = read_config(dir, "broken/unclosed.hdf", "broken", &hdf);
  if (!verr_match(err, VERR_PARSE) || report(err) != 1)
    ok = 0;
  verr_ignore(&err);
  hdf_destroy(&hdf);

  /* A configuration that reads but breaks the schema: every violation. */
  printf(
      "broken/settings.hdf is broken on purpose; the error shows its "
      "place:\n");
  err = read_config(dir, "broken/settings.hdf", "broken", &hdf);
  if (err != NULL) {
    report(err);
    verr_ignore(&err);
    ok = 0;
  } else if (check_schema(dir, hdf) != 4) {
    ok = 0;
  }
  hdf_destroy(&hdf);
  return ok ? 0 : 1;
}
