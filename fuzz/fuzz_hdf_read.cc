// The dataset reader on arbitrary text (the input up to its first NUL):
// - reading never crashes, leaks or leaves the tree inconsistent, whether it
//   succeeds or fails part-way, and never changes the text;
// - a failure is a parse or assertion error whose chain renders, and names
//   one place: "<string>" and a line of the text;
// - a text that reads with include lines refused reads the same with them
//   skipped.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include <vel_util/vel_hdf.h>
#include <vel_util/vel_str.h>

#include "hdf_model.h"

using fuzz::check;

namespace {

// Reads text into a new dataset; *err receives the result.
HDF *read(const std::string &text, int ignore, VELERR **err) {
  HDF *hdf = fuzz::new_dataset();
  *err = ignore < 0 ? hdf_read_string(hdf, text.c_str())
                    : hdf_read_string_ignore(hdf, text.c_str(), ignore);
  fuzz::check_consistent(hdf, "after reading");
  return hdf;
}

void check_failure(VELERR *err, const std::string &source) {
  check(err != VELERR_INTERNAL, "internal error");
  int type = fuzz::innermost_type(err);
  check(type == VERR_PARSE || type == VERR_ASSERT,
        "unexpected failure: " + fuzz::innermost_message(err));
  STRING text;
  string_init(&text);
  verr_error_traceback(err, &text);
  check(text.buffer != nullptr && strstr(text.buffer, "Traceback") != nullptr,
        "traceback");
  string_clear(&text);

  // Every frame of a string read names the same text and the failing line.
  HDF_ERROR_LOCATION places[2];
  int n = hdf_error_locations(err, places, 2);
  check(n == 1, "a string read names " + std::to_string(n) + " places");
  check(std::string(places[0].file, size_t(places[0].file_len)) == "<string>",
        "the place of a string read is not <string>");
  check(places[0].line >= 1 && size_t(places[0].line) <= source.size() + 1,
        "the line of the failure lies outside the text");
  check(hdf_error_message(err) != nullptr, "no message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  const std::string original = text;

  VELERR *refused = nullptr;
  HDF *a = read(text, -1, &refused);
  check(text == original, "hdf_read_string changed its text");
  VELERR *skipped = nullptr;
  HDF *b = read(text, 1, &skipped);
  check(text == original, "hdf_read_string_ignore changed its text");

  if (refused != nullptr)
    check_failure(refused, text);
  if (skipped != nullptr)
    check_failure(skipped, text);
  if (refused == nullptr) {
    check(skipped == nullptr, "fails only with include lines skipped");
    std::string d = fuzz::difference(fuzz::model(a), fuzz::model(b));
    check(d.empty(), "skipping include lines changed the result: " + d);
  }
  verr_ignore(&refused);
  verr_ignore(&skipped);
  hdf_destroy(&a);
  hdf_destroy(&b);
  return 0;
}
