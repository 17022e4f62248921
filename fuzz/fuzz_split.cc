// string_array_split against a reference splitter. Input: a byte giving
// max (signed), the separator up to the first NUL, then the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vel_util/ulist.h>
#include <vel_util/vel_str.h>

namespace {

// Checks string_array_split piece by piece against this simple left-to-right splitter. It makes at
// most max cuts and keeps the remainder whole: "a,b,c" with max 1 gives "a" and "b,c". sep must
// not be empty, because find would then match at start without advancing.
std::vector<std::string> reference(const std::string &s, const std::string &sep,
                                   int max) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // A zero or negative max makes no cut, so the whole text is the single piece.
  while (static_cast<int>(pieces.size()) < max) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos)
      break;
    pieces.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  // The signed cast lets inputs reach negative limits: byte 0xFF gives -1.
  int max = static_cast<signed char>(data[0]);
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t nul = rest.find('\0');
  std::string sep = rest.substr(0, nul);
  std::string text = nul == std::string::npos ? "" : rest.substr(nul + 1);
  text = text.substr(0, text.find('\0'));

  static bool inited = verr_init() == nullptr;
  if (!inited)
    abort();
  // The splitter takes a writable char pointer, so it gets a terminated copy that can be compared
  // with text afterwards.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  ULIST *list = nullptr;
  VELERR *err = string_array_split(&list, buffer.data(), sep.c_str(), max);
  if (std::string(buffer.data()) != text)
    abort();  // the input must come back unchanged
  // Returning here also keeps an empty separator away from reference().
  if (sep.empty()) {
    if (err == nullptr || err->type != VERR_ASSERT)
      abort();
    verr_ignore(&err);
    return 0;
  }
  if (err != nullptr)
    abort();
  std::vector<std::string> want = reference(text, sep, max);
  if (uListLength(list) != static_cast<int>(want.size()))
    abort();
  for (size_t i = 0; i < want.size(); i++)
    if (want[i] != static_cast<const char *>(list->items[i]))
      abort();
  uListDestroy(&list, ULIST_FREE_ITEMS);
  return 0;
}
