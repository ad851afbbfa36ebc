// Clocks: tick counts from the monotonic clock, system (UTC) and local time,
// and the FILETIME (100 ns since 1601-01-01 UTC) conversions.
//
// FileTimeToLocalFileTime applies the zone's offset in force now, as the
// system does; a time shown to people goes through
// SystemTimeToTzSpecificLocalTime, which takes the offset in force at that
// instant (a July time in winter still shows summer time).
#pragma once

#include "platform/types.h"

DWORD GetTickCount();
ULONGLONG GetTickCount64();
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
// Fails (ERROR_INVALID_PARAMETER) for fields out of range; the day of week is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, FILETIME* localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, FILETIME* fileTime);

struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

// A zone of null is the current one (TZ, else the host's zone), with its
// daylight-saving rules for the year of the time given. The program passes
// only null; a zone record is refused with ERROR_NOT_SUPPORTED.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* timeZone, const SYSTEMTIME* universalTime,
                                     SYSTEMTIME* localTime);
BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
