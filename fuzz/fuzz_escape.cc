// The escaping functions on arbitrary text:
// - vels_unescape undoes vels_escape, and the escaped text holds no special;
// - HTML escaping and URL validation never leave a raw < > " ' or an & that
//   does not start an entity;
// - script and URL escaping leave only bytes that are safe in their context.
// Input: the marker byte, the specials up to the first NUL, then the text.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <vel_util/vel_str.h>

namespace {

void check(bool ok) {
  if (!ok)
    abort();
}

bool html_safe(const std::string &s) {
  static const char *const entities[] = {"&amp;", "&lt;", "&gt;", "&quot;",
                                         "&#39;"};
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<' || c == '>' || c == '"' || c == '\'' || c == '\r')
      return false;
    if (c != '&')
      continue;
    bool entity = false;
    for (const char *e : entities)
      entity |= s.compare(i, strlen(e), e) == 0;
    if (!entity)
      return false;
  }
  return true;
}

std::string take(char *block) {
  check(block != nullptr);
  std::string s(block);
  free(block);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool inited = verr_init() == nullptr;
  check(inited);
  if (size < 1)
    return 0;
  char marker = static_cast<char>(data[0]);
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t nul = rest.find('\0');
  std::string specials = rest.substr(0, nul);
  std::string text = nul == std::string::npos ? "" : rest.substr(nul + 1);
  std::string plain = text.substr(0, text.find('\0'));

  // Escape and unescape, NUL bytes included in the escaped input.
  char *escaped = nullptr;
  check(vels_escape(reinterpret_cast<const unsigned char *>(text.data()),
                    static_cast<int>(text.size()), marker, specials.c_str(),
                    &escaped) == nullptr);
  size_t escaped_len = 0;
  for (unsigned char c : text)
    escaped_len += (c == static_cast<unsigned char>(marker) ||
                    (c != 0 && strchr(specials.c_str(), c) != nullptr))
                       ? 3
                       : 1;
  std::string encoded(escaped, escaped_len);
  free(escaped);
  for (size_t i = 0; i < encoded.size(); i++) {
    unsigned char c = encoded[i];
    if (c == static_cast<unsigned char>(marker)) {
      check(i + 2 < encoded.size() && isxdigit(encoded[i + 1]) &&
            isxdigit(encoded[i + 2]));
      i += 2;
      continue;
    }
    check(c == 0 || strchr(specials.c_str(), c) == nullptr);
  }
  if (marker != '\0') {
    std::string decoded = encoded + '\0';
    vels_unescape(reinterpret_cast<unsigned char *>(&decoded[0]),
                  static_cast<int>(encoded.size()), marker);
    check(decoded.compare(0, text.size(), text) == 0);
  }

  char *out = nullptr;
  check(vels_html_escape(plain.c_str(), static_cast<int>(plain.size()), &out) ==
        nullptr);
  check(html_safe(take(out)));

  out = nullptr;
  check(vels_url_validate(plain.c_str(), &out) == nullptr);
  std::string url = take(out);
  check(url == "#" || html_safe(url));

  out = nullptr;
  check(vels_js_escape(plain.c_str(), &out) == nullptr);
  std::string js = take(out);
  for (size_t i = 0; i < js.size(); i++) {
    unsigned char c = js[i];
    if (c == '\\') {
      check(i + 3 < js.size() && js[i + 1] == 'x');
      i += 3;
      continue;
    }
    check(c >= 0x20 && !strchr("/\"'><&;", c));
  }

  out = nullptr;
  check(vels_url_escape(plain.c_str(), &out, nullptr) == nullptr);
  for (unsigned char c : take(out))
    check(isalnum(c) || strchr("!()*-._+%", c));
  return 0;
}
