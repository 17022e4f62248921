#include "vel_misc.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <array>

namespace {

int LogLevel = 0;

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// CRCTable[0] is the standard reflected CRC-32 table (polynomial
// 0xEDB88320); CRCTable[k][n] is the register after n and k zero bytes, so
// that eight bytes can be folded in one step with the same result.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables tables{};
  for (uint32_t n = 0; n < 256; n++) {
    uint32_t c = n;
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    tables[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; n++)
    for (int k = 1; k < 8; k++)
      tables[k][n] =
          (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
  return tables;
}

constexpr CrcTables CRCTable = make_crc_tables();
static_assert(CRCTable[0][1] == 0x77073096u, "CRC-32 table");
static_assert(CRCTable[0][255] == 0x2D02EF8Du, "CRC-32 table");

uint32_t load_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void ve_vwarn(const char *fmt, va_list ap) {
  char stamp[20] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr)
    strftime(stamp, sizeof stamp, "%m/%d %T", &local);
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  size_t len = strlen(text);
  while (len > 0 && is_trailing_space(text[len - 1]))
    text[--len] = '\0';
  fprintf(stderr, "[%s] %s\n", stamp, text);
}

void ve_warn(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  ve_vwarn(fmt, ap);
  va_end(ap);
}

void ve_log(int level, const char *fmt, ...) {
  if (level > LogLevel)
    return;
  va_list ap;
  va_start(ap, fmt);
  ve_vwarn(fmt, ap);
  va_end(ap);
}

void ve_set_log(int level) { LogLevel = level; }

uint32_t python_string_hash(const char *s) {
  const signed char *p = reinterpret_cast<const signed char *>(s);
  uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(p[0])) << 7;
  uint32_t n = 0;
  for (; p[n] != 0; n++)
    x = (x * 1000003u) ^ static_cast<uint32_t>(static_cast<int32_t>(p[n]));
  x ^= n;
  return x == 0xFFFFFFFFu ? 0xFFFFFFFEu : x;
}

uint32_t ve_crc(const unsigned char *data, unsigned int len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (; len >= 8; len -= 8, data += 8) {
    uint32_t low = load_le32(data) ^ crc;
    uint32_t high = load_le32(data + 4);
    crc = CRCTable[7][low & 0xFF] ^ CRCTable[6][(low >> 8) & 0xFF] ^
          CRCTable[5][(low >> 16) & 0xFF] ^ CRCTable[4][low >> 24] ^
          CRCTable[3][high & 0xFF] ^ CRCTable[2][(high >> 8) & 0xFF] ^
          CRCTable[1][(high >> 16) & 0xFF] ^ CRCTable[0][high >> 24];
  }
  for (; len > 0; len--, data++)
    crc = (crc >> 8) ^ CRCTable[0][(*data ^ crc) & 0xFF];
  return crc ^ 0xFFFFFFFFu;
}

unsigned char *ve_stream4(unsigned char *dest, uint32_t value) {
  dest[0] = static_cast<unsigned char>(value);
  dest[1] = static_cast<unsigned char>(value >> 8);
  dest[2] = static_cast<unsigned char>(value >> 16);
  dest[3] = static_cast<unsigned char>(value >> 24);
  return dest + 4;
}

unsigned char *ve_stream2(unsigned char *dest, uint16_t value) {
  dest[0] = static_cast<unsigned char>(value);
  dest[1] = static_cast<unsigned char>(value >> 8);
  return dest + 2;
}

const unsigned char *ve_unstream4(uint32_t *out, const unsigned char *src) {
  *out = load_le32(src);
  return src + 4;
}

const unsigned char *ve_unstream2(uint16_t *out, const unsigned char *src) {
  *out = static_cast<uint16_t>(src[0] | src[1] << 8);
  return src + 2;
}

unsigned char *ve_stream_str(unsigned char *dest, const char *s, int len) {
  if (len > 255) {
    ve_warn("WARNING: calling ve_stream_str with l>255");
    len = 255;
  }
  dest[0] = static_cast<unsigned char>(len);
  memcpy(dest + 1, s, static_cast<size_t>(len));
  return dest + 1 + len;
}

const unsigned char *ve_unstream_str(char *s, int size,
                                     const unsigned char *src) {
  int n = src[0];
  int copy = n < size - 1 ? n : size - 1;
  memcpy(s, src + 1, static_cast<size_t>(copy));
  s[copy] = '\0';
  return src + 1 + n;
}

double ve_timef(void) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0)
    return 0.0;
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1000000.0;
}
