/* vel_hdf.h: the hierarchical dataset (HDF), a tree of named nodes.
 *
 * Nodes are addressed by dotted paths ("hdf.loadpaths") from a starting node;
 * each holds an optional string value, an ordered attribute list and ordered
 * children, or is a link whose value is the path of another node. The root
 * made by hdf_init owns the whole tree; hdf_destroy releases it. Strings
 * returned by getters belong to the dataset and stay valid until the node's
 * value changes or the node is destroyed; what a function hands out as a new
 * heap block (hdf_get_copy, hdf_write_string) the caller releases with free.
 * Fallible functions return a VELERR chain (null on success); small queries
 * return a value or the caller's default and cannot fail. A dataset has no
 * locks: one thread at a time.
 */
#ifndef VEL_HDF_H
#define VEL_HDF_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "vel_api.h"
#include "vel_err.h"
#include "vel_hash.h"

VEL_BEGIN_DECLS

/* ---- Records ---- */

/* One attribute; a list keeps the order in which entries were added. */
typedef struct _hdf_attr {
  char *key;              /* heap string owned by the entry */
  char *value;            /* heap string owned by the entry */
  struct _hdf_attr *next; /* the next entry, or null */
} HDF_ATTR;

/* A node of a dataset; see struct _hdf. */
typedef struct _hdf HDF;

/* Supplies the text of the file named filename (exactly as written by the
 * caller or an include line) for a read into hdf. On success *contents is a
 * NUL-terminated heap string that the reader releases with free. */
typedef VELERR *(*HDF_FILELOAD_FUNC)(void *ctx, HDF *hdf, const char *filename,
                                     char **contents);

/* One node. The fields are read freely; change them only through the
 * functions below, which keep the sibling list, last_child, the level index
 * and the lookup cache consistent. */
struct _hdf {
  int is_link;       /* non-zero: value is the path of the target, from top */
  int owns_value;    /* non-zero: the node frees value */
  char *name;        /* own name component (not the full path); null for root */
  int name_len;      /* bytes of name */
  char *value;       /* null for none */
  HDF_ATTR *attrs;   /* owned attribute list, or null */
  HDF *top;          /* the root of the dataset; the root points to itself */
  HDF *next;         /* next sibling */
  HDF *child;        /* first child */
  HDF *cached_child; /* lookup cache of the store routine, see last_child */
  HDF *cached_prev;  /* the sibling before cached_child */
  VE_HASH *hash;     /* index of the children by name once the level is large */
  HDF *last_child;   /* the last child */
  void *file_loader_ctx;         /* root only; the caller's */
  HDF_FILELOAD_FUNC file_loader; /* root only; null: the file system */
};

/* Layouts of hdf_dump_str; any other non-zero value acts as BLOCKS. */
#define HDF_DUMP_PATHS 0    /* one "path = value" line per value */
#define HDF_DUMP_BLOCKS 1   /* "name {" ... "}" blocks, no indentation */
#define HDF_DUMP_INDENTED 2 /* blocks indented by two spaces per level */

/* ---- Life cycle ---- */

/* A new empty dataset (registering the error types first, see verr_init).
 * On failure *hdf is null. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_init(HDF **hdf);
/* Destroys the whole dataset when *hdf is a root, and sets *hdf to null;
 * does nothing for a null pointer or a node that is not a root. Does not
 * recurse per node: trees of any depth and width are released. */
VEL_API void hdf_destroy(HDF **hdf);

/* ---- Getters (never fail; paths follow links; null or "" names hdf) ----
 * A path whose resolution follows more than 100 links nested inside each
 * other (as a cycle does) or 1,000 links in all finds nothing; a store
 * through as many links fails with VERR_ASSERT. A link nests the links that
 * its target path leads through; links one after another in a path do not
 * nest, for a store as for a look-up. */

/* The value at name; defval itself when there is no node or no value. */
VEL_API char *hdf_get_value(HDF *hdf, const char *name, const char *defval);
/* The value read by strtol in base 10 (leading blanks, sign, trailing text
 * ignored, a value beyond int not reported); defval when nothing is found
 * or no digit converts. hdf_get_int64 reports what this forgives. */
VEL_API int hdf_get_int_value(HDF *hdf, const char *name, int defval);
/* The value at the path formatted from namefmt, or null. No default. */
VEL_API char *hdf_get_valuevf(HDF *hdf, const char *namefmt, va_list ap)
    VEL_PRINTF(2, 0);
VEL_API char *hdf_get_valuef(HDF *hdf, const char *namefmt, ...)
    VEL_PRINTF(2, 3);
/* *value: a new heap copy of the value, else of defval, else null (still a
 * success). Fails only for memory, with *value null. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_get_copy(HDF *hdf, const char *name, char **value,
                             const char *defval);
/* The node at name, or null. */
VEL_API HDF *hdf_get_obj(HDF *hdf, const char *name);
/* The first child of the node at name, or null. */
VEL_API HDF *hdf_get_child(HDF *hdf, const char *name);
/* The attribute list of the node at name, or null. */
VEL_API HDF_ATTR *hdf_get_attr(HDF *hdf, const char *name);
/* *ret: the node at name, created (with its missing ancestors, without
 * values) when absent. On failure *ret is null; nodes created for earlier
 * components remain. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_get_node(HDF *hdf, const char *name, HDF **ret);

/* ---- Typed getters (checked) ----
 * Each reads the value at name (links followed; null or "" names hdf). A
 * missing node, or one without a value, gives *out = defval and success.
 * Otherwise the whole value must convert, ASCII white space around it
 * allowed: an empty value, trailing text or an unknown word fails with
 * VERR_PARSE, a number the type cannot hold with VERR_OUTOFRANGE; both
 * messages give name and the value in double quotes. When the value's
 * node has a location (hdf_obj_location), the message begins with
 * "FILE:LINE: " ("service.hdf:6: service.port: \"80x80\" is not an
 * integer"), hdf_error_locations gives that place and hdf_error_message
 * the text after it. On failure *out is unchanged. A null out fails with
 * VERR_ASSERT. */

/* Decimal with an optional sign, or hexadecimal after "0x" or "0X" (also
 * signed): "-42", "+7", "0x1F". A leading 0 is still decimal. The range is
 * that of int64_t: "0xFFFFFFFFFFFFFFFF" is out of range, not -1. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_get_int64(HDF *hdf, const char *name, int64_t defval,
                              int64_t *out);
/* What strtod accepts in the C locale, whatever the process's locale:
 * "1.5", "-2e-3", "0x1p4", "inf", "nan". Out of range only when the
 * magnitude overflows; a value too small to represent reads as strtod
 * rounds it (towards 0). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_get_double(HDF *hdf, const char *name, double defval,
                               double *out);
/* *out = 1 for "true", "yes", "on", "1"; 0 for "false", "no", "off", "0";
 * in any case of letters. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_get_bool(HDF *hdf, const char *name, int defval, int *out);

/* ---- Navigation from a node (each returns null for null) ---- */

/* The first child; for a link, the first child of its target. */
VEL_API HDF *hdf_obj_child(HDF *hdf);
/* The next sibling. */
VEL_API HDF *hdf_obj_next(HDF *hdf);
/* The root of the node's dataset. */
VEL_API HDF *hdf_obj_top(HDF *hdf);
/* The node's own attributes (links not followed). */
VEL_API HDF_ATTR *hdf_obj_attr(HDF *hdf);
/* The node's own name component (links not followed); null for the root. */
VEL_API char *hdf_obj_name(HDF *hdf);
/* The value; for a link, the value of its target (null when it does not
 * resolve). */
VEL_API char *hdf_obj_value(HDF *hdf);
/* Where the node's own value (a link's: its target path) was read from by
 * a read with HDF_READ_LOCATIONS: returns 1 and sets *file (the dataset's
 * string, valid until the dataset is destroyed) and *line (physical,
 * 1-based); either pointer may be null. Returns 0, leaving both alone,
 * for a null node and a value that no such read stored: a later store of
 * the value by a setter, a plain read or a tree operation forgets the
 * place, a later read with locations replaces it. Cannot fail. */
VEL_API int hdf_obj_location(HDF *node, const char **file, int *line);

/* ---- Setters ----
 * Each creates missing nodes on the way; a store that passes through a link
 * is written on the target side (at the target path, ".", the rest of the
 * path: through a link to the empty path it fails as an empty component),
 * a store that ends at a link replaces it. On failure the nodes created for
 * earlier components remain, a node whose creation failed is not linked in,
 * and an existing node whose new value could not be copied is unchanged. */

/* Stores a copy of value (null clears the value). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_value(HDF *hdf, const char *name, const char *value);
/* As hdf_set_value; the dataset takes attr over (merged into an existing
 * list, same keys replaced) once the node is reached; when storing the value
 * then fails, the node is left as it was and attr is released. When the call
 * fails earlier, attr stays the caller's. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_value_attr(HDF *hdf, const char *name,
                                   const char *value, HDF_ATTR *attr);
/* Makes the node at src a link to a copy of the path dest. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_symlink(HDF *hdf, const char *src, const char *dest);
/* Stores value in decimal, as hdf_set_value. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_int_value(HDF *hdf, const char *name, int value);
/* Stores the caller's heap string value itself: the dataset frees it when it
 * is replaced or the node destroyed. On failure the caller keeps it, unless
 * the node had already taken it over (then the node holds it). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_buf(HDF *hdf, const char *name, char *value);
/* Stores at dest a copy of the value at src; VERR_NOT_FOUND when src has no
 * node or no value. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_copy(HDF *hdf, const char *dest, const char *src);
/* Formats "path=value" and stores the value (after the first "=", untrimmed)
 * at the path; VERR_ASSERT when the text holds no "=". */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_valuevf(HDF *hdf, const char *fmt, va_list ap)
    VEL_PRINTF(2, 0);
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_valuef(HDF *hdf, const char *fmt, ...) VEL_PRINTF(2, 3);
/* Sets or replaces (in place) the attribute key of the existing node at
 * name, or removes it when value is null. VERR_ASSERT when there is no such
 * node. On a memory failure the list is unchanged: an existing entry keeps
 * its old value, a new one is not added. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_set_attr(HDF *hdf, const char *name, const char *key,
                             const char *value);

/* ---- Tree operations ---- */

/* Reorders the children of h by compare, which receives the addresses of two
 * HDF* slots (qsort convention, not stable). On failure the order is
 * unchanged. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_sort_obj(HDF *h,
                             int (*compare)(const void *, const void *));
/* Removes and destroys the node at name (links are not followed) with its
 * subtree; a missing path removes nothing. Once less than half of the memory
 * the dataset holds for nodes is in use, what only removed nodes occupied
 * goes back to the platform. Always returns null. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_remove_tree(HDF *hdf, const char *name);
/* Copies the children of src, with everything below them, under the node at
 * name below dest (created when missing), merging into what is there. src
 * may belong to another dataset. Refused with VERR_ASSERT when that node is
 * src or lies inside it. When it is an ancestor of src, what the copy adds
 * to src's levels is copied too (which can grow with the square of src's
 * size); such a copy fails with VERR_OUTOFRANGE once it has stored 8 nodes
 * per node of src, plus 1,000,000: a copy whose result holds at most
 * 1,000,000 nodes always completes. A failure stops the copy; what was
 * copied stays. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_copy(HDF *dest, const char *name, HDF *src);

/* ---- Text writer ----
 * Each writes the children of hdf and everything below them (not hdf's own
 * value or attributes; a null hdf writes nothing) in the text format that
 * the reader takes back. A node with a value gives its value line, a node
 * with children its block (HDF_DUMP_PATHS: its children's lines), a node
 * with neither nothing at all; attributes of a node without a value are not
 * written. The block layouts nest at most 999 blocks, one fewer than the
 * reader takes: the levels below are written inside the deepest block as
 * path lines relative to it, so a tree of any depth reads back (each such
 * line spells its path from that block, so their text grows with the depth
 * below it). Attribute values other than
 * null and "1" are quoted. A value holding a line feed is written between
 * "<< EOM" and a line EOM, or a fresh random word of 2 to 6 capitals
 * (vel_rand) where the value holds the word followed by whitespace or at
 * its end; a word drawn serves the later values of the same level. Trees of
 * any depth are written without recursion. */

/* HDF_DUMP_PATHS to standard output, each path prefixed by "prefix." when
 * prefix is set. Write errors are left on stdout's error indicator. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_dump(HDF *hdf, const char *prefix);
/* Appends the text in the layout dump_type to str. On failure (VERR_NOMEM)
 * str keeps what was appended so far. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_dump_str(HDF *hdf, const char *prefix, int dump_type,
                             STRING *str);
/* HDF_DUMP_INDENTED to fp; level is not consulted. Write errors are left on
 * fp's error indicator. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_dump_format(HDF *hdf, int level, FILE *fp);
/* HDF_DUMP_INDENTED into the file path, created (mode 0666 less the umask)
 * or truncated. A failed open, write or close is VERR_IO (VERR_NOMEM from
 * the dump, VERR_ASSERT for a null path); on any failure after the open the
 * incomplete file is removed (an earlier file of that name is lost), but
 * only when path names that regular file itself: a symbolic link, a device
 * or another kind of file is left where it is. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_write_file(HDF *hdf, const char *path);
/* As hdf_write_file, but crash-safe: the text goes into a new temporary
 * file beside path, named path.SECONDS.FRACTION.COUNT (COUNT a process-wide
 * number, advanced for every name tried; a file name too long to take that
 * suffix within 255 bytes is cut, at a character, in front of it), which
 * is synced and renamed over path; then the directory is synced. Readers
 * see the old text or the complete new one. When path names a regular file
 * (links followed), the new file takes over what decides who may use it:
 * its owner and its group, each where the process may give them (a member
 * of the group keeps the group, root both); its extended attributes, ACLs
 * among them (an attribute that cannot be carried over fails the write,
 * VERR_IO naming it: the new file never grants more than the old one); and
 * its permission bits, but the set-user-ID and set-group-ID bits only when
 * owner and group were both kept (set-group-ID when the group was). The
 * temporary file is never wider: it is created with at most the owner's
 * bits of that mode and takes the rest once its text is written. Anything
 * else at path (nothing, a device, a FIFO, a link to one) gives the new
 * file 0666 less the umask. A path whose status cannot be had for another
 * reason than that nothing is there (EIO, EACCES) fails with VERR_IO
 * "Unable to stat %s": its owner and mode could not be kept. A directory
 * that may be written but not read
 * (mode 0300) cannot be opened for its sync: the rename is made without
 * it. On failure (VERR_IO, VERR_NOMEM from the dump, VERR_ASSERT for a null
 * path) path is untouched and the temporary file removed; only a failed
 * sync of the directory is reported after path has the new text. Messages
 * show a file name longer than 160 bytes by its ends, so the reason stays.
 * A process killed while writing leaves at most its one temporary file,
 * which may be deleted whenever no writer of path is running. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_write_file_atomic(HDF *hdf, const char *path);
/* *s: a new heap string in the block layout ("" for no text), released
 * with free; null on failure. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_write_string(HDF *hdf, char **s);

/* ---- Text reader ----
 * Reading is not transactional: each statement is stored as its line is
 * read, and on failure what earlier lines stored stays. Failures name the
 * source ("<string>", or the file as opened) and the line, with an
 * "In file %s:%d" context frame from every enclosing block and include.
 * A "}" line outside any block ends the reading of its text successfully
 * (in an included file, of that file only). Blocks nested more than 1000
 * deep (counted across includes), includes more than 64 files deep, more
 * than 1,000,000 included files in one read (each include line that reads a
 * file counts, the same file each time) and an include of a file that is
 * already being read fail with VERR_PARSE. So that a few files that include
 * each other many times over cannot cost without end, a read also fails
 * with VERR_PARSE when the text it reads again (the bytes of each file up to
 * its first NUL, each time a file of that name is read after the first)
 * passes 16 times the text of its distinct files and 1 MiB more ("More than
 * N bytes of included files read again ..."), and when its includes have
 * looked at more than 1,000,000 load paths and 16 per byte read ("More than
 * N load paths looked at ..."). Null arguments fail with VERR_ASSERT.
 * Nothing is left allocated by a failed read. */

/* Reads text into hdf; an include line is an error. text is not changed. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_read_string(HDF *hdf, const char *text);
/* As hdf_read_string; with ignore non-zero include lines are skipped. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_read_string_ignore(HDF *hdf, const char *text, int ignore);
/* Reads the file path into hdf, following includes (read into the node of
 * the block they stand in). With a file loader on the root, the loader
 * supplies every file by its name as written (a loader that succeeds
 * without text fails the read with VERR_ASSERT); otherwise relative names
 * are looked up with hdf_search_path below the node read into, and loaded
 * with ve_load_file. An include reads only a regular file: a FIFO, a device,
 * a directory or a socket that it names fails with VERR_IO "File %s is not
 * a regular file", found before the file is opened, so that the read never
 * waits on it (path itself may be anything that ve_load_file reads, a pipe
 * too). Within one read, a load path whose directory an include found
 * missing is not looked at again by the later includes, even should the
 * directory appear meanwhile; a load path given a new value is looked at
 * anew. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_read_file(HDF *hdf, const char *path);
/* Flags of the reads below; any other bit is refused with VERR_ASSERT.
 * HDF_READ_STRICT: what `velhdf check` warns of fails the read.
 * HDF_READ_LOCATIONS: remember where each value was stored from. */
#define HDF_READ_STRICT 0x1u
#define HDF_READ_LOCATIONS 0x2u

/* hdf_read_string and hdf_read_file with flags; 0 reads exactly as they
 * do. With HDF_READ_LOCATIONS, each node whose value the read stores
 * (statements "=", ":=", ":" and "<<", in included files too) remembers the
 * text's name as the read gives it ("<string>", or the file as opened) and
 * the physical line of the statement, for hdf_obj_location and the typed
 * getters; what a file loader stores is not located. The dataset keeps each
 * such name once, until it is destroyed. Costs up to one more allocation
 * per file, and per value stored into a node that an earlier store made;
 * those allocations failing fail the read with VERR_NOMEM.
 * With HDF_READ_STRICT, the text is first read by the checker of `velhdf
 * check`, into a copy of hdf's dataset (what the text may copy, and the
 * load paths its includes look along), its files loaded as the read loads
 * them. Its first finding fails the read with VERR_PARSE: the message is
 * the finding's text after "[FILE:LINE] " (255 bytes of it at most, as
 * for any message), hdf_error_locations gives the
 * file (the name as the include line or the caller wrote it), the physical
 * line and the include lines that led there, hdf_error_message the text;
 * hdf is then unchanged. A text without findings is read as without the
 * flag; one the reader refuses fails as it does (what earlier lines stored
 * stays). The files are loaded twice, so path must give the same text each
 * time (not a pipe). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_read_string_opts(HDF *hdf, const char *text,
                                     unsigned flags);
/* hdf_read_file with flags, as hdf_read_string_opts takes them. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_read_file_opts(HDF *hdf, const char *path, unsigned flags);
/* Finds path under the values of the children of "hdf.loadpaths" below hdf
 * (in order; children without a value are skipped), then relative to the
 * working directory. full (at least 256 bytes) receives the name to open.
 * VERR_NOT_FOUND when there is none; VERR_SYSTEM when a status query fails
 * other than for a missing file; VERR_OUTOFRANGE, rather than a cut name,
 * when a candidate is longer than 255 bytes. Keeps nothing: each call looks
 * at every load path again (the includes of hdf_read_file share what they
 * learn instead, see there). */
VEL_MUST_CHECK
VEL_API VELERR *hdf_search_path(HDF *hdf, const char *path, char *full);
/* Makes fileload (with ctx) the file loader of the dataset of hdf, replacing
 * an earlier one; null returns reads to the file system. Does nothing for a
 * null hdf. The dataset never releases ctx. */
VEL_API void hdf_register_fileload(HDF *hdf, void *ctx,
                                   HDF_FILELOAD_FUNC fileload);

/* ---- Where a read failed ----
 * The reader names the failing line in its messages and in an
 * "In file %s:%d" context frame for every enclosing block and include.
 * These functions give those places back from a chain that a read
 * returned, without the caller parsing messages: the records keep each
 * place whole beside their messages, so a long file name that cuts a
 * message at 255 bytes loses nothing here; a record that merely holds
 * such text (raised by the caller, say) names no place. The functions never
 * fail and never allocate; what they return points into the chain's records
 * and stays valid while the chain is held. */

/* One place: the text's name as the reader gives it ("<string>" for a string
 * read, else the file as opened, load path joined, whatever its length),
 * and a 1-based line. */
typedef struct _hdf_error_location {
  const char *file; /* file_len bytes, not NUL-terminated */
  int file_len;     /* bytes of file */
  int line;         /* 1-based */
} HDF_ERROR_LOCATION;

/* The places of err, innermost first: the failing statement, then the
 * include line that read its file, then the include line of that file's
 * includer, and so on out to the caller's text. Fills the first
 * min(count, max) entries of locs (which may be null when max is 0) and
 * returns count: 0 for success, VELERR_INTERNAL, and failures that name no
 * line (a top-level file that cannot be found or read). Blocks add no place
 * of their own: their frames name the failing line. */
VEL_API int hdf_error_locations(const VELERR *err, HDF_ERROR_LOCATION *locs,
                                int max);
/* The message of the failure, without the "[FILE:LINE] " (or "[LINE]: ")
 * that the reader puts in front: "Unable to parse line x y", up to 255
 * bytes of it however long FILE is. The whole message of a raise record
 * that names no place; "" for success; "Internal error" for
 * VELERR_INTERNAL. */
VEL_API const char *hdf_error_message(const VELERR *err);

/* ---- Checks against a schema ----
 * A schema is a dataset whose nodes mirror the data's paths and whose
 * attributes say what the data may hold; its values are free text. The
 * attributes: type=string|int|double|bool (read as the typed getters read);
 * min, max: inclusive bounds of a number (an integer for type=int, else a
 * double, and then the value must be a number); oneof="a|b": the value is
 * one of the words; match: the value matches the wildmat pattern; required:
 * the node is there, and for a schema node without children or "closed"
 * or "each" it has a value; closed: the data node has no children but
 * those the schema names; each: the schema node's children describe every
 * child of the data node (and "closed" then applies to each of those).
 * required, closed and each take a boolean ("[closed]" or closed=false).
 * The value rules look at a value only where there is one. Links in the
 * data are followed (a link to nothing has neither value nor children); a
 * level reached again through a link, for the same schema node, is not
 * checked again. The docs' format page has the whole of it. */

/* Checks data against schema (the schema's node describes data itself, its
 * children data's children, and so on). Null when the data conform; else
 * VERR_PARSE whose message is the first violation, and, when report is not
 * null, every violation appended to it in the data's order (a node's own
 * violations, those of its children, then the required children it lacks),
 * one line each: "FILE:LINE: PATH: TEXT", PATH below data, where the read
 * of the data kept the place (HDF_READ_LOCATIONS; else "PATH: TEXT"): of a
 * value, the line that gave it (through a link, the target's); of a node
 * without a value or one the schema does not name, its own line or that of
 * its first child with one; of a missing node, its parent's first such
 * line, none at the top. A schema it cannot read (an
 * unknown attribute or type, a bound that is not a number or min above
 * max, an empty oneof or match, a schema node that is a link) is refused
 * with VERR_ASSERT naming the schema node, before any data is looked at;
 * null data or schema too. On VERR_NOMEM report keeps what was appended.
 * Costs the data and schema nodes it looks at, each data node a binary
 * search of its schema level; nothing is kept. */
VEL_MUST_CHECK
VEL_API VELERR *hdf_validate(HDF *data, HDF *schema, STRING *report);

/* ---- Exported internals ---- */

/* Merges the list src into the non-empty list dest and consumes src: an
 * entry with a key already in dest gives dest its value; others are moved
 * to the end of dest. Costs the entries of both lists: a long merge looks
 * the keys up in a table of its own (without memory for one, it compares
 * each entry of src with dest's). Cannot fail. */
VEL_API void _merge_attr(HDF_ATTR *dest, HDF_ATTR *src);
/* Builds the level index of hdf from its current children. On failure
 * hdf->hash stays null and lookups scan the level. */
VEL_MUST_CHECK
VEL_API VELERR *_hdf_hash_level(HDF *hdf);
/* A new heap string of at most len bytes of s (stopping at a NUL); null when
 * s is null, len is negative or memory is short. */
VEL_API char *_strndup(const char *s, int len);

VEL_END_DECLS

#endif /* VEL_HDF_H */
