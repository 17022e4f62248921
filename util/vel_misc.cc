#include "vel_misc.h"

#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <array>
#include <atomic>

#include "vel_ctype_priv.h"
#include "vel_misc_priv.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VEL_CRC_CLMUL 1
#endif

namespace {

int LogLevel = 0;

// Inputs shorter than this go through the tables even where the carry-less
// kernel runs: its set-up costs more than it saves on them.
constexpr size_t kClmulMinLength = 64;

constexpr VelCrcTables make_crc_tables() {
  VelCrcTables tables{};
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

uint32_t load_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

constexpr VelCrcTables vel_crc_tables = make_crc_tables();
static_assert(vel_crc_tables[0][1] == 0x77073096u, "CRC-32 table");
static_assert(vel_crc_tables[0][255] == 0x2D02EF8Du, "CRC-32 table");

void ve_vwarn(const char *fmt, va_list ap) {
  char stamp[20] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr)
    strftime(stamp, sizeof stamp, "%m/%d %T", &local);
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  size_t len = strlen(text);
  while (len > 0 && vel_is_space(text[len - 1]))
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

uint32_t vel_crc_update_tables(uint32_t crc, const unsigned char *data,
                               size_t len) {
  for (; len >= 8; len -= 8, data += 8)
    crc = vel_crc_word(crc, vel_load_le64(data));
  return len == 0 ? crc : vel_crc_part(crc, vel_load_le_part(data, len), len);
}

#ifdef VEL_CRC_CLMUL

namespace {

// What this processor offers the CRC, found on first use. A plain atomic
// rather than a function-local static: the library needs no C++ run-time
// support, and a race only makes two callers ask the processor twice.
enum CrcLevel : int { kUnknown, kTablesOnly, kClmul, kWideClmul };
std::atomic<int> crc_level{kUnknown};

int detect_crc_level() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1"))
    return kTablesOnly;
  // The 512-bit lanes need the wide carry-less multiply and the 512-bit
  // registers, with the system's support for them.
  if (__builtin_cpu_supports("vpclmulqdq") &&
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    return kWideClmul;
  return kClmul;
}

int crc_level_now() {
  int level = crc_level.load(std::memory_order_relaxed);
  if (level == kUnknown) {
    level = detect_crc_level();
    crc_level.store(level, std::memory_order_relaxed);
  }
  return level;
}

}  // namespace

bool vel_crc_clmul_available() { return crc_level_now() >= kClmul; }

namespace {

// Folding constants of the reflected polynomial: for a fold over n bits,
// x^(n+32) and x^(n-32) mod P, bit-reflected and shifted left by one; then
// the constant of the last 64-bit fold, and P with its Barrett quotient.
alignas(16) constexpr uint64_t kFold2048[2] = {0x011542778a, 0x01322d1430};
alignas(16) constexpr uint64_t kFold512[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFold128[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t kFold64[2] = {0x0163cd6124, 0};
alignas(16) constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

#define VEL_TARGET_CLMUL __attribute__((target("pclmul,sse4.1")))
#define VEL_TARGET_VPCLMUL \
  __attribute__((target("vpclmulqdq,avx512f,avx512vl,pclmul,sse4.1")))

VEL_TARGET_CLMUL inline __m128i load128(const unsigned char *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

VEL_TARGET_CLMUL inline __m128i constant128(const uint64_t *k) {
  return _mm_load_si128(reinterpret_cast<const __m128i *>(k));
}

// acc * x^n + next, with the constants k of a fold over n bits.
VEL_TARGET_CLMUL inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

VEL_TARGET_VPCLMUL inline __m512i load(const unsigned char *p) {
  return _mm512_loadu_si512(p);
}

VEL_TARGET_VPCLMUL inline __m512i constant512(const uint64_t *k) {
  long long low = static_cast<long long>(k[0]);
  long long high = static_cast<long long>(k[1]);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

VEL_TARGET_VPCLMUL inline __m512i fold512(__m512i acc, __m512i k,
                                          __m512i next) {
  __m512i low = _mm512_clmulepi64_epi128(acc, k, 0x00);
  __m512i high = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // three-way xor
}

// The lanes x[0..3] hold 64 bytes of folded input; data continues it.
struct Lanes {
  __m128i x[4];
};

// Folds 256 bytes per step in four 512-bit lanes while at least 256 bytes
// remain, then leaves the result in four 128-bit lanes. len >= 256.
VEL_TARGET_VPCLMUL Lanes fold_wide(uint32_t crc, const unsigned char *&data,
                                   size_t &len) {
  __m512i first =
      _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc)));
  __m512i z1 = _mm512_xor_si512(load(data), first);
  __m512i z2 = load(data + 64);
  __m512i z3 = load(data + 128);
  __m512i z4 = load(data + 192);
  data += 256;
  len -= 256;
  __m512i k = constant512(kFold2048);
  for (; len >= 256; len -= 256, data += 256) {
    z1 = fold512(z1, k, load(data));
    z2 = fold512(z2, k, load(data + 64));
    z3 = fold512(z3, k, load(data + 128));
    z4 = fold512(z4, k, load(data + 192));
  }
  k = constant512(kFold512);
  z1 = fold512(z1, k, z2);
  z1 = fold512(z1, k, z3);
  z1 = fold512(z1, k, z4);
  alignas(64) unsigned char folded[64];
  _mm512_store_si512(folded, z1);
  Lanes lanes;
  for (int i = 0; i < 4; i++)
    lanes.x[i] = load128(folded + 16 * i);
  return lanes;
}

}  // namespace

// The input is folded in 128-bit lanes, 64 bytes per step (or 256 with the
// wide instructions), then into one lane, which is reduced to 32 bits; the
// bytes past the last whole 16 go through the tables.
VEL_TARGET_CLMUL uint32_t vel_crc_update_clmul(uint32_t crc,
                                               const unsigned char *data,
                                               size_t len) {
  if (len < kClmulMinLength)
    return vel_crc_update_tables(crc, data, len);
  Lanes lanes;
  if (len >= 256 && crc_level_now() == kWideClmul) {
    lanes = fold_wide(crc, data, len);
  } else {
    lanes.x[0] =
        _mm_xor_si128(load128(data), _mm_cvtsi32_si128(static_cast<int>(crc)));
    for (int i = 1; i < 4; i++)
      lanes.x[i] = load128(data + 16 * i);
    data += 64;
    len -= 64;
  }
  __m128i k = constant128(kFold512);
  for (; len >= 64; len -= 64, data += 64)
    for (int i = 0; i < 4; i++)
      lanes.x[i] = fold(lanes.x[i], k, load128(data + 16 * i));
  k = constant128(kFold128);
  __m128i x = lanes.x[0];
  for (int i = 1; i < 4; i++)
    x = fold(x, k, lanes.x[i]);
  for (; len >= 16; len -= 16, data += 16)
    x = fold(x, k, load128(data));

  // 128 bits to 64, then the Barrett reduction to 32.
  const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kFold64));
  x = _mm_xor_si128(_mm_srli_si128(x, 4),
                    _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k, 0x00));
  k = constant128(kBarrett);
  __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k, 0x10);
  q = _mm_clmulepi64_si128(_mm_and_si128(q, mask32), k, 0x00);
  crc = static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, q), 1));
  return vel_crc_update_tables(crc, data, len);
}

#else

bool vel_crc_clmul_available() { return false; }

uint32_t vel_crc_update_clmul(uint32_t crc, const unsigned char *data,
                              size_t len) {
  return vel_crc_update_tables(crc, data, len);
}

#endif

uint32_t ve_crc(const unsigned char *data, unsigned int len) {
  // Short inputs, such as the names a dataset's level index hashes, go to
  // the tables without asking for the processor's level first.
  uint32_t crc = len >= kClmulMinLength && vel_crc_clmul_available()
                     ? vel_crc_update_clmul(0xFFFFFFFFu, data, len)
                     : vel_crc_update_tables(0xFFFFFFFFu, data, len);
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
  // NOLINTNEXTLINE(bugprone-narrowing-conversions): exact below 10^6
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1000000.0;
}
