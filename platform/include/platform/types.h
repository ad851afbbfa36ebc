// The Windows base types the rest of Trovex is written against.
// Sizes follow 64-bit Windows (LLP64): DWORD and LONG are 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using CHAR = char;
using WCHAR = wchar_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using UINT64 = std::uint64_t;
using INT64 = std::int64_t;
using UINT32 = std::uint32_t;
using INT32 = std::int32_t;
using UINT16 = std::uint16_t;
using UINT8 = std::uint8_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using SSIZE_T = std::ptrdiff_t;
using NTSTATUS = std::int32_t;
using HRESULT = std::int32_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using HMODULE = void*;
using HKEY = void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using PWSTR = wchar_t*;
using PCWSTR = const wchar_t*;
using LPDWORD = DWORD*;
using PDWORD = DWORD*;
using LPBYTE = BYTE*;
using PBYTE = BYTE*;
using PULONG = ULONG*;
using LPLONG = LONG*;
using PLONG = LONG*;
using LPHANDLE = HANDLE*;
using PULONG_PTR = ULONG_PTR*;
using LPOLESTR = wchar_t*;

// One WCHAR holds any code point whole, so this text needs no surrogate pairs, and buffer sizes in
// bytes are four times the count of characters.
static_assert(sizeof(WCHAR) == 4, "Trovex text is wchar_t; UTF-16LE only at boundaries");

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, so it differs from null: a test for null alone does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// Both views share the same eight bytes, with LowPart first as a little-endian host stores them.
// HighPart is signed and carries the sign: a QuadPart of -1 reads as LowPart 0xFFFFFFFF and
// HighPart -1.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  };
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Here the high half is unsigned too, so 0x100000000 reads as HighPart 1 and LowPart 0.
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  };
  ULONGLONG QuadPart;
};
using PULARGE_INTEGER = ULARGE_INTEGER*;

// The fields add up to 4 + 2 + 2 + 8 bytes without padding, so a record can be copied to or from
// its 16 raw bytes.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using UUID = GUID;

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}

// Two DWORDs need only four-byte alignment, so join the halves with a shift instead of reading the
// record through a ULONGLONG pointer.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8);

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// The overlapped record as Windows lays it out (32 bytes on 64-bit).
struct OVERLAPPED {
  ULONG_PTR Internal;      // completion code while/after the transfer runs
  ULONG_PTR InternalHigh;  // bytes transferred
  // The 64-bit file position is split over two DWORDs that overlay Pointer, so setting one view
  // overwrites the other. Position 0x140000000 (5 GiB) is Offset 0x40000000 with OffsetHigh 1.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);
using LPOVERLAPPED = OVERLAPPED*;

// Months count from 1 and days of the week from Sunday as 0, so a Thursday is 4.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
