#include "vel_rand.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "ulist.h"
#include "vel_alloc_priv.h"
#include "vel_misc.h"
#include "vel_rand_priv.h"

namespace {

constexpr const char *kSystemWordFiles[2] = {"/usr/dict/words",
                                             "/usr/share/dict/words"};

// The generator's state (drand48's, and whether it was seeded) is shared by
// every thread: the writers of different datasets draw terminators from it
// at the same time. The lock is constant-initialised: no code runs at load.
pthread_mutex_t RandomLock = PTHREAD_MUTEX_INITIALIZER;
int RandomInit = 0;  // guarded by RandomLock
// Loaded once and kept: an empty list also means "looked, found nothing".
ULIST *Words = nullptr;
const char *WordFiles[2] = {kSystemWordFiles[0], kSystemWordFiles[1]};

FILE *open_word_file() {
  for (const char *path : WordFiles) {
    if (path == nullptr)
      continue;
    FILE *file = fopen(path, "r");
    if (file != nullptr)
      return file;
  }
  return nullptr;
}

// One word per fgets piece, its line feed removed; a word that cannot be
// stored is left out.
void read_words(FILE *file, ULIST *words) {
  char buf[256];
  while (fgets(buf, sizeof(buf), file) != nullptr) {
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n')
      buf[--len] = '\0';
    char *word = vel_strndup(buf, len);
    if (word == nullptr)
      continue;
    VELERR *err = uListAppend(words, word);
    if (err != nullptr) {
      verr_ignore(&err);
      vel_free(word);
    }
  }
}

// False when the list could not be created (reported, Words stays null so
// that a later call tries again).
bool load_words() {
  ULIST *words = nullptr;
  VELERR *err = uListInit(&words, 40000, 0);
  if (err != nullptr) {
    verr_log_error(err);
    verr_ignore(&err);
    return false;
  }
  Words = words;
  FILE *file = open_word_file();
  if (file == nullptr) {
    ve_warn(
        "Unable to find dict/words file (looked in /usr/dict/words and "
        "/usr/share/dict/words)");
    return true;
  }
  read_words(file, words);
  fclose(file);
  return true;
}

}  // namespace

void vel_seed_rand(long seed) {
  pthread_mutex_lock(&RandomLock);
  srand48(seed);
  RandomInit = 1;
  pthread_mutex_unlock(&RandomLock);
}

int vel_rand(int max) {
  pthread_mutex_lock(&RandomLock);
  if (RandomInit == 0) {
    srand48(static_cast<long>(time(nullptr)));
    RandomInit = 1;
  }
  double d = drand48();
  pthread_mutex_unlock(&RandomLock);
  return static_cast<int>(d * max);
}

int vel_rand_string(char *s, int max) {
  // INT_MIN - 1 does not exist; INT_MIN draws the same way.
  int len = vel_rand(max > INT_MIN ? max - 1 : max);
  // A max below 1 would give a negative length; the text is then empty.
  if (len < 0)
    len = 0;
  for (int i = 0; i < len; ++i) {
    char c = static_cast<char>(32 + vel_rand(95));
    s[i] = c == '/' ? ' ' : c;
  }
  s[len] = '\0';
  return 0;
}

int vel_rand_word(char *s, int max) {
  if (max < 1)
    return -1;
  if (Words == nullptr && !load_words())
    return -1;
  int count = uListLength(Words);
  if (count == 0)
    return -1;
  void *word = nullptr;
  VELERR *err = uListGet(Words, vel_rand(count), &word);
  if (err != nullptr) {
    verr_ignore(&err);
    return -1;
  }
  strncpy(s, static_cast<const char *>(word), static_cast<size_t>(max));
  s[max - 1] = '\0';
  return 0;
}

void vel_rand_unseed() {
  pthread_mutex_lock(&RandomLock);
  RandomInit = 0;
  pthread_mutex_unlock(&RandomLock);
}

void vel_rand_words_reset(const char *first, const char *second) {
  if (first == nullptr && second == nullptr) {
    first = kSystemWordFiles[0];
    second = kSystemWordFiles[1];
  }
  WordFiles[0] = first;
  WordFiles[1] = second;
  uListDestroy(&Words, ULIST_FREE_ITEMS);
}
