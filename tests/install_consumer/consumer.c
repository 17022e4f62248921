/* Built against an installed vel_util. */
#include <stdio.h>
#include <vel_util/vel_util.h>

int main(void) {
  VELERR *err = verr_init();
  if (err != NULL)
    return 1;
  err = verr_raise(VERR_NOT_FOUND, "consumer %d", 1);
  /* verr_handle must both match the code and set err to null, so both are tested. */
  if (!verr_handle(&err, VERR_NOT_FOUND) || err != NULL)
    return 1;
  printf("consumer ok\n");
  return 0;
}
