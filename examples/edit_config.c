/* Changes settings of the example configuration and writes it back, every
 * comment, blank line and include kept: the service gets more workers, the
 * logging a quieter level, and an old setting goes.
 *
 *   edit_config FILE [LOAD_PATH]
 *
 * FILE is edited in place (run it on a copy of examples/config/service.hdf,
 * as scripts/run does); LOAD_PATH is where its includes are found
 * (default: examples/config/shared). Exits 0 when the edit was written. */
#include <stdio.h>
#include <stdlib.h>

#include <vel_util/vel_util.h>

static int fail(const char *what, VELERR *err) {
  STRING text;
  string_init(&text);
  verr_error_string(err, &text);
  fprintf(stderr, "edit_config: %s: %s\n", what,
          text.buffer != NULL ? text.buffer : "");
  string_clear(&text);
  verr_ignore(&err);
  return 1;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: edit_config FILE [LOAD_PATH]\n");
    return 2;
  }
  const char *load_paths[] = {argc > 2 ? argv[2] : "examples/config/shared"};
  HDF_EDIT_OPTIONS options = {0};
  options.load_paths = load_paths;
  options.load_path_count = 1;
  options.wait_seconds = 5; /* for another edit of the file to end */

  HDF_EDIT *ed = NULL;
  VELERR *err = hdf_edit_open_options(&ed, argv[1], &options);
  if (err != NULL)
    return fail(argv[1], err);
  HDF *data = hdf_edit_data(ed);
  printf("workers: %s, storage.db.host: %s\n",
         hdf_get_value(data, "service.workers", "?"),
         hdf_get_value(data, "storage.db.host", "?"));

  int status = 0;
  /* In place of their statements, which keep their place and attributes. */
  if ((err = hdf_edit_set(ed, "service.workers", "8")) != NULL ||
      (err = hdf_edit_set(ed, "logging.level", "warning")) != NULL ||
      /* A new setting goes at the end of the block that holds its parent. */
      (err = hdf_edit_set(ed, "http.headers.Referrer_Policy", "no-referrer")) !=
          NULL ||
      (err = hdf_edit_del(ed, "http.headers.Cache_Control")) != NULL)
    status = fail("edit", err);

  /* The copy of service.name would change with it: refused, the edit as it
   * was, in words that say why. */
  err = hdf_edit_set(ed, "service.name", "pastebin2");
  if (err == NULL) {
    fprintf(stderr, "edit_config: changing a copied value was not refused\n");
    status = 1;
  } else {
    printf("refused: %s\n", hdf_error_message(err));
    verr_ignore(&err);
  }

  if (status == 0 && (err = hdf_edit_commit(ed)) != NULL)
    status = fail("commit", err);
  if (status == 0)
    printf("workers: %s, logging.level: %s\n",
           hdf_get_value(hdf_edit_data(ed), "service.workers", "?"),
           hdf_get_value(hdf_edit_data(ed), "logging.level", "?"));
  hdf_edit_close(&ed);
  return status;
}
