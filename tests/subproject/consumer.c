/* Reads a value through the library taken in as a subproject. */
#include <stdio.h>
#include <string.h>

#include <vel_util/vel_util.h>

int main(void) {
  HDF *hdf = NULL;
  VELERR *err = hdf_init(&hdf);
  if (err == NULL)
    err = hdf_read_string(hdf, "server {\n  port = 8080\n}\n");
  const char *port = hdf_get_value(hdf, "server.port", "");
  int ok = err == NULL && strcmp(port, "8080") == 0;
  printf("server.port = %s\n", port);
  verr_ignore(&err);
  hdf_destroy(&hdf);
  return ok ? 0 : 1;
}
