/* vel_hdf_edit.h: edits of a dataset file that keep its text.
 *
 * An edit (HDF_EDIT) holds a dataset text, as a file or a string, and the
 * dataset it reads as. hdf_edit_set and hdf_edit_del change only the
 * statements that define what they change: every comment, blank line,
 * include and every other byte of the text stays, in its order. Each call
 * plans its change of the text and reads the edited text back at once; a
 * change whose text would read as anything but the dataset asked for (a
 * copy or link whose meaning would change, a value that an include sets
 * again, a path only an included file defines) is refused with VERR_ASSERT,
 * its message saying why, and leaves the edit as it was. hdf_edit_commit
 * writes the edited text over the file. Fallible functions return a VELERR
 * chain (null on success) that the caller releases; a failure of any call,
 * out of memory included, leaves the edit and the file as they were.
 */
#ifndef VEL_HDF_EDIT_H
#define VEL_HDF_EDIT_H

#include "vel_api.h"
#include "vel_err.h"
#include "vel_hdf.h"

VEL_BEGIN_DECLS

/* ---- Records ---- */

typedef struct _hdf_edit HDF_EDIT;

/* Flags of an open. */
/* Commit replaces the file even when the new file's owner or group would
 * differ from the old one's (the process may not give them back). */
#define HDF_EDIT_ALLOW_OWNER_CHANGE 1u
/* Set and del plan their change and apply it to the dataset asked for
 * (hdf_edit_data), without reading the text back; hdf_edit_commit reads it
 * back once for all of them, and refuses them all, the edit left as it
 * was, when the text would read otherwise. A run of changes then costs
 * one reading, however many there are. A set or del that fails for memory
 * may leave nodes without values in the dataset asked for (which reads
 * and compares as before). */
#define HDF_EDIT_DEFER_CHECKS 2u

/* Called once when an open has waited a second for the lock of path (the
 * lock file's name), which another edit holds. */
typedef void (*HDF_EDIT_WAIT_FUNC)(void *ctx, const char *path);

/* What an open may be given beyond its flags; a zeroed record asks for
 * nothing (no load paths, the file system, no wait for the lock). */
typedef struct _hdf_edit_options {
  unsigned flags;                /* HDF_EDIT_* */
  const char *const *load_paths; /* as the values of hdf.loadpaths, in order */
  int load_path_count;
  HDF_FILELOAD_FUNC loader; /* as hdf_register_fileload; null: the files */
  void *loader_ctx;
  double wait_seconds; /* for the lock: 0 not at all, < 0 as long as it takes */
  HDF_EDIT_WAIT_FUNC waiting; /* may be null */
  void *waiting_ctx;
} HDF_EDIT_OPTIONS;

/* ---- Life cycle ---- */

/* Opens the file at path for editing: a relative path is looked up along
 * the load paths, then taken as named; a symbolic link is followed to its
 * target; a path found nowhere is a new, empty file, made at commit. The
 * file must be a regular file that the process could write in place. Its
 * lock (path and ".lock", made beside it with the file's owner, group and
 * access list, and refused when it is a link, has other names or may be
 * written by users who may not write the file) is held until
 * hdf_edit_close, and only regular files are read. *ed: the new edit, owned
 * by the caller, released with hdf_edit_close; null on failure (VERR_LOCK
 * when the lock is held and the wait ends, VERR_IO or VERR_SYSTEM for the
 * files, VERR_PARSE when the text breaks the format, VERR_NOMEM). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_open(HDF_EDIT **ed, const char *path, unsigned flags);
/* hdf_edit_open with options (null: a zeroed record). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_open_options(HDF_EDIT **ed, const char *path,
                                      const HDF_EDIT_OPTIONS *options);
/* An edit of text (copied), which has no file: commit makes the checks
 * that were deferred and writes nothing. Its includes are found along the
 * load paths, as hdf_read_string finds them. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_open_string(HDF_EDIT **ed, const char *text,
                                     unsigned flags);
/* hdf_edit_open_string with options (null: a zeroed record). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_open_string_options(HDF_EDIT **ed, const char *text,
                                             const HDF_EDIT_OPTIONS *options);
/* Releases the edit and its lock, and sets *ed to null; edits not committed
 * are dropped. ed and *ed may be null. */
VEL_API void hdf_edit_close(HDF_EDIT **ed);

/* ---- Queries ---- */

/* The dataset as the edited text reads (includes and all; with
 * HDF_EDIT_DEFER_CHECKS, the dataset asked for), owned by ed and valid
 * until its next set, del, commit or close; read it, never change it.
 * Null for a null ed. Cannot fail. */
VEL_API HDF *hdf_edit_data(HDF_EDIT *ed);
/* *text: a heap copy of the edited text, which the caller frees. Fails only
 * for memory, *text then null. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_text(HDF_EDIT *ed, char **text);

/* ---- Changes ---- */

/* Sets the value at name (a dotted path of letters, digits and "_"): in
 * place of the text's last statement that sets it, else as a new statement
 * at the end of the innermost block that encloses it, else at the end. A
 * value that a plain line cannot hold (a line feed, blanks at either end, a
 * terminator's word) is written in the multi-line form that reads back
 * exactly; the value a reader then gets ends with a line feed. Lines end as
 * the text's first line does. VERR_ASSERT for an invalid name and for a
 * refused change (see above), VERR_PARSE when the edited text no longer
 * reads, VERR_NOMEM. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_set(HDF_EDIT *ed, const char *name, const char *value);
/* Deletes the subtree at name: every statement and block of the text that
 * stores into it goes, lines and all. VERR_NOT_FOUND "NAME not found" when
 * the text does not read it, VERR_ASSERT when it is refused (the text does
 * not define it itself, or the deletion would change something else). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_del(HDF_EDIT *ed, const char *name);
/* Reads the edited text once more, with the includes as the edit read them,
 * and replaces the file with it atomically only when it reads as the edits
 * asked for: a new file beside it, given the old one's owner, group,
 * extended attributes and mode, then renamed over it (VERR_IO, with the file
 * untouched, when the owner or group would change and the flag does not
 * allow it). Nothing is written when the text is unchanged. The edit stays
 * open; its text is the file's from then on. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_edit_commit(HDF_EDIT *ed);

VEL_END_DECLS

#endif /* VEL_HDF_EDIT_H */
