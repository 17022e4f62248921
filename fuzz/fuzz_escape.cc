// The escaping functions on arbitrary text:
// - vels_unescape undoes vels_escape, and the escaped text holds no special;
// - HTML escaping and URL validation never leave a raw < > " ' or an & that
//   does not start an entity;
// - script and URL escaping leave only bytes that are safe in their context.
// - the functions that take a length read only that many bytes (each gets
//   an exact-size copy) and treat a NUL among them like any other byte.
// Input: the marker byte, the specials up to the first NUL, then the text,
// which may hold NUL bytes.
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

// The text's bytes in a block of exactly their size, so that reading past
// them is caught.
struct Exact {
  explicit Exact(const std::string &s) : size(s.size()) {
    bytes = static_cast<char *>(malloc(size > 0 ? size : 1));
    check(bytes != nullptr);
    memcpy(bytes, s.data(), size);
  }
  ~Exact() { free(bytes); }
  Exact(const Exact &) = delete;
  Exact &operator=(const Exact &) = delete;
  char *bytes;
  size_t size;
};

std::string html_reference(const std::string &in) {
  std::string out;
  for (char c : in) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_reference(const std::string &in, char marker) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == marker && i + 2 < in.size() && isxdigit(in[i + 1] & 0xFF) &&
        isxdigit(in[i + 2] & 0xFF)) {
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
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
  {
    Exact in(text);
    check(vels_escape(reinterpret_cast<const unsigned char *>(in.bytes),
                      static_cast<int>(in.size), marker, specials.c_str(),
                      &escaped) == nullptr);
  }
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
    Exact decoded(encoded + '\0');
    vels_unescape(reinterpret_cast<unsigned char *>(decoded.bytes),
                  static_cast<int>(encoded.size()), marker);
    check(std::string(decoded.bytes, text.size()) == text);
    check(decoded.bytes[text.size()] == '\0');
  }
  // Unescaping a text of arbitrary bytes, as a plain decoder would.
  {
    Exact raw(text + '\0');
    unsigned char *bytes = reinterpret_cast<unsigned char *>(raw.bytes);
    check(vels_unescape(bytes, static_cast<int>(text.size()), marker) == bytes);
    std::string want = unescape_reference(text, marker);
    if (!text.empty())
      check(memcmp(raw.bytes, want.c_str(), want.size() + 1) == 0);
  }

  // HTML escaping of every byte of the length, NUL bytes included.
  char *out = nullptr;
  {
    Exact in(text);
    check(vels_html_escape(in.bytes, static_cast<int>(in.size), &out) ==
          nullptr);
  }
  check(out != nullptr);
  std::string want = html_reference(text);
  check(memcmp(out, want.c_str(), want.size() + 1) == 0);
  check(html_safe(std::string(out, want.size())));
  free(out);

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
