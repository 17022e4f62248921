/* vel_hdf.h: (being written) */
#ifndef VEL_HDF_H
#define VEL_HDF_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

VEL_END_DECLS

#endif /* VEL_HDF_H */
