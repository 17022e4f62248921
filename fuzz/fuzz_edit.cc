// Edits that keep the text: the input is a dataset text, then, after a NUL,
// requests separated by NULs: "sPATH=VALUE" sets, "dPATH" deletes. Each is
// made on an edit of the text (hdf_edit_open_string), half of the runs with
// the checks deferred to the end. After every request:
// - a refused request left the edited text and the dataset as they were;
// - the edited text reads as the edit's dataset says, and a set value
//   reads back at its path (with the line feed a multi-line value gains),
//   a deleted path no more;
// - the comment lines of the text stay, in their order: a set changes only
//   statements, and a del takes out only what lies in the subtree's
//   statements and blocks (so the top level's comments stay).
// Texts with include lines are left out: they would read files.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vel_util/vel_hdf.h>
#include <vel_util/vel_hdf_edit.h>

#include "hdf_model.h"
#include "vel_hdf_scan_priv.h"

using fuzz::check;

namespace {

std::string text_of(HDF_EDIT *ed) {
  char *text = nullptr;
  check(hdf_edit_text(ed, &text) == nullptr && text != nullptr,
        "hdf_edit_text");
  std::string out = text;
  free(text);
  return out;
}

// The comment lines of text; with top_only, of its top level only.
std::vector<std::string> comments(const std::string &text, bool top_only) {
  std::vector<std::string> out;
  HdfScan scan;
  if (_hdf_scan_text(text, &scan) != HdfScanStatus::kScanned)
    return out;
  for (size_t i = 0; i < scan.items.size(); i++) {
    const HdfItem &item = scan.items[i];
    if (item.kind != HdfItemKind::kComment || (top_only && item.parent >= 0))
      continue;
    std::string line =
        text.substr(item.indent_end, item.line_end - item.indent_end);
    // The last line may gain the line ending of the text's first line.
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool in_order(const std::vector<std::string> &part,
              const std::vector<std::string> &whole) {
  size_t at = 0;
  for (const std::string &line : whole)
    if (at < part.size() && line == part[at])
      at++;
  return at == part.size();
}

// Whether node and its subtree carry nothing (no value, link or
// attribute): what a reader cannot tell from no node at all.
bool holds_nothing(const HDF *node) {
  if (node->value != nullptr || node->is_link || node->attrs != nullptr)
    return false;
  for (const HDF *c = node->child; c != nullptr; c = c->next)
    if (!holds_nothing(c))
      return false;
  return true;
}

std::string read_model(const std::string &text) {
  HDF *hdf = fuzz::new_dataset();
  VELERR *err = hdf_read_string(hdf, text.c_str());
  std::string got = err == nullptr ? fuzz::describe(fuzz::model(hdf)) : "!";
  verr_ignore(&err);
  hdf_destroy(&hdf);
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string text = input.substr(0, nul);
  if (text.find("#include") != std::string::npos || text.size() > 4096)
    return 0;
  std::vector<std::string> requests;
  while (nul != std::string::npos && requests.size() < 16) {
    size_t next = input.find('\0', nul + 1);
    requests.push_back(input.substr(nul + 1, next == std::string::npos
                                                 ? std::string::npos
                                                 : next - nul - 1));
    nul = next;
  }
  static bool inited = verr_init() == nullptr;
  if (!inited)
    abort();
  bool deferred = text.size() % 2 == 1;
  HDF_EDIT *ed = nullptr;
  VELERR *err = hdf_edit_open_string(&ed, text.c_str(),
                                     deferred ? HDF_EDIT_DEFER_CHECKS : 0u);
  if (err != nullptr) {
    check(ed == nullptr, "a failed open hands out no edit");
    verr_ignore(&err);
    return 0;
  }
  check(text_of(ed) == text, "an edit begins with the text");
  for (const std::string &request : requests) {
    if (request.empty() || (request[0] != 's' && request[0] != 'd'))
      continue;
    bool is_set = request[0] == 's';
    size_t eq = is_set ? request.find('=') : std::string::npos;
    std::string path =
        request.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    std::string value = eq == std::string::npos ? "" : request.substr(eq + 1);
    std::string before = text_of(ed);
    std::string before_data = fuzz::describe(fuzz::model(hdf_edit_data(ed)));
    err = is_set ? hdf_edit_set(ed, path.c_str(), value.c_str())
                 : hdf_edit_del(ed, path.c_str());
    std::string after = text_of(ed);
    if (err != nullptr) {
      verr_ignore(&err);
      check(after == before, "a refused request leaves the text: " + request);
      check(fuzz::describe(fuzz::model(hdf_edit_data(ed))) == before_data,
            "a refused request leaves the dataset: " + request);
      continue;
    }
    HDF *now = hdf_edit_data(ed);
    if (is_set) {
      std::string stored = value;
      if (_hdf_stored_adds_lf(value))
        stored += '\n';
      const char *got = hdf_get_value(now, path.c_str(), nullptr);
      check(got != nullptr && stored == got,
            "a set value reads back: " + request);
    } else {
      HDF *gone = hdf_get_obj(now, path.c_str());
      check(gone == nullptr || holds_nothing(gone),
            "a deleted path is gone: " + request);
    }
    check(in_order(comments(before, !is_set), comments(after, false)),
          "the comments stay: " + request);
    if (!deferred)
      check(read_model(after) == fuzz::describe(fuzz::model(now)),
            "the edited text reads as the edit's dataset: " + request);
  }
  if (deferred) {
    // The checks the requests deferred, made now: a refusal leaves the
    // edit as it was, else the text reads as the dataset asked for.
    std::string before = text_of(ed);
    std::string asked = fuzz::describe(fuzz::model(hdf_edit_data(ed)));
    err = hdf_edit_commit(ed);
    if (err != nullptr) {
      verr_ignore(&err);
      check(text_of(ed) == before, "a refused commit leaves the text");
      check(fuzz::describe(fuzz::model(hdf_edit_data(ed))) == asked,
            "a refused commit leaves the dataset");
    } else {
      check(read_model(text_of(ed)) ==
                fuzz::describe(fuzz::model(hdf_edit_data(ed))),
            "the committed text reads as the edit's dataset");
    }
  }
  hdf_edit_close(&ed);
  return 0;
}
