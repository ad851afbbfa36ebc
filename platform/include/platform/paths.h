// Joining paths. This machine has two forms of path: the host's ("/home/u/bin",
// what GetModuleFileNameW and GetTempPathW hand out) and the Windows form of
// the machine's volumes ("C:\Images", "\\?\Volume{...}\"). A join keeps the
// form of the path it starts from, so a file beside the executable is named
// "/home/u/bin/Conf/x", never "/home/u/bin\Conf\x".
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

constexpr size_t PATHCCH_MAX_CCH = 0x8000;
constexpr ULONG PATHCCH_ALLOW_LONG_PATHS = 0x1;
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  return code == 0 ? S_OK : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

// `more` appended to `pathIn` with one separator of pathIn's form (each '\'
// or '/' of either becomes that separator); "." and ".." parts are resolved, an
// absolute `more` stands alone. S_OK, E_INVALIDARG for a missing argument or
// a capacity of 0 or above PATHCCH_MAX_CCH, HRESULT_FROM_WIN32(122) when the
// result does not fit (the buffer then holds an empty text); a result past
// MAX_PATH - 1 characters needs PATHCCH_ALLOW_LONG_PATHS, else
// HRESULT_FROM_WIN32(206).
HRESULT PathCchCombineEx(PWSTR pathOut, size_t capacity, PCWSTR pathIn, PCWSTR more, ULONG flags);
HRESULT PathCchCombine(PWSTR pathOut, size_t capacity, PCWSTR pathIn, PCWSTR more);
