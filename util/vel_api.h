/* vel_api.h: declaration helpers shared by every public header of vel_util.
 *
 * VEL_API marks a declaration as part of the library's exported interface;
 * everything else stays hidden in the shared library. VEL_PRINTF lets the
 * compiler check the arguments of printf-style functions. VEL_MUST_CHECK makes
 * the compiler warn where a caller drops a returned error chain.
 * VEL_BEGIN_DECLS and VEL_END_DECLS give the headers C linkage when they are
 * read by C++.
 */
#ifndef VEL_API_H
#define VEL_API_H

#if defined(__GNUC__) || defined(__clang__)
/* Exported from the shared library. */
#define VEL_API __attribute__((visibility("default")))
/* Argument fmt_index is a printf format for the arguments from args_index
 * (0 for a va_list). */
#define VEL_PRINTF(fmt_index, args_index) \
  __attribute__((format(printf, fmt_index, args_index)))
/* The caller must use the returned chain. */
#define VEL_MUST_CHECK __attribute__((warn_unused_result))
#else
#define VEL_API
#define VEL_PRINTF(fmt_index, args_index)
#define VEL_MUST_CHECK
#endif

#ifdef __cplusplus
#define VEL_BEGIN_DECLS extern "C" {
#define VEL_END_DECLS }
#else
/* Opens the declarations of a header (C linkage for C++). */
#define VEL_BEGIN_DECLS
/* Closes what VEL_BEGIN_DECLS opened. */
#define VEL_END_DECLS
#endif

#endif /* VEL_API_H */
