/* Built against an installed vel_util with the C compiler and linker alone:
 * errors, and a dataset read and queried, with a checked getter and the
 * place of a failed read, so that the parts of the library written in C++
 * are linked in too. */
#include <stdint.h>
#include <stdio.h>
#include <vel_util/vel_util.h>

#define CHECK(cond)                                         \
  do {                                                      \
    if (!(cond)) {                                          \
      fprintf(stderr, "%d: failed: %s\n", __LINE__, #cond); \
      return 1;                                             \
    }                                                       \
  } while (0)

int main(void) {
  VELERR *err = verr_init();
  CHECK(err == NULL);
  err = verr_raise(VERR_NOT_FOUND, "consumer %d", 1);
  CHECK(verr_handle(&err, VERR_NOT_FOUND) && err == NULL);

  HDF *hdf = NULL;
  CHECK(hdf_init(&hdf) == NULL);
  CHECK(hdf_read_string(hdf, "a {\n  n = 42\n  x = 2.5\n}\n") == NULL);
  int64_t n = 0;
  double x = 0;
  CHECK(hdf_get_int64(hdf, "a.n", 0, &n) == NULL && n == 42);
  CHECK(hdf_get_double(hdf, "a.x", 0, &x) == NULL && x == 2.5);

  err = hdf_read_string(hdf, "b {\n  ok = 1\n  not a statement\n}\n");
  HDF_ERROR_LOCATION at;
  CHECK(hdf_error_locations(err, &at, 1) == 1 && at.line == 3);
  verr_ignore(&err);
  hdf_destroy(&hdf);
  printf("consumer ok\n");
  return 0;
}
