// HBX_PROPERTY_LIST: the small key/value list of the "VolumeProperty" and
// "ParentLocator" items. Keys and values are UTF-16LE without terminators.
#pragma once

#include <string>

#include "platform/types.h"

constexpr DWORD PROPERTY_LIST_HEAD_SIZE = 8;
constexpr DWORD PROPERTY_ENTRY_SIZE = 8;

// Starts an empty list of the given capacity in room bytes; false when even
// the empty list does not fit.
bool PropertyListInit(BYTE* list, DWORD room, WORD capacity);
// Appends a pair; false (list unchanged) when the entry table is full or the
// strings do not fit the room.
bool PropertyListAdd(BYTE* list, DWORD room, const WCHAR* key, const WCHAR* value);
// The list's used size in bytes.
DWORD PropertyListUsedSize(const BYTE* list);
// Looks a key up in a list of size bytes read from a file; every offset and
// length is checked against size. False when absent or malformed.
bool PropertyListGet(const BYTE* list, DWORD size, const WCHAR* key, std::wstring* value);
