/* vel_util.h: every public header of vel_util. */
#ifndef VEL_UTIL_H
#define VEL_UTIL_H

#include "ulist.h"
#include "ulocks.h"
#include "vel_api.h"
#include "vel_date.h"
#include "vel_err.h"
#include "vel_files.h"
#include "vel_hash.h"
#include "vel_hdf.h"
#include "vel_hdf_edit.h"
#include "vel_misc.h"
#include "vel_rand.h"
#include "vel_str.h"
#include "wildmat.h"

#endif /* VEL_UTIL_H */
