/* wildmat.h: (being written) */
#ifndef VEL_WILDMAT_H
#define VEL_WILDMAT_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

VEL_END_DECLS

#endif /* VEL_WILDMAT_H */
