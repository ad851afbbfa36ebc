// The identity text of a disk, built from the device's own identifiers so
// that a restore can recognize the disk an image came from: the SCSI
// identification page, the unit serial number, the ATA model and serial,
// or last the SCSI address.
#pragma once

#include <string>

#include "platform/types.h"

constexpr size_t DISK_IDENTITY_CHARS = 64;  // 63 characters and the terminator

// Opens the device and fills `text` (DISK_IDENTITY_CHARS wide characters,
// always terminated). 0, the open error, 1460 when the device stopped
// answering before an identifier was read, or 50 when none could be read.
DWORD GetDiskIdentity(const WCHAR* devicePath, WCHAR* text);

// The pieces of the text, for the walk above and its tests.
// Bytes below 33 or above 126 become '_'.
std::string SanitizeIdentityBytes(const BYTE* bytes, size_t count);
// The identifier of a device-identification page (0x83) of `returned`
// bytes: the first EUI-64 of 8 bytes or NAA of 16 bytes (an EUI-64 of 16
// bytes too when `intelRaid`), as upper-case hex; empty when there is none.
std::string PickDeviceIdentifier(const BYTE* page, size_t returned, bool intelRaid);
// Model (words 27 to 46) then serial (words 10 to 19) of an ATA IDENTIFY
// block of 512 bytes, each word's bytes swapped and trailing blanks cut.
std::string AtaModelAndSerial(const BYTE* identify);
