// repr_string_alloc against the reader's quoted attribute values: a text
// quoted by repr_string_alloc and read back in an attribute list gives the
// text again. Input: two texts separated by the first NUL (the second may be
// absent), read back as the list [k=FIRST, j=SECOND, b] of one statement.
// The quoted form is plain printable ASCII.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include <vel_util/vel_hdf.h>
#include <vel_util/vel_str.h>

#include "hdf_model.h"

using fuzz::check;

namespace {

std::string quoted(const std::string &s) {
  char *q = repr_string_alloc(s.c_str());
  check(q != nullptr, "repr_string_alloc");
  std::string out = q;
  free(q);
  if (out.size() < 2 || out.front() != '"' || out.back() != '"')
    fuzz::fail("not in double quotes: " + fuzz::shown(out));
  for (unsigned char c : out)
    if (c < 0x20 || c >= 0x7F)
      fuzz::fail("raw byte in " + fuzz::shown(out));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string first = input.substr(0, nul);
  std::string second = nul == std::string::npos ? "" : input.substr(nul + 1);
  second = second.substr(0, second.find('\0'));

  std::string line =
      "x [k=" + quoted(first) + ", j=" + quoted(second) + ", b] = 1\n";
  HDF *hdf = fuzz::new_dataset();
  VELERR *err = hdf_read_string(hdf, line.c_str());
  if (err != nullptr)
    fuzz::fail("the quoted list fails to read: " +
               fuzz::innermost_message(err) + " in " + fuzz::shown(line));
  fuzz::Node x = fuzz::model(hdf).children.at(0);
  decltype(x.attrs) want = {{"k", first}, {"j", second}, {"b", "1"}};
  if (x.attrs != want)
    fuzz::fail("read back as " + fuzz::describe(x) + " from " +
               fuzz::shown(line));
  hdf_destroy(&hdf);
  return 0;
}
