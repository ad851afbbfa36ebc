// The program's own text helpers, on every build: UTF-8, UTF-16 and the
// fixed UTF-16LE fields of disk structures and files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/types.h"

// UTF-8 <-> wide. Invalid input becomes U+FFFD, never a failure.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// Wide <-> UTF-16 code units (characters above U+FFFF become surrogate pairs).
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

// Writes text as UTF-16LE into a fixed field of capacityUnits code units
// (bytes need not be aligned), zero-filling the rest. Returns the units
// written, or -1 when the text did not fit (the field then holds what fits;
// a surrogate pair is never split).
int WideToUtf16Le(std::wstring_view text, void* field, size_t capacityUnits);
// Reads a UTF-16LE field of at most maxUnits code units, ending at the first 0.
std::wstring Utf16LeToWide(const void* field, size_t maxUnits);

// Copies a wide string into a fixed array of capacity characters, always
// terminated; returns false when it had to cut.
bool CopyWide(WCHAR* out, size_t capacity, std::wstring_view text);

// Case-insensitive comparison of wide text (ASCII and Latin letters).
int CompareNoCase(std::wstring_view a, std::wstring_view b);
