// What the build promises users beyond the interface.
#include <gtest/gtest.h>
#include <vel_util/vel_hdf.h>

#include <string>

namespace {

// Error records name the library's sources relative to the source tree,
// not by the path of the machine that built it.
TEST(Build, ErrorRecordsNameSourcesRelativeToTheTree) {
#if !VEL_RELATIVE_FILE_NAMES
  GTEST_SKIP() << "the compiler cannot map source file names";
#endif
  HDF *hdf = nullptr;
  ASSERT_EQ(hdf_init(&hdf), nullptr);
  VELERR *err = hdf_read_string(hdf, "no statement here");
  ASSERT_NE(err, nullptr);
  ASSERT_NE(err, VELERR_INTERNAL);
  for (VELERR *e = err; e != nullptr && e != VELERR_INTERNAL; e = e->next)
    EXPECT_EQ(std::string(e->file), "util/vel_hdf_read.cc") << e->function;
  verr_ignore(&err);
  hdf_destroy(&hdf);
}

}  // namespace
