// Small system facts the image header and the snapshot code record: the OS
// version code of this machine and the braced GUID text parser.
#pragma once

#include "platform/types.h"

// Low bits give the Windows version, bit 31 a 64-bit (AMD64) system.
using OsVersionCode = DWORD;
constexpr OsVersionCode kOsVersion64Bit = 0x80000000u;
constexpr WORD kProductTypeWorkstation = 1;
constexpr WORD kProcessorArchitectureIntel = 0;

// The code for a version, product type and processor architecture: 0 for a
// version the table does not know or an architecture other than x86 and AMD64.
OsVersionCode OsVersionCodeFor(DWORD major, DWORD minor, WORD productType, WORD architecture);
// The code of this machine; 0 when the version cannot be read.
OsVersionCode GetOsVersionCode();

// 1 when text is exactly "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in hexadecimal
// digits (either case), with guid filled; else 0 and guid untouched.
int ParseGuidString(const WCHAR* text, GUID* guid);
