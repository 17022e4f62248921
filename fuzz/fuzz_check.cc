// velhdf's checker against the library's reader, on up to four texts (the
// input cut at each 0x01 byte: "main", then the files "a", "b" and "c" that
// it may include):
// - the checker fails exactly when the reader fails, at the file and line
//   that the reader reports;
// - it builds the same dataset (attributes aside, which it does not store),
//   also when the reading fails part-way;
// - its warnings name a file of the read and a line it has;
// - the strict reader fails as the reader fails, else with the checker's
//   first warning at its place, leaving the dataset empty, else reads what
//   the reader reads.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>

#include <vel_util/vel_hdf.h>

#include "../tools/velhdf_check.h"
#include "hdf_model.h"

using fuzz::check;

namespace {

class MemoryTexts final : public velhdf::FileTexts {
 public:
  std::map<std::string, std::string> files;
  VELERR *load(HDF *, const char *name, std::string_view *text) override {
    auto it = files.find(name);
    if (it == files.end())
      return verr_raise(VERR_NOT_FOUND, "Path %s not found", name);
    *text = it->second;
    return nullptr;
  }
};

// Where the reader reports a failure: "[FILE:LINE]" at the start of the
// innermost message, else the innermost "In file FILE:LINE" frame.
void reported_place(const VELERR *err, std::string *file, int *line) {
  auto parse = [&](const char *place, size_t len) {
    std::string text(place, len);
    size_t colon = text.rfind(':');
    check(colon != std::string::npos, "place without a line: " + text);
    *file = text.substr(0, colon);
    *line = atoi(text.c_str() + colon + 1);
  };
  const VELERR *raise = nullptr;
  for (const VELERR *r = err; r != nullptr && r != VELERR_INTERNAL;
       r = r->next) {
    if (r->type != VERR_PASS) {
      raise = r;
      continue;
    }
    if (strncmp(r->message, "In file ", 8) == 0)
      parse(r->message + 8, strlen(r->message + 8));
  }
  if (raise != nullptr && raise->message[0] == '[') {
    const char *close = strchr(raise->message, ']');
    if (close != nullptr)
      parse(raise->message + 1, size_t(close - raise->message - 1));
  }
}

fuzz::Node without_attrs(fuzz::Node node) {
  node.attrs.clear();
  for (fuzz::Node &child : node.children)
    child = without_attrs(std::move(child));
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  MemoryTexts texts;
  const char *names[] = {"main", "a", "b", "c"};
  size_t at = 0;
  for (const char *name : names) {
    size_t cut = std::min(input.find('\x01', at), input.size());
    texts.files[name] = input.substr(at, cut - at);
    if (cut == input.size())
      break;
    at = cut + 1;
  }

  HDF *library = fuzz::new_dataset();
  velhdf::register_texts(library, &texts);
  VELERR *err = hdf_read_file(library, "main");
  fuzz::check_consistent(library, "after reading");
  HDF *checked = fuzz::new_dataset();
  velhdf::CheckResult result;
  bool ok = velhdf::check_read(checked, "main", texts, &result);
  fuzz::check_consistent(checked, "after checking");

  if (ok && err != nullptr)
    fuzz::fail("the checker accepts what the reader refuses: " +
               fuzz::innermost_message(err));
  if (!ok && err == nullptr)
    fuzz::fail("the checker refuses what the reader accepts, at " +
               result.failed_file + ":" + std::to_string(result.failed_line));
  if (err != nullptr) {
    std::string file;
    int line = 0;
    reported_place(err, &file, &line);
    check(file == result.failed_file && line == result.failed_line,
          "the reader fails at " + file + ":" + std::to_string(line) +
              ", the checker at " + result.failed_file + ":" +
              std::to_string(result.failed_line) + ": " +
              fuzz::innermost_message(err));
  }
  std::string differs = fuzz::difference(without_attrs(fuzz::model(library)),
                                         fuzz::model(checked));
  check(differs.empty(), "the checker's dataset differs: " + differs);
  for (const velhdf::Warning &warning : result.warnings) {
    auto file = texts.files.find(warning.file);
    check(file != texts.files.end(), "a warning names " + warning.file);
    check(warning.line >= 1 && size_t(warning.line) <= file->second.size() + 1,
          "a warning names line " + std::to_string(warning.line));
  }

  // A file loader's text ends at its first NUL, where the checker's goes on.
  bool nul = false;
  for (const auto &file : texts.files)
    nul = nul || file.second.find('\0') != std::string::npos;
  if (!nul) {
    HDF *strict = fuzz::new_dataset();
    velhdf::register_texts(strict, &texts);
    VELERR *refused = hdf_read_file_opts(strict, "main", HDF_READ_STRICT);
    fuzz::check_consistent(strict, "after a strict read");
    auto said = [](const VELERR *e) {
      return e != nullptr ? fuzz::innermost_message(e) : std::string("none");
    };
    if (err != nullptr) {
      check(said(refused) == said(err),
            "the strict reader fails otherwise than the reader: " + said(err) +
                " against " + said(refused));
    } else if (!result.warnings.empty()) {
      const velhdf::Warning &first = result.warnings[0];
      HDF_ERROR_LOCATION place{};
      check(refused != nullptr && hdf_error_locations(refused, &place, 1) > 0 &&
                first.text == hdf_error_message(refused) &&
                first.file == std::string(place.file, size_t(place.file_len)) &&
                first.line == place.line,
            "the strict reader does not fail with the first warning: " +
                first.text);
      check(hdf_obj_child(strict) == nullptr,
            "a failed strict read stored something");
    } else {
      check(refused == nullptr,
            "the strict reader refuses a clean text: " + said(refused));
      std::string other =
          fuzz::difference(fuzz::model(library), fuzz::model(strict));
      check(other.empty(), "the strict reader's dataset differs: " + other);
    }
    verr_ignore(&refused);
    hdf_destroy(&strict);
  }
  verr_ignore(&err);
  hdf_destroy(&library);
  hdf_destroy(&checked);
  return 0;
}
