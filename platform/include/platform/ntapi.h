// The native object namespace, by name: symbolic links
// ("\Device\HarddiskN\PartitionM" to the partition's volume device, "\GLOBAL??\C:" to the
// letter's), object directories and NtCreateFile on device names. Strings
// count their length in bytes of WCHAR text.
#pragma once

#include "platform/errors.h"
#include "platform/types.h"

using ACCESS_MASK = DWORD;

constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001Au);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033u);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043u);

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
constexpr ACCESS_MASK DIRECTORY_QUERY = 0x0001;
constexpr ACCESS_MASK DIRECTORY_TRAVERSE = 0x0002;

constexpr ULONG FILE_OPEN = 0x00000001;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES a, PUNICODE_STRING name, ULONG attributes, HANDLE root,
                                       PVOID security) {
  a->Length = sizeof(OBJECT_ATTRIBUTES);
  a->RootDirectory = root;
  a->ObjectName = name;
  a->Attributes = attributes;
  a->SecurityDescriptor = security;
  a->SecurityQualityOfService = nullptr;
}

// Points the string at `text` (not copied).
void RtlInitUnicodeString(PUNICODE_STRING string, PCWSTR text);
// CRC-32 (IEEE 802.3, as GPT and zip use it) of `length` bytes, continuing
// `initial` (0 to start): RtlComputeCrc32(0, "123456789", 9) is 0xCBF43926.
DWORD RtlComputeCrc32(DWORD initial, const BYTE* data, INT length);

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// One entry of a directory listing; the names follow the entries in the buffer.
struct OBJECT_DIRECTORY_INFORMATION {
  UNICODE_STRING Name;
  UNICODE_STRING TypeName;
};

NTSTATUS NtOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NtQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG returnedLength);
NTSTATUS NtOpenDirectoryObject(PHANDLE directory, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NtQueryDirectoryObject(HANDLE directory, PVOID buffer, ULONG length, BOOLEAN returnSingleEntry,
                                BOOLEAN restartScan, PULONG context, PULONG returnLength);
// Device names only ("\Device\HarddiskVolume1", "\??\C:"); the handle is an ordinary file handle.
NTSTATUS NtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK status,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess, ULONG disposition,
                      ULONG options, PVOID eaBuffer, ULONG eaLength);
NTSTATUS NtClose(HANDLE handle);
