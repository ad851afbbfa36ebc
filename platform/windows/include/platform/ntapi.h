// The native object namespace: winternl.h, and the directory and link calls
// of ntdll that it does not declare.
#pragma once

#include "platform/types.h"

#include <winternl.h>

#include "platform/errors.h"

#ifndef STATUS_MORE_ENTRIES
// Fills in what winternl.h may lack for walking object-manager directories and resolving symbolic
// links. A caller opens a directory, queries it repeatedly with the same context until the entries
// run out, and opens and queries a link by itself to get its target. The status codes tell these
// outcomes apart.
constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
#endif
#ifndef STATUS_NO_MORE_ENTRIES
// The top bit makes this negative as an NTSTATUS, so NT_SUCCESS rejects the normal end of a
// listing, while 0x00000105 above passes.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
#endif
#ifndef STATUS_UNSUCCESSFUL
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
#endif
#ifndef STATUS_INVALID_PARAMETER
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
#endif
#ifndef STATUS_ACCESS_DENIED
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
#endif
#ifndef STATUS_BUFFER_TOO_SMALL
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
#endif
#ifndef STATUS_OBJECT_NAME_INVALID
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
#endif
#ifndef STATUS_OBJECT_NAME_NOT_FOUND
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
#endif
#ifndef STATUS_SHARING_VIOLATION
constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);
#endif

#ifndef SYMBOLIC_LINK_QUERY
#define SYMBOLIC_LINK_QUERY 0x0001
#endif
#ifndef DIRECTORY_QUERY
#define DIRECTORY_QUERY 0x0001
#define DIRECTORY_TRAVERSE 0x0002
#endif

// Both strings point into the query's buffer, so they last only as long as it does; their lengths
// are in bytes.
struct OBJECT_DIRECTORY_INFORMATION {
  UNICODE_STRING Name;
  UNICODE_STRING TypeName;
};

extern "C" {
// CRC-32 (IEEE 802.3, as GPT uses it), continuing `initial` (0 to start).
DWORD NTAPI RtlComputeCrc32(DWORD initial, const BYTE* data, INT length);
NTSTATUS NTAPI NtOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// The caller supplies target's buffer and MaximumLength; the text returned need not be
// null-terminated, so go by Length.
NTSTATUS NTAPI NtQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returnedLength);
NTSTATUS NTAPI NtOpenDirectoryObject(PHANDLE directory, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
// context carries the position between calls; restartScan begins again at the first entry.
NTSTATUS NTAPI NtQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry,
                                      BOOLEAN restartScan, PULONG context, PULONG returnLength);
}
