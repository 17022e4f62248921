// vel_hdf_read.cc: the dataset text reader (strings, files, includes, load
// paths and file loaders).
//
// A text is read in one pass. Blank lines, comments, block ends and dotted
// leaves under the node of the statement before are read where they lie;
// any other line is copied
// into a line buffer that serves every line of the text and of its blocks,
// and is parsed in place: NULs are written where names and operands end.
// Statements are stored through _hdf_store, whose per-level lookup cache
// finds the parent of consecutive statements without a scan. A multi-line
// value is collected in its own buffer, which the node then takes over.
#include "vel_hdf.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "vel_alloc_priv.h"
#include "vel_ctype_priv.h"
#include "vel_err_priv.h"
#include "vel_files.h"
#include "vel_files_priv.h"
#include "vel_hdf_priv.h"
#include "vel_io_priv.h"
#include "vel_small_vec_priv.h"
#include "vel_str.h"
#include "vel_str_priv.h"

namespace {

enum IncludeMode {
  INCLUDES_REFUSED = 0,  // an include line is a parse error
  INCLUDES_SKIPPED = 1,  // include lines are skipped (any other mode too)
  INCLUDES_READ = 2,     // include lines read the named file
};

constexpr char kStringSource[] = "<string>";
// Size of the name buffer of hdf_search_path (255 bytes and a NUL).
constexpr size_t kFullSize = 256;

// NUL is not white space: the skip stops at the end of the text.
inline char *skip_space(char *s) {
  while (vel_is_space(*s))
    ++s;
  return s;
}

// The length of the white space that begins the line [line, end): blanks
// are taken eight at a time while the line holds eight more bytes, as an
// indentation does. Measured on the text rather than on its fresh copy in
// the line buffer, whose bytes a load cannot take from the copy's wide
// stores until they are done.
inline size_t indent_of(const char *line, const char *end) {
  const char *s = line;
  while (end - s >= 8) {
    uint64_t w;
    memcpy(&w, s, 8);
    w ^= 0x2020202020202020u;
    if (w != 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      s += __builtin_clzll(w) / 8;
#else
      s += __builtin_ctzll(w) / 8;
#endif
      break;
    }
    s += 8;
  }
  while (s < end && vel_is_space(*s))
    ++s;
  return static_cast<size_t>(s - line);
}

// The high bit of each byte of the eight at s (in memory order: the lowest
// byte first) that is not a name byte, "." counting as one when dots.
inline uint64_t non_name_bytes(const char *s, bool dots) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHigh = kOnes * 0x80;
  uint64_t w;
  memcpy(&w, s, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  w = __builtin_bswap64(w);
#endif
  uint64_t x = w & ~kHigh;  // bytes of 0x80 and above are in no class
  // For bytes below 0x80, v + (0x80 - lo) has its high bit set exactly
  // when v >= lo, and no byte carries into the next.
  auto at_least = [](uint64_t v, unsigned lo) {
    return (v + kOnes * (0x80 - lo)) & kHigh;
  };
  auto equal = [](uint64_t v, unsigned c) {
    return ~((v ^ kOnes * c) + kOnes * 0x7F) & kHigh;
  };
  uint64_t lower = x | kOnes * 0x20;
  uint64_t in = (at_least(lower, 'a') & ~at_least(lower, 'z' + 1)) |
                (at_least(x, '0') & ~at_least(x, '9' + 1)) | equal(x, '_');
  if (dots)
    in |= equal(x, '.');
  return (~in & kHigh) | (w & kHigh);
}

// The number of name bytes ("." among them when dots) that begin the text
// [s, end), taken eight at a time while eight remain.
inline size_t name_run(const char *s, const char *end, bool dots) {
  const char *p = s;
  while (end - p >= 8) {
    uint64_t stop = non_name_bytes(p, dots);
    if (stop != 0)
      return size_t(p - s) + size_t(__builtin_ctzll(stop)) / 8;
    p += 8;
  }
  while (p < end && (dots ? vel_is_name_char(*p) : vel_is_component_char(*p)))
    ++p;
  return size_t(p - s);
}

// Trims the text [begin, end) in place: NUL after its last non-white byte.
// Returns its first non-white byte; *len (when given) gets its length.
char *trim(char *begin, char *end, size_t *len = nullptr) {
  begin = skip_space(begin);
  while (end > begin && vel_is_space(end[-1]))
    --end;
  *end = '\0';
  if (len != nullptr)
    *len = static_cast<size_t>(end - begin);
  return begin;
}

// The state of reading one text: the caller's string or one file.
struct TextReader {
  STRING line;         // every line of the text and of its blocks, in turn
  STRING scratch;      // decoded quoted attribute values, reused
  const char *source;  // the name that messages give the text
  int lineno;          // lines taken up so far (and multi-line reads)
  int include_mode;
  int include_depth;           // 0 for the caller's text
  const TextReader *includer;  // the text whose include line opened this
  HdfReadBounds *bounds;       // the file read's, which includes share;
                               // null for a string
  const int *includes;         // files included so far by the whole read
  // Pieces of long lines in multi-line values that began inside a physical
  // line, each counted by lineno as a line: lineno - extra_lines is the
  // physical line.
  int extra_lines;
  bool mid_line;      // the last piece read ended inside its line
  HdfLocNow *loc;     // where the read stores now; null: no locations kept
  uint32_t loc_file;  // the number of source among the dataset's files
};

const int kNoIncludes = 0;  // what a string read includes

void reader_init(TextReader *rd, const char *source, int include_mode,
                 const TextReader *includer, HdfReadBounds *bounds) {
  string_init(&rd->line);
  string_init(&rd->scratch);
  rd->source = source;
  rd->lineno = 0;
  rd->include_mode = include_mode;
  rd->include_depth = includer == nullptr ? 0 : includer->include_depth + 1;
  rd->includer = includer;
  rd->bounds = bounds;
  rd->includes = bounds != nullptr ? bounds->includes() : &kNoIncludes;
  rd->extra_lines = 0;
  rd->mid_line = false;
  rd->loc = includer != nullptr ? includer->loc : nullptr;
  rd->loc_file = 0;
}

inline int physical_line(const TextReader *rd) {
  return rd->lineno - rd->extra_lines;
}

void reader_clear(TextReader *rd) {
  string_clear(&rd->line);
  string_clear(&rd->scratch);
}

// The line loop and its helpers report failures as the line loop, and file
// reads as hdf_read_file (includes pass through an internal form of it), so
// that a chain has one frame per text and per open block whatever the
// helpers: the raise record, then "In file" context frames outwards.
constexpr const char *kReadString = "_hdf_read_string";
constexpr const char *kReadFile = "hdf_read_file";
#define reader_pass_ctx(err, rd) reader_ctx(err, rd, __LINE__)

// The current line of rd, which the records of a failure there name beside
// their messages (hdf_error_locations reads them, whatever cut the text).
VerrPlace reader_place(const TextReader *rd) {
  return {rd->source, strlen(rd->source), rd->lineno};
}

// The "In file" context frame, added only on failure: success costs a test.
inline VELERR *reader_ctx(VELERR *err, const TextReader *rd, int line) {
  if (__builtin_expect(err == nullptr, 1))
    return nullptr;
  return verr_pass_ctx_at({kReadString, __FILE__, line}, err, reader_place(rd),
                          "In file %s:%d", rd->source, rd->lineno);
}

// The raise record of a failure at the current line of rd: its message is
// "[SOURCE:LINE] " then fmt's text, which hdf_error_message gives alone.
#define reader_raise(function, type, rd, ...) \
  reader_raisef({function, __FILE__, __LINE__}, type, rd, __VA_ARGS__)
VELERR *reader_raisef(VerrSite site, int type, const TextReader *rd,
                      const char *fmt, ...) VEL_PRINTF(4, 5);
VELERR *reader_raisef(VerrSite site, int type, const TextReader *rd,
                      const char *fmt, ...) {
  char prefix[sizeof(VELERR{}.message)];  // the message holds no more
  snprintf(prefix, sizeof prefix, "[%s:%d] ", rd->source, rd->lineno);
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = verr_raise_atv(site, type, reader_place(rd), prefix, fmt, ap);
  va_end(ap);
  return err;
}

VELERR *_hdf_read_string(HDF *hdf, const char **cursor, TextReader *rd,
                         int depth);
VELERR *read_file(HDF *hdf, const char *path, const TextReader *includer,
                  int depth, HdfLocNow *loc);

// ---- Lines ----

// Appends the next line, without its line feed, to line and moves *cursor
// past it. On failure *cursor stays where it was.
VELERR *_copy_line_advance(const char **cursor, STRING *line);

// Whether a line of len bytes fits the line buffer, which then takes it
// without growing.
inline bool fits_line(const STRING *line, size_t len) {
  return line->buffer != nullptr &&
         len + 1 < static_cast<size_t>(line->capacity);
}

VELERR *_copy_line_advance(const char **cursor, STRING *line) {
  const char *start = *cursor;
  const char *end = strchrnul(start, '\n');
  size_t len = static_cast<size_t>(end - start);
  if (len >= static_cast<size_t>(INT_MAX))
    return verr_raise(VERR_NOMEM, "Unable to hold a line of %zu bytes", len);
  // A long first line costs at most twice its size.
  VELERR *err = string_reserve(line, static_cast<int>(len) + 1);
  if (err != nullptr)
    return verr_pass(err);
  err = string_appendn(line, start, static_cast<int>(len));
  if (err != nullptr)
    return verr_pass(err);
  *cursor = *end == '\n' ? end + 1 : end;
  return nullptr;
}

// Copies the next line, with its line feed, into buf as far as buf_len - 1
// bytes allow, and a NUL; returns the number of bytes copied (0 at the end
// of the text). *eol remembers where the current line ends, so that a long
// line read in many pieces is scanned once.
size_t _copy_line(const char **cursor, const char **eol, char *buf,
                  size_t buf_len) {
  const char *start = *cursor;
  if (*eol == nullptr || *eol < start)
    *eol = strchrnul(start, '\n');
  size_t avail = static_cast<size_t>(*eol - start) + (**eol == '\n' ? 1 : 0);
  size_t n = avail < buf_len - 1 ? avail : buf_len - 1;
  memcpy(buf, start, n);
  buf[n] = '\0';
  *cursor = start + n;
  return n;
}

// ---- Attribute lists ----

// Decodes the quoted value at *cursor (on its opening quote) into out.
// *closed tells whether the closing quote was met; *cursor ends after it,
// or at the end of the text.
VELERR *read_quoted(char **cursor, STRING *out, bool *closed) {
  char *s = *cursor + 1;
  *closed = false;
  out->length = 0;
  if (out->buffer != nullptr)
    out->buffer[0] = '\0';
  VELERR *err = nullptr;
  for (;;) {
    char *run = s;
    while (*s != '\0' && *s != '"' && *s != '\\')
      ++s;
    if (s > run && (err = string_appendn(out, run, int(s - run))) != nullptr)
      break;
    if (*s == '"') {
      *closed = true;
      ++s;
      break;
    }
    if (*s == '\0' || s[1] == '\0') {  // a backslash at the end: unterminated
      s += *s != '\0';
      break;
    }
    ++s;
    char c;
    if (*s >= '0' && *s <= '9') {
      // Up to three digits in base 8; 8 and 9 count with their face values.
      unsigned n = 0;
      for (int i = 0; i < 3 && *s >= '0' && *s <= '9'; ++i, ++s)
        n = n * 8 + unsigned(*s - '0');
      c = static_cast<char>(n & 0xFF);
    } else {
      c = *s == 'n' ? '\n' : *s == 't' ? '\t' : *s == 'r' ? '\r' : *s;
      ++s;
    }
    if ((err = string_append_char(out, c)) != nullptr)
      break;
  }
  *cursor = s;
  return err;
}

// A key or value: len bytes at text (which may hold a NUL, ending it).
struct Span {
  const char *text;
  size_t len;
};

enum class EntryRead { kRead, kMalformed, kFailed };

// Reads the key and value of the entry at *cursor (a key must begin there);
// the value points into the line, or into scratch when it was quoted.
EntryRead read_entry(char **cursor, STRING *scratch, Span *key, Span *value,
                     VELERR **err) {
  char *s = *cursor;
  key->text = s;
  while (vel_is_key_char(*s))
    ++s;
  key->len = size_t(s - key->text);
  if (key->len == 0 || *s == '\0')
    return EntryRead::kMalformed;
  s = skip_space(s);
  *value = Span{"1", 1};
  if (*s == '=') {
    s = skip_space(s + 1);
    if (*s == '"') {
      bool closed;
      if ((*err = read_quoted(&s, scratch, &closed)) != nullptr)
        return EntryRead::kFailed;
      if (!closed)
        return EntryRead::kMalformed;
      *value = Span{scratch->buffer != nullptr ? scratch->buffer : "",
                    size_t(scratch->length)};
    } else {
      value->text = s;
      while (*s != '\0' && *s != ' ' && *s != ',' && *s != ']')
        ++s;
      if (*s == '\0')
        return EntryRead::kMalformed;
      value->len = size_t(s - value->text);
    }
  }
  *cursor = s;
  return EntryRead::kRead;
}

// Appends a new entry to the list whose last next field is **tail.
bool append_entry(HDF_ATTR ***tail, Span key, Span value) {
  HDF_ATTR *entry = static_cast<HDF_ATTR *>(vel_calloc(1, sizeof(HDF_ATTR)));
  if (entry == nullptr)
    return false;
  **tail = entry;  // from here on released with the list
  *tail = &entry->next;
  entry->key = _strndup(key.text, int(key.len));
  entry->value = _strndup(value.text, int(value.len));
  return entry->key != nullptr && entry->value != nullptr;
}

// Parses the list that starts at *cursor (just after "["). On success *attr
// is the new list (null for "[]") and *cursor points after "]". On failure
// *attr is null and nothing is left allocated.
VELERR *parse_attr(char **cursor, HDF_ATTR **attr, STRING *scratch) {
  *attr = nullptr;
  char *start = *cursor;
  char *s = start;
  HDF_ATTR *head = nullptr;
  HDF_ATTR **tail = &head;
  bool malformed = false;
  while (*s != '\0' && *s != ']') {
    Span key, value;
    VELERR *err = nullptr;
    EntryRead got = read_entry(&s, scratch, &key, &value, &err);
    if (got == EntryRead::kFailed) {
      _dealloc_hdf_attr(&head);
      return verr_pass(err);
    }
    if (got == EntryRead::kMalformed) {
      malformed = true;
      break;
    }
    if (!append_entry(&tail, key, value)) {
      _dealloc_hdf_attr(&head);
      return verr_raise(VERR_NOMEM, "Unable to load attributes: %s", s);
    }
    s = skip_space(s);
    if (*s == ',')
      s = skip_space(s + 1);
  }
  if (malformed || *s != ']') {
    _dealloc_hdf_attr(&head);
    return verr_raise(VERR_PARSE, "Misformed attribute specification: %s",
                      start);
  }
  *attr = head;
  *cursor = s + 1;
  return nullptr;
}

// ---- Statements ----

// One store of a statement through _hdf_store; value is copied (kCopy) or
// taken over (kTake). The dataset takes *attrs (and a value taken over) once
// the node is reached, even if the store then fails; *attrs is then null.
// When the store fails before, both are still ours; *taken (when given)
// tells which.
VELERR *store(HDF *hdf, const char *name, const char *value, HdfOwn own,
              HdfAs as, HDF_ATTR **attrs, HDF **out_node = nullptr,
              bool *taken = nullptr) {
  bool handed_over = false;
  VELERR *err =
      _hdf_store(hdf, name, value, own, as, *attrs, out_node, &handed_over);
  if (handed_over)
    *attrs = nullptr;
  if (taken != nullptr)
    *taken = handed_over;
  return err;
}

// Reads the lines of a multi-line value, up to its terminator line, into a
// new heap string *out.
//
// The logical buffer size starts at kHdfMultiLineStep bytes and grows by as
// much after each read that leaves less than the terminator's length and
// kHdfMultiLineSlack bytes free; a read takes at most the free space less
// one byte, so a long line comes in several reads, each counted as a line
// and tested against the terminator.
// The block itself grows geometrically underneath, keeping long values
// linear to read.
VELERR *read_multiline(const char **cursor, const char *term, size_t term_len,
                       const char *name, TextReader *rd, char **out) {
  *out = nullptr;
  size_t size = kHdfMultiLineStep;
  size_t capacity = size;
  size_t used = 0;
  char *buf = static_cast<char *>(vel_malloc(capacity));
  if (buf == nullptr)
    return reader_raise(kReadString, VERR_NOMEM, rd,
                        VEL_HDF_MSG_MULTILINE_NOMEM "%s", name);
  const char *eol = nullptr;
  for (;;) {
    const char *piece = *cursor;
    size_t n = _copy_line(cursor, &eol, buf + used, size - used);
    if (n == 0)
      break;
    rd->lineno++;
    if (rd->mid_line)
      rd->extra_lines++;
    rd->mid_line = piece[n - 1] != '\n' && piece[n] != '\0';
    if (n > term_len && memcmp(buf + used, term, term_len) == 0 &&
        vel_is_space(buf[used + term_len])) {
      buf[used] = '\0';
      break;
    }
    used += n;
    if (used + term_len + kHdfMultiLineSlack <= size)
      continue;
    size += kHdfMultiLineStep;
    if (size <= capacity)
      continue;
    size_t want = capacity * 2 > size ? capacity * 2 : size;
    char *grown = size > size_t(INT_MAX)
                      ? nullptr
                      : static_cast<char *>(vel_realloc(buf, want));
    if (grown == nullptr) {
      vel_free(buf);
      return reader_raise(kReadString, VERR_NOMEM, rd,
                          VEL_HDF_MSG_MULTILINE_NOMEM "%s: size=%d", name,
                          size > size_t(INT_MAX) ? INT_MAX : int(size));
    }
    buf = grown;
    capacity = want;
  }
  // The rest of a terminator's line is read as a line of its own.
  if (rd->mid_line) {
    rd->extra_lines++;
    rd->mid_line = false;
  }
  // Give back what geometric growth left over on a large value; keeping the
  // larger block is harmless when that fails.
  if (capacity - used > 4096) {
    char *fitted = static_cast<char *>(vel_realloc(buf, used + 1));
    if (fitted != nullptr)
      buf = fitted;
  }
  *out = buf;
  return nullptr;
}

// The block whose lines are read (the caller's text is one too).
struct Block {
  HDF *node;          // where its statements store
  int depth;          // the blocks open around it
  HdfCursor *stores;  // its store cursor
  TextReader *rd;     // the text it lies in
};

// The "<<" statement whose operator stood at op; name is already cut off.
VELERR *read_multiline_statement(const Block &b, const char *name, char *op,
                                 char *line_end, HDF_ATTR **attrs,
                                 const char **cursor) {
  size_t term_len;
  const char *term = trim(op + 2, line_end, &term_len);
  if (term_len == 0)
    return reader_raise(kReadString, VERR_PARSE, b.rd,
                        VEL_HDF_MSG_NO_TERMINATOR "%s", b.rd->line.buffer);
  char *value;
  VELERR *err = read_multiline(cursor, term, term_len, name, b.rd, &value);
  if (err != nullptr)
    return err;
  // The node takes the buffer over without a copy, once it is reached.
  bool taken;
  err = store(b.node, name, value, HdfOwn::kTake, HdfAs::kValue, attrs, nullptr,
              &taken);
  if (err != nullptr && !taken)
    vel_free(value);
  return reader_pass_ctx(err, b.rd);
}

// The "{" statement: opens the node at name (created when missing) and reads
// the block's lines into it.
// plain: name is one component, hdf no link and the statement has no
// attributes; the store cursor of hdf's block then opens the node.
VELERR *read_block(const Block &b, const char *name, size_t len, bool plain,
                   HDF_ATTR **attrs, const char **cursor) {
  b.stores->forget();
  if (b.depth >= kHdfMaxBlockDepth)
    return reader_raise(kReadString, VERR_PARSE, b.rd,
                        VEL_HDF_MSG_BLOCKS_DEEP "%d levels", kHdfMaxBlockDepth);
  HDF *node = nullptr;
  VELERR *err = plain ? b.stores->open(name, len, &node) : nullptr;
  if (err != nullptr || (node != nullptr && !node->is_link)) {
    // A new node, or an existing plain one without a list to merge.
  } else {
    // An existing node (links followed) keeps its value and merges the list.
    node = hdf_get_obj(b.node, name);
    err = node != nullptr ? store(node, nullptr, node->value, HdfOwn::kCopy,
                                  HdfAs::kValue, attrs)
                          : store(b.node, name, nullptr, HdfOwn::kCopy,
                                  HdfAs::kValue, attrs, &node);
  }
  if (err == nullptr)
    err = _hdf_read_string(node, cursor, b.rd, b.depth + 1);
  return reader_pass_ctx(err, b.rd);
}

// Before a statement of a read that keeps locations: its place, and room
// for it. line is its physical line.
VELERR *locate_statement(HDF *hdf, TextReader *rd, int line) {
  rd->loc->file = rd->loc_file;
  rd->loc->line = line;
  if (_hdf_loc_room(hdf))
    return nullptr;
  return reader_raise(kReadString, VERR_NOMEM, rd,
                      "Unable to allocate memory for the location of line %d",
                      line);
}

// A statement line, from its first non-white byte p; the same line still
// lies in the text at text, which is read where the copy has just been
// written.
VELERR *read_statement(const Block &b, char *p, const char *text,
                       const char **cursor) {
  if (b.rd->loc != nullptr) {
    VELERR *err = locate_statement(b.node, b.rd, physical_line(b.rd));
    if (err != nullptr) {
      b.stores->forget();
      return err;
    }
  }
  char *line_end = b.rd->line.buffer + b.rd->line.length;
  const char *text_end = text + b.rd->line.length;
  const char *from = text + (p - b.rd->line.buffer);
  char *name = p;
  size_t run;
  bool dotted;
  bool same = false;
  size_t head = b.stores->memo_head(from, text_end);
  if (head != 0) {
    // The components but the last of the dotted statement before, name
    // bytes all: only the rest is scanned.
    run = head + name_run(from + head, text_end, false);
    same = run > head;
    if (from + run < text_end && from[run] == '.') {
      run += name_run(from + run, text_end, true);
      same = false;
    }
    dotted = true;
  } else {
    run = name_run(from, text_end, false);
    dotted = from + run < text_end && from[run] == '.';
    if (dotted)
      run += name_run(from + run, text_end, true);
  }
  char *name_end = p + run;
  char *s = name_end;
  s = skip_space(s);

  HDF_ATTR *attrs = nullptr;
  char *bracket = nullptr;
  if (*s == '[') {
    bracket = s;
    *s = '\0';
    char *list = s + 1;
    VELERR *err = parse_attr(&list, &attrs, &b.rd->scratch);
    if (err != nullptr) {
      b.stores->forget();
      return reader_pass_ctx(err, b.rd);
    }
    s = skip_space(list);
  }

  VELERR *err;
  char op = *s;
  if (op == '=' || op == ':' || op == '{' || (op == '<' && s[1] == '<')) {
    *name_end = '\0';
    *s = '\0';
  }
  size_t name_len = size_t(name_end - name);
  // A plain statement goes to the block's store cursor, which ends the memo
  // of the statement before unless it makes a new one.
  bool plain = attrs == nullptr && name_len > 0 && !b.node->is_link;
  if (op == '=' && plain) {
    size_t value_len;
    char *value = trim(s + 1, line_end, &value_len);
    return reader_pass_ctx(
        b.stores->set(name, from, name_len, dotted, same, value, value_len),
        b.rd);
  }
  if (op != '{')
    b.stores->forget();
  if (op == '=') {
    char *value = trim(s + 1, line_end);
    err = reader_pass_ctx(
        store(b.node, name, value, HdfOwn::kCopy, HdfAs::kValue, &attrs), b.rd);
  } else if (op == ':' && s[1] == '=') {
    const char *source = trim(s + 2, line_end);
    const char *value = hdf_get_value(b.node->top, source, "");
    err = reader_pass_ctx(
        store(b.node, name, value, HdfOwn::kCopy, HdfAs::kValue, &attrs), b.rd);
  } else if (op == ':') {
    err = reader_pass_ctx(store(b.node, name, trim(s + 1, line_end),
                                HdfOwn::kCopy, HdfAs::kLink, &attrs),
                          b.rd);
  } else if (op == '{') {
    err = read_block(b, name, name_len, plain && !dotted, &attrs, cursor);
  } else if (op == '<' && s[1] == '<') {
    err = read_multiline_statement(b, name, s, line_end, &attrs, cursor);
  } else {
    if (bracket != nullptr)
      *bracket = '[';  // the message shows the line as it was read
    err = reader_raise(kReadString, VERR_PARSE, b.rd, VEL_HDF_MSG_PARSE "%s",
                       b.rd->line.buffer);
  }
  if (attrs != nullptr)
    _dealloc_hdf_attr(&attrs);  // still ours when the line failed first
  return err;
}

// An include line; arg is the text after "#include ".
VELERR *read_include(HDF *hdf, char *arg, char *line_end, TextReader *rd,
                     int depth) {
  if (rd->include_mode == INCLUDES_REFUSED) {
    char prefix[24];
    snprintf(prefix, sizeof prefix, "[%d]: ", rd->lineno);
    return verr_raise_at({kReadString, __FILE__, __LINE__}, VERR_PARSE,
                         reader_place(rd), prefix,
                         "#include not supported in string parse");
  }
  if (rd->include_mode != INCLUDES_READ)
    return nullptr;
  size_t len;
  char *name = trim(arg, line_end, &len);
  if (len > 0 && name[0] == '"' && name[len - 1] == '"') {
    name[len - 1] = '\0';
    name += len > 1;
  }
  return reader_pass_ctx(read_file(hdf, name, rd, depth, nullptr), rd);
}

// Whether the text [s, end) is all white space.
inline bool all_space(const char *s, const char *end) {
  while (s < end && vel_is_space(*s))
    ++s;
  return s == end;
}

// The value of a line read where it lies, after its "=": the text [v, eol)
// trimmed; *len gets its length.
inline const char *trimmed_value(const char *v, const char *eol, size_t *len) {
  while (v < eol && vel_is_space(*v))
    ++v;
  const char *end = eol;
  while (end > v && vel_is_space(end[-1]))
    --end;
  *len = size_t(end - v);
  return v;
}

// A dotted "name = value" at p whose components but the last are those of
// the memo (the block's statement before), stored from the text where it
// lies: the statement that read_statement would make of it. False when the
// line is not one or the cursor declines it: the line then takes the
// general road, with the memo still in place.
inline bool read_memo_leaf(const char *p, const char *eol, TextReader *rd,
                           HdfCursor *store_cursor, VELERR **err) {
  size_t head = store_cursor->memo_head(p, eol);
  if (head == 0)
    return false;
  size_t run = head + name_run(p + head, eol, false);
  const char *s = p + run;
  while (s < eol && vel_is_space(*s))
    ++s;
  if (run == head || s == eol || *s != '=')
    return false;
  size_t value_len;
  const char *value = trimmed_value(s + 1, eol, &value_len);
  if (rd->loc != nullptr) {
    rd->loc->file = rd->loc_file;
    rd->loc->line = physical_line(rd) + 1;
    if (!_hdf_loc_room(store_cursor->node))
      return false;  // read_statement reports it
  }
  VELERR *stored;
  if (!store_cursor->set_in_place(p, run, head, value, value_len, &stored))
    return false;
  rd->lineno++;
  *err = reader_pass_ctx(stored, rd);
  return true;
}

// Reads lines from *cursor into hdf until the text ends or a block end line
// is met. depth is the number of blocks open around hdf.
// A line is copied into the line buffer only when its statement needs the
// copy: a line that fits the buffer and is blank, a comment, a block's end,
// or a dotted leaf under the memo's node is read from the text. (The
// first line still makes the buffer, and a line that does not fit grows
// it, so that the buffer's allocations do not depend on the lines' kinds.)
VELERR *_hdf_read_string(HDF *hdf, const char **cursor, TextReader *rd,
                         int depth) {
  STRING *line = &rd->line;
  HdfCursor store_cursor(hdf, rd->includes);
  const Block block{hdf, depth, &store_cursor, rd};
  // The position stays in a register: the calls that move it get a copy.
  const char *pos = *cursor;
  VELERR *err = nullptr;
  while (*pos != '\0') {
    const char *text = pos;
    const char *eol = strchrnul(text, '\n');
    size_t len = static_cast<size_t>(eol - text);
    size_t indent = indent_of(text, eol);
    const char *at = text + indent;
    char first = at < eol ? *at : '\0';
    bool statement = first != '\0' && first != '#' && first != '}';
    if (fits_line(line, len)) {
      const char *next = *eol == '\n' ? eol + 1 : eol;
      if (first == '\0' ||
          (first == '#' && (eol - at < 9 || memcmp(at, "#include ", 9) != 0))) {
        pos = next;
        rd->lineno++;
        continue;
      }
      if (first == '}' && all_space(at + 1, eol)) {
        pos = next;
        rd->lineno++;
        break;
      }
      if (statement && !hdf->is_link &&
          read_memo_leaf(at, eol, rd, &store_cursor, &err)) {
        pos = next;
        if (err != nullptr)
          break;
        continue;
      }
      memcpy(line->buffer, text, len);
      line->buffer[len] = '\0';
      line->length = static_cast<int>(len);
      pos = next;
    } else {
      line->length = 0;
      const char *after = pos;
      err = _copy_line_advance(&after, line);
      if (err != nullptr) {
        err = verr_pass(err);
        break;
      }
      pos = after;
    }
    rd->lineno++;
    char *end = line->buffer + line->length;
    char *p = line->buffer + indent;
    if (first == '#') {
      if (strncmp(p, "#include ", 9) != 0)
        continue;
      store_cursor.forget();
      err = read_include(hdf, p + 9, end, rd, depth);
    } else if (first == '\0') {
      continue;
    } else if (first == '}') {
      trim(p, end);
      if (p[1] == '\0')
        break;
      err = reader_raise(kReadString, VERR_PARSE, rd, VEL_HDF_MSG_TRAILING "%s",
                         line->buffer);
    } else {
      const char *after = pos;
      err = read_statement(block, p, text, &after);
      pos = after;
    }
    if (err != nullptr)
      break;
  }
  *cursor = pos;
  return err;
}

// ---- Files ----

// The read of a text in the named file fails when that file is already being
// read by one of the texts that include this one.
bool is_being_read(const char *name, const TextReader *includer) {
  for (const TextReader *r = includer; r != nullptr; r = r->includer)
    if (strcmp(r->source, name) == 0)
      return true;
  return false;
}

VELERR *refuse_include(const char *name, const TextReader *includer) {
  if (includer->include_depth + 1 >= kHdfMaxIncludeDepth)
    return reader_raise(kReadFile, VERR_PARSE, includer,
                        VEL_HDF_MSG_INCLUDES_DEEP "%d files at %s",
                        kHdfMaxIncludeDepth, name);
  if (is_being_read(name, includer))
    return reader_raise(kReadFile, VERR_PARSE, includer,
                        VEL_HDF_MSG_INCLUDE_CYCLE "%s is already being read",
                        name);
  if (!includer->bounds->admit_include())
    return reader_raise(kReadFile, VERR_PARSE, includer,
                        VEL_HDF_MSG_INCLUDES_MANY
                        "%d files included in one read at %s",
                        kHdfMaxIncludes, name);
  return nullptr;
}

// The text of the file path, found and loaded as the reader does: through
// the file loader of hdf's dataset when it has one, else along the load
// paths (a relative path) and from disk, an include only from a regular
// file. *name becomes the name it was opened as (in full, which holds
// kFullSize bytes, or path itself). The include is refused first when
// refuse_include says so; *pass tells whether a failure is another's, which
// hdf_read_file passes on with a frame, or the reader's own.
VELERR *load_text(HDF *hdf, const char *path, const TextReader *includer,
                  char *full, const char **name, char **text, bool *pass) {
  HDF *root = hdf->top != nullptr ? hdf->top : hdf;
  *name = path;
  *pass = false;
  VELERR *err;
  if (root->file_loader != nullptr) {
    if (includer != nullptr && (err = refuse_include(path, includer)))
      return err;
    *pass = true;
    // What the loader stores is not read from a file.
    const HdfLocNow *recording = _hdf_loc_record(hdf, nullptr);
    err = root->file_loader(root->file_loader_ctx, hdf, path, text);
    _hdf_loc_record(hdf, recording);
    if (err == nullptr && *text == nullptr) {
      *pass = false;
      return VEL_RAISE_AS(kReadFile, VERR_ASSERT,
                          "File loader gave no text for %s", path);
    }
    return err;  // a failed load hands no text over
  }
  if (path[0] != '/') {
    *pass = true;
    err = includer != nullptr ? includer->bounds->search(hdf, path, full)
                              : hdf_search_path(hdf, path, full);
    if (err != nullptr)
      return err;
    *name = full;
  }
  if (includer != nullptr) {
    *pass = false;
    if ((err = refuse_include(*name, includer)))
      return err;
  }
  *pass = true;
  return includer == nullptr ? ve_load_file(*name, text)
                             : _ve_load_regular_file(*name, text, nullptr);
}

// hdf_read_file, and the read of an included file (includer non-null) at
// block depth depth, within the bounds of the whole read.
VELERR *read_file_within(HDF *hdf, const char *path, const TextReader *includer,
                         int depth, HdfReadBounds *bounds,
                         HdfLocNow *loc = nullptr) {
  char full[kFullSize];
  const char *name;
  char *text = nullptr;
  bool pass;
  VELERR *err = load_text(hdf, path, includer, full, &name, &text, &pass);
  if (err != nullptr)
    return pass ? VEL_PASS_AS(kReadFile, err) : err;
  bool within = true;
  err = bounds->take_text(includer != nullptr ? name : nullptr, strlen(text),
                          &within);
  if (err == nullptr && !within && includer != nullptr)
    err =
        reader_raise(kReadFile, VERR_PARSE, includer,
                     VEL_HDF_MSG_INCLUDES_MANY
                     "%llu bytes of included files read again (%llu times "
                     "the %llu bytes of the distinct files read, and %llu "
                     "more) at %s",
                     static_cast<unsigned long long>(bounds->repeat_limit()),
                     static_cast<unsigned long long>(kHdfRepeatFactor),
                     static_cast<unsigned long long>(bounds->distinct_bytes()),
                     static_cast<unsigned long long>(kHdfRepeatFloor), name);
  if (err != nullptr) {
    vel_free(text);
    return err;
  }

  TextReader rd;
  reader_init(&rd, name, INCLUDES_READ, includer, bounds);
  if (loc != nullptr)
    rd.loc = loc;
  if (rd.loc != nullptr && !_hdf_loc_file(hdf, name, &rd.loc_file))
    err = VEL_RAISE_AS(kReadFile, VERR_NOMEM,
                       "Unable to allocate memory for the name of %s", name);
  const char *cursor = text;
  if (err == nullptr)
    err = _hdf_read_string(hdf, &cursor, &rd, depth);
  reader_clear(&rd);
  vel_free(text);
  return VEL_PASS_AS(kReadFile, err);
}

VELERR *read_file(HDF *hdf, const char *path, const TextReader *includer,
                  int depth, HdfLocNow *loc = nullptr) {
  if (includer != nullptr)
    return read_file_within(hdf, path, includer, depth, includer->bounds);
  if (path == nullptr)
    return VEL_RAISE_AS(kReadFile, VERR_ASSERT, "Can't read NULL file");
  if (hdf == nullptr)
    return VEL_RAISE_AS(kReadFile, VERR_ASSERT, "Can't read %s into NULL hdf",
                        path);
  HdfReadBounds bounds(hdf->top != nullptr ? hdf->top : hdf);
  return read_file_within(hdf, path, nullptr, depth, &bounds, loc);
}

// ---- Load paths and what one read remembers ----

constexpr const char *kSearchPath = "hdf_search_path";

using DirState = HdfReadBounds::DirState;
constexpr DirState kDirUnknown = HdfReadBounds::kDirUnknown;
constexpr DirState kDirMissing = HdfReadBounds::kDirMissing;

// A table's slots are probed from the text's hash on, at most this many: a
// text that does not fit is not kept. That bounds each look-up whatever
// texts a file crafts to meet in one run of slots; what a text that is not
// kept counts as is for the caller to say.
constexpr size_t kProbes = 32;

// FNV-1a, then the finalizer of MurmurHash3 so that the low bits, which
// pick the slot, depend on every byte. Never 0, which marks a free slot.
uint64_t text_hash(const char *text, size_t len) {
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < len; ++i)
    h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001b3u;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return h != 0 ? h : 1;
}

using Slot = HdfReadBounds::Slot;
using Table = HdfReadBounds::Table;

template <size_t N>
void table_init(Table *table, Slot (&inline_slots)[N]) {
  static_assert((N & (N - 1)) == 0, "a power of two");
  memset(static_cast<void *>(inline_slots), 0, sizeof inline_slots);
  table->slots = inline_slots;
  table->mask = N - 1;
  table->used = 0;
}

void table_clear(Table *table, const Slot *inline_slots) {
  for (size_t i = 0; i <= table->mask; ++i)
    vel_free(table->slots[i].text);
  if (table->slots != inline_slots)
    vel_free(table->slots);
}

// The slot of the text of len bytes with hash h (its copy compared when the
// table keeps copies), or the free slot where it would go, or null when
// neither lies within kProbes slots.
Slot *table_find(const Table &table, uint64_t h, const char *text, size_t len) {
  for (size_t i = 0; i < kProbes && i <= table.mask; ++i) {
    Slot *slot = &table.slots[(static_cast<size_t>(h) + i) & table.mask];
    if (slot->hash == 0)
      return slot;
    if (slot->hash == h &&
        (slot->text == nullptr ||
         (strncmp(slot->text, text, len) == 0 && slot->text[len] == '\0')))
      return slot;
  }
  return nullptr;
}

// Room for one more text: the table doubles once half full, its slots
// placed again by their hashes (one that finds no room within kProbes goes
// further, so that nothing kept is lost). False when there is no memory for
// that.
bool table_reserve(Table *table, const Slot *inline_slots) {
  size_t count = table->mask + 1;
  if (2 * (table->used + 1) <= count)
    return true;
  Slot *grown = static_cast<Slot *>(vel_calloc(2 * count, sizeof(Slot)));
  if (grown == nullptr)
    return false;
  size_t mask = 2 * count - 1;
  for (size_t i = 0; i < count; ++i) {
    const Slot &old = table->slots[i];
    if (old.hash == 0)
      continue;
    size_t at = static_cast<size_t>(old.hash) & mask;
    while (grown[at].hash != 0)
      at = (at + 1) & mask;
    grown[at] = old;
  }
  if (table->slots != inline_slots)
    vel_free(table->slots);
  table->slots = grown;
  table->mask = mask;
  return true;
}

// Each thread has its own reads in progress; a pointer needs no
// construction at load time.
thread_local HdfReadBounds *reads_in_progress = nullptr;

#ifdef VEL_FAULT_INJECTION
std::atomic<unsigned long> search_stats{0};
#define VEL_HDF_SEARCH_STAT() \
  search_stats.fetch_add(1, std::memory_order_relaxed)
#else
#define VEL_HDF_SEARCH_STAT() ((void)0)
#endif

// hdf_search_path, and within a read the search for an include along the
// load paths (bounds non-null), which counts the load paths looked at and
// passes over those whose directory it found missing.
VELERR *search_path(HDF *hdf, const char *path, char *full,
                    HdfReadBounds *bounds) {
  if (path == nullptr)
    return VEL_RAISE_AS(kSearchPath, VERR_ASSERT,
                        "Can't search for a NULL path");
  size_t len = strlen(path);
  struct stat st;
  VELERR *err;
  for (HDF *dir = hdf_get_child(hdf, "hdf.loadpaths"); dir != nullptr;
       dir = hdf_obj_next(dir)) {
    if (bounds != nullptr && (err = bounds->look_at_load_path(path)))
      return err;
    const char *value = hdf_obj_value(dir);
    if (value == nullptr)
      continue;  // no directory to join
    // A name cut to fit could open another file: refuse it instead.
    size_t value_len = strlen(value);
    if (value_len + 1 + len >= kFullSize) {
      full[0] = '\0';
      return VEL_RAISE_AS(kSearchPath, VERR_OUTOFRANGE,
                          "Path %s/%s is longer than %d bytes", value, path,
                          int(kFullSize - 1));
    }
    DirState known =
        bounds != nullptr ? bounds->known_dir(value, value_len) : kDirUnknown;
    if (known == kDirMissing)
      continue;
    memcpy(full, value, value_len);
    full[value_len] = '/';
    memcpy(full + value_len + 1, path, len + 1);
    VEL_HDF_SEARCH_STAT();
    if (vel_io_stat(full, &st) == 0)
      return nullptr;
    if (errno != ENOENT)
      return VEL_RAISE_ERRNO_AS(kSearchPath, VERR_SYSTEM, "Stat of %s failed",
                                full);
    if (known == kDirUnknown && bounds != nullptr &&
        (err = bounds->learn_dir(value, value_len)))
      return err;
  }
  if (bounds != nullptr && (err = bounds->look_at_load_path(path)))
    return err;
  if (len >= kFullSize) {
    full[0] = '\0';
    return VEL_RAISE_AS(kSearchPath, VERR_OUTOFRANGE,
                        "Path %s is longer than %d bytes", path,
                        int(kFullSize - 1));
  }
  memcpy(full, path, len + 1);
  VEL_HDF_SEARCH_STAT();
  if (vel_io_stat(full, &st) == 0)
    return nullptr;
  if (errno == ENOENT)
    return VEL_RAISE_AS(kSearchPath, VERR_NOT_FOUND, "Path %s not found", path);
  return VEL_RAISE_ERRNO_AS(kSearchPath, VERR_SYSTEM, "Stat of %s failed",
                            full);
}

VELERR *read_text(HDF *hdf, const char *text, int include_mode,
                  HdfLocNow *loc = nullptr) {
  if (hdf == nullptr || text == nullptr)
    return verr_raise(VERR_ASSERT, "Can't read %s",
                      hdf ? "NULL text" : "into NULL hdf");
  TextReader rd;
  reader_init(&rd, kStringSource, include_mode, nullptr, nullptr);
  rd.loc = loc;
  VELERR *err = nullptr;
  if (loc != nullptr && !_hdf_loc_file(hdf, kStringSource, &rd.loc_file))
    err = verr_raise(VERR_NOMEM, "Unable to allocate memory for the name of %s",
                     kStringSource);
  const char *cursor = text;
  if (err == nullptr)
    err = _hdf_read_string(hdf, &cursor, &rd, 0);
  reader_clear(&rd);
  return err;
}

constexpr unsigned kReadFlags = HDF_READ_STRICT | HDF_READ_LOCATIONS;

// ---- Strict reads ----

// The texts the checker reads for a strict read, loaded as the reader loads
// them (the dataset's file loader, else along the load paths and from disk),
// or for a string read the caller's text; held until the check ends.
struct StrictTexts {
  HDF *root;         // the dataset read into, whose file loader serves
  const char *text;  // a string read's text; null for a file read
  bool asked = false;
  SmallVec<char *, 4> held;
  StrictTexts(HDF *r, const char *t) : root(r), text(t) {}
  StrictTexts(const StrictTexts &) = delete;
  StrictTexts &operator=(const StrictTexts &) = delete;
  ~StrictTexts() {
    for (size_t i = 0; i < held.size(); ++i)
      vel_free(held[i]);
  }
};

VELERR *strict_load(void *ctx, HDF *hdf, const char *name, const char **text,
                    size_t *len) {
  auto *st = static_cast<StrictTexts *>(ctx);
  bool first = !st->asked;
  st->asked = true;
  if (st->text != nullptr) {
    if (!first)  // the plain read then refuses the include line
      return verr_raise(VERR_PARSE, "#include not supported in string parse");
    *text = st->text;
    *len = strlen(st->text);
    return nullptr;
  }
  char *loaded = nullptr;
  int n = 0;
  VELERR *err;
  if (st->root->file_loader != nullptr) {
    err = st->root->file_loader(st->root->file_loader_ctx, hdf, name, &loaded);
    if (err == nullptr && loaded == nullptr)
      err = verr_raise(VERR_ASSERT, "File loader gave no text for %s", name);
    n = loaded != nullptr ? int(strlen(loaded)) : 0;
  } else {
    char full[kFullSize];
    const char *path = name;
    err = name[0] != '/' ? _hdf_search_include(hdf, name, full) : nullptr;
    if (name[0] != '/')
      path = full;
    if (err == nullptr)
      err = first ? ve_load_file_len(path, &loaded, &n)
                  : _hdf_load_include(path, &loaded, &n);
  }
  if (err != nullptr)
    return verr_pass(err);
  if (!st->held.push_back(loaded)) {
    vel_free(loaded);
    return verr_raise(VERR_NOMEM, "Unable to hold the text of %s", name);
  }
  *text = loaded;
  *len = size_t(n);
  return nullptr;
}

// The path of node below root ("" for root itself) into *path; false when
// node is not in root's tree or memory is short.
bool path_below(HDF *root, HDF *node, STRING *path) {
  if (node == root)
    return true;
  SmallVec<HDF *, 16> above;
  HDF *n = root->child;
  while (n != nullptr && n != node) {
    if (n->child != nullptr) {
      if (!above.push_back(n))
        return false;
      n = n->child;
      continue;
    }
    while (n != nullptr && n->next == nullptr) {
      n = above.empty() ? nullptr : above[above.size() - 1];
      if (!above.empty())
        above.pop();
    }
    if (n != nullptr)
      n = n->next;
  }
  if (n == nullptr)
    return false;
  for (size_t i = 0; i < above.size(); ++i)
    if (string_appendf(path, "%s.", above[i]->name) != nullptr)
      return false;
  return string_append(path, n->name) == nullptr;
}

// The strict read's check of the text (name, or the string text) to be read
// into hdf: the checker reads it into a copy of hdf's dataset. *finding: a
// VERR_PARSE for the first finding, with its places; null when the
// checker finds nothing or the reading itself fails (which the plain read
// then reports).
VELERR *strict_check(HDF *hdf, const char *name, const char *text,
                     VELERR **finding) {
  *finding = nullptr;
  HDF *root = hdf->top != nullptr ? hdf->top : hdf;
  HDF *scratch = nullptr;
  VELERR *err = hdf_init(&scratch);
  if (err != nullptr)
    return err;
  // What the text may copy, and the load paths its includes look along.
  if (root->child != nullptr)
    err = hdf_copy(scratch, "", root);
  STRING path;
  string_init(&path);
  HDF *into = scratch;
  if (err == nullptr && hdf != root)
    err = path_below(root, hdf, &path)
              ? hdf_get_node(scratch, path.buffer, &into)
              : verr_raise(VERR_NOMEM, "Unable to find the node read into");
  string_clear(&path);
  StrictTexts texts(root, text);
  HdfCheckResult result;
  HdfCheckStatus status = HdfCheckStatus::kRead;
  if (err == nullptr)
    status = _hdf_check_read(into, name, &texts, strict_load, &result);
  if (err == nullptr && status == HdfCheckStatus::kNoMemory)
    err = verr_raise(VERR_NOMEM, "Unable to check %s", name);
  if (err == nullptr && status == HdfCheckStatus::kRead &&
      !result.findings.empty()) {
    const HdfFinding &f = result.findings[0];
    char prefix[sizeof(VELERR{}.message)];
    snprintf(prefix, sizeof prefix, "[%s:%d] ", f.file, f.line);
    VELERR *e =
        verr_raise_at({kReadString, __FILE__, __LINE__}, VERR_PARSE,
                      {f.file, strlen(f.file), f.line}, prefix, "%s", f.text);
    for (int i = 0; e != VELERR_INTERNAL && i < f.chain_len; ++i)
      e = verr_pass_ctx_at(
          {kReadString, __FILE__, __LINE__}, e,
          {f.chain[i].file, strlen(f.chain[i].file), f.chain[i].line},
          "In file %s:%d", f.chain[i].file, f.chain[i].line);
    *finding = e;
  }
  hdf_destroy(&scratch);
  return err;
}

VELERR *strict_first(HDF *hdf, const char *name, const char *text,
                     unsigned flags) {
  if ((flags & HDF_READ_STRICT) == 0 || hdf == nullptr || name == nullptr)
    return nullptr;
  VELERR *finding = nullptr;
  VELERR *err = strict_check(hdf, name, text, &finding);
  return err != nullptr ? err : finding;
}

// Points the root at where a read that keeps locations stores for the
// time of the read, and back at what it was (an enclosing read's, when a
// file loader reads) after it.
class Recording {
 public:
  Recording(HDF *hdf, unsigned flags) : hdf_(hdf) {
    if ((flags & HDF_READ_LOCATIONS) != 0 && hdf != nullptr) {
      was_ = _hdf_loc_record(hdf, &now_);
      on_ = true;
    }
  }
  ~Recording() {
    if (on_)
      _hdf_loc_record(hdf_, was_);
  }
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;
  HdfLocNow *loc() { return on_ ? &now_ : nullptr; }

 private:
  HDF *hdf_;
  HdfLocNow now_{0, 0};
  const HdfLocNow *was_ = nullptr;
  bool on_ = false;
};

VELERR *refuse_flags(const char *function, unsigned flags) {
  return VEL_RAISE_AS(function, VERR_ASSERT, "Unknown read flags 0x%x",
                      flags & ~kReadFlags);
}

}  // namespace

VELERR *hdf_read_string(HDF *hdf, const char *text) {
  return verr_pass(read_text(hdf, text, INCLUDES_REFUSED));
}

VELERR *hdf_read_string_ignore(HDF *hdf, const char *text, int ignore) {
  return verr_pass(
      read_text(hdf, text, ignore ? INCLUDES_SKIPPED : INCLUDES_REFUSED));
}

VELERR *hdf_read_file(HDF *hdf, const char *path) {
  return read_file(hdf, path, nullptr, 0, nullptr);
}

VELERR *hdf_read_string_opts(HDF *hdf, const char *text, unsigned flags) {
  if ((flags & ~kReadFlags) != 0)
    return refuse_flags("hdf_read_string_opts", flags);
  if (VELERR *err = text != nullptr
                        ? strict_first(hdf, kStringSource, text, flags)
                        : nullptr)
    return verr_pass(err);
  Recording recording(hdf, flags);
  return verr_pass(read_text(hdf, text, INCLUDES_REFUSED, recording.loc()));
}

VELERR *hdf_read_file_opts(HDF *hdf, const char *path, unsigned flags) {
  if ((flags & ~kReadFlags) != 0)
    return refuse_flags("hdf_read_file_opts", flags);
  if (VELERR *err = strict_first(hdf, path, nullptr, flags))
    return VEL_PASS_AS(kReadFile, err);
  Recording recording(path != nullptr ? hdf : nullptr, flags);
  return read_file(hdf, path, nullptr, 0, recording.loc());
}

VELERR *hdf_search_path(HDF *hdf, const char *path, char *full) {
  VEL_REFUSE_NULL(full);
  return search_path(hdf, path, full, nullptr);
}

VELERR *_hdf_search_include(HDF *hdf, const char *path, char *full) {
  HdfReadBounds *bounds = HdfReadBounds::in_progress(hdf);
  if (bounds == nullptr)
    return hdf_search_path(hdf, path, full);
  return bounds->search(hdf, path, full);
}

VELERR *_hdf_load_include(const char *path, char **text, int *len) {
  return _ve_load_regular_file(path, text, len);
}

#ifdef VEL_FAULT_INJECTION
unsigned long _hdf_search_stats(void) {
  return search_stats.load(std::memory_order_relaxed);
}
#endif

// ---- One read's bounds ----

HdfReadBounds::HdfReadBounds(HDF *root)
    : root_(root), outer_(reads_in_progress) {
  table_init(&names_, names_inline_);
  table_init(&dirs_, dirs_inline_);
  reads_in_progress = this;
}

HdfReadBounds::~HdfReadBounds() {
  reads_in_progress = outer_;
  table_clear(&names_, names_inline_);
  table_clear(&dirs_, dirs_inline_);
}

HdfReadBounds *HdfReadBounds::in_progress(const HDF *hdf) {
  if (hdf == nullptr)
    return nullptr;
  const HDF *root = hdf->top != nullptr ? hdf->top : hdf;
  for (HdfReadBounds *r = reads_in_progress; r != nullptr; r = r->outer_)
    if (r->root_ == root)
      return r;
  return nullptr;
}

VELERR *HdfReadBounds::take_text(const char *name, size_t len, bool *within) {
  read_ += len;
  VELERR *err = nullptr;
  if (name == nullptr) {
    distinct_ += len;
  } else {
    // Only the hash of a name is kept: a name whose hash came before, or
    // that finds no slot, counts as read before. Only the read's own files
    // name the files it reads, and such names bound it the sooner.
    size_t name_len = strlen(name);
    uint64_t h = text_hash(name, name_len);
    Slot *slot = table_find(names_, h, name, name_len);
    if (slot != nullptr && slot->hash == 0) {
      if (!table_reserve(&names_, names_inline_))
        err =
            VEL_RAISE_AS(kReadFile, VERR_NOMEM,
                         "Unable to allocate memory to remember file %s", name);
      else if ((slot = table_find(names_, h, name, name_len)) != nullptr &&
               slot->hash == 0) {
        slot->hash = h;
        names_.used++;
        distinct_ += len;
      }
    }
  }
  *within = read_ - distinct_ <= repeat_limit();
  return err;
}

VELERR *HdfReadBounds::search(HDF *hdf, const char *path, char *full) {
  return search_path(hdf, path, full, this);
}

VELERR *HdfReadBounds::look_at_load_path(const char *path) {
  uint64_t limit = kHdfLoadPathFloor + kHdfLoadPathFactor * read_;
  if (++looked_ <= limit)
    return nullptr;
  return VEL_RAISE_AS(kSearchPath, VERR_PARSE,
                      "More than %llu load paths looked at by the includes of "
                      "one read (%llu per byte of the files read, and %llu "
                      "more) for %s",
                      static_cast<unsigned long long>(limit),
                      static_cast<unsigned long long>(kHdfLoadPathFactor),
                      static_cast<unsigned long long>(kHdfLoadPathFloor), path);
}

DirState HdfReadBounds::known_dir(const char *dir, size_t len) const {
  const Slot *slot = table_find(dirs_, text_hash(dir, len), dir, len);
  return slot != nullptr ? slot->state : kDirUnknown;
}

// Only a copy of dir tells one load path from another. A load path that
// finds no slot is looked at again next time.
VELERR *HdfReadBounds::learn_dir(const char *dir, size_t len) {
  char below[kFullSize];  // dir, then "/": what a name is joined to
  memcpy(below, dir, len);
  memcpy(below + len, "/", 2);
  struct stat st;
  VEL_HDF_SEARCH_STAT();
  DirState state = vel_io_stat(below, &st) != 0 && errno == ENOENT
                       ? kDirMissing
                       : kDirPresent;
  uint64_t h = text_hash(dir, len);
  Slot *slot = nullptr;
  if (table_reserve(&dirs_, dirs_inline_)) {
    slot = table_find(dirs_, h, dir, len);
    if (slot == nullptr || slot->hash != 0)
      return nullptr;
    slot->text = vel_strndup(dir, len);
  }
  if (slot == nullptr || slot->text == nullptr)
    return VEL_RAISE_AS(kSearchPath, VERR_NOMEM,
                        "Unable to allocate memory to remember load path %s",
                        dir);
  slot->hash = h;
  slot->state = state;
  dirs_.used++;
  return nullptr;
}

void hdf_register_fileload(HDF *hdf, void *ctx, HDF_FILELOAD_FUNC fileload) {
  if (hdf == nullptr)
    return;
  if (hdf->top != nullptr)
    hdf = hdf->top;
  hdf->file_loader_ctx = ctx;
  hdf->file_loader = fileload;
}

char *_strndup(const char *s, int len) {
  if (s == nullptr || len < 0)
    return nullptr;
  // Sized to what is copied: the text may end before len bytes.
  size_t n = strnlen(s, size_t(len));
  return vel_strndup(s, n);
}
