// vel_hdf_write.cc: the dataset text writer.
//
// One walk over the tree hands every piece of text to an emit function whose
// destination is a stream or a STRING. The walk keeps its levels in a frame
// stack of its own rather than on the call stack, so a tree of any depth can
// be written; the block layouts nest no deeper than the reader reads, and
// write the levels below as path lines.
#include "vel_hdf.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "vel_alloc_priv.h"
#include "vel_ctype_priv.h"
#include "vel_err_priv.h"
#include "vel_hdf_priv.h"
#include "vel_io_priv.h"
#include "vel_misc.h"
#include "vel_rand.h"
#include "vel_small_vec_priv.h"
#include "vel_str.h"
#include "vel_str_priv.h"

namespace {

constexpr const char *kStringDump = "_string_dump_cb";

VELERR *_fp_dump_cb(void *out, const char *fmt, ...) VEL_PRINTF(2, 3);
VELERR *_string_dump_cb(void *out, const char *fmt, ...) VEL_PRINTF(2, 3);

// Write errors stay on the stream's error indicator; the file writers check
// it when they flush and close.
VELERR *_fp_dump_cb(void *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(static_cast<FILE *>(out), fmt, ap);
  va_end(ap);
  return nullptr;
}

VELERR *_string_dump_cb(void *out, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = string_appendvf(static_cast<STRING *>(out), fmt, ap);
  va_end(ap);
  return verr_pass(err);
}

// ---- Layout ----

constexpr int kMaxIndentLevel = 127;

struct Spaces {
  char text[2 * kMaxIndentLevel + 1];
  constexpr Spaces() : text() {
    for (int i = 0; i < 2 * kMaxIndentLevel; i++)
      text[i] = ' ';
  }
};
constexpr Spaces kSpaces;

const char *indentation(int dump_type, long level) {
  if (dump_type != HDF_DUMP_INDENTED || level <= 0)
    return kSpaces.text + 2 * kMaxIndentLevel;
  if (level > kMaxIndentLevel)
    level = kMaxIndentLevel;
  return kSpaces.text + 2 * (kMaxIndentLevel - level);
}

// The block layouts open at most this many blocks inside one another, one
// fewer than the reader takes, so that a text written below a block of the
// caller's still reads back.
constexpr size_t kMaxBlocks = kHdfMaxBlockDepth - 1;

// ---- Multi-line terminators ----

// A terminator buffer holds a line feed, the word and a line feed.
constexpr size_t kTermSize = 10;

void gen_ml_break(char *buf, size_t size) {
  buf[0] = '\n';
  int n = 2 + vel_rand(static_cast<int>(size) - 5);
  for (int i = 0; i < n; i++)
    buf[1 + i] = static_cast<char>('A' + vel_rand(26));
  buf[n + 1] = '\n';
  buf[n + 2] = '\0';
}

// True when the reader could take a piece of the written value for its end:
// the word followed by whitespace anywhere in the text written for the value,
// which ends with a line feed (the value's own, or the one written after it).
// The reader tests the start of every chunk of a long line, not only of
// every line, so only the whole text is a safe test.
bool value_holds_word(const char *value, const char *word, size_t word_len) {
  for (const char *p = value; (p = strstr(p, word)) != nullptr; p++) {
    char after = p[word_len];
    if (after == '\0' || vel_is_space(after))
      return true;
  }
  return false;
}

void choose_terminator(char (&term)[kTermSize], const char *value) {
  for (;;) {
    size_t word_len = strlen(term) - 2;
    char word[kTermSize];
    memcpy(word, term + 1, word_len);
    word[word_len] = '\0';
    if (!value_holds_word(value, word, word_len))
      return;
    gen_ml_break(term, kTermSize);
  }
}

// ---- One-line values ----

constexpr size_t kHasLineFeed = SIZE_MAX;

// The length of value, or kHasLineFeed when it holds a line feed.
inline size_t one_line_length(const char *value) {
  size_t len = strlen(value);
  return memchr(value, '\n', len) == nullptr ? len : kHasLineFeed;
}

// ---- The walk ----

// One level of the tree being written.
struct Frame {
  HDF *next;        // the next child of this level to write
  size_t path_len;  // paths layout: this level's prefix in the path buffer
  char term[kTermSize];
};

// A stack of frames: a few on the call stack, more on the heap.
class FrameStack {
 public:
  // False when there is no memory for another frame.
  bool push(HDF *first, size_t path_len) {
    Frame *f = frames_.push();
    if (f == nullptr)
      return false;
    f->next = first;
    f->path_len = path_len;
    memcpy(f->term, "\nEOM\n", sizeof "\nEOM\n");
    return true;
  }
  void pop() { frames_.pop(); }
  Frame &top() { return frames_.back(); }
  size_t depth() const { return frames_.size(); }

 private:
  SmallVec<Frame, 32> frames_;
};

// A text argument of a piece of the layout and its length.
struct Piece {
  const char *text;
  size_t len;
};

// Where the writer's text goes. The two destinations of the library's own
// writers, a stream and a STRING, take the bytes of each piece of the layout
// as they are (put); any other emit function receives the piece's format
// call. A STRING grows once per piece, by its rule for the whole piece, as
// it would for the formatted piece.
class Sink {
 public:
  Sink(void *out, HDF_EMIT_FUNC emit) : out_(out), emit_(emit) {
    if (emit == _fp_dump_cb)
      kind_ = kStream;
    else if (emit == _string_dump_cb)
      kind_ = kString;
    else
      kind_ = kEmit;
  }
  Sink(const Sink &) = delete;
  Sink &operator=(const Sink &) = delete;
  // Hands what the stream sink holds to the stream.
  ~Sink() {
    if (kind_ == kStream && used_ > 0)
      fwrite(buf_, 1, used_, static_cast<FILE *>(out_));
  }

  bool takes_bytes() const { return kind_ != kEmit; }
  void *out() const { return out_; }
  HDF_EMIT_FUNC emit() const { return emit_; }

  // Makes ready for a piece of total bytes, put next.
  VELERR *begin(size_t total) {
    if (kind_ != kString)
      return nullptr;
    STRING *str = static_cast<STRING *>(out_);
    direct_ = str->buffer != nullptr &&
              static_cast<size_t>(str->capacity - str->length) > total + 1;
    if (direct_ || total < sizeof buf_)
      return nullptr;
    // Too long to be gathered: the room for it is made first.
    VELERR *err = string_check_length(str, static_cast<int>(total + 1));
    direct_ = err == nullptr;
    return VEL_PASS_AS(kStringDump, err);
  }

  void put(const char *bytes, size_t len) {
    if (kind_ == kString && direct_) {
      STRING *str = static_cast<STRING *>(out_);
      vel_copy_bytes(str->buffer + str->length, bytes, len);
      str->length += static_cast<int>(len);
      return;
    }
    if (used_ + len > sizeof buf_) {
      // Only a stream gets here: a STRING's piece that does not fit is put
      // directly.
      FILE *fp = static_cast<FILE *>(out_);
      fwrite(buf_, 1, used_, fp);
      used_ = 0;
      if (len >= sizeof buf_) {
        fwrite(bytes, 1, len, fp);
        return;
      }
    }
    vel_copy_bytes(buf_ + used_, bytes, len);
    used_ += len;
  }

  // Writes the plain leaves from node on (a one-line value, no attributes,
  // no children), each as the line lead, a dot when dot, its name and its
  // value line, as long as each line fits the room at hand: for a STRING
  // the room its pieces would have taken without growing it, for a stream
  // the buffer, handed on when full. Returns the first node not written;
  // that node, and every growth of a STRING, is left to the pieces of emit.
  HDF *put_leaves(HDF *node, Piece lead, bool dot);

  // Ends the piece begun.
  VELERR *end() {
    if (kind_ != kString)
      return nullptr;
    STRING *str = static_cast<STRING *>(out_);
    if (direct_) {
      str->buffer[str->length] = '\0';
      return nullptr;
    }
    // Fails as the string emit function would have.
    VELERR *err = string_appendn(str, buf_, static_cast<int>(used_));
    used_ = 0;
    return VEL_PASS_AS(kStringDump, err);
  }

 private:
  enum Kind { kStream, kString, kEmit };
  void *out_;
  HDF_EMIT_FUNC emit_;
  Kind kind_;
  bool direct_ = false;  // a STRING's piece goes straight into its buffer
  size_t used_ = 0;
  char buf_[4096];  // a stream's bytes, or a STRING's piece being gathered
};

HDF *Sink::put_leaves(HDF *node, Piece lead, bool dot) {
  char *buf;
  size_t used;
  size_t room;  // the most bytes a line may take
  STRING *str = nullptr;
  if (kind_ == kString) {
    str = static_cast<STRING *>(out_);
    if (str->buffer == nullptr)
      return node;
    buf = str->buffer;
    used = static_cast<size_t>(str->length);
    // A piece is put directly when the room left exceeds its bytes and
    // NUL; a line that fits so makes both of its pieces fit.
    room = static_cast<size_t>(str->capacity) - used;
    room = room >= 2 ? room - 2 : 0;
  } else {
    buf = buf_;
    used = used_;
    room = sizeof buf_ - used;
  }
  HDF *first = node;
  for (; node != nullptr; node = node->next) {
    const char *value = node->value;
    if (value == nullptr || node->attrs != nullptr || node->child != nullptr)
      break;
    size_t value_len = one_line_length(value);
    if (value_len == kHasLineFeed)
      break;
    size_t name_len = static_cast<size_t>(node->name_len);
    size_t total = lead.len + dot + name_len + value_len + 4;
    if (total > room) {
      if (str != nullptr || total > sizeof buf_)
        break;
      fwrite(buf_, 1, used, static_cast<FILE *>(out_));
      used = 0;
      room = sizeof buf_;
    }
    char *p = buf + used;
    vel_copy_bytes(p, lead.text, lead.len);
    p += lead.len;
    *p = '.';
    p += dot;
    vel_copy_bytes(p, node->name, name_len);
    p += name_len;
    memcpy(p, node->is_link ? " : " : " = ", 3);
    vel_copy_bytes(p + 3, value, value_len);
    p[3 + value_len] = '\n';
    used += total;
    room -= total;
  }
  if (str == nullptr) {
    used_ = used;
  } else if (node != first) {
    str->length = static_cast<int>(used);
    buf[used] = '\0';
  }
  return node;
}

struct Dump {
  int dump_type;
  Sink &sink;
  STRING path;  // paths layout: the prefix of the deeper levels
};

Piece piece(const char *text) { return Piece{text, strlen(text)}; }

// An indentation, whose length its place in the spaces tells.
Piece indent_piece(const char *indent) {
  return Piece{
      indent, static_cast<size_t>(kSpaces.text + 2 * kMaxIndentLevel - indent)};
}

// The one format of the layout that takes a character: a value's line,
// with the sign of a link or a value.
constexpr const char *kValueLine = " %c %s\n";

// Emits one piece of the layout: fmt, whose conversions are "%s" (and "%c",
// in kValueLine only), filled with args. An emit function receives the
// format call itself; the other sinks get its bytes.
// Inlined, so that the scans of each format, a literal, fold away.
__attribute__((always_inline)) inline VELERR *emit(const Dump &d,
                                                   const char *fmt,
                                                   Piece a = Piece{"", 0},
                                                   Piece b = Piece{"", 0},
                                                   Piece c = Piece{"", 0}) {
  Sink &sink = d.sink;
  if (!sink.takes_bytes()) {
    if (fmt == kValueLine)
      return sink.emit()(sink.out(), fmt, a.text[0], b.text);
    return sink.emit()(sink.out(), fmt, a.text, b.text, c.text);
  }
  const Piece args[] = {a, b, c};
  size_t total = a.len + b.len + c.len;
  for (const char *f = fmt; *f != '\0'; f++) {
    if (*f == '%')
      f++;
    else
      total++;
  }
  VELERR *err = sink.begin(total);
  if (err != nullptr)
    return err;
  const Piece *arg = args;
  const char *literal = fmt;
  const char *f = fmt;
  for (; *f != '\0'; f++) {
    if (*f != '%')
      continue;
    sink.put(literal, static_cast<size_t>(f - literal));
    sink.put(arg->text, arg->len);
    arg++;
    literal = ++f + 1;
  }
  sink.put(literal, static_cast<size_t>(f - literal));
  return sink.end();
}

// The walk's own failures (an attribute value that cannot be quoted, a level
// that cannot be entered) are raised in its name, as the recursion of one
// call per level would. Such a failure of the first level comes back bare,
// from deeper levels with one frame; emit failures always get the frame.
constexpr const char *kDumpCb = "hdf_dump_cb";

// *own is set when the failure is the walk's own raise.
VELERR *emit_attrs(const Dump &d, HDF_ATTR *attr, bool *own) {
  VELERR *err = emit(d, " [");
  for (; err == nullptr && attr != nullptr; attr = attr->next) {
    if (attr->value == nullptr || strcmp(attr->value, "1") == 0) {
      err = emit(d, "%s", piece(attr->key));
    } else {
      char *quoted = repr_string_alloc(attr->value);
      if (quoted == nullptr) {
        *own = true;
        return VEL_RAISE_AS(kDumpCb, VERR_NOMEM,
                            "Unable to repr attr %s value %s", attr->key,
                            attr->value);
      }
      err = emit(d, "%s=%s", piece(attr->key), piece(quoted));
      vel_free(quoted);
    }
    if (err == nullptr && attr->next != nullptr)
      err = emit(d, ", ");
  }
  if (err == nullptr)
    err = emit(d, "] ");
  return err;
}

// How the nodes of one level are named: after lead (an indentation, or the
// path of the level) and, when dot, a dot.
struct Lead {
  Piece text;
  bool dot;
};

// A node's name with its lead, and its attributes when it has any.
VELERR *emit_name(const Dump &d, Lead lead, HDF *node, bool *own) {
  VELERR *err;
  Piece name{node->name, static_cast<size_t>(node->name_len)};
  if (!lead.dot) {
    err = emit(d, "%s%s", lead.text, name);
  } else if (d.sink.takes_bytes()) {
    // The bytes of "%s.%s", put without reading the format.
    Sink &sink = d.sink;
    err = sink.begin(lead.text.len + 1 + name.len);
    if (err == nullptr) {
      sink.put(lead.text.text, lead.text.len);
      sink.put(".", 1);
      sink.put(name.text, name.len);
      err = sink.end();
    }
  } else {
    err = emit(d, "%s.%s", lead.text, name);
  }
  if (err == nullptr && node->attrs != nullptr)
    err = emit_attrs(d, node->attrs, own);
  return err;
}

// The line (or lines, for a multi-line value) of one node's value.
VELERR *emit_value(const Dump &d, Frame &f, Lead lead, HDF *node, bool *own) {
  VELERR *err = emit_name(d, lead, node, own);
  if (err != nullptr)
    return err;
  const char *value = node->value;
  size_t value_len = strlen(value);
  if (memchr(value, '\n', value_len) == nullptr) {
    if (!d.sink.takes_bytes())
      return emit(d, kValueLine, node->is_link ? Piece{":", 1} : Piece{"=", 1},
                  Piece{value, value_len});
    // The bytes of kValueLine, put without reading the format.
    Sink &sink = d.sink;
    err = sink.begin(value_len + 4);
    if (err != nullptr)
      return err;
    sink.put(node->is_link ? " : " : " = ", 3);
    sink.put(value, value_len);
    sink.put("\n", 1);
    return sink.end();
  }
  choose_terminator(f.term, value);
  bool ends_with_lf = value[value_len - 1] == '\n';
  Piece word = piece(f.term + 1);
  return emit(d, " << %s%s%s", word, Piece{value, value_len},
              ends_with_lf ? word : piece(f.term));
}

// The deeper levels' prefix grows by a dot (when dot) and a name: directly
// when the string has room for both and its NUL, else through the string's
// appends, which make the room (or fail) as they do.
VELERR *extend_path(STRING *path, bool dot, const char *name, int name_len) {
  if (path->buffer != nullptr &&
      path->capacity - path->length > dot + name_len + 1) {
    char *p = path->buffer + path->length;
    *p = '.';
    p += dot;
    memcpy(p, name, static_cast<size_t>(name_len));
    p[name_len] = '\0';
    path->length += dot + name_len;
    return nullptr;
  }
  VELERR *err = dot ? string_append_char(path, '.') : nullptr;
  if (err == nullptr)
    err = string_appendn(path, name, name_len);
  return err;
}

VELERR *oom_levels(size_t depth, bool *own) {
  *own = true;
  return VEL_RAISE_AS(kDumpCb, VERR_NOMEM,
                      "Unable to allocate writer state for %zu levels",
                      depth + 1);
}

}  // namespace

// The paths layout names every node by its path below the prefix; the block
// layouts nest blocks down to kMaxBlocks, and name the nodes below by their
// paths from there.
VELERR *hdf_dump_cb(HDF *hdf, const char *prefix, int dump_type, int level,
                    void *out, HDF_EMIT_FUNC emit_func) {
  if (hdf == nullptr)
    return nullptr;
  Sink sink(out, emit_func);
  Dump d{dump_type, sink, STRING()};
  string_init(&d.path);
  // The prefix of the first level's paths; deeper levels use the buffer.
  Piece first_prefix{prefix, prefix != nullptr ? strlen(prefix) : 0};
  const bool paths = dump_type == HDF_DUMP_PATHS;
  // Path lines below the deepest block stand at its indentation.
  const char *path_indent =
      indentation(dump_type, level + static_cast<long>(kMaxBlocks));
  FrameStack stack;
  stack.push(hdf->child, 0);  // the first frame is inline: cannot fail
  VELERR *err = nullptr;
  bool own = false;  // err is the walk's own raise
  size_t err_depth = 0;
  while (err == nullptr && stack.depth() > 0) {
    Frame &f = stack.top();
    size_t depth = stack.depth();
    long node_level = level + static_cast<long>(depth) - 1;
    bool path_lines = paths || depth > kMaxBlocks + 1;
    const char *indent =
        path_lines ? path_indent : indentation(dump_type, node_level);
    Lead lead;
    if (!path_lines) {
      lead = Lead{indent_piece(indent), false};
    } else if (paths && depth == 1) {
      lead = Lead{prefix != nullptr ? first_prefix : Piece{"", 0},
                  prefix != nullptr};
    } else {
      lead =
          Lead{Piece{d.path.buffer, static_cast<size_t>(d.path.length)}, true};
    }
    HDF *node = f.next;
    if (node != nullptr && sink.takes_bytes()) {
      HDF *rest = sink.put_leaves(node, lead.text, lead.dot);
      if (rest != node) {
        f.next = rest;
        continue;
      }
    }
    if (node == nullptr) {
      stack.pop();
      if (stack.depth() == 0)
        break;
      if (path_lines) {
        d.path.length = static_cast<int>(stack.top().path_len);
        if (d.path.buffer != nullptr)
          d.path.buffer[d.path.length] = '\0';
      } else {
        err = emit(d, "%s}\n",
                   indent_piece(indentation(dump_type, node_level - 1)));
      }
      continue;
    }
    f.next = node->next;
    err_depth = depth;
    // Whether the node's children are written in a block of its own.
    bool block = !path_lines && depth <= kMaxBlocks && node->child != nullptr;
    // (The attributes of a node without a value are not written.)
    if (node->value != nullptr)
      err = emit_value(d, f, lead, node, &own);
    if (err != nullptr)
      break;
    if (node->child == nullptr)
      continue;
    if (block) {
      err = emit(d, "%s%s {\n", indent_piece(indent),
                 Piece{node->name, static_cast<size_t>(node->name_len)});
      if (err == nullptr && !stack.push(node->child, 0))
        err = oom_levels(depth, &own);
      continue;
    }
    // The children's path lines. Their path starts again at the first level
    // of such lines: after the caller's prefix, or the deepest block's
    // indentation.
    if (!path_lines || depth == 1) {
      Piece start = path_lines ? first_prefix : indent_piece(indent);
      d.path.length = 0;
      if (start.text != nullptr)
        err = string_appendn(&d.path, start.text, static_cast<int>(start.len));
    }
    if (err == nullptr)
      err = extend_path(&d.path, lead.dot, node->name, node->name_len);
    if (err == nullptr && !stack.push(node->child, d.path.length))
      err = oom_levels(depth, &own);
  }
  string_clear(&d.path);
  if (own && err_depth == 1)
    return err;
  return verr_pass(err);
}

namespace {

// ---- Files ----

// Flushes and closes fp, which was written as name; a failed write (seen on
// the stream's error indicator), flush, sync of sync_fd (fp's descriptor,
// or -1 for none) or close is VERR_IO. fp is closed in every case.
VELERR *finish_stream(FILE *fp, int sync_fd, const char *name,
                      const char *function) {
  const char *failed = nullptr;
  int saved_errno = 0;
  if (vel_io_fflush(fp) != 0 || ferror(fp)) {
    failed = "Unable to write %s";
    saved_errno = errno;
  } else if (sync_fd >= 0 && vel_io_fsync(sync_fd) != 0) {
    failed = "Unable to sync %s";
    saved_errno = errno;
  }
  if (vel_io_fclose(fp) != 0 && failed == nullptr) {
    failed = "Unable to close %s";
    saved_errno = errno;
  }
  if (failed == nullptr)
    return nullptr;
  errno = saved_errno;
  return verr_raise_errnof(function, __FILE__, __LINE__, VERR_IO, failed, name);
}

// Removes path after a failed write when it still is the regular file that
// was opened and is not reached through a link: a link, a device or a file
// put there meanwhile is left alone.
void remove_if_opened(const char *path, const struct stat &opened) {
  struct stat now;
  if (vel_io_lstat(path, &now) == 0 && S_ISREG(now.st_mode) &&
      now.st_dev == opened.st_dev && now.st_ino == opened.st_ino)
    vel_io_unlink(path);
}

VELERR *dump_indented(void *ctx, FILE *fp) {
  return hdf_dump_format(static_cast<HDF *>(ctx), 0, fp);
}

// The atomic writer raises and passes in the name of the exported function,
// so that its chains read as if hdf_write_file_atomic did the work itself.
constexpr const char *kAtomic = "hdf_write_file_atomic";

// The process-wide counter that tells temporary names apart.
std::atomic<int> count{0};

// Room for any path the system can open and the suffix.
constexpr size_t kTempNameSize = PATH_MAX + 64;

// Messages name a file in at most this many bytes (or two files in half as
// many each), so that the message and the system's error text fit the
// record: a longer name loses its middle, never the reason.
constexpr size_t kShownName = 160;

// A name as a message shows it: whole, or its first and last bytes around
// "...".
struct Shown {
  char text[kShownName + 1];
  Shown(const char *name, size_t room = kShownName) {
    size_t len = strlen(name);
    if (len <= room) {
      memcpy(text, name, len + 1);
      return;
    }
    size_t head = room / 3, tail = room - head - 3;
    memcpy(text, name, head);
    memcpy(text + head, "...", 3);
    memcpy(text + head + 3, name + len - tail, tail + 1);
  }
};

// The directory of path, for syncing it after the rename.
void directory_of(const char *path, char (&dir)[kTempNameSize]) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    memcpy(dir, ".", 2);
    return;
  }
  size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
  memcpy(dir, path, len);
  dir[len] = '\0';
}

// The file that path names now (links followed), whose owner, group, mode
// and extended attributes the new file takes over: only a regular file is
// such a model. A device, a FIFO or a missing file makes the new file as
// new (0666 less the umask). A file whose status cannot be had for another
// reason (EIO, EACCES) fails the write: whatever it is, its replacement
// would lose its owner and mode unseen, and a check of them could not be
// made. fd is the file opened for reading its attributes, -1 when it
// cannot be read (they are then read through path).
struct Target {
  const char *path;
  bool regular = false;
  struct stat st = {};
  int fd = -1;
};

VELERR *look_at_target(const char *path, Target *t) {
  t->path = path;
  if (vel_io_stat(path, &t->st) != 0) {
    // Errors that say no file is there: the writer makes one, or fails
    // as it tries.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ||
        errno == ELOOP)
      return nullptr;
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to stat %s",
                              Shown(path).text);
  }
  if (!S_ISREG(t->st.st_mode))
    return nullptr;
  // Opened only once it was seen to be a regular file, and without
  // blocking, in case it is not one by now.
  t->fd = vel_io_open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat now;
  if (t->fd >= 0 && vel_io_fstat(t->fd, &now) != 0) {
    // Still the regular file seen by name, as far as can be told: its
    // attributes are read through the name, as when it cannot be opened.
    vel_io_close(t->fd);
    t->fd = -1;
  } else if (t->fd >= 0 && !S_ISREG(now.st_mode)) {
    vel_io_close(t->fd);
    t->fd = -1;
    return nullptr;
  }
  if (t->fd >= 0)
    t->st = now;
  t->regular = true;
  return nullptr;
}

// Writes into temp the name of the temporary file for path: "%s.%5.5f.%d"
// from path, the time and n, with the file name cut (at a character) where
// the whole would not fit in a directory entry.
bool temp_name(const char *path, int n, char (&temp)[kTempNameSize]) {
  char suffix[64];
  int suffix_len = snprintf(suffix, sizeof suffix, ".%5.5f.%d", ve_timef(), n);
  const char *slash = strrchr(path, '/');
  const char *base = slash == nullptr ? path : slash + 1;
  size_t dir_len = static_cast<size_t>(base - path);
  size_t base_len = strlen(base);
  if (suffix_len < 0 || static_cast<size_t>(suffix_len) >= NAME_MAX)
    return false;
  size_t keep = NAME_MAX - static_cast<size_t>(suffix_len);
  if (base_len > keep) {
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
      keep--;
    base_len = keep;
  }
  if (dir_len + base_len + static_cast<size_t>(suffix_len) >= sizeof temp)
    return false;
  memcpy(temp, path, dir_len + base_len);
  memcpy(temp + dir_len + base_len, suffix,
         static_cast<size_t>(suffix_len) + 1);
  return true;
}

// Creates the temporary file for path exclusively with mode, not following a
// link at its name. A name that is taken already (another process at the same
// time with the same count) is passed over for the next one.
VELERR *create_temp(const char *path, mode_t mode, char (&temp)[kTempNameSize],
                    int *fd) {
  constexpr int kAttempts = 100;
  for (int attempt = 0;; attempt++) {
    int n = count.fetch_add(1, std::memory_order_relaxed);
    if (!temp_name(path, n, temp)) {
      errno = ENAMETOOLONG;
      return VEL_RAISE_ERRNO_AS(
          kAtomic, VERR_IO, "Unable to open %s for writing", Shown(path).text);
    }
    *fd = vel_io_open(
        temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (*fd >= 0)
      return nullptr;
    if (errno != EEXIST || attempt + 1 == kAttempts)
      return VEL_RAISE_ERRNO_AS(
          kAtomic, VERR_IO, "Unable to open %s for writing", Shown(temp).text);
  }
}

// ---- Extended attributes ----

// The access list of a file, which a new file may get from its directory's
// default list; the file it replaces may have none.
constexpr const char kAccessAcl[] = "system.posix_acl_access";

ssize_t target_list(const Target &t, char *names, size_t size) {
  return t.fd >= 0 ? vel_io_flistxattr(t.fd, names, size)
                   : vel_io_listxattr(t.path, names, size);
}

ssize_t target_value(const Target &t, const char *name, void *value,
                     size_t size) {
  return t.fd >= 0 ? vel_io_fgetxattr(t.fd, name, value, size)
                   : vel_io_getxattr(t.path, name, value, size);
}

// A block of the seam's holding what get(buf, size) fills in, sized by a
// first call with no buffer and tried again while it grows meanwhile; *len
// its length. Null with *len 0 for nothing; null with *len -1 and errno
// set when get fails or memory runs out (errno ENOMEM).
template <class Get>
char *fetch(Get get, ssize_t *len) {
  for (int attempt = 0; attempt < 8; attempt++) {
    *len = get(nullptr, 0);
    if (*len <= 0)
      return nullptr;
    auto *buf = static_cast<char *>(vel_malloc(static_cast<size_t>(*len)));
    if (buf == nullptr) {
      errno = ENOMEM;
      *len = -1;
      return nullptr;
    }
    *len = get(buf, static_cast<size_t>(*len));
    if (*len >= 0)
      return buf;
    vel_free(buf);
    if (errno != ERANGE)
      return nullptr;
  }
  errno = ERANGE;
  *len = -1;
  return nullptr;
}

bool attributes_unsupported(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP;
}

// Whether fd already has the attribute name with that value (one the
// system gives every new file, which a process may not set itself).
bool has_value(int fd, const char *name, const char *value, size_t len) {
  ssize_t have = 0;
  char *now =
      fetch([&](char *buf,
                size_t size) { return vel_io_fgetxattr(fd, name, buf, size); },
            &have);
  bool same = have >= 0 && static_cast<size_t>(have) == len &&
              (len == 0 || memcmp(now, value, len) == 0);
  vel_free(now);
  return same;
}

// Gives fd (the new file, temp) the extended attributes of the target, ACLs
// among them, and takes away an access list that the target does not have.
// An attribute that cannot be carried over fails the write: the new file
// must not give anyone access that the target did not.
VELERR *copy_attributes(const Target &t, int fd, const char *temp) {
  ssize_t len = 0;
  char *names = fetch(
      [&](char *buf, size_t size) { return target_list(t, buf, size); }, &len);
  if (len < 0) {
    if (attributes_unsupported(errno))
      return nullptr;
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO,
                              "Unable to read the extended attributes of %s",
                              Shown(t.path).text);
  }
  VELERR *err = nullptr;
  bool has_acl = false;
  for (ssize_t at = 0; err == nullptr && at < len;
       at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    const char *name = names + at;
    has_acl = has_acl || strcmp(name, kAccessAcl) == 0;
    ssize_t value_len = 0;
    char *value =
        fetch([&](char *buf,
                  size_t size) { return target_value(t, name, buf, size); },
              &value_len);
    if (value_len < 0 && errno == ENODATA)
      continue;  // removed meanwhile
    if (value_len < 0) {
      err = VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO,
                               "Unable to read the extended attribute %s of %s",
                               name, Shown(t.path, kShownName / 2).text);
      continue;
    }
    size_t size = static_cast<size_t>(value_len);
    if (vel_io_fsetxattr(fd, name, value, size, 0) != 0) {
      int error = errno;
      if (!has_value(fd, name, value, size)) {
        errno = error;
        err = VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO,
                                 "Unable to give %s the extended attribute %s",
                                 Shown(temp, kShownName / 2).text, name);
      }
    }
    vel_free(value);
  }
  vel_free(names);
  if (err == nullptr && !has_acl && vel_io_fremovexattr(fd, kAccessAcl) != 0 &&
      errno != ENODATA && !attributes_unsupported(errno))
    err = VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO,
                             "Unable to take the access list of %s away",
                             Shown(temp).text);
  return err;
}

// Gives the new file (fd, temp) what the regular file it replaces has: the
// owner and the group, each where the process may (the group also when only
// the owner cannot be given away), then what check says of the result, its
// extended attributes and last its mode, set-user-ID and set-group-ID bits
// only to a file of the same owner and group.
VELERR *keep_attributes(const Target &t, int fd, const char *temp,
                        HDF_ATOMIC_CHECK check, void *ctx) {
  struct stat made;
  if (vel_io_fstat(fd, &made) != 0)
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to stat %s",
                              Shown(temp).text);
  if (made.st_uid != t.st.st_uid && vel_io_fchown(fd, t.st.st_uid, -1) != 0 &&
      errno != EPERM)
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to set the owner of %s",
                              Shown(temp).text);
  if (made.st_gid != t.st.st_gid && vel_io_fchown(fd, -1, t.st.st_gid) != 0 &&
      errno != EPERM)
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to set the group of %s",
                              Shown(temp).text);
  if (vel_io_fstat(fd, &made) != 0)
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to stat %s",
                              Shown(temp).text);
  if (check != nullptr) {
    if (VELERR *err = check(ctx, &t.st, &made))
      return VEL_PASS_AS(kAtomic, err);
  }
  if (VELERR *err = copy_attributes(t, fd, temp))
    return err;
  mode_t mode = t.st.st_mode & 07777;
  if (made.st_uid != t.st.st_uid)
    mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (made.st_gid != t.st.st_gid)
    mode &= ~static_cast<mode_t>(S_ISGID);
  // A file system without permissions refuses the change; the file then
  // stays as narrow as it was made.
  if (vel_io_fchmod(fd, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP)
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO,
                              "Unable to set the permissions of %s",
                              Shown(temp).text);
  return nullptr;
}

// Syncs the directory so that the rename survives a crash. Filesystems that
// cannot sync a directory say EINVAL; there is nothing more to do then.
VELERR *sync_directory(int dir_fd, const char *dir) {
  if (vel_io_fsync(dir_fd) != 0 && errno != EINVAL)
    return VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to sync directory %s",
                              Shown(dir).text);
  return nullptr;
}

}  // namespace

VELERR *_hdf_dump_fp(HDF *hdf, const char *prefix, int dump_type, FILE *fp) {
  return verr_pass(hdf_dump_cb(hdf, prefix, dump_type, 0, fp, _fp_dump_cb));
}

// The streams of the file writers buffer this many bytes, a quarter of the
// system calls that the C library's default takes for a large dataset. The
// buffer lives on the writer's stack: it needs no allocation that could fail.
constexpr size_t kFileBuffer = 16384;

VELERR *_hdf_write_atomic(const char *path, HDF_STREAM_WRITER write, void *ctx,
                          HDF_ATOMIC_CHECK check) {
  if (path == nullptr)
    return VEL_RAISE_AS(kAtomic, VERR_ASSERT, "Unable to write NULL file");
  // The temporary file is never wider than the target: for a target that
  // exists it is made with no more than the owner's bits of the target's
  // mode, and takes the target's owner, attributes and mode only once its
  // text is written (the write clears set-user-ID bits and file
  // capabilities).
  Target target;
  if (VELERR *err = look_at_target(path, &target))
    return err;
  struct TargetGuard {
    int fd;
    ~TargetGuard() {
      if (fd >= 0)
        vel_io_close(fd);
    }
  } target_guard{target.fd};
  char temp[kTempNameSize];
  int fd = -1;
  VELERR *err = create_temp(
      path, target.regular ? target.st.st_mode & 0600 : 0666, temp, &fd);
  if (err != nullptr)
    return err;
  char buffer[kFileBuffer];  // the stream's, until it is closed below
  FILE *fp = vel_io_fdopen(fd, "w");
  if (fp == nullptr) {
    err = VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to open %s for writing",
                             Shown(temp).text);
    vel_io_close(fd);
    vel_io_unlink(temp);
    return err;
  }
  setvbuf(fp, buffer, _IOFBF, sizeof buffer);
  err = write(ctx, fp);
  if (err != nullptr) {
    vel_io_fclose(fp);
    vel_io_unlink(temp);
    return VEL_PASS_AS(kAtomic, err);
  }
  if (vel_io_fflush(fp) != 0 || ferror(fp)) {
    err = VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to write %s",
                             Shown(temp).text);
    vel_io_fclose(fp);
    vel_io_unlink(temp);
    return err;
  }
  if (target.regular &&
      (err = keep_attributes(target, fd, temp, check, ctx)) != nullptr) {
    vel_io_fclose(fp);
    vel_io_unlink(temp);
    return err;
  }
  err = finish_stream(fp, fd, Shown(temp).text, kAtomic);
  if (err != nullptr) {
    vel_io_unlink(temp);
    return err;
  }
  // A directory that may be written but not read cannot be opened for its
  // sync; the rename is made all the same, without the sync.
  char dir[kTempNameSize];
  directory_of(path, dir);
  int dir_fd = vel_io_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (vel_io_rename(temp, path) != 0) {
    err = VEL_RAISE_ERRNO_AS(kAtomic, VERR_IO, "Unable to rename file %s to %s",
                             Shown(temp, kShownName / 2).text,
                             Shown(path, kShownName / 2).text);
    vel_io_unlink(temp);
  } else if (dir_fd >= 0) {
    err = sync_directory(dir_fd, dir);
  }
  if (dir_fd >= 0)
    vel_io_close(dir_fd);
  return err;
}

VELERR *hdf_dump(HDF *hdf, const char *prefix) {
  return verr_pass(
      hdf_dump_cb(hdf, prefix, HDF_DUMP_PATHS, 0, stdout, _fp_dump_cb));
}

VELERR *hdf_dump_str(HDF *hdf, const char *prefix, int dump_type, STRING *str) {
  VEL_REFUSE_NULL(str);
  return verr_pass(
      hdf_dump_cb(hdf, prefix, dump_type, 0, str, _string_dump_cb));
}

VELERR *hdf_dump_format(HDF *hdf, int level, FILE *fp) {
  VEL_REFUSE_NULL(fp);
  (void)level;
  return verr_pass(hdf_dump_cb(hdf, "", HDF_DUMP_INDENTED, 0, fp, _fp_dump_cb));
}

VELERR *hdf_write_file(HDF *hdf, const char *path) {
  if (path == nullptr)
    return verr_raise(VERR_ASSERT, "Unable to write NULL file");
  int fd = vel_io_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return verr_raise_errno(VERR_IO, "Unable to open %s for writing", path);
  // What was opened, so that a failure removes that file and nothing else.
  struct stat opened;
  bool removable = vel_io_fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  char buffer[kFileBuffer];  // the stream's, until it is closed below
  FILE *fp = vel_io_fdopen(fd, "w");
  VELERR *err;
  if (fp == nullptr) {
    err = verr_raise_errno(VERR_IO, "Unable to open %s for writing", path);
    vel_io_close(fd);
  } else {
    setvbuf(fp, buffer, _IOFBF, sizeof buffer);
    err = hdf_dump_format(hdf, 0, fp);
    if (err == nullptr) {
      err = finish_stream(fp, -1, path, "hdf_write_file");
    } else {
      vel_io_fclose(fp);
      err = verr_pass(err);
    }
  }
  if (err != nullptr && removable)
    remove_if_opened(path, opened);
  return err;
}

VELERR *hdf_write_file_atomic(HDF *hdf, const char *path) {
  // Its own frames and raise records come from the shared writer.
  return _hdf_write_atomic(path, dump_indented, hdf);
}

VELERR *hdf_write_string(HDF *hdf, char **s) {
  VEL_REFUSE_NULL(s);
  *s = nullptr;
  STRING str;
  string_init(&str);
  VELERR *err = hdf_dump_str(hdf, nullptr, HDF_DUMP_BLOCKS, &str);
  if (err != nullptr) {
    string_clear(&str);
    return verr_pass(err);
  }
  if (str.buffer == nullptr) {
    *s = vel_strdup("");
    if (*s == nullptr)
      return verr_raise(VERR_NOMEM, "Unable to allocate empty string");
    return nullptr;
  }
  *s = str.buffer;
  return nullptr;
}
