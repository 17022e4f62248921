// vel_misc_priv.h: the two CRC-32 kernels behind ve_crc (private, not
// installed), so that tests can hold them against each other, and the steps
// of the table kernel for callers that fold short inputs themselves.
#ifndef VEL_MISC_PRIV_H
#define VEL_MISC_PRIV_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <array>

// Each returns the CRC register after len more bytes, starting from crc
// (ve_crc starts from 0xFFFFFFFF and inverts the result). Both give the
// same register for every input.

// Slicing by eight bytes with constant tables; runs everywhere.
uint32_t vel_crc_update_tables(uint32_t crc, const unsigned char *data,
                               size_t len);
// Carry-less multiplication, 64 bytes per step. Call only when
// vel_crc_clmul_available(); elsewhere it falls back on the tables.
uint32_t vel_crc_update_clmul(uint32_t crc, const unsigned char *data,
                              size_t len);
// Whether this processor has the carry-less multiply instructions; found on
// the first call and remembered.
bool vel_crc_clmul_available();

// Eight bytes from p, the first in the low byte.
inline uint64_t vel_load_le64(const void *p) {
  uint64_t word;
  memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

// The n bytes at p (1 <= n <= 7) as vel_load_le64 gives them, the bytes
// above them zero; reads nothing past p + n.
inline uint64_t vel_load_le_part(const unsigned char *p, size_t n) {
  if (n >= 4) {
    uint64_t lo = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 |
                  uint64_t(p[3]) << 24;
    const unsigned char *q = p + n - 4;
    uint64_t hi = uint64_t(q[0]) | uint64_t(q[1]) << 8 | uint64_t(q[2]) << 16 |
                  uint64_t(q[3]) << 24;
    return lo | hi << (8 * (n - 4));
  }
  return uint64_t(p[0]) | uint64_t(p[n / 2]) << (8 * (n / 2)) |
         uint64_t(p[n - 1]) << (8 * (n - 1));
}

// The slicing tables: [0] is the standard reflected CRC-32 table
// (polynomial 0xEDB88320); [k][n] is the register after n and k zero bytes.
using VelCrcTables = std::array<std::array<uint32_t, 256>, 8>;
extern const VelCrcTables vel_crc_tables __attribute__((visibility("hidden")));

// The register after the eight bytes of word, the first in its low byte.
inline uint32_t vel_crc_word(uint32_t crc, uint64_t word) {
  const VelCrcTables &t = vel_crc_tables;
  uint32_t lo = static_cast<uint32_t>(word) ^ crc;
  uint32_t hi = static_cast<uint32_t>(word >> 32);
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^
         t[4][lo >> 24] ^ t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^
         t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

// The register after the first n bytes of word (1 <= n <= 7; the bytes
// above them zero), folded in one step as eight bytes are: byte i goes
// through table n - 1 - i, so no byte waits for the one before it.
inline uint32_t vel_crc_part(uint32_t crc, uint64_t word, size_t n) {
  const std::array<uint32_t, 256> *t = &vel_crc_tables[n - 1];
  uint64_t x = word ^ crc;
  uint32_t out = n < 4 ? crc >> (8 * n) : 0;
  switch (n) {
    case 7: out ^= t[-6][(x >> 48) & 0xFF]; [[fallthrough]];
    case 6: out ^= t[-5][(x >> 40) & 0xFF]; [[fallthrough]];
    case 5: out ^= t[-4][(x >> 32) & 0xFF]; [[fallthrough]];
    case 4: out ^= t[-3][(x >> 24) & 0xFF]; [[fallthrough]];
    case 3: out ^= t[-2][(x >> 16) & 0xFF]; [[fallthrough]];
    case 2: out ^= t[-1][(x >> 8) & 0xFF]; [[fallthrough]];
    default: out ^= t[0][x & 0xFF];
  }
  return out;
}

#endif  // VEL_MISC_PRIV_H
