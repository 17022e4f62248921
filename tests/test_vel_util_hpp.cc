// Tests of the C++ layer: ownership of chains, datasets and strings (no leak
// shows under LeakSanitizer, no double release under AddressSanitizer, a
// moved-from owner is empty), that members return what the C calls do, node
// handles, typed results, and places of read failures. Built as C++17 and
// as C++20.
#include <vel_util/vel_util.hpp>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "hdf_check.h"

namespace {

// A chain of two pass frames in front of a raise record.
VELERR *sample_chain() {
  // The innermost call runs first, so the raise makes the chain and the two passes wrap it. The
  // caller owns the result and must release it, which the tests do by handing it to a vel::Error.
  return verr_pass_ctx(
      verr_pass(verr_raise(VERR_NOT_FOUND, "Path %s not found", "x.hdf")),
      "In file %s:%d", "main.hdf", 5);
}

// Gives the text the C functions produce, as the reference for the C++ members. It only borrows
// the chain: err is still owned by the caller and can be rendered again.
std::string c_rendering(VELERR *err, bool traceback) {
  STRING str;
  string_init(&str);
  if (traceback)
    verr_error_traceback(err, &str);
  else
    verr_error_string(err, &str);
  // The buffer can be null when nothing was appended, and a std::string must not be built from a
  // null pointer, so an empty literal stands in. The copy has to be taken before string_clear
  // gives up the buffer.
  std::string text(str.buffer != nullptr ? str.buffer : "",
                   static_cast<size_t>(str.length));
  string_clear(&str);
  return text;
}

class VelUtilHpp : public testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test raises or matches
  // errors without a successful verr_init.
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

TEST_F(VelUtilHpp, ErrorRendersLikeTheCFunctions) {
  VELERR *chain = sample_chain();
  // Both reference texts are taken while the chain is still a raw pointer, because the vel::Error
  // built below becomes its owner and releases it at the end of the scope.
  std::string summary = c_rendering(chain, false);
  std::string traceback = c_rendering(chain, true);
  vel::Error err(chain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.summary(), summary);
  // The summary is the type and message of the raise alone; the two pass frames show up only in
  // the traceback.
  EXPECT_EQ(err.summary(), "NotFoundError: Path x.hdf not found");
  EXPECT_EQ(err.traceback(), traceback);
  EXPECT_TRUE(err.matches(VERR_NOT_FOUND));
  EXPECT_FALSE(err.matches(VERR_IO));

  // An Error that holds nothing means success, tests as false and renders as empty text.
  vel::Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.summary(), "");
  EXPECT_EQ(ok.traceback(), "");

  vel::Error internal(VELERR_INTERNAL);
  EXPECT_TRUE(internal);
  EXPECT_EQ(internal.summary(), "Internal error");
}  // internal is left alone by the release, like verr_ignore does

TEST_F(VelUtilHpp, ErrorOwnershipMovesAndReleases) {
  vel::Error a(sample_chain());
  // Kept only for comparing addresses: a move has to hand over this very chain, not a copy of it.
  VELERR *raw = a.get();

  vel::Error b(std::move(a));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_FALSE(a);
  EXPECT_EQ(a.get(), nullptr);  // NOLINT(clang-analyzer-cplusplus.Move): same
  EXPECT_EQ(b.get(), raw);

  vel::Error c(verr_raise(VERR_IO, "replaced"));
  c = std::move(b);  // releases the IO chain
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get(), raw);
  vel::Error &same = c;  // through a reference, which clang does not flag
  // A move assignment that released its target before looking at the source would free the very
  // chain it is about to keep.
  c = std::move(same);   // self-assignment keeps the chain
  EXPECT_EQ(c.get(), raw);

  // After release() the wrapper no longer frees the chain, so the test must do it with verr_ignore
  // or it would leak.
  VELERR *taken = c.release();
  EXPECT_FALSE(c);
  EXPECT_EQ(taken, raw);
  verr_ignore(&taken);

  c.reset(verr_raise(VERR_PARSE, "one"));
  c.reset(verr_raise(VERR_PARSE, "two"));  // releases "one"
  EXPECT_EQ(c.summary(), "ParseError: two");
  c.reset();
  EXPECT_FALSE(c);
}

TEST_F(VelUtilHpp, StringOwnershipMovesAndReleases) {
  vel::String s;
  EXPECT_TRUE(s.empty());
  // c_str() gives an empty string rather than null even though nothing has been allocated yet.
  EXPECT_STREQ(s.c_str(), "");
  ASSERT_EQ(string_append(s.get(), "hello"), nullptr);
  EXPECT_EQ(s.view(), "hello");
  EXPECT_EQ(s.size(), 5u);

  vel::String t(std::move(s));
  // The moved-from state is under test.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(s.get()->buffer, nullptr);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.str(), "hello");

  vel::String u;
  ASSERT_EQ(string_append(u.get(), "old"), nullptr);
  u = std::move(t);  // clears "old"
  // The moved-from state is under test.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_EQ(t.get()->buffer, nullptr);
  EXPECT_EQ(u.str(), "hello");

  // release() passes the heap buffer to the caller, who must free() it, and leaves the STRING
  // empty but usable, as the append below shows.
  char *buffer = u.release();
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(u.get()->buffer, nullptr);
  free(buffer);

  ASSERT_EQ(string_append(u.get(), "again"), nullptr);
  u.clear();
  EXPECT_TRUE(u.empty());
}

TEST_F(VelUtilHpp, HdfOwnershipMovesAndDestroys) {
  // Without init() there is no dataset behind the owner, so reads fall back to the default.
  vel::Hdf empty;
  EXPECT_FALSE(empty);
  EXPECT_STREQ(empty.get_value("a", "default"), "default");
  EXPECT_TRUE(empty.set_value("a", "1"));  // no dataset: the C call refuses

  vel::Hdf a;
  // A vel::Error is true only when it holds a failure, so ASSERT_FALSE around a call means that
  // the call must succeed.
  ASSERT_FALSE(a.init());
  ASSERT_FALSE(a.set_value("x.y", "1"));
  HDF *root = a.get();

  vel::Hdf b(std::move(a));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), root);
  EXPECT_STREQ(b.get_value("x.y"), "1");

  vel::Hdf c;
  ASSERT_FALSE(c.init());
  ASSERT_FALSE(c.set_value("other", "2"));
  c = std::move(b);  // destroys c's own dataset
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is under test
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get(), root);

  ASSERT_FALSE(c.init());  // destroys root, starts over
  // The x.y set earlier lived in the old dataset, so its absence shows that init() started an
  // empty one rather than keeping the old tree.
  EXPECT_EQ(c.get_obj("x"), nullptr);

  // The released pointer must find a new owner. The adopting Hdf destroys it once, while c
  // destroys nothing.
  HDF *taken = c.release();
  EXPECT_FALSE(c);
  vel::Hdf adopted(taken);
  EXPECT_EQ(adopted.get(), taken);
  EXPECT_TRUE(HdfConsistent(adopted.get()));
}

TEST_F(VelUtilHpp, HdfMembersCallTheCInterface) {
  vel::Hdf h;
  ASSERT_FALSE(h.init());
  ASSERT_FALSE(h.set_value("a.b", "1"));
  ASSERT_FALSE(h.set_int_value("a.n", 42));
  ASSERT_FALSE(h.set_symlink("l", "a.b"));
  ASSERT_FALSE(h.set_copy("c", "a.b"));
  ASSERT_FALSE(h.set_attr("a.b", "k", "v"));
  // Reading through the link l reaches a.b, whereas c below holds its own copy of the value.
  EXPECT_STREQ(h.get_value("l"), "1");
  EXPECT_EQ(h.get_int_value("a.n", 0), 42);
  EXPECT_STREQ(h.get_value("c"), "1");
  ASSERT_NE(h.get_attr("a.b"), nullptr);
  EXPECT_STREQ(h.get_attr("a.b")->value, "v");
  // get_child gives the first child. That is b, because a.b was set before a.n.
  ASSERT_NE(h.get_child("a"), nullptr);
  EXPECT_STREQ(h.get_child("a")->name, "b");

  vel::Error missing = h.set_copy("d", "nowhere");
  EXPECT_TRUE(missing.matches(VERR_NOT_FOUND));

  vel::Hdf other;
  ASSERT_FALSE(other.init());
  // The subtree is copied from one dataset into another. Removing a from h further down must not
  // disturb it, which is why copied.b is read again after the removal.
  ASSERT_FALSE(other.copy("copied", h.get_obj("a")));
  EXPECT_STREQ(other.get_value("copied.b"), "1");
  EXPECT_TRUE(HdfConsistent(other.get()));

  ASSERT_FALSE(h.remove_tree("a"));
  EXPECT_EQ(h.get_obj("a"), nullptr);
  EXPECT_STREQ(other.get_value("copied.b"), "1");
  EXPECT_TRUE(HdfConsistent(h.get()));
}

TEST_F(VelUtilHpp, HdfReadsAndWrites) {
  TempDir dir("hpp");
  std::string path = dir.file("hpp.hdf");

  vel::Hdf h;
  ASSERT_FALSE(h.init());
  ASSERT_FALSE(h.read_string("a = 1\nb {\n  c = 2\n}\n"));
  vel::String text;
  ASSERT_FALSE(h.dump_str(nullptr, HDF_DUMP_PATHS, text));
  // With path output each value gets one line under its full path. Node b has no value of its own
  // and so appears only as the front of b.c.
  EXPECT_EQ(text.view(), "a = 1\nb.c = 2\n");
  ASSERT_FALSE(h.write_file_atomic(path.c_str()));

  vel::Hdf back;
  ASSERT_FALSE(back.init());
  ASSERT_FALSE(back.read_file(path.c_str()));
  EXPECT_STREQ(back.get_value("b.c"), "2");
  // An include line in a string is a parse error here, although the reader accepts one in a file.
  vel::Error err = back.read_string("#include \"x\"\n");
  EXPECT_TRUE(err.matches(VERR_PARSE));
  // With the ignore flag the same include line is passed over, and reading goes on to the line
  // after it.
  EXPECT_FALSE(back.read_string_ignore("#include \"x\"\nd = 4\n", true));
  EXPECT_STREQ(back.get_value("d"), "4");
  ASSERT_FALSE(back.write_file(path.c_str()));
}

// ---- Node handles, typed values, places ----

// A null C string cannot become a std::string or a std::string_view.
static_assert(std::is_same_v<
              decltype(std::declval<vel::Hdf &>().get_value("a")), vel::CStr>);
// Building a std::string from a null pointer is undefined behaviour. Implicit conversion, explicit
// construction and assignment are separate routes to it, so each one is checked to be closed.
static_assert(!std::is_convertible_v<vel::CStr, std::string>);
static_assert(!std::is_constructible_v<std::string, vel::CStr>);
static_assert(!std::is_convertible_v<vel::CStr, std::string_view>);
static_assert(!std::is_constructible_v<std::string_view, vel::CStr>);
static_assert(!std::is_assignable_v<std::string &, vel::CStr>);
// The conversion to a plain pointer stays open, since a const char pointer can carry the null on
// to C code.
static_assert(std::is_convertible_v<vel::CStr, const char *>);

// The entries are chosen for their edge cases: big is above the int maximum of 2147483647 but fits
// in 64 bits, empty has a value of length zero, bare has no value at all, and alias is a link to
// service.
constexpr char kConfig[] =
    "service [proto=tcp, backlog=128] {\n"
    "  name = pastebin\n"
    "  workers = 4\n"
    "  debug = yes\n"
    "  ratio = 0.75\n"
    "  big = 3000000000\n"
    "  empty =\n"
    "  bare {\n"
    "  }\n"
    "}\n"
    "alias : service\n";

class Nodes : public VelUtilHpp {
 protected:
  void SetUp() override {
    // The base set-up comes first because it runs verr_init, which the error-returning calls below
    // rely on.
    VelUtilHpp::SetUp();
    ASSERT_FALSE(hdf_.init());
    ASSERT_FALSE(hdf_.read_string(kConfig));
  }
  // Owns the tree that the nodes and string views in these tests point into, so it has to outlive
  // them.
  vel::Hdf hdf_;
};

// Copies the child names, in the order of the tree, into strings that can be compared as a whole
// list.
std::vector<std::string> names(vel::Node node) {
  std::vector<std::string> out;
  for (vel::Node c : node.children())
    out.emplace_back(c.name());
  return out;
}

TEST_F(Nodes, HandlesNameValueAttributesAndChildren) {
  vel::Node service = hdf_.child("service");
  ASSERT_TRUE(service);
  EXPECT_EQ(service.name(), "service");
  // A node without a value gives nullopt, which is kept apart from a value that is present but
  // empty.
  EXPECT_EQ(service.value(), std::nullopt);
  EXPECT_EQ(service.attr("proto"), "tcp");
  EXPECT_EQ(service.attr("backlog"), "128");
  EXPECT_EQ(service.attr("none"), std::nullopt);
  std::vector<std::string> attrs;
  for (vel::Attr a : service.attrs())
    attrs.push_back(std::string(a.key) + "=" + std::string(a.value));
  EXPECT_EQ(attrs, (std::vector<std::string>{"proto=tcp", "backlog=128"}));
  EXPECT_EQ(names(service),
            (std::vector<std::string>{"name", "workers", "debug", "ratio",
                                      "big", "empty", "bare"}));

  EXPECT_EQ(service.child("name").value(), "pastebin");
  EXPECT_EQ(service.child("empty").value(), "");  // a value, empty
  EXPECT_EQ(service.child("bare").value(), std::nullopt);
  EXPECT_TRUE(service.child("bare").children().empty());
  // An empty path names the node it is asked of.
  EXPECT_EQ(service.child(""), service);
  EXPECT_EQ(hdf_.root().name(), "");

  // A path need not end in a NUL: here it is the front of a longer text.
  std::string_view text = "service.name.more";
  // The first 12 characters are exactly "service.name" (7 + 1 + 4). A lookup that ran on to the
  // NUL would search for service.name.more and find nothing.
  EXPECT_EQ(hdf_.child(text.substr(0, 12)).value(), "pastebin");
  // A NUL inside a path names no node, rather than the part before it.
  EXPECT_FALSE(hdf_.child(std::string_view("service\0.name", 13)));

  // A link leads to its target's value and children.
  vel::Node alias = hdf_.child("alias");
  EXPECT_EQ(names(alias), names(service));
  // Both paths must reach the same node in memory, not merely nodes with equal contents.
  EXPECT_EQ(hdf_.child("alias.workers").get(), service.child("workers").get());

  // An empty handle finds nothing.
  vel::Node none = hdf_.child("no.such");
  EXPECT_FALSE(none);
  EXPECT_EQ(none.name(), "");
  EXPECT_EQ(none.value(), std::nullopt);
  EXPECT_EQ(none.attr("proto"), std::nullopt);
  EXPECT_FALSE(none.child("x"));
  EXPECT_TRUE(none.children().empty());
  EXPECT_TRUE(none.attrs().empty());
}

TEST_F(Nodes, LongPathsAreCopiedWhole) {
  // Dots at the odd positions turn the 301 characters into 151 levels named a, joined by 150 dots.
  std::string path(301, 'a');
  for (size_t i = 1; i < path.size(); i += 2)
    path[i] = '.';
  ASSERT_FALSE(hdf_.set_value(path.c_str(), "deep"));
  EXPECT_EQ(hdf_.child(path).value(), "deep");
  EXPECT_EQ(hdf_.get<std::string_view>(path).value_or("none"), "deep");
  // Differs from the stored path only in its last character. A lookup that cut the path short
  // would land on one of the existing upper levels and wrongly return a node.
  EXPECT_FALSE(hdf_.child(path.substr(0, 300) + "b"));
}

// The outcome of a get as text: the value, or the type of the failure.
template <class T>
std::string outcome(const vel::Result<T> &r) {
  // A failure of some other type gives its full summary, so a row that fails for an unexpected
  // reason shows what happened.
  if (!r)
    return r.error().matches(VERR_NOT_FOUND)    ? "not found"
           : r.error().matches(VERR_PARSE)      ? "parse"
           : r.error().matches(VERR_OUTOFRANGE) ? "range"
                                                : r.error().summary();
  // PrintToString puts quotes around string views and writes bools as true or false, which is why
  // the expected texts below look that way.
  return testing::PrintToString(*r);
}

TEST_F(Nodes, TypedGets) {
  vel::Node s = hdf_.child("service");
  // Each row evaluates one get and stores its outcome as text, so gets of different types fit in
  // one table. A default replaces only a missing value: bare counts as missing, while empty has a
  // value that fails to parse as a number.
  const struct {
    int line;
    std::string got;
    const char *want;
  } rows[] = {
      {__LINE__, outcome(s.get<std::string_view>("name")), "\"pastebin\""},
      {__LINE__, outcome(s.get<std::string_view>("none")), "not found"},
      {__LINE__, outcome(s.get<std::string_view>("bare")), "not found"},
      {__LINE__, outcome(s.get<std::string_view>("none", "d")), "\"d\""},
      {__LINE__, outcome(s.get<int>("workers")), "4"},
      {__LINE__, outcome(s.get<int>("none", 8)), "8"},
      {__LINE__, outcome(s.get<int>("name")), "parse"},
      {__LINE__, outcome(s.get<int>("name", 8)),
       "parse"},  // a default is no excuse
      {__LINE__, outcome(s.get<int>("big")), "range"},
      {__LINE__, outcome(s.get<int64_t>("big")), "3000000000"},
      {__LINE__, outcome(s.get<int64_t>("ratio")), "parse"},
      {__LINE__, outcome(s.get<double>("ratio")), "0.75"},
      {__LINE__, outcome(s.get<double>("none", 1.5)), "1.5"},
      {__LINE__, outcome(s.get<double>("empty")), "parse"},
      {__LINE__, outcome(s.get<bool>("debug")), "true"},
      {__LINE__, outcome(s.get<bool>("none", false)), "false"},
      {__LINE__, outcome(s.get<bool>("workers")), "parse"},
      {__LINE__, outcome(hdf_.get<int>("alias.workers")), "4"},
      {__LINE__, outcome(hdf_.get<int>("service.workers", 1)), "4"},
      {__LINE__, outcome(vel::Node().get<int>("x")), "not found"},
      {__LINE__, outcome(vel::Node().get<int>("x", 3)), "3"},
  };
  for (const auto &row : rows) {
    // The comparison sits in one loop for all rows, so the recorded line is what leads from a
    // failure back to its row.
    SCOPED_TRACE(testing::Message() << "row at line " << row.line);
    EXPECT_EQ(row.got, row.want);
  }

  // The limits themselves must be accepted, here with white space around the number and, for the
  // minimum, in hexadecimal: 0x80000000 is 2147483648, which negated is the smallest int. One
  // above the maximum must be refused.
  ASSERT_FALSE(hdf_.set_value("lim.max", " 2147483647\n"));
  ASSERT_FALSE(hdf_.set_value("lim.min", "-0x80000000"));
  ASSERT_FALSE(hdf_.set_value("lim.over", "2147483648"));
  EXPECT_EQ(hdf_.get<int>("lim.max").value(), std::numeric_limits<int>::max());
  EXPECT_EQ(hdf_.get<int>("lim.min").value(), std::numeric_limits<int>::min());
  vel::Result<int> over = hdf_.get<int>("lim.over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().summary(),
            "RangeError: lim.over: \"2147483648\" is out of range for int");
  EXPECT_EQ(hdf_.get<int>("service.name").error().summary(),
            "ParseError: service.name: \"pastebin\" is not an integer");
  EXPECT_EQ(hdf_.get<int>("no.such").error().summary(),
            "NotFoundError: no.such: no such value");
}

TEST_F(Nodes, ResultsHoldAValueOrAnError) {
  vel::Result<int> ok = hdf_.get<int>("service.workers");
  EXPECT_TRUE(ok.has_value());
  // A result that holds a value still answers error(), with an Error that is empty and so false.
  EXPECT_FALSE(ok.error());
  EXPECT_EQ(*ok, 4);
  EXPECT_EQ(ok.value_or(9), 4);

  vel::Result<int> bad = hdf_.get<int>("service.name");
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(bad.value_or(9), 9);
  // Moves the error out of the result, so err is now the owner that releases it.
  vel::Error err = bad.take_error();
  EXPECT_TRUE(err.matches(VERR_PARSE));
  EXPECT_TRUE(bad.has_value());  // handed over: the result holds int()
  EXPECT_EQ(*bad, 0);

  vel::Result<std::string_view> view =
      hdf_.get<std::string_view>("service.name");
  EXPECT_EQ(view->size(), 8u);
  vel::Result<bool> moved =
      vel::Result<bool>(vel::Error(verr_raise(VERR_IO, "x")));
  // Moving a result takes its error along.
  vel::Result<bool> to = std::move(moved);
  EXPECT_TRUE(to.error().matches(VERR_IO));
  // The statement runs in a child process, so the abort does not end the test run. The empty
  // pattern accepts whatever the child prints.
  EXPECT_DEATH((void)to.value(), "");
}

// Returns an owner by value, so each call below works on a temporary that is destroyed at the end
// of its full expression.
vel::Hdf config() {
  vel::Hdf h;
  // The || stops at the first failure, so nothing is read into a dataset that was not set up.
  // ASSERT macros cannot be used in a function that returns a value, hence ADD_FAILURE.
  if (h.init() || h.read_string(kConfig))
    ADD_FAILURE() << "config not read";
  return h;
}

// A temporary owner still gives what is copied out of it; the views and
// pointers it would give are refused by the compiler (compile_fail/).
TEST_F(Nodes, TemporaryOwnersGiveCopiedValues) {
  EXPECT_EQ(config().get<int>("service.workers").value_or(0), 4);
  EXPECT_EQ(config().get<int64_t>("service.big").value_or(0), 3000000000);
  EXPECT_EQ(config().get<double>("service.ratio", 1.0).value_or(0), 0.75);
  EXPECT_EQ(config().get<bool>("service.debug").value_or(false), true);
  EXPECT_EQ(config().get<int>("service.none", 8).value_or(0), 8);
  EXPECT_EQ(outcome(config().get<int>("service.name")), "parse");
  EXPECT_EQ(config().get_int_value("service.workers", 0), 4);

  vel::String text;
  ASSERT_EQ(string_append(text.get(), "kept"), nullptr);
  // The buffer moves into a temporary String, and str() copies the text out before that temporary
  // frees it.
  EXPECT_EQ(vel::String(std::move(text)).str(), "kept");
  EXPECT_EQ(vel::Error(sample_chain()).summary(),
            "NotFoundError: Path x.hdf not found");
}

TEST_F(Nodes, CStrKeepsANullValueApart) {
  // A missing value stays null inside the CStr, and the caller sees it as a null pointer, as
  // nullopt or as a default, depending on the member asked.
  vel::CStr missing = hdf_.get_value("no.such");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(missing.c_str(), nullptr);
  EXPECT_EQ(missing.view(), std::nullopt);
  EXPECT_EQ(missing.value_or("d"), "d");
  vel::CStr name = hdf_.get_value("service.name");
  EXPECT_EQ(name.view(), "pastebin");
  const char *raw = name;
  EXPECT_STREQ(raw, "pastebin");
}

TEST_F(Nodes, ErrorsTellWhereAReadFailed) {
  FileTexts files = {{"main.hdf", "a = 1\n#include shared.hdf\n"},
                     {"shared.hdf", "b {\n  c = 2\n  x y\n}\n"}};
  vel::Hdf h;
  ASSERT_FALSE(h.init());
  // Must come before read_file, because both names exist only in the map and not on disk.
  h.register_fileload(&files, LoadFromMap);
  vel::Error err = h.read_file("main.hdf");
  ASSERT_TRUE(err);
  std::optional<vel::Error::Location> where = err.location();
  ASSERT_TRUE(where);
  EXPECT_EQ(where->file, "shared.hdf");
  EXPECT_EQ(where->line, 3);
  // The message carries neither the error type nor the place. The two extra spaces are the
  // indentation of the offending line.
  EXPECT_EQ(err.message(), "Unable to parse line   x y");
  std::vector<std::string> places;
  for (const vel::Error::Location &l : err.locations())
    places.push_back(std::string(l.file) + ":" + std::to_string(l.line));
  // The places run from the inside out: first the line that failed, then the include line that led
  // to it.
  EXPECT_EQ(places, (std::vector<std::string>{"shared.hdf:3", "main.hdf:2"}));
  EXPECT_EQ(err.locations().total(), 2);

  vel::Error ok;
  EXPECT_FALSE(ok.location());
  EXPECT_TRUE(ok.locations().empty());
  EXPECT_EQ(ok.message(), "");
}

// The edit owner: its changes, its text and dataset, its commit, and the
// lock it gives up when moved from and destroyed.
TEST(Edit, ChangesTheTextAndHandsTheEditOn) {
  // Two copies would both claim the same open edit and its lock, so an Edit can only be moved.
  static_assert(!std::is_copy_constructible_v<vel::Edit>);
  static_assert(std::is_nothrow_move_constructible_v<vel::Edit>);
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/vel_edit_hpp.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f.hdf";
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("# kept\na = 1\n", fp);
  fclose(fp);

  vel::Edit edit;
  EXPECT_FALSE(edit);
  ASSERT_FALSE(edit.open(path.c_str()));
  EXPECT_FALSE(edit.set("b", "2"));
  EXPECT_FALSE(edit.del("a"));
  // Deleting a name that is not there reports an error and leaves the text as it was, as the
  // comparison below shows.
  EXPECT_TRUE(edit.del("nope").matches(VERR_NOT_FOUND));
  // The dataset already reflects the changes before anything is committed.
  EXPECT_EQ(edit.data().get<std::string_view>("b").value_or(""), "2");
  vel::String text;
  ASSERT_FALSE(edit.text(text));
  EXPECT_EQ(text.view(), "# kept\nb = 2\n");
  vel::Edit moved(std::move(edit));
  EXPECT_FALSE(edit);  // NOLINT(bugprone-use-after-move): moved from
  // The changes were made through the first owner, so the commit shows that the pending text moved
  // along with the edit.
  ASSERT_FALSE(moved.commit());
  moved = vel::Edit();
  // The lock went with the edit: the file opens again at once.
  vel::Edit again;
  ASSERT_FALSE(again.open(path.c_str()));
  // The String still holds the same text from before, so the exact match below also shows that
  // text() replaces the contents instead of appending to them.
  ASSERT_FALSE(again.text(text));
  EXPECT_EQ(text.view(), "# kept\nb = 2\n");
  again.close();
  EXPECT_FALSE(again);
  ASSERT_FALSE(again.open_string("x = 1\n"));
  EXPECT_FALSE(again.commit());  // no file: nothing to write
  again.close();
  // rmdir removes only an empty directory, so the file and the lock file beside it have to go
  // first.
  remove(path.c_str());
  remove((path + ".lock").c_str());
  rmdir(dir);
}

}  // namespace
