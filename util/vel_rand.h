/* vel_rand.h: (being written) */
#ifndef VEL_RAND_H
#define VEL_RAND_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

VEL_END_DECLS

#endif /* VEL_RAND_H */
