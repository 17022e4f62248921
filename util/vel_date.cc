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

namespace {

bool same_wall_time(const struct tm &a, const struct tm &b) {
  return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min &&
         a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
         a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

}  // namespace

time_t vel_time_compact(struct tm *tm, const char *zone) {
  ZoneSwitch in_zone(zone);
  int hint = tm->tm_isdst;
  struct tm asked = *tm;
  asked.tm_isdst = -1;
  struct tm first = asked;
  time_t result = mktime(&first);
  // A wall time that occurs twice (the hour after daylight-saving time ends)
  // reads as either occurrence, and mktime picks one by what it was asked
  // before. The other reading is the one with tm_isdst turned over that
  // gives the same wall time back.
  if (first.tm_isdst == 0 || first.tm_isdst == 1) {
    struct tm other = asked;
    other.tm_isdst = !first.tm_isdst;
    time_t other_result = mktime(&other);
    bool twice = other_result != result && other.tm_isdst != first.tm_isdst &&
                 same_wall_time(first, other);
    bool take_other =
        hint == 0 || hint == 1 ? other.tm_isdst == hint : other_result < result;
    if (twice && take_other) {
      first = other;
      result = other_result;
    }
  }
  *tm = first;
  tm->tm_isdst = hint;
  return result;
}

long vel_tz_offset(struct tm *tm) { return tm->tm_gmtoff; }
