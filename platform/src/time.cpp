// Clocks and FILETIME arithmetic (100 ns units since 1601-01-01 UTC).
#include <time.h>

#include "platform/errors.h"
#include "platform/time.h"

namespace {

// Reads the host's clocks and converts between FILETIME ticks, calendar fields and local time.
// Conversions go through one 64-bit tick count: DaysFromCivil and CivilFromDays turn dates into
// days since 1970 and back, and kDaysFrom1601To1970 shifts between the two epochs. The wall-clock
// functions start from NowTicks, while the tick count and the performance counter use the
// monotonic clock, which does not jump when the time is set. The converters answer bad input with
// FALSE and a last error.
constexpr ULONGLONG kTicksPerSecond = 10000000ull;
constexpr LONGLONG kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end and one formula gives the month
  // starts. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080
  // - 719468 = 0.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0 to 399.
  const LONGLONG era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG& y, unsigned& m, unsigned& d) {
  z += 719468;
  const LONGLONG era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365: for doe 135080 this is (135080 - 92 + 3 - 0) /
  // 365 = 369. The last term matters only on the final day of the 400 years.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0 to 9 are March to December, 10 and 11 January and February, which
  // belong to the next civil year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<LONGLONG>(yoe) + era * 400 + (m <= 2);
}

ULONGLONG ToTicks(const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

void FromTicks(ULONGLONG ticks, FILETIME& t) {
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

ULONGLONG NowTicks() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<ULONGLONG>(ts.tv_sec) + kDaysFrom1601To1970 * 86400ull) * kTicksPerSecond +
         static_cast<ULONGLONG>(ts.tv_nsec) / 100;
}

// The local time zone's offset from UTC at an instant (seconds since
// 1970-01-01 UTC), in seconds.
LONGLONG LocalOffsetSecondsAt(time_t instant) {
  tm local;
  // An instant the host cannot convert is treated as UTC.
  if (localtime_r(&instant, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

LONGLONG LocalOffsetSeconds() { return LocalOffsetSecondsAt(time(nullptr)); }

LONGLONG ToTicksOffset(LONGLONG seconds) { return seconds * static_cast<LONGLONG>(kTicksPerSecond); }

}  // namespace

ULONGLONG GetTickCount64() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ull + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ull;
}

// Keeps the low 32 bits, so the count wraps to 0 about every 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (time != nullptr) FromTicks(NowTicks(), *time);
}

void GetSystemTime(SYSTEMTIME* time) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, time);
}

void GetLocalTime(SYSTEMTIME* time) {
  FILETIME now, local;
  GetSystemTimeAsFileTime(&now);
  FileTimeToLocalFileTime(&now, &local);
  FileTimeToSystemTime(&local, time);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // wDayOfWeek is not looked at. The year limits keep the tick count from going negative and below
  // 2^63, the bound that FileTimeToSystemTime accepts.
  if (st == nullptr || ft == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // 2024 and 2000 are leap years, 1900 is not.
  bool leap = (st->wYear % 4 == 0 && st->wYear % 100 != 0) || st->wYear % 400 == 0;
  unsigned monthDays = kDays[st->wMonth - 1] + (st->wMonth == 2 && leap ? 1 : 0);
  if (st->wDay < 1 || st->wDay > monthDays) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LONGLONG days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kDaysFrom1601To1970;
  ULONGLONG seconds = static_cast<ULONGLONG>(days) * 86400ull + st->wHour * 3600ull + st->wMinute * 60ull + st->wSecond;
  FromTicks(seconds * kTicksPerSecond + st->wMilliseconds * 10000ull, *ft);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  if (ft == nullptr || st == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG ticks = ToTicks(*ft);
  if (ticks >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ULONGLONG seconds = ticks / kTicksPerSecond;
  LONGLONG days = static_cast<LONGLONG>(seconds / 86400) - kDaysFrom1601To1970;
  ULONGLONG rest = seconds % 86400;
  LONGLONG y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  // Sunday is 0, so day 0 gives 1. 1970-01-01 is day 134774 and gives 4, a Thursday.
  st->wDayOfWeek = static_cast<WORD>((seconds / 86400 + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = static_cast<WORD>(rest / 3600);
  st->wMinute = static_cast<WORD>(rest / 60 % 60);
  st->wSecond = static_cast<WORD>(rest % 60);
  // Anything below a millisecond is dropped, so a round trip through SYSTEMTIME can lose up to
  // 9999 ticks.
  st->wMilliseconds = static_cast<WORD>(ticks % kTicksPerSecond / 10000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* ft, FILETIME* local) {
  if (ft == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Applies the offset in force now, not the one at ft's own date: a summer time converted in
  // winter gets the winter offset. A negative offset wraps in the cast and the sum wraps back, so
  // it subtracts as intended.
  FromTicks(ToTicks(*ft) + static_cast<ULONGLONG>(ToTicksOffset(LocalOffsetSeconds())), *local);
  return TRUE;
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* ft) {
  if (ft == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Undoes FileTimeToLocalFileTime as long as the zone's offset has not changed between the two
  // calls.
  FromTicks(ToTicks(*local) - static_cast<ULONGLONG>(ToTicksOffset(LocalOffsetSeconds())), *ft);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universalTime,
                                     SYSTEMTIME* localTime) {
  if (universalTime == nullptr || localTime == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the host's own zone is supported, and a null timeZone asks for it.
  if (timeZone != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  FILETIME utc;
  if (!SystemTimeToFileTime(universalTime, &utc)) return FALSE;
  const ULONGLONG ticks = ToTicks(utc);
  // Moves the epoch by 134774 * 86400 = 11644473600 seconds, so that the offset is looked up for
  // the given instant and daylight saving follows the date, not today.
  const LONGLONG unixSeconds = static_cast<LONGLONG>(ticks / kTicksPerSecond) - kDaysFrom1601To1970 * 86400;
  FILETIME local;
  FromTicks(ticks + static_cast<ULONGLONG>(ToTicksOffset(LocalOffsetSecondsAt(static_cast<time_t>(unixSeconds)))),
            local);
  return FileTimeToSystemTime(&local, localTime);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  counter->QuadPart = static_cast<LONGLONG>(ts.tv_sec) * 1000000000ll + ts.tv_nsec;
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  // Must match the nanoseconds that QueryPerformanceCounter counts, since callers divide by it to
  // get seconds.
  frequency->QuadPart = 1000000000ll;
  return TRUE;
}
