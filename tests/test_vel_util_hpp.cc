// Tests of the C++ layer: ownership of chains, datasets and strings (no leak
// shows under LeakSanitizer, no double release under AddressSanitizer, a
// moved-from owner is empty) and that members return what the C calls do.
#include <vel_util/vel_util.hpp>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>

#include "hdf_check.h"

namespace {

// A chain of two pass frames in front of a raise record.
VELERR *sample_chain() {
  return verr_pass_ctx(verr_pass(verr_raise(VERR_NOT_FOUND, "Path %s not found",
                                            "x.hdf")),
                       "In file %s:%d", "main.hdf", 5);
}

std::string c_rendering(VELERR *err, bool traceback) {
  STRING str;
  string_init(&str);
  if (traceback)
    verr_error_traceback(err, &str);
  else
    verr_error_string(err, &str);
  std::string text(str.buffer != nullptr ? str.buffer : "", str.length);
  string_clear(&str);
  return text;
}

class VelUtilHpp : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

TEST_F(VelUtilHpp, ErrorRendersLikeTheCFunctions) {
  VELERR *chain = sample_chain();
  std::string summary = c_rendering(chain, false);
  std::string traceback = c_rendering(chain, true);
  vel::Error err(chain);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.summary(), summary);
  EXPECT_EQ(err.summary(), "NotFoundError: Path x.hdf not found");
  EXPECT_EQ(err.traceback(), traceback);
  EXPECT_TRUE(err.matches(VERR_NOT_FOUND));
  EXPECT_FALSE(err.matches(VERR_IO));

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
  VELERR *raw = a.get();

  vel::Error b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), raw);

  vel::Error c(verr_raise(VERR_IO, "replaced"));
  c = std::move(b);  // releases the IO chain
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get(), raw);
  c = std::move(c);  // self-assignment keeps the chain
  EXPECT_EQ(c.get(), raw);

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
  EXPECT_STREQ(s.c_str(), "");
  ASSERT_EQ(string_append(s.get(), "hello"), nullptr);
  EXPECT_EQ(s.view(), "hello");
  EXPECT_EQ(s.size(), 5u);

  vel::String t(std::move(s));
  EXPECT_EQ(s.get()->buffer, nullptr);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.str(), "hello");

  vel::String u;
  ASSERT_EQ(string_append(u.get(), "old"), nullptr);
  u = std::move(t);  // clears "old"
  EXPECT_EQ(t.get()->buffer, nullptr);
  EXPECT_EQ(u.str(), "hello");

  char *buffer = u.release();
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(u.get()->buffer, nullptr);
  free(buffer);

  ASSERT_EQ(string_append(u.get(), "again"), nullptr);
  u.clear();
  EXPECT_TRUE(u.empty());
}

TEST_F(VelUtilHpp, HdfOwnershipMovesAndDestroys) {
  vel::Hdf empty;
  EXPECT_FALSE(empty);
  EXPECT_STREQ(empty.get_value("a", "default"), "default");
  EXPECT_TRUE(empty.set_value("a", "1"));  // no dataset: the C call refuses

  vel::Hdf a;
  ASSERT_FALSE(a.init());
  ASSERT_FALSE(a.set_value("x.y", "1"));
  HDF *root = a.get();

  vel::Hdf b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), root);
  EXPECT_STREQ(b.get_value("x.y"), "1");

  vel::Hdf c;
  ASSERT_FALSE(c.init());
  ASSERT_FALSE(c.set_value("other", "2"));
  c = std::move(b);  // destroys c's own dataset
  EXPECT_FALSE(b);
  EXPECT_EQ(c.get(), root);

  ASSERT_FALSE(c.init());  // destroys root, starts over
  EXPECT_EQ(c.get_obj("x"), nullptr);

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
  EXPECT_STREQ(h.get_value("l"), "1");
  EXPECT_EQ(h.get_int_value("a.n", 0), 42);
  EXPECT_STREQ(h.get_value("c"), "1");
  ASSERT_NE(h.get_attr("a.b"), nullptr);
  EXPECT_STREQ(h.get_attr("a.b")->value, "v");
  ASSERT_NE(h.get_child("a"), nullptr);
  EXPECT_STREQ(h.get_child("a")->name, "b");

  vel::Error missing = h.set_copy("d", "nowhere");
  EXPECT_TRUE(missing.matches(VERR_NOT_FOUND));

  vel::Hdf other;
  ASSERT_FALSE(other.init());
  ASSERT_FALSE(other.copy("copied", h.get_obj("a")));
  EXPECT_STREQ(other.get_value("copied.b"), "1");
  EXPECT_TRUE(HdfConsistent(other.get()));

  ASSERT_FALSE(h.remove_tree("a"));
  EXPECT_EQ(h.get_obj("a"), nullptr);
  EXPECT_STREQ(other.get_value("copied.b"), "1");
  EXPECT_TRUE(HdfConsistent(h.get()));
}

TEST_F(VelUtilHpp, HdfReadsAndWrites) {
  const char *tmp = getenv("VEL_TEST_TMP");
  std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/hpp.hdf";

  vel::Hdf h;
  ASSERT_FALSE(h.init());
  ASSERT_FALSE(h.read_string("a = 1\nb {\n  c = 2\n}\n"));
  vel::String text;
  ASSERT_FALSE(h.dump_str(nullptr, HDF_DUMP_PATHS, text));
  EXPECT_EQ(text.view(), "a = 1\nb.c = 2\n");
  ASSERT_FALSE(h.write_file_atomic(path.c_str()));

  vel::Hdf back;
  ASSERT_FALSE(back.init());
  ASSERT_FALSE(back.read_file(path.c_str()));
  EXPECT_STREQ(back.get_value("b.c"), "2");
  vel::Error err = back.read_string("#include \"x\"\n");
  EXPECT_TRUE(err.matches(VERR_PARSE));
  EXPECT_FALSE(back.read_string_ignore("#include \"x\"\nd = 4\n", true));
  EXPECT_STREQ(back.get_value("d"), "4");
  ASSERT_FALSE(back.write_file(path.c_str()));
  remove(path.c_str());
}

}  // namespace
