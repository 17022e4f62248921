// vel_misc_priv.h: the two CRC-32 kernels behind ve_crc (private, not
// installed), so that tests can hold them against each other.
#ifndef VEL_MISC_PRIV_H
#define VEL_MISC_PRIV_H

#include <stddef.h>
#include <stdint.h>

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

#endif  // VEL_MISC_PRIV_H
