// PtrArray: a growable list of owned, zeroed memory blocks (page-file paths,
// the filter driver's metadata file names). The list grows four slots at a
// time; PtrArrayFree releases every block and the slots.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct PtrArray {
  DWORD count = 0;
  DWORD capacity = 0;
  void** items = nullptr;
};

// Appends a zeroed block of size bytes and returns it; null when memory runs
// out, the array then unchanged.
void* PtrArrayAlloc(PtrArray* array, size_t size);
// Appends a copy of the text as a new block; null when memory runs out.
WCHAR* PtrArrayAddString(PtrArray* array, const WCHAR* text, size_t length);
// Frees every block and the slots; the array is empty afterwards.
void PtrArrayFree(PtrArray* array);
