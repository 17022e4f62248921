/* A small tour: an error chain's traceback and a hash table at work. */
#include <stdio.h>
#include <string.h>

#include <vel_util/vel_util.h>

/* Opens nothing and fails on each call, which gives the chain its origin. */
static VELERR *open_config(const char *name) {
  return verr_raise(VERR_NOT_FOUND, "Path %s not found", name);
}

static VELERR *load_service(const char *name) {
  return verr_pass(open_config(name));
}

/* Adds context on the way up: the format and its argument make "starting the web service". */
static VELERR *start(void) {
  return verr_pass_ctx(load_service("service.hdf"), "starting the %s",
                       "web service");
}

int main(void) {
  VELERR *err = verr_init();
  if (err != NULL) {
    verr_log_error(err);
    verr_ignore(&err);
    return 1;
  }

  printf("An error chain, logged as a traceback on standard error:\n");
  /* Standard error is unbuffered, while standard output may be held back in a pipe or file;
     without the flush the heading could appear after the traceback. */
  fflush(stdout);
  err = start();
  verr_log_error(err);
  verr_ignore(&err);

  printf("\nA hash table of string keys:\n");
  VE_HASH *hash = NULL;
  err = ve_hash_init(&hash, ve_hash_str_hash, ve_hash_str_comp);
  if (err != NULL) {
    verr_log_error(err);
    verr_ignore(&err);
    return 1;
  }
  /* "port" comes twice, so the last insert meets a key the table already has. */
  static char *const pairs[][2] = {{"host", "localhost"},
                                   {"port", "8080"},
                                   {"workers", "4"},
                                   {"port", "8443"}};
  for (size_t i = 0; i < sizeof pairs / sizeof pairs[0]; i++) {
    err = ve_hash_insert(hash, pairs[i][0], pairs[i][1]);
    if (err != NULL) {
      verr_log_error(err);
      verr_ignore(&err);
      ve_hash_destroy(&hash);
      return 1;
    }
  }
  printf("  %u entries in %u buckets\n", hash->entry_count, hash->bucket_count);
  /* A NULL key starts the walk, and ve_hash_next moves it on through the pointer. The loop ends at
     a NULL value, so stored values must not be NULL. */
  void *key = NULL;
  const char *value;
  while ((value = ve_hash_next(hash, &key)) != NULL)
    printf("  %-8s = %s (crc32 of key %08x)\n", (const char *)key, value,
           ve_hash_str_hash(key));
  ve_hash_destroy(&hash);
  return 0;
}
