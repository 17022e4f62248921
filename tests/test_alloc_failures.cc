// Out of memory in every public function that allocates.
//
// One table names each operation with the fixture it runs on. For every row
// the sweep fails the operation's allocation 1, 2, ... until it succeeds,
// first one allocation at a time, then that one and every later one (so
// that error records cannot be had either). At each failure the operation
// must report what its header documents (a VERR_NOMEM chain, or a null
// result, or VELERR_INTERNAL once records fail too) and hand out no
// result, and whatever it
// touched must still be sound: a dataset keeps its invariants and still
// writes, reads back and destroys; strings, lists and tables keep theirs.
// Leaks are looked for after every row, so that a report names the row.
// A last test keeps the table complete: every exported function is either
// a row or listed as allocating nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vel_util/ulist.h>
#include <vel_util/ulocks.h>
#include <vel_util/vel_err.h>
#include <vel_util/vel_files.h>
#include <vel_util/vel_hash.h>
#include <vel_util/vel_hdf.h>
#include <vel_util/vel_hdf_edit.h>
#include <vel_util/vel_rand.h>
#include <vel_util/vel_str.h>

#include "fault.h"
#include "hdf_check.h"
#include "invariants.h"
#include "test_support.h"
#include "vel_hdf_priv.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under AddressSanitizer, while Clang answers through
// __has_feature. The second test sits in an #if of its own because a preprocessor without
// __has_feature could not parse the call on the #elif line.
#define VEL_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEL_LEAK_CHECKS 1
#endif
#endif
#ifdef VEL_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;

// ---- The fixture of one run ----

// Everything an operation works on; made fresh for every run and released
// afterwards, whatever the operation left behind.
struct World {
  // row_line ends up in the name of the temporary directory, so a directory can be traced to its
  // row. temp is declared ahead of dir because members are initialised in the order of declaration
  // and dir is read from temp. The STRING has no initialiser of its own, so it is set up here
  // before a row may use it.
  explicit World(int row_line)
      : temp("alloc_row" + std::to_string(row_line)), dir(temp.path()) {
    string_init(&str);
  }
  // Releases what the fields hold at the end of a run, so a row that gives something away must
  // clear the field first or it is freed twice. The list is destroyed with ULIST_FREE_ITEMS: its
  // items have to be heap blocks, and a row that stores other pointers must destroy the list
  // itself. The files go last, with temp, after this body has closed the stream and the
  // descriptor.
  ~World() {
    hdf_destroy(&hdf);
    hdf_destroy(&other);
    hdf_edit_close(&edit);
    string_clear(&str);
    uListDestroy(&list, ULIST_FREE_ITEMS);
    ve_hash_destroy(&hash);
    free(out);
    free(mine);
    verr_ignore(&chain);
    verr_ignore(&err);
    _dealloc_hdf_attr(&attrs);
    if (fp != nullptr)
      fclose(fp);
    // Descriptor 0 is a valid one, so "none" is -1 and the test includes zero.
    if (fd >= 0)
      close(fd);
  }
  // The fields are owning raw pointers; a copy would release them a second time.
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  std::string file(const std::string &name) const { return dir + "/" + name; }

  TempDir temp;
  std::string dir;
  HDF *hdf = nullptr;
  HDF *other = nullptr;
  STRING str;
  ULIST *list = nullptr;
  VE_HASH *hash = nullptr;
  char *out = nullptr;         // a result the caller frees
  // Stays set while the operation may still refuse it. The row's check clears it once the list or
  // the dataset holds the string, which leaves the destructor to free it in the runs that failed.
  char *mine = nullptr;        // a heap string of ours until handed over
  const char *view = nullptr;  // a result the dataset owns
  HDF *node = nullptr;
  HDF_EDIT *edit = nullptr;
  HDF_ATTR *attrs = nullptr;  // a list still ours (handed over: set to null)
  VELERR *chain = nullptr;    // a chain the row works on
  VELERR *err = nullptr;      // the operation's failure
  FILE *fp = nullptr;
  int fd = -1;
  // Starts at a value that the check of verr_register looks for after a failure, to see that the
  // output was not written. Functions documented to give 0 on failure are checked against 0
  // instead, which this start value cannot be mistaken for.
  int number = -7;
  std::string text;  // what the row remembers from its setup
};

// What the operation returned: its chain, and whether it says it succeeded.
struct Outcome {
  // Null on success, VELERR_INTERNAL when no record could be made, otherwise a chain that Sweep
  // hands to the World to release.
  VELERR *err;
  bool ok;
};

// For functions that return an error chain: null is the one value that means success, so
// VELERR_INTERNAL counts as a failure here too.
Outcome Chain(VELERR *err) { return {err, err == nullptr}; }
// For functions that report through their result, or not at all. The chain is left null, which
// ExpectReported insists on for Reports::kResult.
Outcome Result(bool ok) { return {nullptr, ok}; }

// How a function documents running out of memory.
enum class Reports {
  kNoMem,   // a VERR_NOMEM chain (VELERR_INTERNAL when records fail too)
  kResult,  // its result alone: null, 0, -1 or VELERR_INTERNAL
  kNothing  // no report: the row's check says what happens instead
};

// One run goes through setup, op and check in that order, and only op runs with the failure armed.
// The members are plain function pointers, so the lambdas in the table cannot capture: whatever
// passes from one step to the next has to travel in the World.
struct Row {
  // Names the row in failure messages and in its temporary directory; the same function may have
  // several rows, so its name would not be enough.
  int line;
  // Spelled exactly as in the export lists, because TableCoversEveryExport compares the two as
  // text. Several rows may share a name.
  const char *function;  // the exported function under test
  const char *setting;   // what the fixture holds
  // May be null. Runs before the failure is armed, so its own allocations neither fail nor count
  // towards n. A fatal assertion in it stops the sweep of the row before op is called.
  void (*setup)(World &);
  // Runs with the failure armed, so it should do little beyond the call under test: other library
  // calls made here would be counted and failed as well.
  Outcome (*op)(World &);
  Reports reports;
  // Further checks after the operation; failed tells whether it hit the
  // injected failure. May be null.
  void (*check)(World &, bool failed);
  // Whether the operation allocates on this run; null: always.
  bool (*allocates)() = nullptr;
};

// ---- Helpers ----

std::string Text(const STRING &s) {
  // Takes the length from the record and not from the NUL, so text with NUL bytes inside survives:
  // the string_appendn row compares five bytes, "ab", NUL, "cd". A STRING without a buffer reads
  // as empty.
  return s.buffer != nullptr ? std::string(s.buffer, s.length) : "";
}

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function returning a pointer cannot do.
HDF *NewDataset() {
  HDF *hdf = nullptr;
  EXPECT_EQ(hdf_init(&hdf), nullptr);
  return hdf;
}

// A dataset with a value, attributes, a link, a multi-line value and a
// level large enough to have its index.
const char kDataset[] =
    "a = 1\n"
    "a.b [x=1, y=\"two words\", z] = 2\n"
    "wide {\n"
    "  k0 = v\n  k1 = v\n  k2 = v\n  k3 = v\n  k4 = v\n  k5 = v\n"
    "  k6 = v\n  k7 = v\n  k8 = v\n  k9 = v\n  k10 = v\n  k11 = v\n"
    "}\n"
    "m << END\nline one\nline two\nEND\n"
    "l : a.b\n";

// The usual setup of the dataset rows. Checks further down rely on the details of kDataset: a is
// "1", a.b is "2" with three attributes, l leads to a.b, and wide has twelve children, k0 to k11.
void ReadDataset(World &w) {
  w.hdf = NewDataset();
  ASSERT_EQ(TakeError(hdf_read_string(w.hdf, kDataset)), "ok");
}

// Gives the text as a std::string and frees the library's copy at once, so that a check can
// compare without owning anything. After a failure, already reported by the EXPECT, the text is
// empty.
std::string WrittenText(HDF *hdf) {
  char *s = nullptr;
  EXPECT_EQ(TakeError(hdf_write_string(hdf, &s)), "ok");
  std::string text = s != nullptr ? s : "";
  free(s);
  return text;
}

// The layout that the checks of hdf_write_file and hdf_write_file_atomic expect to find in the
// file, made here without a file so that the two can be compared.
std::string WrittenIndented(HDF *hdf) {
  STRING s;
  string_init(&s);
  EXPECT_EQ(TakeError(hdf_dump_str(hdf, nullptr, HDF_DUMP_INDENTED, &s)), "ok");
  std::string text = Text(s);
  string_clear(&s);
  return text;
}

// An edit's text, for the rows that check it is left as it was.
std::string EditText(HDF_EDIT *ed) {
  char *s = nullptr;
  EXPECT_EQ(TakeError(hdf_edit_text(ed, &s)), "ok");
  std::string text = s != nullptr ? s : "";
  free(s);
  return text;
}

// A text to edit: comments, a block, a multi-line value, an include (of a
// file the fixture writes) and a link.
const char kEditText[] =
    "# settings\n"
    "#include \"inc.hdf\"\n"
    "a = 1\n"
    "b {\n"
    "  c = 2\n"
    "  d << END\n"
    "two\nlines\n"
    "END\n"
    "}\n"
    "l : b.c\n";

// Leaves the edit one step ahead of its file: the file still holds kEditText with a = 1, while the
// edit already has a = 3, and w.text records the edit's text at that point. A later check can thus
// tell a touched file from a touched edit. The directory is given as a load path because kEditText
// includes inc.hdf by its bare name.
void OpenEdit(World &w) {
  WriteFile(w.file("inc.hdf"), "i = 0\n");
  WriteFile(w.file("edit.hdf"), kEditText);
  HDF_EDIT_OPTIONS options = {};
  const char *paths[] = {w.dir.c_str()};
  options.load_paths = paths;
  options.load_path_count = 1;
  ASSERT_EQ(TakeError(hdf_edit_open_options(&w.edit, w.file("edit.hdf").c_str(),
                                            &options)),
            "ok");
  ASSERT_EQ(TakeError(hdf_edit_set(w.edit, "a", "3")), "ok");
  w.text = EditText(w.edit);
}

// A failed set or del leaves the edit and the file as they were.
void EditUnchanged(World &w, bool failed) {
  // Checked after a success as well: a set or a del changes the edit in memory, and the file stays
  // at kEditText until hdf_edit_commit.
  EXPECT_EQ(ReadFile(w.file("edit.hdf")), kEditText);
  // After a failure the edit is back at the state OpenEdit left. Both views of it are compared,
  // the text and the dataset behind it, since an operation could restore one and forget the other;
  // "3" is the value set there and not the 1 of the file.
  if (failed) {
    EXPECT_EQ(EditText(w.edit), w.text);
    EXPECT_STREQ(hdf_get_value(hdf_edit_data(w.edit), "a", ""), "3");
  }
}

// Keys k(first) ... k(first + 39), valued value ... value + 39 (the test's
// own allocations, which the seam does not count).
HDF_ATTR *KeyList(int first, int value) {
  // Builds the list in order by keeping the address of the link to fill next, so the first entry
  // needs no special case. KeyList(20, 40) gives k20=40, k21=41 and so on up to k59=79.
  HDF_ATTR *head = nullptr;
  HDF_ATTR **tail = &head;
  for (int i = 0; i < 40; i++) {
    // calloc leaves next null, so the list is properly ended after each step. Entries, keys and
    // values are separate heap blocks, as whoever takes the list over frees them.
    auto *entry = static_cast<HDF_ATTR *>(calloc(1, sizeof(HDF_ATTR)));
    entry->key = strdup(("k" + std::to_string(first + i)).c_str());
    entry->value = strdup(std::to_string(value + i).c_str());
    *tail = entry;
    tail = &entry->next;
  }
  return head;
}

// What kDataset writes once read.
std::string DatasetText() {
  // The reference for a read that succeeded during a sweep: the same text read into a dataset of
  // its own with no failure armed, then written.
  HDF *hdf = NewDataset();
  EXPECT_EQ(TakeError(hdf_read_string(hdf, kDataset)), "ok");
  std::string text = WrittenText(hdf);
  hdf_destroy(&hdf);
  return text;
}

// The dataset keeps its invariants, and what it writes reads back.
void ExpectDatasetSound(HDF *hdf, const char *which) {
  // Shows that what a failed operation left is still usable, beyond having its links in order. The
  // text is written from it and read into a fresh dataset, which must be consistent too. Nothing
  // here compares contents; how much of the operation took effect is for the row's check to say.
  SCOPED_TRACE(which);
  EXPECT_TRUE(HdfConsistent(hdf));
  std::string text = WrittenText(hdf);
  HDF *back = NewDataset();
  EXPECT_EQ(TakeError(hdf_read_string(back, text.c_str())), "ok") << text;
  EXPECT_TRUE(HdfConsistent(back));
  hdf_destroy(&back);
}

// Examines whatever the World holds, no matter which row ran. A null pointer means the row did not
// use that kind of object or has already disposed of it; the STRING always exists, so it is always
// examined.
void ExpectSound(World &w) {
  if (w.hdf != nullptr)
    ExpectDatasetSound(w.hdf, "the dataset");
  if (w.other != nullptr)
    ExpectDatasetSound(w.other, "the other dataset");
  EXPECT_EQ(string_inconsistency(w.str), "") << "the string";
  if (w.list != nullptr) {
    EXPECT_EQ(ulist_inconsistency(w.list), "") << "the list";
  }
  if (w.hash != nullptr) {
    EXPECT_EQ(hash_inconsistency(w.hash), "") << "the hash table";
  }
}

bool StartsWith(const std::string &s, const std::string &prefix) {
  // compare() cuts the range to the length of s, so an s shorter than the prefix is simply unequal
  // and needs no check beforehand. An empty prefix matches.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// True when every line of part occurs in whole, in the same order.
bool LinesWithin(const std::string &part, const std::string &whole) {
  // Both texts are read forwards once. The stream over whole is never rewound, so each match uses
  // up its line: "a", "c" is found within "a", "b", "c", while "c", "a" is not, because the search
  // for "c" has already consumed "a". A repeated line in part needs as many copies in whole. An
  // empty part is within anything.
  std::istringstream p(part), w(whole);
  std::string want, have;
  while (std::getline(p, want)) {
    bool found = false;
    while (!found && std::getline(w, have))
      found = have == want;
    if (!found)
      return false;
  }
  return true;
}

std::vector<std::string> Names(ULIST *list) {
  // Copies the items as C strings, so it fits only lists whose items are strings. The copies stay
  // valid when the list is destroyed afterwards.
  std::vector<std::string> names;
  for (int i = 0; i < uListLength(list); i++)
    names.push_back(static_cast<const char *>(list->items[i]));
  return names;
}

std::set<std::string> Entries(const std::string &dir) {
  // A set, since the order in which a directory lists its entries is not fixed; comparing sets
  // also shows up an extra file, such as a temporary one left behind.
  std::vector<std::string> names = DirEntries(dir);
  return {names.begin(), names.end()};
}

// The v-forms of the formatting functions, over variadic arguments.
VELERR *AppendVf(STRING *str, const char *fmt, ...) VEL_PRINTF(2, 3);
// The library function takes a va_list, which has to be started and ended in the function that
// received the arguments. The result is therefore kept in a local until va_end has run. The
// numbers in VEL_PRINTF count parameters: fmt is the second here and the checked arguments start
// at the third. The wrappers below follow the same pattern.
VELERR *AppendVf(STRING *str, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = string_appendvf(str, fmt, ap);
  va_end(ap);
  return err;
}

int Vnis(char **buf, int start, const char *fmt, ...) VEL_PRINTF(3, 4);
// Passes both results on: the length is returned, and the block is stored through buf.
int Vnis(char **buf, int start, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vnisprintf_alloc(buf, start, fmt, ap);
  va_end(ap);
  return n;
}

char *Vns(int start, const char *fmt, ...) VEL_PRINTF(2, 3);
char *Vns(int start, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *s = vnsprintf_alloc(start, fmt, ap);
  va_end(ap);
  return s;
}

int Vis(char **buf, const char *fmt, ...) VEL_PRINTF(2, 3);
int Vis(char **buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = visprintf_alloc(buf, fmt, ap);
  va_end(ap);
  return n;
}

char *Vs(const char *fmt, ...) VEL_PRINTF(1, 2);
char *Vs(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *s = vsprintf_alloc(fmt, ap);
  va_end(ap);
  return s;
}

char *GetVf(HDF *hdf, const char *fmt, ...) VEL_PRINTF(2, 3);
// The string returned is the dataset's own, as with hdf_get_valuef, so the row keeps it in view
// and does not free it.
char *GetVf(HDF *hdf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *s = hdf_get_valuevf(hdf, fmt, ap);
  va_end(ap);
  return s;
}

VELERR *SetVf(HDF *hdf, const char *fmt, ...) VEL_PRINTF(2, 3);
VELERR *SetVf(HDF *hdf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = hdf_set_valuevf(hdf, fmt, ap);
  va_end(ap);
  return err;
}

const std::string kLong(5000, 'x');  // past the 4096-byte stack buffers
// Used with a start size of 4, so that the first attempt is too small and the block has to grow.
const std::string kHundred(100, 'h');

// Registers throw-away error types until the registry is full, so that the
// next registration has to grow it (its capacity starts at 10 and doubles).
void FillRegistry(World &) {
  // Takes each code as the number of types registered so far, which holds while codes are handed
  // out one after another. It registers before it looks, so a registry that an earlier run left
  // full at 20 is taken on to 40. The registry belongs to the process and is not reset between
  // runs.
  int code = 0;
  for (;;) {
    ASSERT_EQ(verr_register(&code, "SweepFiller"), nullptr);
    // Works out the step the registry must have reached: the smallest of 10, 20, 40, ... that is
    // not below code. For code 13 this is 20, so the loop goes on; at code 20 the two are equal
    // and the registry is full.
    int capacity = 10;
    while (capacity < code)
      capacity *= 2;
    if (code == capacity)
      return;
  }
}

// Puts length bytes into a fresh STRING, which then has its first block of
// 256 bytes.
void FillString(STRING &str, int length) {
  // Two appends, so that the small first one obtains the 256-byte block and the second merely
  // fills it. length must lie between 20 and 255: below 20 the subtraction goes negative, and from
  // 256 on the text and its NUL no longer fit the block.
  ASSERT_EQ(string_append(&str, std::string(20, 's').c_str()), nullptr);
  ASSERT_EQ(string_append(&str, std::string(length - 20, 's').c_str()),
            nullptr);
  // Holds the rows to their premise. With 250 bytes in a block of 256, ten more do not fit; with
  // 255, the NUL takes the last byte and a single character forces growth. Another capacity would
  // make the row test something else.
  ASSERT_EQ(str.capacity, 256);
}

// Twelve files in the directory sub of the row's directory.
void MakeEntries(World &w, const char *suffix) {
  // The entries are e0 to e11 plus the suffix. They go into a directory of their own so that other
  // files of the row are not counted, and the check of ve_listdir_fmatch relies on the leading
  // "e".
  fs::create_directory(w.file("sub"));
  for (int i = 0; i < 12; i++)
    WriteFile(w.file("sub/e" + std::to_string(i) + suffix), "");
}

// Set by the check of the vel_rand_word row after a run without a failure, and read by that row's
// allocates. It outlives a single sweep because the word list does: the second sweep must not
// demand an allocation that can no longer happen.
bool g_words_loaded = false;

// The comparison receives pointers to the elements being sorted, and the elements are node
// pointers themselves, hence the double indirection. Names compare as text, so n10 comes before
// n2.
int ByName(const void *a, const void *b) {
  return strcmp((*static_cast<HDF *const *>(a))->name,
                (*static_cast<HDF *const *>(b))->name);
}

// A nonzero result keeps the name. The row adds one file called "hidden" for this to leave out.
int NotHidden(void *, const char *name) { return name[0] != 'h'; }

// ---- The table ----

const Row kRows[] = {
    // Errors. verr_init comes first: it allocates only until it succeeds.
    {__LINE__, "verr_init", "before any other call", nullptr,
     [](World &) { return Chain(verr_init()); }, Reports::kNoMem,
     [](World &, bool failed) {
       // Wherever the failure hits, the codes must look untouched: a half-filled registry would
       // make the next verr_init believe the work done. VERR_PASS is also what this row's
       // allocates looks at, so that a later sweep, with the registry in place, does not ask for a
       // failure.
       if (failed) {
         EXPECT_EQ(VERR_PASS, -1) << "a failed init leaves the registry unset";
       } else {
         EXPECT_EQ(VERR_EXISTS, 12);
       }
     },
     [] { return VERR_PASS == -1; }},
    {__LINE__, "verr_register", "a full registry", FillRegistry,
     [](World &w) { return Chain(verr_register(&w.number, "SweepError")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (failed) {
         EXPECT_EQ(w.number, -7) << "the code is left alone";
         return;
       }
       // Raises an error with the new code to show that it leads to its own name: the registry is
       // full of entries called "SweepFiller", and a wrong slot would show up in the text.
       VELERR *raised = verr_raise(w.number, "m");
       verr_error_string(raised, &w.str);
       verr_ignore(&raised);
       EXPECT_EQ(Text(w.str), "SweepError: m");
     }},
    {__LINE__, "verr_raisef", "", nullptr,
     [](World &w) {
       // The chain is what this function is meant to produce, so it goes into w.chain and not into
       // the Outcome, where it would read as a failure. Running out of memory shows only as
       // VELERR_INTERNAL.
       w.chain = verr_raise(VERR_IO, "raised %d", 1);
       return Result(w.chain != VELERR_INTERNAL);
     },
     Reports::kResult,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_EQ(TakeError(w.chain), ErrorText(VERR_IO, "raised 1"));
       }
       // TakeError has used the chain up, and after a failure the value is VELERR_INTERNAL and not
       // a chain; either way the destructor has nothing to release.
       w.chain = nullptr;
     }},
    {__LINE__, "verr_raise_errnof", "", nullptr,
     [](World &w) {
       // Set inside the operation, directly before the call, because anything that runs in between
       // may change errno.
       errno = ENOENT;
       w.chain = verr_raise_errno(VERR_IO, "raised");
       return Result(w.chain != VELERR_INTERNAL);
     },
     Reports::kResult,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_EQ(TakeError(w.chain),
                   ErrorText(VERR_IO, "raised: [2] No such file or directory"));
       }
       w.chain = nullptr;
     }},
    {__LINE__, "verr_passf", "a chain of one record",
     [](World &w) { w.chain = verr_raise(VERR_IO, "inner"); },
     [](World &w) {
       // Without memory for a further record the function returns the chain it was given. The
       // pointer from before is therefore kept: an unchanged one is the sign of a failure.
       VELERR *inner = w.chain;
       w.chain = verr_pass(w.chain);
       return Result(w.chain != inner);
     },
     Reports::kResult,
     [](World &w, bool) {
       // The same expectation with and without a failure: a record that cannot be added must not
       // cost the error that was being passed on.
       EXPECT_EQ(TakeError(w.chain), ErrorText(VERR_IO, "inner"));
       w.chain = nullptr;
     }},
    {__LINE__, "verr_pass_ctxf", "a chain of one record",
     [](World &w) { w.chain = verr_raise(VERR_IO, "inner"); },
     [](World &w) {
       // As for verr_passf, an unchanged pointer means that no record was added. What is lost then
       // is the context text; the inner error stays in w.chain, which the destructor releases.
       VELERR *inner = w.chain;
       w.chain = verr_pass_ctx(w.chain, "context %d", 2);
       return Result(w.chain != inner);
     },
     Reports::kResult,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_STREQ(w.chain->message, "context 2");
       }
     }},
    {__LINE__, "verr_error_string", "an empty STRING",
     [](World &w) {
       w.chain = verr_pass(verr_raise(VERR_NOT_FOUND, "missing %s", "x"));
     },
     [](World &w) {
       // The function returns nothing, so the outcome is always a success and the row says
       // kNothing. Whether a failure was handled well is read from the text alone.
       verr_error_string(w.chain, &w.str);
       return Result(true);
     },
     Reports::kNothing,
     [](World &w, bool failed) {
       EXPECT_EQ(Text(w.str), failed ? "" : "NotFoundError: missing x")
           << "the piece is left out whole";
     }},
    {__LINE__, "verr_error_traceback", "a chain of three records",
     [](World &w) {
       w.chain = verr_pass_ctx(verr_pass(verr_raise(VERR_IO, "inner")),
                               "context %s", "here");
     },
     [](World &w) {
       verr_error_traceback(w.chain, &w.str);
       return Result(true);
     },
     Reports::kNothing,
     [](World &w, bool failed) {
       // Writes the same chain once more with no failure armed, to have the full text to compare
       // with. This must happen while w.chain still exists.
       STRING full;
       string_init(&full);
       verr_error_traceback(w.chain, &full);
       std::string whole = Text(full), got = Text(w.str);
       string_clear(&full);
       if (!failed) {
         EXPECT_EQ(got, whole);
         return;
       }
       // An allocation that failed has to cost at least one piece, otherwise the text would be
       // whole; the next check then makes sure that what remains consists of complete lines in
       // their original order.
       EXPECT_NE(got, whole);
       EXPECT_TRUE(LinesWithin(got, whole)) << "pieces left out, no others:\n"
                                            << got;
     }},

    // ULIST.
    {__LINE__, "uListInit", "", nullptr,
     [](World &w) { return Chain(uListInit(&w.list, 5, 0)); }, Reports::kNoMem,
     [](World &w, bool failed) {
       if (failed) {
         EXPECT_EQ(w.list, nullptr);
       }
     }},
    {__LINE__, "uListvInit", "twelve items: the list grows", nullptr,
     [](World &w) {
       // The items are mere addresses, told apart by their position in the array and never read.
       // None of them is a heap block, so the World must not destroy this list with
       // ULIST_FREE_ITEMS. The null at the end of the call closes the argument list.
       static char p[12];
       return Chain(uListvInit(&w.list, &p[0], &p[1], &p[2], &p[3], &p[4],
                               &p[5], &p[6], &p[7], &p[8], &p[9], &p[10],
                               &p[11], nullptr));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(uListLength(w.list), failed ? 0 : 12);
       if (w.list != nullptr)  // the items are not ours to free
         uListDestroy(&w.list, 0);
     }},
    {__LINE__, "uListAppend", "a full list",
     [](World &w) {
       // One slot, filled at once, so that the next append cannot go through without a larger
       // array.
       ASSERT_EQ(uListInit(&w.list, 1, 0), nullptr);
       ASSERT_EQ(uListAppend(w.list, strdup("first")), nullptr);
       w.mine = strdup("second");
     },
     [](World &w) { return Chain(uListAppend(w.list, w.mine)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // A refused item remains the caller's: the list still has its one entry, and w.mine is left
       // set so that the World frees the string.
       if (failed) {
         EXPECT_EQ(Names(w.list), std::vector<std::string>{"first"});
         return;
       }
       w.mine = nullptr;  // the list has it now
       EXPECT_EQ(Names(w.list), (std::vector<std::string>{"first", "second"}));
     }},
    {__LINE__, "uListInsert", "a full list",
     [](World &w) {
       ASSERT_EQ(uListInit(&w.list, 1, 0), nullptr);
       ASSERT_EQ(uListAppend(w.list, strdup("last")), nullptr);
       w.mine = strdup("first");
     },
     [](World &w) { return Chain(uListInsert(w.list, 0, w.mine)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // An insert at the front has to move the existing items up. After a failure they must not
       // have moved, so growing has to come before shifting.
       if (failed) {
         EXPECT_EQ(Names(w.list), std::vector<std::string>{"last"});
         return;
       }
       w.mine = nullptr;  // the list has it now
       EXPECT_EQ(Names(w.list), (std::vector<std::string>{"first", "last"}));
     }},

    // Hash table.
    {__LINE__, "ve_hash_init", "", nullptr,
     [](World &w) {
       return Chain(ve_hash_init(&w.hash, ve_hash_int_hash, ve_hash_int_comp));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (failed) {
         EXPECT_EQ(w.hash, nullptr);
       }
     }},
    {__LINE__, "ve_hash_insert", "255 entries: the 256th grows the table",
     [](World &w) {
       ASSERT_EQ(ve_hash_init(&w.hash, ve_hash_int_hash, ve_hash_int_comp),
                 nullptr);
       // Small integers serve as keys and values in place of real pointers, with the integer hash
       // and comparison to match. Counting from 1 keeps a null out of both.
       for (uintptr_t k = 1; k < 256; k++)
         ASSERT_EQ(ve_hash_insert(w.hash, reinterpret_cast<void *>(k),
                                  reinterpret_cast<void *>(k)),
                   nullptr);
     },
     [](World &w) {
       return Chain(ve_hash_insert(w.hash, reinterpret_cast<void *>(256),
                                   reinterpret_cast<void *>(256)));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       for (uintptr_t k = 1; k < 256; k++)
         EXPECT_TRUE(ve_hash_has_key(w.hash, reinterpret_cast<void *>(k)));
       // A failed run may have the key or not, depending on which allocation was refused: the
       // entry's own, or the larger bucket array that is asked for afterwards.
       bool present = ve_hash_has_key(w.hash, reinterpret_cast<void *>(256));
       // A failed entry leaves the table as it was; a failed growth keeps
       // the entry and the old buckets.
       EXPECT_EQ(w.hash->entry_count, present ? 256u : 255u);
       // The buckets double from 256 to 512 only when all went well; after a failed growth the
       // table goes on with longer chains. Entries and buckets are checked apart for that reason.
       EXPECT_EQ(w.hash->bucket_count, failed ? 256u : 512u);
       EXPECT_TRUE(present || failed);
     }},

    // STRING and formatted allocation.
    {__LINE__, "string_set", "a fresh STRING", nullptr,
     [](World &w) { return Chain(string_set(&w.str, "text")); },
     Reports::kNoMem,
     [](World &w, bool failed) { EXPECT_EQ(Text(w.str), failed ? "" : "text"); }},
    {__LINE__, "string_append", "a full block",
     [](World &w) { FillString(w.str, 250); },
     [](World &w) { return Chain(string_append(&w.str, "0123456789")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // 250 bytes and ten more make 260, past the block of 256. The old text must survive a
       // failure in full, with no part of the new text behind it.
       EXPECT_EQ(Text(w.str),
                 std::string(250, 's') + (failed ? "" : "0123456789"));
     }},
    {__LINE__, "string_appendn", "a fresh STRING, bytes with a NUL", nullptr,
     [](World &w) { return Chain(string_appendn(&w.str, "ab\0cd", 5)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // The length is given explicitly because a std::string made from the literal alone would
       // end at the NUL inside it.
       EXPECT_EQ(Text(w.str), failed ? std::string() : std::string("ab\0cd", 5));
     }},
    {__LINE__, "string_append_char", "a full block",
     [](World &w) { FillString(w.str, 255); },
     [](World &w) { return Chain(string_append_char(&w.str, '!')); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(Text(w.str), std::string(255, 's') + (failed ? "" : "!"));
     }},
    {__LINE__, "string_appendf", "a fresh STRING", nullptr,
     [](World &w) { return Chain(string_appendf(&w.str, "%s-%d", "f", 7)); },
     Reports::kNoMem,
     [](World &w, bool failed) { EXPECT_EQ(Text(w.str), failed ? "" : "f-7"); }},
    {__LINE__, "string_appendvf", "text, then more than 4096 bytes",
     [](World &w) { ASSERT_EQ(string_append(&w.str, "keep:"), nullptr); },
     [](World &w) { return Chain(AppendVf(&w.str, "%s", kLong.c_str())); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // The text is too long for the stack buffer, so formatting takes the road through the heap.
       // What stood in the STRING before must be unharmed by a failure there.
       EXPECT_EQ(Text(w.str), "keep:" + (failed ? std::string() : kLong));
     }},
    {__LINE__, "vnisprintf_alloc", "start size 4 for 100 bytes", nullptr,
     [](World &w) {
       // The length and the block report separately: a failure gives 0 and a null pointer, a
       // success 100 and the text.
       w.number = Vnis(&w.out, 4, "%s", kHundred.c_str());
       return Result(w.out != nullptr);
     },
     Reports::kResult,
     [](World &w, bool failed) { EXPECT_EQ(w.number, failed ? 0 : 100); }},
    {__LINE__, "vnsprintf_alloc", "start size 4 for 100 bytes", nullptr,
     [](World &w) {
       w.out = Vns(4, "%s", kHundred.c_str());
       return Result(w.out != nullptr);
     },
     Reports::kResult, nullptr},
    {__LINE__, "visprintf_alloc", "a short text", nullptr,
     [](World &w) {
       w.number = Vis(&w.out, "%d", 42);
       return Result(w.out != nullptr);
     },
     Reports::kResult,
     [](World &w, bool failed) { EXPECT_EQ(w.number, failed ? 0 : 2); }},
    {__LINE__, "visprintf_alloc", "more than 4096 bytes", nullptr,
     [](World &w) {
       w.number = Vis(&w.out, "%s", kLong.c_str());
       return Result(w.out != nullptr);
     },
     Reports::kResult,
     [](World &w, bool failed) {
       EXPECT_EQ(w.number, failed ? 0 : static_cast<int>(kLong.size()));
     }},
    {__LINE__, "vsprintf_alloc", "", nullptr,
     [](World &w) {
       w.out = Vs("%s", "text");
       return Result(w.out != nullptr);
     },
     Reports::kResult, nullptr},
    {__LINE__, "isprintf_alloc", "", nullptr,
     [](World &w) {
       w.number = isprintf_alloc(&w.out, "%s", kLong.c_str());
       return Result(w.out != nullptr);
     },
     Reports::kResult,
     [](World &w, bool failed) {
       EXPECT_EQ(w.number, failed ? 0 : static_cast<int>(kLong.size()));
     }},
    {__LINE__, "sprintf_alloc", "", nullptr,
     [](World &w) {
       // Even an empty text gets a block of its own, so a null result can be taken as lack of
       // memory and never as "nothing to print".
       w.out = sprintf_alloc("%s", "");
       return Result(w.out != nullptr);
     },
     Reports::kResult, nullptr},
    {__LINE__, "nsprintf_alloc", "start size 4 for 100 bytes", nullptr,
     [](World &w) {
       w.out = nsprintf_alloc(4, "%s", kHundred.c_str());
       return Result(w.out != nullptr);
     },
     Reports::kResult, nullptr},

    // String utilities.
    {__LINE__, "string_array_split", "twelve pieces: the list grows",
     [](World &w) { w.text = "p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11"; },
     [](World &w) {
       // The function takes a writable string, hence the address of the first character and not
       // c_str(). The limit of 100 lies well above the twelve pieces, so it does not cut the split
       // short.
       return Chain(string_array_split(&w.list, &w.text[0], ",", 100));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // Compared after failures too: whatever the function does to the text while splitting, the
       // caller gets it back as it was, also when it stops halfway through.
       EXPECT_EQ(w.text, "p0,p1,p2,p3,p4,p5,p6,p7,p8,p9,p10,p11");
       EXPECT_EQ(uListLength(w.list), failed ? 0 : 12);
     }},
    {__LINE__, "string_readline", "text, then a line of 1000 bytes",
     [](World &w) {
       w.fp = tmpfile();
       ASSERT_NE(w.fp, nullptr);
       w.text = std::string(1000, 'r') + "\n";
       fputs(w.text.c_str(), w.fp);
       rewind(w.fp);
       ASSERT_EQ(string_append(&w.str, "keep:"), nullptr);
     },
     [](World &w) { return Chain(string_readline(&w.str, w.fp)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       std::string got = Text(w.str);
       // After a failure part of the long line may already have been appended, so only the
       // beginning is certain. A successful read gives the whole line with its newline.
       EXPECT_TRUE(StartsWith(got, "keep:")) << "what was there stays";
       if (!failed) {
         EXPECT_EQ(got, "keep:" + w.text);
       }
     }},

    // Escaping.
    {__LINE__, "vels_escape", "", nullptr,
     [](World &w) {
       return Chain(vels_escape(reinterpret_cast<const unsigned char *>("a,b"),
                                3, '%', ",", &w.out));
     },
     Reports::kNoMem, nullptr},
    {__LINE__, "repr_string_alloc", "", nullptr,
     [](World &w) {
       w.out = repr_string_alloc("tab\there");
       return Result(w.out != nullptr);
     },
     Reports::kResult, nullptr},
    {__LINE__, "vels_js_escape", "", nullptr,
     [](World &w) { return Chain(vels_js_escape("</script>", &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "vels_url_escape", "with extra characters", nullptr,
     [](World &w) { return Chain(vels_url_escape("a b&xyz", &w.out, "x")); },
     Reports::kNoMem, nullptr},
    {__LINE__, "vels_html_escape", "a text that outgrows the first block",
     [](World &w) {
       // Sixty rounds of five special characters give 300 bytes of input, and the escaped forms
       // are longer still, so the output has to grow while it is being written.
       for (int i = 0; i < 60; i++)
         w.text += "<&>\"'";
     },
     [](World &w) {
       return Chain(vels_html_escape(w.text.c_str(),
                                     static_cast<int>(w.text.size()), &w.out));
     },
     Reports::kNoMem, nullptr},
    {__LINE__, "vels_url_validate", "an accepted URL", nullptr,
     [](World &w) { return Chain(vels_url_validate("http://x/?a=1&b=2", &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "vels_url_validate", "a refused URL", nullptr,
     [](World &w) { return Chain(vels_url_validate("data:x", &w.out)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // A refused URL is not an error: the call succeeds and hands out "#" as a block for the
       // caller to free. This road allocates too, which is why it has a row.
       if (!failed) {
         EXPECT_STREQ(w.out, "#");
       }
     }},
    {__LINE__, "vels_var_escape", "context 1: a copy", nullptr,
     [](World &w) { return Chain(vels_var_escape(1, "text", &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "vels_var_escape", "context 2: HTML", nullptr,
     [](World &w) { return Chain(vels_var_escape(2, "<b>", &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "vels_var_escape", "context 4: script", nullptr,
     [](World &w) { return Chain(vels_var_escape(4, "<b>", &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "vels_var_escape", "context 8: URL", nullptr,
     [](World &w) { return Chain(vels_var_escape(8, "a b", &w.out)); },
     Reports::kNoMem, nullptr},

    // Random words: the word list is loaded by the first call that can
    // create it, and kept.
    {__LINE__, "vel_rand_word", "the first call", nullptr,
     [](World &w) {
       char word[16];
       w.number = vel_rand_word(word, sizeof word);
       return Result(true);
     },
     Reports::kNothing,
     [](World &w, bool failed) {
       // Both results are accepted with or without a failure, because the function has no way of
       // its own to say that memory ran out. A run without a failure proves that the list is
       // loaded, and that is recorded for the next sweep.
       EXPECT_TRUE(w.number == 0 || w.number == -1);
       if (!failed)
         g_words_loaded = true;
     },
     [] { return !g_words_loaded; }},

    // Files and lock files.
    {__LINE__, "ve_mkdirs", "a path longer than the stack copy", nullptr,
     [](World &w) {
       // Two components of 150 characters give a path of more than 300, while each stays below the
       // 255 bytes that common file systems allow for a name. One long component would fail for a
       // reason that has nothing to do with memory.
       w.text = w.file(std::string(150, 'a') + "/" + std::string(150, 'b'));
       return Chain(ve_mkdirs(w.text.c_str(), 0755));
     },
     Reports::kNoMem,
     [](World &w, bool failed) { EXPECT_EQ(fs::is_directory(w.text), !failed); }},
    {__LINE__, "ve_load_file_len", "",
     [](World &w) { WriteFile(w.file("f"), "contents"); },
     [](World &w) {
       return Chain(ve_load_file_len(w.file("f").c_str(), &w.out, &w.number));
     },
     Reports::kNoMem,
     [](World &w, bool failed) { EXPECT_EQ(w.number, failed ? 0 : 8); }},
    {__LINE__, "ve_load_file", "",
     [](World &w) { WriteFile(w.file("f"), "contents"); },
     [](World &w) { return Chain(ve_load_file(w.file("f").c_str(), &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "ve_listdir", "twelve entries, a new list",
     [](World &w) { MakeEntries(w, ""); },
     [](World &w) { return Chain(ve_listdir(w.file("sub").c_str(), &w.list)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(uListLength(w.list), failed ? 0 : 12);
     }},
    {__LINE__, "ve_listdir_match", "twelve matching entries",
     [](World &w) {
       MakeEntries(w, ".txt");
       WriteFile(w.file("sub/other"), "");
     },
     [](World &w) {
       return Chain(ve_listdir_match(w.file("sub").c_str(), &w.list, "*.txt"));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // Twelve and not thirteen: "other" does not match the pattern. After a failure the list
       // made for the caller is gone and counts as empty.
       EXPECT_EQ(uListLength(w.list), failed ? 0 : 12);
     }},
    {__LINE__, "ve_listdir_fmatch", "the caller's list",
     [](World &w) {
       MakeEntries(w, "");
       WriteFile(w.file("sub/hidden"), "");
       // The list exists before the call and is full with its one item, so it has to grow, and it
       // remains the caller's when the call fails.
       ASSERT_EQ(uListInit(&w.list, 1, 0), nullptr);
       ASSERT_EQ(uListAppend(w.list, strdup("mine")), nullptr);
     },
     [](World &w) {
       return Chain(
           ve_listdir_fmatch(w.file("sub").c_str(), &w.list, NotHidden, nullptr));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // Names appended before a failure stay; nothing else changes.
       std::vector<std::string> names = Names(w.list);
       // Fatal, because the next line reads the first name.
       ASSERT_FALSE(names.empty());
       EXPECT_EQ(names[0], "mine");
       for (size_t i = 1; i < names.size(); i++)
         EXPECT_EQ(names[i][0], 'e') << names[i];
       if (!failed) {
         // The caller's "mine" and the twelve entries; "hidden" was turned down by NotHidden.
         EXPECT_EQ(names.size(), 13u);
       }
     }},
    {__LINE__, "fCreate", "missing directories with a long path", nullptr,
     [](World &w) {
       // One directory name of 250 characters, just under the usual limit of 255, makes the path
       // long without making it invalid. The directory does not exist, so it has to be created
       // before the lock file.
       w.text = w.file(std::string(250, 'd') + "/lock");
       return Chain(fCreate(&w.fd, &w.text[0]));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (failed) {
         EXPECT_EQ(w.fd, -1);
       }
       // A failed call leaves no lock file behind and, as checked before, no descriptor.
       EXPECT_EQ(fs::exists(w.text), !failed);
     }},

    // Datasets.
    {__LINE__, "hdf_init", "", nullptr,
     [](World &w) { return Chain(hdf_init(&w.other)); }, Reports::kNoMem,
     [](World &w, bool failed) {
       if (failed) {
         EXPECT_EQ(w.other, nullptr);
       }
     }},
    {__LINE__, "hdf_get_copy", "a value", ReadDataset,
     [](World &w) { return Chain(hdf_get_copy(w.hdf, "a.b", &w.out, "d")); },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_get_copy", "the default", ReadDataset,
     [](World &w) { return Chain(hdf_get_copy(w.hdf, "none", &w.out, "d")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_STREQ(w.out, "d");
       }
     }},
    {__LINE__, "hdf_get_node", "a new path below the indexed level",
     ReadDataset,
     [](World &w) { return Chain(hdf_get_node(w.hdf, "wide.n.o", &w.node)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // On success the node handed out must be the one that a lookup by the same path finds, not
       // merely some node; on failure nothing is handed out.
       EXPECT_EQ(w.node, failed ? nullptr : hdf_get_obj(w.hdf, "wide.n.o"));
     }},
    {__LINE__, "hdf_get_valuef", "", ReadDataset,
     [](World &w) {
       w.view = hdf_get_valuef(w.hdf, "wide.k%d", 7);
       return Result(w.view != nullptr);
     },
     Reports::kResult, nullptr},
    {__LINE__, "hdf_get_valuevf", "", ReadDataset,
     [](World &w) {
       w.view = GetVf(w.hdf, "wide.k%d", 7);
       return Result(w.view != nullptr);
     },
     Reports::kResult, nullptr},
    {__LINE__, "hdf_set_value", "a new path below the indexed level",
     ReadDataset,
     [](World &w) { return Chain(hdf_set_value(w.hdf, "wide.new.leaf", "v")); },
     Reports::kNoMem,
     [](World &w, bool) {
       // Looks at the twelve old children after failures as well: adding to a level that has an
       // index touches the index, and a half-done insertion could hide nodes that were there
       // before.
       for (int i = 0; i < 12; i++)
         EXPECT_NE(hdf_get_obj(w.hdf, ("wide.k" + std::to_string(i)).c_str()),
                   nullptr)
             << "the level still finds every child";
     }},
    {__LINE__, "hdf_set_value", "an existing value", ReadDataset,
     [](World &w) { return Chain(hdf_set_value(w.hdf, "a", "new")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_STREQ(hdf_get_value(w.hdf, "a", nullptr), failed ? "1" : "new");
     }},
    {__LINE__, "hdf_set_value", "through a link", ReadDataset,
     [](World &w) { return Chain(hdf_set_value(w.hdf, "l.c", "v")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // l is a link to a.b, so setting l.c must create a.b.c. The check looks under the target's
       // path, where the new node shows only if the link was followed.
       EXPECT_EQ(hdf_get_value(w.hdf, "a.b.c", nullptr) != nullptr, !failed);
     }},
    {__LINE__, "hdf_set_value_attr", "a new node",
     [](World &w) {
       ReadDataset(w);
       // Built from separate heap blocks, zeroed first, since the dataset frees the list piece by
       // piece once it has taken it.
       w.attrs = static_cast<HDF_ATTR *>(calloc(1, sizeof(HDF_ATTR)));
       w.attrs->key = strdup("k");
       w.attrs->value = strdup("v");
     },
     [](World &w) {
       return Chain(hdf_set_value_attr(w.hdf, "fresh.node", "v", w.attrs));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // The list is the dataset's once the node was reached.
       HDF *node = hdf_get_obj(w.hdf, "fresh.node");
       // The call can fail before or after the node takes the list, so the return value does not
       // tell who owns it. Comparing the pointers does: if the node holds this very list, our
       // pointer is dropped, otherwise the destructor would free it again.
       if (node != nullptr && node->attrs == w.attrs)
         w.attrs = nullptr;
       if (!failed) {
         EXPECT_EQ(w.attrs, nullptr);
       }
     }},
    {__LINE__, "hdf_set_symlink", "", ReadDataset,
     [](World &w) { return Chain(hdf_set_symlink(w.hdf, "s.t", "a.b")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // Both lookups give the same node when the link exists, because a lookup follows it. After
       // a failure s.t must not lead to a.b.
       EXPECT_EQ(hdf_get_obj(w.hdf, "s.t") == hdf_get_obj(w.hdf, "a.b"),
                 !failed);
     }},
    {__LINE__, "hdf_set_int_value", "", ReadDataset,
     [](World &w) { return Chain(hdf_set_int_value(w.hdf, "wide.n", -5)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(hdf_get_int_value(w.hdf, "wide.n", 0), failed ? 0 : -5);
     }},
    {__LINE__, "hdf_set_buf", "a new path",
     [](World &w) {
       ReadDataset(w);
       // Handed over without being copied: the check recognises it in the node by its address. It
       // must therefore come from the heap.
       w.mine = strdup("buffer");
     },
     [](World &w) { return Chain(hdf_set_buf(w.hdf, "x.y", w.mine)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // The buffer is the dataset's once the node holds it.
       if (hdf_get_value(w.hdf, "x.y", nullptr) == w.mine)
         w.mine = nullptr;
       if (!failed) {
         EXPECT_EQ(w.mine, nullptr);
       }
     }},
    {__LINE__, "hdf_set_copy", "", ReadDataset,
     [](World &w) { return Chain(hdf_set_copy(w.hdf, "c.d", "a.b")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_STREQ(hdf_get_value(w.hdf, "c.d", nullptr), "2");
       }
     }},
    {__LINE__, "hdf_set_valuef", "", ReadDataset,
     [](World &w) { return Chain(hdf_set_valuef(w.hdf, "f.%s=%d", "g", 3)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // The formatted text is "f.g=3"; path and value are separated at the equals sign.
       if (!failed) {
         EXPECT_STREQ(hdf_get_value(w.hdf, "f.g", nullptr), "3");
       }
     }},
    {__LINE__, "hdf_set_valuevf", "", ReadDataset,
     [](World &w) { return Chain(SetVf(w.hdf, "f.%s=%d", "g", 3)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_set_attr", "a new key", ReadDataset,
     [](World &w) { return Chain(hdf_set_attr(w.hdf, "a.b", "n", "new")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // z has no value in kDataset and is read as "1". A new key goes behind the existing ones,
       // so a failed call must leave exactly the three of before.
       EXPECT_EQ(attr_text(hdf_get_attr(w.hdf, "a.b")),
                 std::string("x=1,y=two words,z=1") + (failed ? "" : ",n=new"));
     }},
    {__LINE__, "hdf_set_attr", "an existing key", ReadDataset,
     [](World &w) { return Chain(hdf_set_attr(w.hdf, "a.b", "y", "other")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // An existing key keeps its place in the list when its value changes, and keeps its old
       // value when the new one cannot be stored.
       EXPECT_EQ(attr_text(hdf_get_attr(w.hdf, "a.b")),
                 failed ? "x=1,y=two words,z=1" : "x=1,y=other,z=1");
     }},
    {__LINE__, "hdf_sort_obj", "45 children: the list grows",
     [](World &w) {
       // The children are created from n44 down to n0, so that sorting has real work to do and an
       // unchanged order can be told from a sorted one.
       w.hdf = NewDataset();
       for (int i = 44; i >= 0; i--)
         ASSERT_EQ(hdf_set_value(w.hdf, ("n" + std::to_string(i)).c_str(), "v"),
                   nullptr);
       w.text = child_names(w.hdf);
     },
     [](World &w) { return Chain(hdf_sort_obj(w.hdf, ByName)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (failed) {
         EXPECT_EQ(child_names(w.hdf), w.text) << "order unchanged";
         return;
       }
       EXPECT_TRUE(StartsWith(child_names(w.hdf), "n0,n1,n10,n11,"));
     }},
    {__LINE__, "hdf_copy", "into another dataset",
     [](World &w) {
       ReadDataset(w);
       w.other = NewDataset();
       // A neighbour of the place copied to. It must survive a failure; how much of the copy
       // itself has arrived by then is left open, apart from the general soundness check.
       ASSERT_EQ(hdf_set_value(w.other, "dest.keep", "k"), nullptr);
     },
     [](World &w) { return Chain(hdf_copy(w.other, "dest.in", w.hdf)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_STREQ(hdf_get_value(w.other, "dest.keep", nullptr), "k");
       if (failed)
         return;
       EXPECT_EQ(attr_text(hdf_get_attr(w.other, "dest.in.a.b")),
                 "x=1,y=two words,z=1");
       EXPECT_STREQ(hdf_get_value(w.other, "dest.in.m", nullptr),
                    "line one\nline two\n");
       EXPECT_EQ(child_names(hdf_get_obj(w.other, "dest.in.wide")),
                 child_names(hdf_get_obj(w.hdf, "wide")));
     }},
    {__LINE__, "_hdf_hash_level", "a level without index",
     [](World &w) {
       // With b from kDataset and c0 to c4 the level has six children, few enough to have no index
       // yet. The assertion on the last line of the setup makes sure of that, since with an index
       // in place there would be nothing to build.
       ReadDataset(w);
       w.node = hdf_get_obj(w.hdf, "a");
       for (int i = 0; i < 5; i++)
         ASSERT_EQ(hdf_set_value(w.node, ("c" + std::to_string(i)).c_str(), "v"),
                   nullptr);
       ASSERT_EQ(w.node->hash, nullptr);
     },
     [](World &w) { return Chain(_hdf_hash_level(w.node)); }, Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(w.node->hash == nullptr, failed);
       // The child must be found either way: through the new index, or by walking the level when
       // the index could not be built.
       EXPECT_NE(hdf_get_obj(w.hdf, "a.c4"), nullptr);
     }},
    // A merge too long to scan looks its keys up in a table, its one
    // allocation; without it, it scans, with the same list.
    {__LINE__, "_merge_attr", "lists of 40 keys, half of them shared",
     [](World &w) { w.attrs = KeyList(0, 0); },
     [](World &w) {
       // The first list has k0=0 to k39=39, the second k20=40 to k59=79, so they share k20 to k39.
       // The function reports nothing, and the same result is expected whether or not its table
       // could be had.
       _merge_attr(w.attrs, KeyList(20, 40));
       return Result(true);
     },
     Reports::kNothing,
     [](World &w, bool) {
       std::string want;
       // Sixty keys in order, with the second list's value winning for shared keys. k19 keeps 19,
       // k20 becomes 40 and k59 is 79, which is k + 20 from 20 on.
       for (int k = 0; k < 60; k++)
         want += std::string(k == 0 ? "" : ",") + "k" + std::to_string(k) +
                 "=" + std::to_string(k < 20 ? k : k + 20);
       EXPECT_EQ(attr_text(w.attrs), want);
     }},
    // Enough removed that the slabs of the removed nodes go back: the table
    // of the slabs is the trim's one allocation; without it they stay.
    {__LINE__, "hdf_remove_tree", "a subtree whose removal trims the slabs",
     [](World &w) {
       ReadDataset(w);
       std::string value(100, 'v');
       for (int i = 0; i < 4000; i++)
         ASSERT_EQ(hdf_set_value(w.hdf, ("gone.c" + std::to_string(i)).c_str(),
                                 value.c_str()),
                   nullptr);
     },
     [](World &w) { return Chain(hdf_remove_tree(w.hdf, "gone")); },
     Reports::kNothing,
     [](World &w, bool) {
       // Removal must work without memory: the subtree is gone even when the trim's allocation
       // failed, and nodes elsewhere keep their values.
       EXPECT_EQ(hdf_get_obj(w.hdf, "gone"), nullptr);
       EXPECT_STREQ(hdf_get_value(w.hdf, "wide.k3", nullptr), "v");
     }},
    {__LINE__, "hdf_dump", "the paths layout on standard output", ReadDataset,
     [](World &w) {
       // The capture starts and ends inside the operation, and the chain is held in a local
       // meanwhile, so standard output is given back before the outcome is judged, also after a
       // failure.
       testing::internal::CaptureStdout();
       VELERR *err = hdf_dump(w.hdf, "p");
       w.text = testing::internal::GetCapturedStdout();
       return Chain(err);
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_TRUE(StartsWith(w.text, "p.a = 1\n")) << w.text;
       }
     }},
    {__LINE__, "hdf_dump_str", "the paths layout", ReadDataset,
     [](World &w) {
       return Chain(hdf_dump_str(w.hdf, nullptr, HDF_DUMP_PATHS, &w.str));
     },
     Reports::kNoMem,
     [](World &w, bool) {
       STRING full;
       string_init(&full);
       EXPECT_EQ(hdf_dump_str(w.hdf, nullptr, HDF_DUMP_PATHS, &full), nullptr);
       // Dumped again with no failure armed. A failed dump may stop anywhere, but what it wrote
       // must be the beginning of the full text.
       EXPECT_TRUE(StartsWith(Text(full), Text(w.str)))
           << "what was written so far stays";
       string_clear(&full);
     }},
    {__LINE__, "hdf_dump_str", "the paths layout with a prefix", ReadDataset,
     [](World &w) { return Chain(hdf_dump_str(w.hdf, "p", HDF_DUMP_PATHS, &w.str)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_dump_str", "the block layout", ReadDataset,
     [](World &w) {
       return Chain(hdf_dump_str(w.hdf, nullptr, HDF_DUMP_BLOCKS, &w.str));
     },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_dump_str", "the indented layout onto text",
     [](World &w) {
       ReadDataset(w);
       ASSERT_EQ(string_append(&w.str, "keep:"), nullptr);
     },
     [](World &w) {
       return Chain(hdf_dump_str(w.hdf, nullptr, HDF_DUMP_INDENTED, &w.str));
     },
     Reports::kNoMem,
     [](World &w, bool) { EXPECT_TRUE(StartsWith(Text(w.str), "keep:")); }},
    {__LINE__, "hdf_dump_format", "a stream",
     [](World &w) {
       ReadDataset(w);
       w.fp = tmpfile();
     },
     [](World &w) { return Chain(hdf_dump_format(w.hdf, 0, w.fp)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_write_file", "over an existing file",
     [](World &w) {
       ReadDataset(w);
       WriteFile(w.file("data.hdf"), "old = 1\n");
     },
     [](World &w) { return Chain(hdf_write_file(w.hdf, w.file("data.hdf").c_str())); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // An incomplete file is removed, the earlier one was truncated.
       EXPECT_EQ(fs::exists(w.file("data.hdf")), !failed);
       if (!failed) {
         EXPECT_EQ(ReadFile(w.file("data.hdf")), WrittenIndented(w.hdf));
       }
     }},
    {__LINE__, "hdf_edit_open", "a file with an include",
     [](World &w) {
       WriteFile(w.file("inc.hdf"), "i = 0\n");
       // Includes the second file by its full path, as this way of opening is given no load paths.
       WriteFile(w.file("edit.hdf"), "#include \"" + w.file("inc.hdf") +
                                         "\"\na = 1\n");
     },
     [](World &w) {
       return Chain(hdf_edit_open(&w.edit, w.file("edit.hdf").c_str(), 0));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(w.edit == nullptr, failed);
       if (!failed) {
         // i is defined in the included file alone, so finding it shows that the include was read.
         EXPECT_STREQ(hdf_get_value(hdf_edit_data(w.edit), "i", ""), "0");
       }
     }},
    {__LINE__, "hdf_edit_open_options", "load paths", nullptr,
     [](World &w) {
       WriteFile(w.file("inc.hdf"), "i = 0\n");
       WriteFile(w.file("edit.hdf"), kEditText);
       HDF_EDIT_OPTIONS options = {};
       const char *paths[] = {w.dir.c_str()};
       options.load_paths = paths;
       options.load_path_count = 1;
       // The name is relative and the test does not change its working directory, so both the file
       // and its include have to be found through the load path.
       return Chain(hdf_edit_open_options(&w.edit, "edit.hdf", &options));
     },
     Reports::kNoMem,
     [](World &w, bool failed) { EXPECT_EQ(w.edit == nullptr, failed); }},
    {__LINE__, "hdf_edit_open_string", "", nullptr,
     [](World &w) {
       return Chain(hdf_edit_open_string(&w.edit, "a = 1\nb {\n  c = 2\n}\n", 0));
     },
     Reports::kNoMem,
     [](World &w, bool failed) { EXPECT_EQ(w.edit == nullptr, failed); }},
    {__LINE__, "hdf_edit_open_string_options", "a load path", nullptr,
     [](World &w) {
       WriteFile(w.file("inc.hdf"), "i = 0\n");
       HDF_EDIT_OPTIONS options = {};
       const char *paths[] = {w.dir.c_str()};
       options.load_paths = paths;
       options.load_path_count = 1;
       return Chain(hdf_edit_open_string_options(
           &w.edit, "#include \"inc.hdf\"\na = 1\n", &options));
     },
     Reports::kNoMem,
     [](World &w, bool failed) { EXPECT_EQ(w.edit == nullptr, failed); }},
    {__LINE__, "hdf_edit_text", "", OpenEdit,
     [](World &w) { return Chain(hdf_edit_text(w.edit, &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_edit_set", "a new value in a block", OpenEdit,
     [](World &w) { return Chain(hdf_edit_set(w.edit, "b.e", "5")); },
     Reports::kNoMem, EditUnchanged},
    {__LINE__, "hdf_edit_set", "a value replaced, multi-line", OpenEdit,
     [](World &w) { return Chain(hdf_edit_set(w.edit, "b.c", " two\nlines")); },
     Reports::kNoMem, EditUnchanged},
    {__LINE__, "hdf_edit_del", "a block", OpenEdit,
     [](World &w) { return Chain(hdf_edit_del(w.edit, "b")); },
     Reports::kNoMem, EditUnchanged},
    {__LINE__, "hdf_edit_commit", "changes checked together",
     [](World &w) {
       WriteFile(w.file("inc.hdf"), "i = 0\n");
       WriteFile(w.file("edit.hdf"), kEditText);
       HDF_EDIT_OPTIONS options = {};
       const char *paths[] = {w.dir.c_str()};
       // Changes are collected here and checked when they are committed, so the commit has more to
       // do, and more to allocate, than in the row below.
       options.flags = HDF_EDIT_DEFER_CHECKS;
       options.load_paths = paths;
       options.load_path_count = 1;
       ASSERT_EQ(TakeError(hdf_edit_open_options(
                     &w.edit, w.file("edit.hdf").c_str(), &options)),
                 "ok");
       ASSERT_EQ(TakeError(hdf_edit_set(w.edit, "b.e", "5")), "ok");
       ASSERT_EQ(TakeError(hdf_edit_del(w.edit, "a")), "ok");
       w.text = EditText(w.edit);
     },
     [](World &w) { return Chain(hdf_edit_commit(w.edit)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       // The file is either the old text in full or the edit's text in full, never a mixture. The
       // edit itself keeps its changes after a failed commit.
       EXPECT_EQ(ReadFile(w.file("edit.hdf")), failed ? kEditText : w.text);
       EXPECT_EQ(EditText(w.edit), w.text);
     }},
    {__LINE__, "hdf_edit_commit", "", OpenEdit,
     [](World &w) { return Chain(hdf_edit_commit(w.edit)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(ReadFile(w.file("edit.hdf")), failed ? kEditText : w.text);
       EXPECT_EQ(EditText(w.edit), w.text);
       // The lock file belongs to the open edit and is expected next to the two files written by
       // the setup, whether the commit failed or not.
       EXPECT_EQ(Entries(w.dir),
                 (std::set<std::string>{"edit.hdf", "edit.hdf.lock", "inc.hdf"}))
           << "no temporary file is left";
     }},
    {__LINE__, "hdf_write_file_atomic", "over an existing file",
     [](World &w) {
       ReadDataset(w);
       WriteFile(w.file("data.hdf"), "old = 1\n");
     },
     [](World &w) {
       return Chain(hdf_write_file_atomic(w.hdf, w.file("data.hdf").c_str()));
     },
     Reports::kNoMem,
     [](World &w, bool failed) {
       EXPECT_EQ(Entries(w.dir), std::set<std::string>{"data.hdf"})
           << "no temporary file is left";
       // Unlike hdf_write_file, which loses the earlier contents, this one must leave the old file
       // readable when it fails.
       EXPECT_EQ(ReadFile(w.file("data.hdf")),
                 failed ? "old = 1\n" : WrittenIndented(w.hdf));
     }},
    {__LINE__, "hdf_write_string", "", ReadDataset,
     [](World &w) { return Chain(hdf_write_string(w.hdf, &w.out)); },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_write_string", "an empty dataset",
     [](World &w) { w.hdf = NewDataset(); },
     [](World &w) { return Chain(hdf_write_string(w.hdf, &w.out)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         // An empty dataset gives an empty string of its own and not a null pointer.
         EXPECT_STREQ(w.out, "");
       }
     }},
    {__LINE__, "hdf_read_string", "every construct",
     [](World &w) { w.hdf = NewDataset(); },
     [](World &w) { return Chain(hdf_read_string(w.hdf, kDataset)); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_EQ(WrittenText(w.hdf), DatasetText());
       }
     }},
    {__LINE__, "hdf_read_string", "a multi-line value of many blocks",
     [](World &w) {
       w.hdf = NewDataset();
       // Forty lines of 71 bytes with their newlines make a value of 2840 bytes, gathered line by
       // line until the closing E.
       w.text = "x << E\n";
       for (int i = 0; i < 40; i++)
         w.text += std::string(70, 'm') + "\n";
       w.text += "E\n";
     },
     [](World &w) { return Chain(hdf_read_string(w.hdf, w.text.c_str())); },
     Reports::kNoMem, nullptr},
    // Past the room the root first keeps for nodes with parts outside
    // their blocks: attributes (the general store), then values too long
    // for a block (the short road).
    {__LINE__, "hdf_read_string", "many nodes with parts of their own",
     [](World &w) {
       w.hdf = NewDataset();
       for (int i = 0; i < 10; i++)
         w.text += "a" + std::to_string(i) + " [k=1] = v\n";
       for (int i = 0; i < 12; i++)
         w.text += "b" + std::to_string(i) + " = " + std::string(1100, 'x') +
                   "\n";
     },
     [](World &w) { return Chain(hdf_read_string(w.hdf, w.text.c_str())); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_EQ(attr_text(hdf_get_attr(w.hdf, "a9")), "k=1");
         EXPECT_EQ(strlen(hdf_get_value(w.hdf, "b11", "")), 1100u);
       }
     }},
    // Dotted statements that begin where the one before ended: at its
    // last level, or at a level above it for a new group, past the index
    // threshold of both the groups' level and the keys'.
    {__LINE__, "hdf_read_string", "a paths layout",
     [](World &w) {
       w.hdf = NewDataset();
       // Twelve groups of twelve keys: 144 statements, from s.g0.k0 to s.g11.k11. Within a group
       // the parent stays the same; each change of group goes back up to s.
       for (int g = 0; g < 12; g++)
         for (int k = 0; k < 12; k++)
           w.text += "s.g" + std::to_string(g) + ".k" + std::to_string(k) +
                     " = v" + std::to_string(k) + "\n";
     },
     [](World &w) { return Chain(hdf_read_string(w.hdf, w.text.c_str())); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_STREQ(hdf_get_value(w.hdf, "s.g11.k11", ""), "v11");
         EXPECT_STREQ(hdf_get_value(w.hdf, "s.g0.k0", ""), "v0");
       }
     }},
    {__LINE__, "hdf_read_string_ignore", "an include line skipped",
     [](World &w) { w.hdf = NewDataset(); },
     [](World &w) {
       // The file "x" does not exist. With the last argument set, the include line is passed over
       // and the statements around it are still read.
       return Chain(hdf_read_string_ignore(
           w.hdf, "a [k=\"v\"] = 1\n#include \"x\"\nb.c = 2\n", 1));
     },
     Reports::kNoMem, nullptr},
    {__LINE__, "hdf_read_file", "an include found on a load path",
     [](World &w) {
       WriteFile(w.file("main.hdf"), "a = 1\n#include \"inc.hdf\"\nz = 3\n");
       WriteFile(w.file("inc.hdf"), "s {\n  t [k=\"v\"] = 2\n}\n");
       w.hdf = NewDataset();
       // Load paths are ordinary values of the dataset, below hdf.loadpaths. This one lets both
       // main.hdf and the include be named without a directory.
       ASSERT_EQ(hdf_set_value(w.hdf, "hdf.loadpaths.0", w.dir.c_str()), nullptr);
     },
     [](World &w) { return Chain(hdf_read_file(w.hdf, "main.hdf")); },
     Reports::kNoMem,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_STREQ(hdf_get_value(w.hdf, "s.t", nullptr), "2");
       }
     }},
    {__LINE__, "_strndup", "", nullptr,
     [](World &w) {
       w.out = _strndup("abcdef", 3);
       return Result(w.out != nullptr);
     },
     Reports::kResult,
     [](World &w, bool failed) {
       if (!failed) {
         EXPECT_STREQ(w.out, "abc");
       }
     }},
};

// Exported names that allocate nothing through the library, and data.
const char *const kAllocatesNothing[] = {
    // edits
    "hdf_edit_close",
    "hdf_edit_data",
    // errors and warnings
    "verr_log_error",
    "verr_ignore",
    "verr_handle",
    "verr_match",
    "ve_warn",
    "ve_vwarn",
    "ve_log",
    "ve_set_log",
    // strings
    "string_init",
    "string_clear",
    "vels_strip",
    "vels_rstrip",
    "vels_lower",
    "string_array_init",
    "string_array_clear",
    "reg_search",
    "vels_unescape",
    // lists and tables
    "uListPop",
    "uListDelete",
    "uListGet",
    "uListSet",
    "uListReverse",
    "uListSort",
    "uListSearch",
    "uListIn",
    "uListIndex",
    "uListDestroy",
    "uListDestroyFunc",
    "uListLength",
    "ve_hash_destroy",
    "ve_hash_lookup",
    "ve_hash_remove",
    "ve_hash_has_key",
    "ve_hash_next",
    "ve_hash_str_hash",
    "ve_hash_str_comp",
    "ve_hash_int_hash",
    "ve_hash_int_comp",
    // datasets
    "hdf_destroy",
    "hdf_get_value",
    "hdf_get_int_value",
    "hdf_get_obj",
    "hdf_get_child",
    "hdf_get_attr",
    "hdf_obj_child",
    "hdf_obj_next",
    "hdf_obj_top",
    "hdf_obj_attr",
    "hdf_obj_name",
    "hdf_obj_value",
    "hdf_search_path",
    "hdf_register_fileload",
    "hdf_get_int64",
    "hdf_get_double",
    "hdf_get_bool",
    "hdf_error_locations",
    "hdf_error_message",
    // files, matching, locks
    "ve_save_file",
    "ve_remove_dir",
    "wildmat",
    "wildmatcase",
    "fFind",
    "fDestroy",
    "fLock",
    "fUnlock",
    "mCreate",
    "mDestroy",
    "mLock",
    "mUnlock",
    "cCreate",
    "cDestroy",
    "cWait",
    "cBroadcast",
    "cSignal",
    // miscellany
    "python_string_hash",
    "ve_crc",
    "ve_stream4",
    "ve_stream2",
    "ve_unstream4",
    "ve_unstream2",
    "ve_stream_str",
    "ve_unstream_str",
    "ve_timef",
    "vel_seed_rand",
    "vel_rand",
    "vel_rand_string",
    "vel_time_expand",
    "vel_time_compact",
    "vel_tz_offset",
    // data
    "URL_PROTOCOLS",
    "VERR_PASS",
    "VERR_ASSERT",
    "VERR_NOT_FOUND",
    "VERR_DUPLICATE",
    "VERR_NOMEM",
    "VERR_PARSE",
    "VERR_OUTOFRANGE",
    "VERR_SYSTEM",
    "VERR_IO",
    "VERR_LOCK",
    "VERR_DB",
    "VERR_EXISTS",
};

// ---- The sweep ----

void ExpectReported(const Row &row, const Outcome &got, bool persistent) {
  // Called for runs in which the failure was actually hit, so a success here means that the
  // operation swallowed it.
  switch (row.reports) {
    case Reports::kNoMem:
      EXPECT_FALSE(got.ok);
      ASSERT_NE(got.err, nullptr) << "the failure is reported";
      // Dealt with before verr_match, since VELERR_INTERNAL stands for a missing record and has no
      // code to match. It is acceptable only when later allocations fail too: with a single
      // failure, the allocation for the error record comes afterwards and succeeds.
      if (got.err == VELERR_INTERNAL) {
        EXPECT_TRUE(persistent) << "a record could be had";
        return;
      }
      EXPECT_TRUE(verr_match(got.err, VERR_NOMEM)) << RaiseText(got.err);
      break;
    case Reports::kResult:
      EXPECT_FALSE(got.ok) << "the failure is reported";
      // These functions have no chain to return; one here would mean that the row was declared
      // with the wrong kind of report.
      EXPECT_EQ(got.err, nullptr);
      break;
    case Reports::kNothing: break;
  }
}

void Sweep(const Row &row, bool persistent) {
  SCOPED_TRACE(testing::Message()
               << row.function << " (" << row.setting << "), row at "
               << __FILE__ << ":" << row.line
               << (persistent ? ", every allocation from the nth on fails"
                              : ", the nth allocation fails"));
  // Asked before the first run, because the runs themselves change the answer: once verr_init or
  // the word list has succeeded, there is nothing left to allocate.
  bool allocates = row.allocates == nullptr || row.allocates();
  // Called with n = 1, 2, ... until a run returns false, which happens when the operation finishes
  // before reaching its nth allocation. An operation with three allocations is run four times:
  // three failures and one success.
  int failures = fault_sweep([&](int n) {
    World w(row.line);
    if (row.setup != nullptr)
      row.setup(w);
    // A setup that did not finish leaves a fixture the operation cannot be judged on. The flag
    // covers the whole test, so a fatal failure in an earlier row ends this sweep as well.
    if (testing::Test::HasFatalFailure())
      return false;
    Outcome got;
    bool fired;
    {
      // The scope ends before anything is checked: the checks call the library themselves and need
      // their allocations to succeed. fired has to be read while arm still exists.
      FaultArm arm(n, persistent);
      got = row.op(w);
      fired = arm.fired();
    }
    // The World takes the chain over and releases it at the end of the run. VELERR_INTERNAL is no
    // record to release, so it is left out; got.err keeps it for ExpectReported.
    w.err = got.err == VELERR_INTERNAL ? nullptr : got.err;
    if (fired) {
      ExpectReported(row, got, persistent);
      // Rows that report nothing are excepted, since they state their own expectations in check.
      if (row.reports != Reports::kNothing) {
        EXPECT_EQ(w.out, nullptr) << "no result is handed out";
      }
    } else {
      // The last run of the sweep: the failure was never reached, so the operation must have
      // worked as usual.
      EXPECT_TRUE(got.ok);
      EXPECT_EQ(RaiseText(got.err), "ok");
    }
    if (row.check != nullptr)
      row.check(w, fired);
    // Comes after the row's check, which settles who owns what and may already have destroyed
    // objects of its own.
    ExpectSound(w);
    return fired;
  });
  if (allocates) {
    // Guards the table itself: a row that never reaches an allocation would pass without testing
    // anything. Rows whose allocation happens once per process say so through allocates.
    EXPECT_GT(failures, 0) << "the operation allocates nothing";
  }
#ifdef VEL_LEAK_CHECKS
  // Each check reports every leak so far: only the first names its row.
  static bool leaked = false;
  if (!leaked) {
    // By now the Worlds of the sweep are destroyed, so blocks that nothing points to any more were
    // lost by the operation or its checks. The flag is static and thus shared by both sweeps:
    // after the first report no further check is made.
    leaked = __lsan_do_recoverable_leak_check() != 0;
    EXPECT_FALSE(leaked) << "leaks, see above";
  }
#endif
}

TEST(AllocFailures, EachAllocationFailingInTurn) {
  VEL_REQUIRE_FAULTS();
  // The order of the table counts: verr_init must run before another row can initialise the errors
  // by itself.
  for (const Row &row : kRows)
    Sweep(row, false);
}

TEST(AllocFailures, EveryAllocationFailingFromTheNthOn) {
  VEL_REQUIRE_FAULTS();
  // Runs the same rows with lasting failures, where even the error record cannot be allocated.
  // Rows that fill something once per process find it in place if the other sweep ran first.
  for (const Row &row : kRows)
    Sweep(row, true);
}

// Every exported function is a row of the table or is known to allocate
// nothing, so that a new one cannot slip past the sweep.
TEST(AllocFailures, TableCoversEveryExport) {
  // The lists are found beside this source file, through the path the compiler was given, so the
  // source tree must still be there when the test runs.
  std::string here = __FILE__;
  std::string lists = here.substr(0, here.rfind('/')) + "/exports";
  std::set<std::string> covered(std::begin(kAllocatesNothing),
                                std::end(kAllocatesNothing));
  for (const Row &row : kRows)
    covered.insert(row.function);
  int names = 0;
  for (const auto &entry : fs::directory_iterator(lists)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // Drops a comment that starts with #. Without one, find() gives npos and substr() keeps the
      // whole line.
      line = line.substr(0, line.find('#'));
      // Removes white space anywhere in the line, so indentation, trailing blanks and carriage
      // returns do not make a name look unknown.
      line.erase(std::remove_if(line.begin(), line.end(), isspace), line.end());
      if (line.empty())
        continue;
      names++;
      EXPECT_TRUE(covered.count(line))
          << line << " (" << entry.path().filename().string()
          << ") is neither a row nor known to allocate nothing";
    }
  }
  // Without this an empty directory would let the test pass with nothing compared. A missing
  // directory already fails earlier, as the iterator throws.
  EXPECT_GT(names, 0) << "no export lists in " << lists;
}

}  // namespace
