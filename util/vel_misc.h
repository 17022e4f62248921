/* vel_misc.h: warning lines, CRC-32, string hashing, little-endian byte
 * streams and the time of day.
 *
 * Nothing here allocates or returns an error. The stream functions never
 * check bounds: the caller sizes the buffers. Everything but the warning
 * writer is stateless and reentrant.
 */
#ifndef VEL_MISC_H
#define VEL_MISC_H

#include <stdarg.h>
#include <stdint.h>

#include "vel_api.h"

VEL_BEGIN_DECLS

/* ---- Warning lines ----
 * "[%m/%d %T] text\n" on standard error, trailing white space removed from
 * the text (at most 1023 bytes of it). Output errors are ignored. */

/* Writes the printf-formatted text as a warning line. */
VEL_API void ve_vwarn(const char *fmt, va_list ap) VEL_PRINTF(1, 0);
VEL_API void ve_warn(const char *fmt, ...) VEL_PRINTF(1, 2);
/* Writes a warning line when level <= the log level (initially 0). */
VEL_API void ve_log(int level, const char *fmt, ...) VEL_PRINTF(2, 3);
/* Sets the log level of ve_log for the whole process. */
VEL_API void ve_set_log(int level);

/* ---- Hashing ---- */

/* Never 0xFFFFFFFF. */
VEL_API uint32_t python_string_hash(const char *s);
/* The standard reflected CRC-32 (polynomial 0xEDB88320) of len bytes. */
VEL_API uint32_t ve_crc(const unsigned char *data, unsigned int len);

/* ---- Byte streams ----
 * Each returns the position just past the field written or read. */

/* Writes value as 4 bytes, least significant first. */
VEL_API unsigned char *ve_stream4(unsigned char *dest, uint32_t value);
/* Writes value as 2 bytes, least significant first. */
VEL_API unsigned char *ve_stream2(unsigned char *dest, uint16_t value);
/* Reads 4 bytes, least significant first, into *out. */
VEL_API const unsigned char *ve_unstream4(uint32_t *out,
                                          const unsigned char *src);
/* Reads 2 bytes, least significant first, into *out. */
VEL_API const unsigned char *ve_unstream2(uint16_t *out,
                                          const unsigned char *src);
/* One length byte and the bytes; a len over 255 writes a warning line and
 * stores the first 255. */
VEL_API unsigned char *ve_stream_str(unsigned char *dest, const char *s,
                                     int len);
/* Copies at most size - 1 bytes and a NUL into s (size >= 1); returns the
 * position after the whole field, also when the string was cut. */
VEL_API const unsigned char *ve_unstream_str(char *s, int size,
                                             const unsigned char *src);

/* ---- Time ---- */

/* Seconds since the epoch with microseconds; 0.0 when the clock fails. */
VEL_API double ve_timef(void);

VEL_END_DECLS

#endif /* VEL_MISC_H */
