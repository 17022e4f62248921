#include "vel_rand.h"

#include <limits.h>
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

int RandomInit = 0;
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
  srand48(seed);
  RandomInit = 1;
}

int vel_rand(int max) {
  if (RandomInit == 0)
    vel_seed_rand(static_cast<long>(time(nullptr)));
  return static_cast<int>(drand48() * max);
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

void vel_rand_words_reset(const char *first, const char *second) {
  if (first == nullptr && second == nullptr) {
    first = kSystemWordFiles[0];
    second = kSystemWordFiles[1];
  }
  WordFiles[0] = first;
  WordFiles[1] = second;
  uListDestroy(&Words, ULIST_FREE_ITEMS);
}
