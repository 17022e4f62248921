// vel_rand_priv.h: test hook of the random module (private, not installed).
#ifndef VEL_RAND_PRIV_H
#define VEL_RAND_PRIV_H

// Makes the next vel_rand_word load its list afresh from first, else second
// (either may be null: not tried). Releases a list loaded before. Null for
// both restores the system's word files. Tests only: not thread-safe.
void vel_rand_words_reset(const char *first, const char *second);

// Makes the generator unseeded again, as at the start of the process, so
// that the next vel_rand seeds it from the clock. Tests only.
void vel_rand_unseed();

#endif  // VEL_RAND_PRIV_H
