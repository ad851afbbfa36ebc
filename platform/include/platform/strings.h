// Text conversions at the program's boundaries. Text inside the program is
// wchar_t; whatever reaches a file, a disk structure or a control is UTF-16LE
// (or UTF-8 for host paths and logs), converted here and nowhere else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/types.h"

// The Windows conversion calls, for code written against them (CP_UTF8 and
// CP_ACP both mean UTF-8 here; the wide side is wchar_t).
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int bytes, LPWSTR out, int outChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR text, int chars, LPSTR out, int outBytes,
                        LPCSTR defaultChar, BOOL* usedDefault);
