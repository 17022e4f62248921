/* vel_str.h: (being written) */
#ifndef VEL_STR_H
#define VEL_STR_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

VEL_END_DECLS

#endif /* VEL_STR_H */
