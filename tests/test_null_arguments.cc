// Every exported function that stores through a pointer argument (a result,
// the object it changes, a callback it calls, a format it reads) refuses a
// null one with VERR_ASSERT naming itself and the argument, instead of
// crashing. (The listing functions refuse a null list in their own words,
// tested with them.)
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <vel_util/vel_util.h>

#include <string>
#include <vector>

namespace {

// Not constant expressions, so that the compiler does not see the null
// formats and outputs these calls hand over on purpose.
const char *volatile null_text = nullptr;
// The volatile qualifies the pointer itself, not what it points to, so each use is a fresh load
// whose value the compiler cannot assume.
char **volatile null_text_out = nullptr;

// Turns ordinary arguments into the va_list that string_appendvf takes, so that a table row can
// call it in one expression. The error is handed back as it came, with no frame added, because the
// test expects string_appendvf itself at the head of the chain.
VELERR *appendvf(STRING *str, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = string_appendvf(str, fmt, ap);
  // The result waits in err because va_end has to run before the return, on a refusal as well.
  va_end(ap);
  return err;
}

// The same bridge for hdf_set_valuevf. It too must return the error untouched, or the check of
// err->function and err->next would see this helper's work.
VELERR *set_valuevf(HDF *hdf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VELERR *err = hdf_set_valuevf(hdf, fmt, ap);
  va_end(ap);
  return err;
}

// Compares nothing and calls all items equal. The uListSort row with a null list needs a
// comparison that is not null, so that the list is what gets refused.
int by_name(const void *, const void *) { return 0; }

// call(ed) on an edit of a small text, closed afterwards.
VELERR *on_edit(VELERR *(*call)(HDF_EDIT *ed)) {
  HDF_EDIT *ed = nullptr;
  VELERR *err = hdf_edit_open_string(&ed, "a = 1\n", 0);
  // A failed open goes back as the result. Its message is not the one the row expects, so the row
  // fails instead of calling on with no edit.
  if (err != nullptr)
    return err;
  // The error is kept while the edit is closed, so a refused call does not leak the edit, and the
  // test reads the error after the edit is gone.
  err = call(ed);
  hdf_edit_close(&ed);
  return err;
}

// What a call may reach: a dataset, a list and a string that hold something.
struct Objects {
  HDF *hdf;
  ULIST *list;
  // Held by value, unlike the dataset and the list: it needs string_init before use, and
  // string_clear at the end releases its contents but not the struct.
  STRING str;
  // A valid place for uListPop and uListGet to store to when their list is null. It starts null
  // and must still be null after the call.
  void *item;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

// One expected refusal. Both names go into the trace and into the expected message: "uListPop" and
// "data" give "Invalid call to uListPop: NULL data".
struct Refusal {
  const char *function;
  const char *argument;
  // A plain function pointer, so the lambdas in the table cannot capture anything; whatever a call
  // needs reaches it through o.
  VELERR *(*call)(Objects &o);
};

TEST(NullArguments, RefusedWithAnAssertionNamingTheFunction) {
  // Both tests call this, so each can run alone. When they share a process the second call must
  // succeed too.
  ASSERT_EQ(verr_init(), nullptr);
  // A function with several guarded pointers has a row for each. Where a row passes more than one
  // null, the expected message settles which is named: hdf_edit_open_options(&ed, nullptr,
  // nullptr) must name path, not the options.
  const std::vector<Refusal> rows = {
      // The dataset.
      {"hdf_init", "hdf", [](Objects &) { return hdf_init(nullptr); }},
      {"hdf_get_copy", "value",
       [](Objects &o) { return hdf_get_copy(o.hdf, "a", nullptr, "d"); }},
      {"hdf_get_node", "ret",
       [](Objects &o) { return hdf_get_node(o.hdf, "a", nullptr); }},
      {"hdf_get_int64", "out",
       [](Objects &o) { return hdf_get_int64(o.hdf, "a", 0, nullptr); }},
      {"hdf_get_double", "out",
       [](Objects &o) { return hdf_get_double(o.hdf, "a", 0, nullptr); }},
      {"hdf_get_bool", "out",
       [](Objects &o) { return hdf_get_bool(o.hdf, "a", 0, nullptr); }},
      {"hdf_set_valuef", "fmt",
       [](Objects &o) { return hdf_set_valuef(o.hdf, null_text, 0); }},
      {"hdf_set_valuevf", "fmt",
       [](Objects &o) { return set_valuevf(o.hdf, null_text, 0); }},
      {"hdf_sort_obj", "compare",
       [](Objects &o) { return hdf_sort_obj(o.hdf, nullptr); }},
      {"hdf_dump_str", "str",
       [](Objects &o) { return hdf_dump_str(o.hdf, nullptr, 0, nullptr); }},
      {"hdf_dump_format", "fp",
       [](Objects &o) { return hdf_dump_format(o.hdf, 0, nullptr); }},
      {"hdf_write_string", "s",
       [](Objects &o) { return hdf_write_string(o.hdf, nullptr); }},
      {"hdf_search_path", "full",
       [](Objects &o) { return hdf_search_path(o.hdf, "a", nullptr); }},
      {"_hdf_hash_level", "hdf",
       [](Objects &) { return _hdf_hash_level(nullptr); }},
      // Edits.
      {"hdf_edit_open", "ed",
       [](Objects &) { return hdf_edit_open(nullptr, "f.hdf", 0); }},
      {"hdf_edit_open", "path",
       [](Objects &) {
         // A real place for the result, so that path is what gets refused. The row closes nothing,
         // relying on a refused open to leave no edit.
         HDF_EDIT *ed = nullptr;
         return hdf_edit_open(&ed, nullptr, 0);
       }},
      {"hdf_edit_open_options", "ed",
       [](Objects &) {
         return hdf_edit_open_options(nullptr, "f.hdf", nullptr);
       }},
      {"hdf_edit_open_options", "path",
       [](Objects &) {
         HDF_EDIT *ed = nullptr;
         return hdf_edit_open_options(&ed, nullptr, nullptr);
       }},
      {"hdf_edit_open_string", "ed",
       [](Objects &) { return hdf_edit_open_string(nullptr, "a = 1\n", 0); }},
      {"hdf_edit_open_string", "text",
       [](Objects &) {
         HDF_EDIT *ed = nullptr;
         return hdf_edit_open_string(&ed, nullptr, 0);
       }},
      {"hdf_edit_open_string_options", "ed",
       [](Objects &) {
         return hdf_edit_open_string_options(nullptr, "a = 1\n", nullptr);
       }},
      {"hdf_edit_open_string_options", "text",
       [](Objects &) {
         HDF_EDIT *ed = nullptr;
         return hdf_edit_open_string_options(&ed, nullptr, nullptr);
       }},
      {"hdf_edit_text", "ed",
       [](Objects &) {
         char *text = nullptr;
         return hdf_edit_text(nullptr, &text);
       }},
      {"hdf_edit_text", "text",
       [](Objects &) {
         // Needs an open edit, since a null ed would be refused in place of text. The inner lambda
         // captures nothing and so converts to the pointer on_edit takes.
         return on_edit(
             [](HDF_EDIT *ed) { return hdf_edit_text(ed, nullptr); });
       }},
      {"hdf_edit_set", "ed",
       [](Objects &) { return hdf_edit_set(nullptr, "a", "1"); }},
      {"hdf_edit_set", "name",
       [](Objects &) {
         return on_edit(
             [](HDF_EDIT *ed) { return hdf_edit_set(ed, nullptr, "1"); });
       }},
      {"hdf_edit_set", "value",
       [](Objects &) {
         // A null value has to be refused like a null name; it is not a way to delete the entry.
         return on_edit(
             [](HDF_EDIT *ed) { return hdf_edit_set(ed, "a", nullptr); });
       }},
      {"hdf_edit_del", "ed",
       [](Objects &) { return hdf_edit_del(nullptr, "a"); }},
      {"hdf_edit_del", "name",
       [](Objects &) {
         return on_edit([](HDF_EDIT *ed) { return hdf_edit_del(ed, nullptr); });
       }},
      {"hdf_edit_commit", "ed",
       [](Objects &) { return hdf_edit_commit(nullptr); }},
      // Lists and the hash table.
      {"uListInit", "ul", [](Objects &) { return uListInit(nullptr, 0, 0); }},
      {"uListvInit", "ul",
       [](Objects &) { return uListvInit(nullptr, nullptr); }},
      {"uListAppend", "ul",
       [](Objects &) { return uListAppend(nullptr, nullptr); }},
      {"uListPop", "ul", [](Objects &o) { return uListPop(nullptr, &o.item); }},
      {"uListPop", "data",
       [](Objects &o) { return uListPop(o.list, nullptr); }},
      {"uListInsert", "ul",
       [](Objects &) { return uListInsert(nullptr, 0, nullptr); }},
      {"uListDelete", "ul",
       [](Objects &) { return uListDelete(nullptr, 0, nullptr); }},
      {"uListGet", "ul",
       [](Objects &o) { return uListGet(nullptr, 0, &o.item); }},
      {"uListGet", "data",
       [](Objects &o) { return uListGet(o.list, 0, nullptr); }},
      {"uListSet", "ul",
       [](Objects &) { return uListSet(nullptr, 0, nullptr); }},
      {"uListReverse", "ul", [](Objects &) { return uListReverse(nullptr); }},
      {"uListSort", "ul",
       [](Objects &) { return uListSort(nullptr, by_name); }},
      {"uListSort", "compare",
       [](Objects &o) { return uListSort(o.list, nullptr); }},
      {"ve_hash_init", "hash",
       [](Objects &) {
         return ve_hash_init(nullptr, ve_hash_str_hash, ve_hash_str_comp);
       }},
      {"ve_hash_insert", "hash",
       [](Objects &) { return ve_hash_insert(nullptr, nullptr, nullptr); }},
      // Strings.
      {"string_set", "str", [](Objects &) { return string_set(nullptr, "a"); }},
      {"string_append", "str",
       [](Objects &) { return string_append(nullptr, "a"); }},
      {"string_appendn", "str",
       [](Objects &) { return string_appendn(nullptr, "a", 1); }},
      {"string_append_char", "str",
       [](Objects &) { return string_append_char(nullptr, 'a'); }},
      {"string_appendf", "str",
       [](Objects &) { return string_appendf(nullptr, "%d", 1); }},
      {"string_appendf", "fmt",
       [](Objects &o) { return string_appendf(&o.str, null_text, 0); }},
      {"string_appendvf", "str",
       [](Objects &) { return appendvf(nullptr, "%d", 1); }},
      {"string_appendvf", "fmt",
       [](Objects &o) { return appendvf(&o.str, null_text, 0); }},
      {"string_array_split", "list",
       [](Objects &) {
         // A writable array, because C++ does not let a string literal pass as a plain char *.
         char piece[] = "a,b";
         return string_array_split(nullptr, piece, ",", 10);
       }},
      {"string_readline", "str",
       [](Objects &) { return string_readline(nullptr, stdin); }},
      {"string_readline", "fp",
       [](Objects &o) { return string_readline(&o.str, nullptr); }},
      {"vels_escape", "out",
       [](Objects &) {
         return vels_escape(reinterpret_cast<const unsigned char *>("a"), 1,
                            '%', "", null_text_out);
       }},
      {"vels_js_escape", "out",
       [](Objects &) { return vels_js_escape("a", null_text_out); }},
      {"vels_url_escape", "out",
       [](Objects &) { return vels_url_escape("a", null_text_out, nullptr); }},
      {"vels_html_escape", "out",
       [](Objects &) { return vels_html_escape("a", 1, null_text_out); }},
      {"vels_url_validate", "out",
       [](Objects &) { return vels_url_validate("http://a", null_text_out); }},
      {"vels_var_escape", "out",
       [](Objects &) {
         return vels_var_escape(VELS_CONTEXT_HTML, "a", null_text_out);
       }},
      // Files and locks.
      {"ve_load_file_len", "str",
       [](Objects &) {
         // With a valid len and a path that can be opened, the null str is the one thing left to
         // refuse.
         int len = 0;
         return ve_load_file_len("/dev/null", nullptr, &len);
       }},
      {"ve_load_file", "str",
       [](Objects &) { return ve_load_file("/dev/null", nullptr); }},
      {"fCreate", "lock",
       [](Objects &) {
         char path[] = "/nonexistent/lock";
         return fCreate(nullptr, path);
       }},
      {"fFind", "lock", [](Objects &) { return fFind(nullptr, "/dev/null"); }},
      {"mCreate", "mutex", [](Objects &) { return mCreate(nullptr); }},
      {"mLock", "mutex", [](Objects &) { return mLock(nullptr); }},
      {"mUnlock", "mutex", [](Objects &) { return mUnlock(nullptr); }},
      {"cCreate", "cond", [](Objects &) { return cCreate(nullptr); }},
      {"cWait", "cond", [](Objects &o) { return cWait(nullptr, &o.mutex); }},
      {"cWait", "mutex", [](Objects &o) { return cWait(&o.cond, nullptr); }},
      {"cBroadcast", "cond", [](Objects &) { return cBroadcast(nullptr); }},
      {"cSignal", "cond", [](Objects &) { return cSignal(nullptr); }},
      // Errors.
      {"verr_register", "type_out",
       [](Objects &) { return verr_register(nullptr, "Mine"); }},
  };
  for (const Refusal &row : rows) {
    // All rows fail on the same source lines, so the trace tells which one it was, as in "cWait
    // with NULL mutex".
    SCOPED_TRACE(std::string(row.function) + " with NULL " + row.argument);
    // Built anew for each row, so that damage done by one call cannot show up in the next. The
    // initializers follow the order of the fields.
    Objects o = {nullptr,
                 nullptr,
                 {},
                 nullptr,
                 PTHREAD_MUTEX_INITIALIZER,
                 PTHREAD_COND_INITIALIZER};
    ASSERT_EQ(hdf_init(&o.hdf), nullptr);
    // b goes in before a on purpose: the check below that the first child is still b would catch a
    // hdf_sort_obj that reordered the dataset despite its null compare.
    ASSERT_EQ(hdf_set_value(o.hdf, "b", "2"), nullptr);
    ASSERT_EQ(hdf_set_value(o.hdf, "a", "1"), nullptr);
    // The null ends the argument list, so the list holds one item, the dataset itself. It borrows
    // that pointer; o.hdf remains the owner.
    ASSERT_EQ(uListvInit(&o.list, o.hdf, nullptr), nullptr);
    string_init(&o.str);
    ASSERT_EQ(string_set(&o.str, "kept"), nullptr);

    VELERR *err = row.call(o);
    ASSERT_NE(err, nullptr);
    // These two checks are fatal because the lines below read fields of err, and VELERR_INTERNAL
    // is a marker, not a record to read.
    ASSERT_NE(err, VELERR_INTERNAL);
    // The refusal is the raise of the function called, with no frame over it.
    EXPECT_EQ(err->type, VERR_ASSERT);
    EXPECT_STREQ(err->function, row.function);
    // The std::string on the right makes this a comparison of text, not of addresses.
    EXPECT_EQ(err->message, "Invalid call to " + std::string(row.function) +
                                ": NULL " + row.argument);
    EXPECT_EQ(err->next, nullptr);
    // Releases the error, so every look at its fields has to come before this.
    verr_ignore(&err);
    // Nothing the call could reach was changed.
    EXPECT_STREQ(hdf_obj_name(hdf_obj_child(o.hdf)), "b");
    // The default is null, so a lost entry would show as a mismatch with "1".
    EXPECT_STREQ(hdf_get_value(o.hdf, "a", nullptr), "1");
    // A uListPop that removed the item before finding data null would leave 0 here.
    EXPECT_EQ(uListLength(o.list), 1);
    EXPECT_STREQ(o.str.buffer, "kept");
    EXPECT_EQ(o.item, nullptr);
    string_clear(&o.str);
    // Flags of 0 leave the item alone. It is o.hdf, which hdf_destroy releases next;
    // ULIST_FREE_ITEMS here would release it twice.
    uListDestroy(&o.list, 0);
    hdf_destroy(&o.hdf);
  }
}

// These calls return a length or a pointer, so a null format can only show as 0 or null, with no
// error to inspect.
TEST(NullArguments, FunctionsWithoutAnErrorResultDoNothing) {
  ASSERT_EQ(verr_init(), nullptr);
  // A marker that is neither null nor a usable address, and is never dereferenced. If
  // isprintf_alloc left block alone it would still be 1, so the null found afterwards proves that
  // the call stored it.
  char *block = reinterpret_cast<char *>(1);
  EXPECT_EQ(isprintf_alloc(&block, null_text, 0), 0);
  EXPECT_EQ(block, nullptr);
  // The reverse case: the format is good and there is nowhere to put the block, so the length must
  // be 0 as well.
  EXPECT_EQ(isprintf_alloc(nullptr, "%d", 1), 0);
  EXPECT_EQ(sprintf_alloc(null_text, 0), nullptr);
  EXPECT_EQ(nsprintf_alloc(8, null_text, 0), nullptr);
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  ASSERT_EQ(hdf_set_value(hdf, "a", "1"), nullptr);
  // The dataset has an entry, so the null result comes from the missing format and not from an
  // empty dataset.
  EXPECT_EQ(hdf_get_valuef(hdf, null_text, 0), nullptr);
  hdf_destroy(&hdf);
  // As hdf_destroy and ve_hash_destroy, a destroy of nothing is no failure.
  EXPECT_EQ(uListDestroy(nullptr, ULIST_FREE_ITEMS), nullptr);
  // A real release function is passed, which leaves the list as the one null argument. The null
  // result means success.
  EXPECT_EQ(uListDestroyFunc(nullptr, free), nullptr);
}

}  // namespace
