/* wildmat.h: shell-style wildcard matching of a whole text against a pattern.
 *
 * A pattern must match all of the text. Elements: "*" any run of bytes (also
 * none), "?" one byte, "[set]" and "[^set]" one byte in or not in the set
 * (a "]" or "-" first in the set is a member; "x-y" is a range; no escapes
 * inside a set), a backslash makes the next byte literal, and any other byte
 * matches itself. Bytes compare as signed 8-bit values, so ranges put bytes
 * 0x80..0xFF below 0x00..0x7F. An unclosed set ends with the pattern; a "-"
 * that ends such a set is an ordinary member.
 *
 * The functions allocate nothing, keep no state and cannot fail. A null text
 * or pattern matches nothing.
 */
#ifndef VEL_WILDMAT_H
#define VEL_WILDMAT_H

#include "vel_api.h"

VEL_BEGIN_DECLS

/* 1 when pattern matches the whole of text, else 0. Case-sensitive. Note
 * the order: the text first, the pattern second. Runs in time bounded by
 * the product of the two lengths and constant stack space. */
VEL_API int wildmat(const char *text, const char *pattern);

/* As wildmat, but the ASCII letters a to z and A to Z match either case
 * (text bytes, literal pattern bytes, set members and range bounds are all
 * upper-cased before they are compared). */
VEL_API int wildmatcase(const char *text, const char *pattern);

VEL_END_DECLS

#endif /* VEL_WILDMAT_H */
