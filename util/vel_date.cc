#include "vel_date.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// putenv keeps a pointer to this buffer, so it lives as long as the process
// and every switch rewrites it in place.
char TzBuf[260];

constexpr size_t kZoneMax = sizeof(TzBuf) - 4;  // "TZ=" and the NUL

int time_set_tz(const char *zone) {
  snprintf(TzBuf, sizeof(TzBuf), "TZ=%s", zone);
  putenv(TzBuf);
  tzset();
  return 0;
}

// Makes a zone current for the life of the object, then puts back the TZ
// that was set before, if any.
class ZoneSwitch {
 public:
  explicit ZoneSwitch(const char *zone) {
    const char *current = getenv("TZ");
    if (zone == nullptr || (current != nullptr && strcmp(current, zone) == 0)) {
      // TZ stays as it is, but may have been set without a tzset since.
      tzset();
      return;
    }
    // The current value may live in TzBuf itself: copy it out first.
    had_zone_ = current != nullptr;
    if (had_zone_)
      snprintf(saved_, sizeof(saved_), "%s", current);
    time_set_tz(zone);
    switched_ = true;
  }
  ~ZoneSwitch() {
    if (switched_ && had_zone_)
      time_set_tz(saved_);
  }
  ZoneSwitch(const ZoneSwitch &) = delete;
  ZoneSwitch &operator=(const ZoneSwitch &) = delete;

 private:
  bool switched_ = false;
  bool had_zone_ = false;
  char saved_[kZoneMax + 1];
};

}  // namespace

void vel_time_expand(time_t when, const char *zone, struct tm *out) {
  ZoneSwitch in_zone(zone);
  if (localtime_r(&when, out) == nullptr)
    memset(out, 0, sizeof(*out));
}

time_t vel_time_compact(struct tm *tm, const char *zone) {
  ZoneSwitch in_zone(zone);
  int isdst = tm->tm_isdst;
  tm->tm_isdst = -1;
  time_t result = mktime(tm);
  tm->tm_isdst = isdst;
  return result;
}

long vel_tz_offset(struct tm *tm) { return tm->tm_gmtoff; }
