// vel_files_priv.h: what the files module shares with the lock files
// (private).
#ifndef VEL_FILES_PRIV_H
#define VEL_FILES_PRIV_H

#include <stddef.h>

#include "vel_files.h"

VEL_BEGIN_DECLS

// ve_mkdirs of the first length bytes of path, which need not end there:
// the same directories, failures and messages, raised as ve_mkdirs.
VELERR *_ve_mkdirs_len(const char *path, size_t length, mode_t mode);

VEL_END_DECLS

#endif  // VEL_FILES_PRIV_H
