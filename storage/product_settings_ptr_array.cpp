/*
 * Stores separately allocated blocks in a slot table that is enlarged with realloc. Strings take
 * the same path as raw blocks, so one release routine serves both. A slot is secured before its
 * block is allocated and the count rises last, so a failure never leaves a counted slot without a
 * block.
 */
#include "storage/product_settings_ptr_array.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {
constexpr DWORD kPtrArrayGrowth = 4;
}

void* PtrArrayAlloc(PtrArray* array, size_t size) {
  if (array == nullptr) return nullptr;
  if (array->count == array->capacity) {
    // Without this the sum could wrap to a tiny capacity and shrink the table beneath its entries.
    if (array->capacity > std::numeric_limits<DWORD>::max() - kPtrArrayGrowth) return nullptr;
    const DWORD capacity = array->capacity + kPtrArrayGrowth;
    void** items = static_cast<void**>(std::realloc(array->items, capacity * sizeof(void*)));
    if (items == nullptr) return nullptr;
    array->items = items;
    array->capacity = capacity;
  }
  // A block of 0 bytes is still a distinct block the caller may free.
  void* block = std::calloc(1, size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  array->items[array->count++] = block;
  return block;
}

WCHAR* PtrArrayAddString(PtrArray* array, const WCHAR* text, size_t length) {
  // Keeps (length + 1) * sizeof(WCHAR) from overflowing into too small a block.
  if (length > (std::numeric_limits<size_t>::max() / sizeof(WCHAR)) - 1) return nullptr;
  WCHAR* copy = static_cast<WCHAR*>(PtrArrayAlloc(array, (length + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return nullptr;
  if (length != 0) std::memcpy(copy, text, length * sizeof(WCHAR));
  copy[length] = L'\0';
  return copy;
}

void PtrArrayFree(PtrArray* array) {
  if (array == nullptr) return;
  for (DWORD i = 0; i < array->count; ++i) std::free(array->items[i]);
  std::free(array->items);
  // Back to the initial state, so the array can be filled or freed again.
  array->items = nullptr;
  array->count = 0;
  array->capacity = 0;
}
