/* vel_date.h: (being written) */
#ifndef VEL_DATE_H
#define VEL_DATE_H

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

VEL_END_DECLS

#endif /* VEL_DATE_H */
