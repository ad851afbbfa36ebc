// Local times of the zone in force at each instant: a zone with daylight
// saving shows winter times with its standard offset and summer times with
// its summer one, whatever the season today. The expected hours are the
// zones' published offsets: Berlin CET +1 / CEST +2 (summer from the last
// Sunday of March to the last Sunday of October, 01:00 UTC), Sydney AEST +10 /
// AEDT +11 (summer from October to April), and no summer time in West
// Germany from 1950 to 1979.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/time.h"
#include "support/time_zone.h"

namespace {

using testsupport::ScopedTimeZone;

SYSTEMTIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms = 0) {
  return SYSTEMTIME{year, month, 0, day, hour, minute, second, ms};
}

ULONGLONG Ticks(const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

TEST(TimeZone, LocalTimeTakesTheOffsetInForceAtThatInstant) {
  const struct {
    const char* zone;
    SYSTEMTIME utc;
    SYSTEMTIME local;
    WORD dayOfWeek;
  } cases[] = {
      {"Europe/Berlin", At(2024, 1, 15, 12, 0, 0), At(2024, 1, 15, 13, 0, 0), 1},
      {"Europe/Berlin", At(2024, 7, 15, 12, 0, 0, 250), At(2024, 7, 15, 14, 0, 0, 250), 1},
      // The spring change at 01:00 UTC: 02:00 CET becomes 03:00 CEST.
      {"Europe/Berlin", At(2024, 3, 31, 0, 59, 59), At(2024, 3, 31, 1, 59, 59), 0},
      {"Europe/Berlin", At(2024, 3, 31, 1, 0, 0), At(2024, 3, 31, 3, 0, 0), 0},
      // The autumn change at 01:00 UTC: 03:00 CEST becomes 02:00 CET.
      {"Europe/Berlin", At(2024, 10, 27, 0, 59, 59), At(2024, 10, 27, 2, 59, 59), 0},
      {"Europe/Berlin", At(2024, 10, 27, 1, 0, 0), At(2024, 10, 27, 2, 0, 0), 0},
      {"Europe/Berlin", At(1975, 7, 1, 12, 0, 0), At(1975, 7, 1, 13, 0, 0), 2},
      {"Europe/Berlin", At(2100, 7, 1, 12, 0, 0), At(2100, 7, 1, 14, 0, 0), 4},
      // The same rules written as a POSIX zone, without the zone database.
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 1, 15, 12, 0, 0), At(2024, 1, 15, 13, 0, 0), 1},
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(2024, 7, 15, 12, 0, 0), At(2024, 7, 15, 14, 0, 0), 1},
      // The southern hemisphere: summer time in January.
      {"Australia/Sydney", At(2024, 1, 15, 12, 0, 0), At(2024, 1, 15, 23, 0, 0), 1},
      {"Australia/Sydney", At(2024, 1, 15, 13, 30, 0), At(2024, 1, 16, 0, 30, 0), 2},
      {"Australia/Sydney", At(2024, 7, 15, 12, 0, 0), At(2024, 7, 15, 22, 0, 0), 1},
      {"UTC0", At(2024, 7, 15, 12, 0, 0), At(2024, 7, 15, 12, 0, 0), 1},
  };
  ScopedTimeZone zone("UTC0");
  for (const auto& c : cases) {
    zone.Set(c.zone);
    SCOPED_TRACE(testing::Message() << c.zone << " " << c.utc.wYear << "-" << c.utc.wMonth << "-" << c.utc.wDay << " "
                                    << c.utc.wHour << ":" << c.utc.wMinute);
    SYSTEMTIME local{};
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &c.utc, &local));
    EXPECT_EQ(local.wYear, c.local.wYear);
    EXPECT_EQ(local.wMonth, c.local.wMonth);
    EXPECT_EQ(local.wDay, c.local.wDay);
    EXPECT_EQ(local.wDayOfWeek, c.dayOfWeek);
    EXPECT_EQ(local.wHour, c.local.wHour);
    EXPECT_EQ(local.wMinute, c.local.wMinute);
    EXPECT_EQ(local.wSecond, c.local.wSecond);
    EXPECT_EQ(local.wMilliseconds, c.local.wMilliseconds);
  }
}

TEST(TimeZone, RefusesWhatTheSystemRefuses) {
  const SYSTEMTIME utc = At(2024, 7, 15, 12, 0, 0);
  SYSTEMTIME local{};
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, nullptr, &local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  const SYSTEMTIME bad = At(2023, 2, 29, 0, 0, 0);
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &bad, &local));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // A zone record of its own is not a zone this machine knows.
  const TIME_ZONE_INFORMATION given{};
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&given, &utc, &local));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// FileTimeToLocalFileTime keeps the system's meaning: one offset, today's,
// for every time, so a January and a July time move by the same amount.
TEST(TimeZone, FileTimeToLocalFileTimeAppliesTodaysOffsetToEveryTime) {
  ScopedTimeZone zone("Europe/Berlin");
  const SYSTEMTIME winter = At(2024, 1, 15, 12, 0, 0), summer = At(2024, 7, 15, 12, 0, 0);
  FILETIME w{}, s{}, wl{}, sl{};
  ASSERT_TRUE(SystemTimeToFileTime(&winter, &w));
  ASSERT_TRUE(SystemTimeToFileTime(&summer, &s));
  ASSERT_TRUE(FileTimeToLocalFileTime(&w, &wl));
  ASSERT_TRUE(FileTimeToLocalFileTime(&s, &sl));
  const ULONGLONG hour = 3600ull * 10000000ull;
  EXPECT_EQ(Ticks(wl) - Ticks(w), Ticks(sl) - Ticks(s));
  EXPECT_TRUE(Ticks(wl) - Ticks(w) == hour || Ticks(wl) - Ticks(w) == 2 * hour);
}

}  // namespace
