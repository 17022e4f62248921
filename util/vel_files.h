/* vel_files.h: whole-file and directory operations.
 *
 * Create a directory path with its parents, load a whole file into a heap
 * buffer, replace a file's contents, remove a directory tree, and list a
 * directory's names into a ULIST. Paths go to the platform unchanged, of any
 * length the platform accepts. Every function returns null on success or an
 * error chain that the caller owns. Buffers and names handed out are the
 * caller's, released with free() (lists with uListDestroy(&list,
 * ULIST_FREE_ITEMS)). No function keeps state; other processes may change the
 * file system meanwhile, and each says how it copes.
 */
#ifndef VEL_FILES_H
#define VEL_FILES_H

#include <sys/types.h>

#include "ulist.h"
#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* ---- Directories ---- */

/* Creates path and every missing directory above it, parents first, with
 * mode (less the umask). Whatever already exists at a prefix is no error;
 * an empty path creates nothing. On failure (VERR_SYSTEM naming the prefix
 * and the mode in hexadecimal) the directories made so far are left. */
VEL_MUST_CHECK
VEL_API VELERR *ve_mkdirs(const char *path, mode_t mode);

/* Removes the directory path and everything below it, depth first. A path
 * that does not exist is success; one that is not a directory fails with
 * VERR_ASSERT. Links inside the tree are removed as links: nothing outside
 * the tree is touched, even when a directory inside it is swapped for a link
 * while the removal runs. A failure part-way leaves what was not yet removed;
 * entries that vanish meanwhile are no error. */
VEL_MUST_CHECK
VEL_API VELERR *ve_remove_dir(const char *path);

/* ---- Whole files ---- */

/* Loads the file path into a new NUL-terminated buffer stored in *str, and
 * the number of bytes read into *len when len is not null. The contents may
 * hold NUL bytes. A regular file is read up to the size it had when it was
 * looked at (less if it shrank meanwhile). Anything else that can be opened
 * for reading (a pipe, a FIFO, a device) and a regular file whose size the
 * system gives as 0 (as most of /proc does) is read to the end of its data,
 * as cat would read it: a FIFO that nobody writes into makes the call wait.
 * A missing file fails with VERR_NOT_FOUND; files of 2^31 - 1 bytes or more
 * fail with VERR_SYSTEM. On any failure *str is null and *len 0. The caller
 * frees *str. */
VEL_MUST_CHECK
VEL_API VELERR *ve_load_file_len(const char *path, char **str, int *len);
/* ve_load_file_len without the length; its failure is returned as is. */
VEL_MUST_CHECK
VEL_API VELERR *ve_load_file(const char *path, char **str);

/* Replaces the contents of path with the bytes of str (without its NUL),
 * creating the file with mode 0660 (less the umask) when it does not exist.
 * The file is rewritten in place, not atomically: after a failure
 * (VERR_IO) it holds what was written so far. */
VEL_MUST_CHECK
VEL_API VELERR *ve_save_file(const char *path, const char *str);

/* ---- Listing ----
 * Each lists the names of the entries of the directory path (names only,
 * "." and ".." left out, not sorted) as heap copies appended to *files.
 * When *files is null a new list is made and stored there on success; on
 * failure *files stays null and nothing is leaked. When *files is a list,
 * names appended before a failure stay in it. A null files fails with
 * VERR_ASSERT. */

/* Every entry. */
VEL_MUST_CHECK
VEL_API VELERR *ve_listdir(const char *path, ULIST **files);
/* The entries whose whole name matches pattern, case-sensitively (see
 * wildmat.h). */
VEL_MUST_CHECK
VEL_API VELERR *ve_listdir_match(const char *path, ULIST **files,
                                 const char *pattern);
/* The entries for which fmatch(ctx, name) is not 0; every entry when fmatch
 * is null. */
VEL_MUST_CHECK
VEL_API VELERR *ve_listdir_fmatch(const char *path, ULIST **files,
                                  int (*fmatch)(void *ctx, const char *name),
                                  void *ctx);

VEL_END_DECLS

#endif /* VEL_FILES_H */
