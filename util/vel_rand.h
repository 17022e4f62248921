/* vel_rand.h: random numbers, printable strings and dictionary words.
 *
 * One process-wide generator (srand48/drand48), seeded from the clock on
 * first use unless vel_seed_rand seeded it first. Nothing here returns an
 * error chain or hands out memory: results go into the caller's buffers.
 * The generator is locked: threads may seed and draw at the same time (the
 * dataset writers draw from it), and then share one sequence, so a seed
 * repeats what one thread draws only while no other thread draws. The word
 * list is not locked: callers of vel_rand_word in several threads serialise
 * those calls.
 */
#ifndef VEL_RAND_H
#define VEL_RAND_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* ---- Numbers ---- */

/* Seeds the generator; the same seed gives the same sequence afterwards. */
VEL_API void vel_seed_rand(long seed);
/* A uniform draw from 0 to max - 1 (0 for max 0; for a negative max, from
 * max + 1 to 0). Cannot fail. */
VEL_API int vel_rand(int max);

/* ---- Texts ---- */

/* Writes a random text of 0 to max - 2 bytes from ' ' to '~', never '/',
 * and a NUL into s, which has room for max - 1 bytes (one byte when max is
 * 1 or less: the text is then empty). Always returns 0. */
VEL_API int vel_rand_string(char *s, int max);
/* Copies a random word of the system word list ("/usr/dict/words", else
 * "/usr/share/dict/words"; loaded on the first call and kept for the life of
 * the process) into the max bytes of s, cut to max - 1 bytes, NUL-padded.
 * Returns 0, or -1 with s untouched when there is no word or max < 1. The
 * first call without a word file writes one warning line. */
VEL_API int vel_rand_word(char *s, int max);

VEL_END_DECLS

#endif /* VEL_RAND_H */
