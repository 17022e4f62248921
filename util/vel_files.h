/* vel_files.h: (being written) */
#ifndef VEL_FILES_H
#define VEL_FILES_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

VEL_END_DECLS

#endif /* VEL_FILES_H */
