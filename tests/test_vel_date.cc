#include "vel_date.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <tuple>

namespace {

// Every test starts from the TZ it names and leaves the process's own TZ as
// it found it.
class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_)
      saved_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", saved_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void set_tz(const char *zone) {
    if (zone == nullptr)
      unsetenv("TZ");
    else
      setenv("TZ", zone, 1);
    tzset();
  }
  static std::string current_tz() {
    const char *tz = getenv("TZ");
    return tz == nullptr ? "(unset)" : tz;
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

std::string format(const struct tm &tm) {
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %a", &tm);
  return buf;
}

// Every field of a struct tm, the C library's own ones too: two records
// compare equal field by field whatever their padding bytes hold. The zone
// name is compared (and printed) as a pointer.
auto fields(const struct tm &tm) {
  return std::make_tuple(tm.tm_sec, tm.tm_min, tm.tm_hour, tm.tm_mday,
                         tm.tm_mon, tm.tm_year, tm.tm_wday, tm.tm_yday,
                         tm.tm_isdst, tm.tm_gmtoff,
                         static_cast<const void *>(tm.tm_zone));
}

// A calendar time with the fields that mktime needs; month from 1.
struct tm calendar(int year, int month, int day, int hour) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return tm;
}

struct ZoneRow {
  int line;
  const char *zone;
  time_t when;
  const char *local;  // "%Y-%m-%d %H:%M:%S %a"
  long offset;
  int isdst;
};

// Zones of the zone database and POSIX zone strings.
const ZoneRow kZoneRows[] = {
    {__LINE__, "UTC", 0, "1970-01-01 00:00:00 Thu", 0, 0},
    {__LINE__, "Europe/Berlin", 1700000000, "2023-11-14 23:13:20 Tue", 3600, 0},
    {__LINE__, "Europe/Berlin", 1690000000, "2023-07-22 06:26:40 Sat", 7200, 1},
    {__LINE__, "America/New_York", 1700000000, "2023-11-14 17:13:20 Tue",
     -18000, 0},
    {__LINE__, "Australia/Sydney", 1700000000, "2023-11-15 09:13:20 Wed", 39600,
     1},
    {__LINE__, "Asia/Kolkata", 0, "1970-01-01 05:30:00 Thu", 19800, 0},
    {__LINE__, "CET-1", 1700000000, "2023-11-14 23:13:20 Tue", 3600, 0},
    {__LINE__, "XST-5:45", 0, "1970-01-01 05:45:00 Thu", 20700, 0},
    {__LINE__, "EST5EDT,M3.2.0,M11.1.0", 1690000000, "2023-07-22 00:26:40 Sat",
     -14400, 1},
    {__LINE__, "EST5EDT,M3.2.0,M11.1.0", 1700000000, "2023-11-14 17:13:20 Tue",
     -18000, 0},
    // Before the epoch.
    {__LINE__, "Europe/Berlin", -86400, "1969-12-31 01:00:00 Wed", 3600, 0},
};

TEST_F(TimeZoneTest, ExpandGivesLocalTimeOffsetAndCompactGivesItBack) {
  // Without the zone database the platform silently takes such zones as UTC.
  ASSERT_EQ(access("/usr/share/zoneinfo/Europe/Berlin", R_OK), 0)
      << "needs the system's zone database (Debian package tzdata, installed "
         "by scripts/deps)";
  for (const ZoneRow &row : kZoneRows) {
    SCOPED_TRACE(::testing::Message() << "row at line " << row.line << ": "
                                      << row.zone << " " << row.when);
    set_tz("UTC");
    struct tm tm;
    memset(&tm, 0x5a, sizeof(tm));
    vel_time_expand(row.when, row.zone, &tm);
    EXPECT_EQ(format(tm), row.local);
    EXPECT_EQ(vel_tz_offset(&tm), row.offset);
    EXPECT_EQ(tm.tm_isdst, row.isdst);
    EXPECT_EQ(current_tz(), "UTC");

    // tm_isdst does not steer the conversion and is left as it was.
    for (int isdst : {-1, 0, 1}) {
      SCOPED_TRACE(::testing::Message() << "tm_isdst " << isdst);
      struct tm copy = tm;
      copy.tm_isdst = isdst;
      EXPECT_EQ(vel_time_compact(&copy, row.zone), row.when);
      EXPECT_EQ(copy.tm_isdst, isdst);
      EXPECT_EQ(format(copy), row.local);
      EXPECT_EQ(current_tz(), "UTC");
    }
  }
}

// The hours after daylight-saving time ends occur twice. compact gives back
// the time stamp that expand came from, whatever was converted before; with
// tm_isdst -1 either occurrence reads as the first.
TEST_F(TimeZoneTest, WallTimesThatOccurTwiceGiveTheirTimeStampBack) {
  ASSERT_EQ(access("/usr/share/zoneinfo/Europe/Berlin", R_OK), 0)
      << "needs the system's zone database (Debian package tzdata, installed "
         "by scripts/deps)";
  const char *zones[] = {
      "Europe/Berlin",    "America/New_York",       "Australia/Sydney",
      "Europe/London",    "Australia/Lord_Howe",  // half an hour back
      "America/Santiago", "EST5EDT,M3.2.0,M11.1.0",
  };
  for (const char *zone : zones) {
    SCOPED_TRACE(zone);
    set_tz(zone);
    // Each day of 2010 to 2024 whose offset is below the day before's holds
    // a fall-back; the instant is found by halving.
    int fall_backs = 0;
    struct tm before;
    time_t from = 1262304000;  // 2010-01-01
    localtime_r(&from, &before);
    for (time_t day = from + 86400; day < 1735689600; day += 86400) {
      struct tm now;
      localtime_r(&day, &now);
      long back = before.tm_gmtoff - now.tm_gmtoff;
      long earlier_offset = before.tm_gmtoff;
      before = now;
      if (back <= 0)
        continue;
      time_t lo = day - 86400, hi = day;
      while (hi - lo > 1) {
        time_t mid = lo + (hi - lo) / 2;
        struct tm m;
        localtime_r(&mid, &m);
        (m.tm_gmtoff == earlier_offset ? lo : hi) = mid;
      }
      fall_backs++;
      // [hi - back, hi) and [hi, hi + back) show the same wall times.
      for (time_t first = hi - back; first < hi; first += 300) {
        time_t second = first + back;
        SCOPED_TRACE(::testing::Message()
                     << "time stamps " << first << " and " << second);
        struct tm one, two;
        vel_time_expand(first, zone, &one);
        vel_time_expand(second, zone, &two);
        ASSERT_EQ(format(one), format(two));
        ASSERT_NE(one.tm_isdst, two.tm_isdst);
        for (int round = 0; round < 2; round++) {
          // Each after the other, both ways round.
          struct tm a = round == 0 ? one : two, b = round == 0 ? two : one;
          time_t want_a = round == 0 ? first : second;
          time_t want_b = round == 0 ? second : first;
          EXPECT_EQ(vel_time_compact(&a, zone), want_a);
          EXPECT_EQ(vel_time_compact(&b, zone), want_b);
          EXPECT_EQ(a.tm_isdst, (round == 0 ? one : two).tm_isdst);
          EXPECT_EQ(a.tm_gmtoff, (round == 0 ? one : two).tm_gmtoff);
          struct tm unknown = b;
          unknown.tm_isdst = -1;
          EXPECT_EQ(vel_time_compact(&unknown, zone), first);
          EXPECT_EQ(unknown.tm_isdst, -1);
        }
      }
    }
    EXPECT_GE(fall_backs, 14);
  }
}

TEST_F(TimeZoneTest, UnsetTzStaysAtTheZoneOfTheConversion) {
  set_tz(nullptr);
  struct tm tm;
  vel_time_expand(0, "UTC", &tm);
  EXPECT_EQ(format(tm), "1970-01-01 00:00:00 Thu");
  EXPECT_EQ(current_tz(), "UTC");

  set_tz(nullptr);
  struct tm winter = calendar(2023, 1, 1, 12);
  EXPECT_EQ(vel_time_compact(&winter, "Europe/Berlin"), 1672570800);
  EXPECT_EQ(current_tz(), "Europe/Berlin");
}

TEST_F(TimeZoneTest, EarlierTzComesBack) {
  struct tm tm;
  set_tz("America/New_York");
  vel_time_expand(1700000000, "Europe/Berlin", &tm);
  EXPECT_EQ(format(tm), "2023-11-14 23:13:20 Tue");
  EXPECT_EQ(current_tz(), "America/New_York");
  // Local time is New York's again, not Berlin's.
  time_t when = 1700000000;
  struct tm local;
  localtime_r(&when, &local);
  EXPECT_EQ(format(local), "2023-11-14 17:13:20 Tue");

  // TZ set by an earlier conversion (it then lives in the library's buffer)
  // is put back the same way.
  set_tz(nullptr);
  vel_time_expand(0, "Asia/Kolkata", &tm);
  ASSERT_EQ(current_tz(), "Asia/Kolkata");
  vel_time_expand(1700000000, "Europe/Berlin", &tm);
  EXPECT_EQ(format(tm), "2023-11-14 23:13:20 Tue");
  EXPECT_EQ(current_tz(), "Asia/Kolkata");
  struct tm noon = calendar(2023, 1, 1, 12);
  EXPECT_EQ(vel_time_compact(&noon, "UTC"), 1672574400);
  EXPECT_EQ(current_tz(), "Asia/Kolkata");
}

TEST_F(TimeZoneTest, CurrentZoneIsNotSwitched) {
  set_tz("Europe/Paris");
  const char *before = getenv("TZ");
  struct tm tm;
  vel_time_expand(1700000000, "Europe/Paris", &tm);
  EXPECT_EQ(format(tm), "2023-11-14 23:13:20 Tue");
  // The same environment entry: TZ was not handed a new string.
  EXPECT_EQ(getenv("TZ"), before);
  EXPECT_EQ(vel_time_compact(&tm, "Europe/Paris"), 1700000000);
  EXPECT_EQ(getenv("TZ"), before);

  // A null zone converts in the current zone without touching TZ.
  vel_time_expand(0, nullptr, &tm);
  EXPECT_EQ(format(tm), "1970-01-01 01:00:00 Thu");
  EXPECT_EQ(getenv("TZ"), before);

  // TZ changed by the caller without tzset is still the zone converted in.
  setenv("TZ", "Asia/Tokyo", 1);
  vel_time_expand(0, "Asia/Tokyo", &tm);
  EXPECT_EQ(format(tm), "1970-01-01 09:00:00 Thu");
}

TEST_F(TimeZoneTest, CompactNormalisesTheFields) {
  // 30 February 2024, hour 25: 2 March, 01:00.
  struct tm tm = calendar(2024, 2, 30, 25);
  tm.tm_isdst = 1;
  EXPECT_EQ(vel_time_compact(&tm, "UTC"), 1709341200);
  EXPECT_EQ(format(tm), "2024-03-02 01:00:00 Sat");
  EXPECT_EQ(tm.tm_yday, 61);
  EXPECT_EQ(tm.tm_isdst, 1);
}

TEST_F(TimeZoneTest, TimeStampBeyondTheCalendarGivesZeroFields) {
  if (sizeof(time_t) < sizeof(int64_t))
    GTEST_SKIP() << "every " << 8 * sizeof(time_t)
                 << "-bit time stamp lies within the calendar";
  set_tz("UTC");
  struct tm tm;
  memset(&tm, 0x5a, sizeof(tm));
  vel_time_expand(static_cast<time_t>(INT64_MAX), "Europe/Berlin", &tm);
  struct tm zero = {};
  EXPECT_EQ(fields(tm), fields(zero)) << "expected all fields 0";
  EXPECT_EQ(current_tz(), "UTC");
}

TEST_F(TimeZoneTest, LongZoneNameIsCutToTheBuffer) {
  set_tz(nullptr);
  std::string zone(300, 'A');
  struct tm tm;
  vel_time_expand(0, zone.c_str(), &tm);
  EXPECT_EQ(current_tz(), zone.substr(0, 256));
}

// The zone put back after a switch is kept whole up to the buffer's 256
// bytes, and cut there beyond.
TEST_F(TimeZoneTest, SavedZoneIsPutBackUpToTheBuffer) {
  for (size_t len : {255, 256, 257}) {
    SCOPED_TRACE(testing::Message() << "saved zone of " << len << " bytes");
    std::string saved(len, 'B');
    set_tz(saved.c_str());
    struct tm tm;
    vel_time_expand(0, "UTC", &tm);
    EXPECT_EQ(format(tm), "1970-01-01 00:00:00 Thu");
    EXPECT_EQ(current_tz(), saved.substr(0, 256));
  }
}

}  // namespace
