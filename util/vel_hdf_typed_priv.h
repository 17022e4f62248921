// vel_hdf_typed_priv.h: how the typed getters read a value, for the other
// dataset modules that judge values by the same rules (the schema checks).
// Private, not installed, not exported.
#ifndef VEL_HDF_TYPED_PRIV_H
#define VEL_HDF_TYPED_PRIV_H

#include <stddef.h>
#include <stdint.h>

enum class HdfTyped { kInt64, kDouble, kBool };
enum class HdfParsed { kOk, kSyntax, kRange, kNoLocale };

// One read value: i for kInt64 and kBool (0 or 1), d for kDouble.
struct HdfTypedValue {
  int64_t i;
  double d;
};

// Reads value (not null) as hdf_get_int64, hdf_get_double or hdf_get_bool
// read it; *out is set only for kOk. Cannot fail otherwise (kNoLocale: the
// C locale could not be made, errno tells why).
HdfParsed _hdf_parse_typed(HdfTyped type, const char *value,
                           HdfTypedValue *out);
// What the getters' messages call the type: "an integer", "a number",
// "a boolean"; and the type a number is out of range for.
const char *_hdf_typed_what(HdfTyped type);
const char *_hdf_typed_range(HdfTyped type);

// The value as the getters' messages show it: in double quotes, escaped,
// cut after 64 bytes; out holds at least kHdfQuotedSize bytes.
constexpr size_t kHdfQuotedSize = 2 + 4 * 64 + 3 + 1;
void _hdf_quote_value(const char *value, char *out);

#endif  // VEL_HDF_TYPED_PRIV_H
