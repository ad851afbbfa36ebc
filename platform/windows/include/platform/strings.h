// The program's own text helpers over the system's conversion calls. wchar_t
// is UTF-16 here, so the UTF-16 forms are copies and the UTF-32 steps vanish.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/types.h"

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);
int WideToUtf16Le(std::wstring_view text, void* field, size_t capacityUnits);
std::wstring Utf16LeToWide(const void* field, size_t maxUnits);
bool CopyWide(WCHAR* out, size_t capacity, std::wstring_view text);
int CompareNoCase(std::wstring_view a, std::wstring_view b);
