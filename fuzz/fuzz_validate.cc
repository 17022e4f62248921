// The schema checks on arbitrary schemas and data: the input is a schema's
// text, a NUL byte and the data's text, each read as the reader reads it
// (the data with its places). When both read:
// - hdf_validate never crashes, leaks or changes either dataset;
// - it succeeds with an empty report, refuses the schema (an assertion
//   naming a schema node, nothing reported), or fails with a parse error
//   whose message is the report's first line, each line "...: TEXT\n";
// - the failure is the same without a report;
// - data checked against a schema that names nothing conform, and so do
//   data checked against their own shape with the attributes gone.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <vel_util/vel_hdf.h>
#include <vel_util/vel_str.h>

#include "hdf_model.h"

using fuzz::check;

namespace {

// hdf's nodes without their attributes, links or values: a schema of its
// shape that asks nothing.
void shape_of(HDF *from, HDF *to, const std::string &prefix) {
  for (HDF *c = from->child; c != nullptr; c = c->next) {
    std::string path = prefix + std::string(c->name, size_t(c->name_len));
    HDF *node = nullptr;
    check(hdf_get_node(to, path.c_str(), &node) == nullptr, "shape");
    if (!c->is_link)
      shape_of(c, to, path + ".");
  }
}

std::string outcome(HDF *data, HDF *schema, std::string *report) {
  STRING r;
  string_init(&r);
  VELERR *err = hdf_validate(data, schema, report != nullptr ? &r : nullptr);
  if (report != nullptr)
    *report = r.buffer != nullptr ? r.buffer : "";
  string_clear(&r);
  std::string got = err == nullptr ? "ok"
                                   : std::to_string(fuzz::innermost_type(err)) +
                                         " " + fuzz::innermost_message(err);
  check(err != VELERR_INTERNAL, "internal error");
  verr_ignore(&err);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  std::string input(reinterpret_cast<const char *>(bytes), size);
  size_t nul = input.find('\0');
  if (nul == std::string::npos)
    return 0;
  std::string schema_text = input.substr(0, nul);
  std::string data_text = input.substr(nul + 1);
  data_text = data_text.substr(0, data_text.find('\0'));

  HDF *schema = fuzz::new_dataset();
  HDF *data = fuzz::new_dataset();
  VELERR *err = hdf_read_string(schema, schema_text.c_str());
  if (err == nullptr)
    err = hdf_read_string_opts(data, data_text.c_str(), HDF_READ_LOCATIONS);
  if (err != nullptr) {
    verr_ignore(&err);
    hdf_destroy(&schema);
    hdf_destroy(&data);
    return 0;
  }
  const fuzz::Node schema_before = fuzz::model(schema);
  const fuzz::Node data_before = fuzz::model(data);

  std::string report;
  std::string got = outcome(data, schema, &report);
  check(outcome(data, schema, nullptr) == got, "a report changes the verdict");
  if (got == "ok") {
    check(report.empty(), "a report without a failure");
  } else if (got.compare(0, 2, std::to_string(VERR_ASSERT) + " ") == 0) {
    check(got.find(" Invalid schema at ") != std::string::npos,
          "an assertion that names no schema node: " + got);
    check(report.empty(), "violations of a schema refused");
  } else {
    check(got.compare(0, 2, std::to_string(VERR_PARSE) + " ") == 0,
          "unexpected failure: " + got);
    check(!report.empty() && report.back() == '\n', "no report: " + got);
    std::string first = report.substr(0, report.find('\n'));
    std::string message = got.substr(got.find(' ') + 1);
    check(first.compare(0, message.size(), message) == 0,
          "the message is not the first violation: " + message);
    for (size_t at = 0; at < report.size();) {
      size_t nl = report.find('\n', at);
      check(report.find(": ", at) < nl, "a line without PATH: TEXT");
      at = nl + 1;
    }
  }
  std::string d = fuzz::difference(schema_before, fuzz::model(schema));
  check(d.empty(), "the check changed the schema: " + d);
  d = fuzz::difference(data_before, fuzz::model(data));
  check(d.empty(), "the check changed the data: " + d);
  fuzz::check_consistent(data, "after the check");

  // Schemas that ask nothing.
  HDF *empty = fuzz::new_dataset();
  check(outcome(data, empty, nullptr) == "ok", "an empty schema refuses");
  HDF *shape = fuzz::new_dataset();
  shape_of(data, shape, "");
  check(outcome(data, shape, nullptr) == "ok", "the data's shape refuses");

  hdf_destroy(&shape);
  hdf_destroy(&empty);
  hdf_destroy(&schema);
  hdf_destroy(&data);
  return 0;
}
