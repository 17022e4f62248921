/* A C11 program over the public interface: raise and pass an error, log the
 * chain, use a ULIST and a VE_HASH. */
#include <stdio.h>
#include <string.h>

#include <vel_util/vel_util.h>

/* Makes main a chain of CHECK steps that ends with status 1 at the first failure. inner raises an
   error and outer wraps it, so main gets two linked records to inspect and release. The container
   steps then compare stored pointers, not text. */
static VELERR *inner(void) {
  return verr_raise(VERR_IO, "cannot read %s", "x.hdf");
}
static VELERR *outer(void) {
  return verr_pass_ctx(inner(), "while loading %d", 1);
}

/* Returns from the enclosing function, so it fits only functions returning int. */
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
  CHECK(VERR_IO == 9);

  err = outer();
  CHECK(err != NULL && err != VELERR_INTERNAL);
  CHECK(err->type == VERR_PASS);
  CHECK(err->next->type == VERR_IO);
  verr_log_error(err);
  CHECK(verr_match(err, VERR_IO));
  /* The && makes the null test run after verr_handle has cleared err. */
  CHECK(verr_handle(&err, VERR_IO) && err == NULL);

  ULIST *list = NULL;
  CHECK(uListInit(&list, 0, 0) == NULL);
  static char a[] = "a", b[] = "b";
  CHECK(uListAppend(list, a) == NULL);
  CHECK(uListAppend(list, b) == NULL);
  void *item = NULL;
  /* Index -1 counts from the end: with a and b appended, it yields b. */
  CHECK(uListGet(list, -1, &item) == NULL && item == b);
  CHECK(uListLength(list) == 2);
  uListDestroy(&list, 0);
  CHECK(list == NULL);

  VE_HASH *hash = NULL;
  CHECK(ve_hash_init(&hash, ve_hash_str_hash, ve_hash_str_comp) == NULL);
  static char key[] = "key", value[] = "value";
  CHECK(ve_hash_insert(hash, key, value) == NULL);
  /* A separate array with equal text, so the lookup must match by content, not address. */
  char probe[] = "key";
  CHECK(ve_hash_lookup(hash, probe) == value);
  ve_hash_destroy(&hash);
  CHECK(hash == NULL);

  /* The length 9 leaves out the terminating NUL. */
  CHECK(ve_crc((const unsigned char *)"123456789", 9) == 0xCBF43926u);
  printf("c consumer ok\n");
  return 0;
}
