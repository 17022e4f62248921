// vel_files_priv.h: what the files module shares with the lock files and
// the dataset reader (private).
#ifndef VEL_FILES_PRIV_H
#define VEL_FILES_PRIV_H

#include <stddef.h>

#include "vel_files.h"

VEL_BEGIN_DECLS

// ve_mkdirs of the first length bytes of path, which need not end there:
// the same directories, failures and messages, raised as ve_mkdirs.
VELERR *_ve_mkdirs_len(const char *path, size_t length, mode_t mode);

// ve_load_file_len of a file that must be a regular one, for files that a
// text names (the dataset reader's includes), which must neither wait nor
// read without end: a FIFO, a device or any other kind of file fails with
// VERR_IO "File %s is not a regular file", found before the file is opened
// and again through the descriptor, which is opened without waiting (in
// case the file was replaced meanwhile). Otherwise as ve_load_file_len,
// failures included.
VELERR *_ve_load_regular_file(const char *path, char **str, int *len);

VEL_END_DECLS

#endif  // VEL_FILES_PRIV_H
