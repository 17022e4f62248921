/* vel_date.h: conversions between time stamps and calendar time in a named
 * time zone.
 *
 * Each conversion makes its zone current by setting TZ for its length: TZ
 * holds its earlier value again afterwards or, when it had none, stays set
 * to the conversion's zone; a zone equal to the current TZ switches nothing.
 * The zone is any value the platform accepts in TZ (at most 256 bytes are
 * used); null means the current zone. Nothing allocates or reports an
 * error. Not thread-safe: while a conversion runs, every local-time
 * conversion of the process sees its zone, so callers serialise them all.
 */
#ifndef VEL_DATE_H
#define VEL_DATE_H

#include <time.h>

#include "vel_api.h"
#include "vel_err.h"

VEL_BEGIN_DECLS

/* *out receives the calendar time of when in zone, with tm_gmtoff and
 * tm_isdst of that zone; all zero when the platform cannot convert when. */
VEL_API void vel_time_expand(time_t when, const char *zone, struct tm *out);
/* The time stamp of *tm read as a calendar time in zone, or -1 when it
 * cannot be represented. Whether daylight-saving time applies is decided
 * from the date, except for a wall time that occurs twice (the hour after
 * daylight-saving time ends): there tm_isdst 0 or 1 takes the occurrence
 * with that tm_isdst, as vel_time_expand sets it, so that compacting an
 * expanded time gives its time stamp back; any other value (-1) takes the
 * earlier occurrence, whatever was converted before. tm_isdst is left as
 * it was, while the other fields are normalised (out-of-range values
 * carried over; the weekday, day of the year and offset filled in, those of
 * the occurrence taken). */
VEL_API time_t vel_time_compact(struct tm *tm, const char *zone);
/* The offset from UTC of *tm in seconds, positive east of Greenwich: its
 * tm_gmtoff, as set by vel_time_expand or vel_time_compact. */
VEL_API long vel_tz_offset(struct tm *tm);

VEL_END_DECLS

#endif /* VEL_DATE_H */
