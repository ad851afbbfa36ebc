// Disk identity: INQUIRY pages through SCSI pass-through, ATA IDENTIFY
// through the SMART interface, then the SCSI address. Every length in a
// reply is bounded by the bytes the device actually returned.
#include "storage/disk_identity.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "storage/device_io_control.h"

namespace {

// One buffer carries the request and its reply: the pass-through header in front, sense data in
// bytes 60 to 91 and page data in bytes 92 to 343, so the areas must not overlap when a size
// changes.
constexpr DWORD kRequestBytes = 608;
constexpr DWORD kSenseOffset = 60;
constexpr DWORD kSenseBytes = 32;
constexpr DWORD kDataOffset = 92;
constexpr DWORD kDataBytes = 252;
constexpr size_t kMaxText = DISK_IDENTITY_CHARS - 1;

// One question to a device opened for overlapped I/O, waited for within the
// engine's time-out and ended by the job's Cancel. A device that gave up on
// one (`gaveUp` set) is asked nothing more: each question would wait the
// time-out out again, and the identity is only a help.
bool Ask(HANDLE device, bool* gaveUp, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
         DWORD* returned) {
  if (*gaveUp) return false;
  if (DeviceIoControlBounded(device, code, in, inSize, out, outSize, returned, 1, ControlStop::AtTimeOutOrJobStop))
    return true;
  // The error is kept for the caller: QueryBus reads it after a failure to decide whether a larger
  // buffer is worth another try.
  const DWORD error = GetLastError();
  if (error == ERROR_TIMEOUT || error == ERROR_OPERATION_ABORTED) *gaveUp = true;
  SetLastError(error);
  return false;
}

// One INQUIRY; the data bytes returned, or an empty vector when it failed
// (the control failed, or the device answered with any status but good).
std::vector<BYTE> Inquiry(HANDLE device, bool* gaveUp, bool evpd, BYTE page) {
  BYTE request[kRequestBytes] = {};
  SCSI_PASS_THROUGH spt{};
  spt.Length = sizeof(SCSI_PASS_THROUGH);
  spt.CdbLength = 6;
  spt.SenseInfoLength = kSenseBytes;
  spt.SenseInfoOffset = kSenseOffset;
  spt.DataIn = SCSI_IOCTL_DATA_IN;
  spt.DataTransferLength = kDataBytes;
  spt.TimeOutValue = 6;
  spt.DataBufferOffset = kDataOffset;
  spt.Cdb[0] = 0x12;
  spt.Cdb[1] = evpd ? 1 : 0;
  spt.Cdb[2] = page;
  // The allocation length is a single byte in this six-byte command, so kDataBytes must stay at
  // 255 or less.
  spt.Cdb[4] = static_cast<BYTE>(kDataBytes);
  std::memcpy(request, &spt, sizeof spt);
  DWORD returned = 0;
  if (!Ask(device, gaveUp, IOCTL_SCSI_PASS_THROUGH, request, sizeof request, request, sizeof request, &returned)) {
    return {};
  }
  // The reply has overwritten the request in the same buffer, so the header is copied back to read
  // the device's status and the length it really moved.
  std::memcpy(&spt, request, sizeof spt);
  if (spt.ScsiStatus != 0) return {};
  // A claimed length of 300 is cut to 252, which keeps the copy inside the data area.
  DWORD moved = spt.DataTransferLength < kDataBytes ? spt.DataTransferLength : kDataBytes;
  return std::vector<BYTE>(request + kDataOffset, request + kDataOffset + moved);
}

// Doubles the buffer from 168 bytes, up to 43008, for as long as the device says it is too small.
// Any other error ends the tries, and the bus then counts as unknown, which only rules out the ATA
// step of GetDiskIdentity.
DWORD QueryBus(HANDLE device, bool* gaveUp) {
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  for (DWORD size = 168; size <= (1u << 16); size *= 2) {
    std::vector<BYTE> buffer(size);
    DWORD returned = 0;
    if (Ask(device, gaveUp, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer.data(), size, &returned)) {
      if (returned < offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + 4) return BusTypeUnknown;
      DWORD bus = 0;
      std::memcpy(&bus, buffer.data() + offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType), 4);
      return bus;
    }
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_MORE_DATA) break;
  }
  return BusTypeUnknown;
}

// Fills the SMART input by hand: the buffer size in bytes 0 to 3, then the drive registers from
// byte 4. The answer is taken only when all 528 bytes came back, a 16-byte header and the 512-byte
// block, so AtaModelAndSerial can index its words without checks.
bool SmartIdentify(HANDLE device, bool* gaveUp, std::vector<BYTE>* identify) {
  BYTE in[32] = {};
  DWORD size = IDENTIFY_BUFFER_SIZE;
  std::memcpy(in, &size, 4);
  in[4 + 1] = 1;      // sector count
  in[4 + 5] = 0xA0;   // drive/head
  in[4 + 6] = ID_CMD;
  BYTE out[16 + IDENTIFY_BUFFER_SIZE] = {};
  DWORD returned = 0;
  if (!Ask(device, gaveUp, SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out, &returned)) return false;
  if (returned < sizeof out) return false;
  if (out[offsetof(SENDCMDOUTPARAMS, DriverStatus)] != 0) return false;  // the driver's error
  identify->assign(out + offsetof(SENDCMDOUTPARAMS, bBuffer), out + offsetof(SENDCMDOUTPARAMS, bBuffer) + 512);
  return true;
}

// Looks for a page code in the list of supported pages, whose byte 3 counts the codes that start
// at byte 4. With a count of 2, bytes 4 and 5 are searched. The empty vector of a failed Inquiry
// lists nothing, so the steps that depend on it are skipped.
bool Lists(const std::vector<BYTE>& pages, BYTE code) {
  if (pages.size() <= 4) return false;
  size_t end = 4 + static_cast<size_t>(pages[3]);
  if (end > pages.size()) end = pages.size();
  for (size_t i = 4; i < end; ++i) {
    if (pages[i] == code) return true;
  }
  return false;
}

// Each word holds its two characters in reverse, so the bytes "bA" read as "Ab". Leading blanks
// stay and later become '_'.
std::string SwappedText(const BYTE* identify, size_t firstWord, size_t words) {
  std::string text;
  for (size_t w = firstWord; w < firstWord + words; ++w) {
    text += static_cast<char>(identify[2 * w + 1]);
    text += static_cast<char>(identify[2 * w]);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace

std::string SanitizeIdentityBytes(const BYTE* bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += bytes[i] < 33 || bytes[i] > 126 ? '_' : static_cast<char>(bytes[i]);
  return out;
}

// Walks the descriptors after the 4-byte page header; each has its own 4-byte header with the data
// length in the last byte. A page length of 12 gives an end of 16, just enough for one descriptor
// with 8 data bytes, which returns 16 hex digits.
std::string PickDeviceIdentifier(const BYTE* page, size_t returned, bool intelRaid) {
  if (returned < 4) return {};
  size_t end = 4 + ((static_cast<size_t>(page[2]) << 8) | page[3]);
  if (end > returned) end = returned;
  for (size_t at = 4; at + 4 <= end;) {
    size_t length = page[at + 3];
    // A descriptor cut off by the end of the reply stops the walk, so no partial identifier is
    // returned.
    if (at + 4 + length > end) break;
    int type = page[at + 1] & 0x0F;
    if ((type == 2 && length == 8) || (type == 3 && length == 16) || (intelRaid && type == 2 && length == 16)) {
      std::string hex;
      for (size_t i = 0; i < length; ++i) {
        std::wstring pair = FormatString(L"%02X", static_cast<DWORD>(page[at + 4 + i]));
        for (WCHAR c : pair) hex += static_cast<char>(c);
      }
      return hex;
    }
    // Even a descriptor of length 0 moves the walk on by 4 bytes, so the loop ends.
    at += 4 + length;
  }
  return {};
}

// At most 40 characters of model and 20 of serial, so the result fits the identity text uncut.
std::string AtaModelAndSerial(const BYTE* identify) {
  std::string text = SwappedText(identify, 27, 20) + SwappedText(identify, 10, 10);
  return SanitizeIdentityBytes(reinterpret_cast<const BYTE*>(text.data()), text.size());
}

// Tries the sources in a fixed order and stops at the first that answers. Changing the order or
// the format would give the same disk a different text, which no longer matches one stored
// earlier.
DWORD GetDiskIdentity(const WCHAR* devicePath, WCHAR* text) {
  text[0] = 0;
  // Reading the identity must claim nothing: a disk that is in use (held by
  // a reader that shares no writing, mounted on the host) still answers, and
  // listing the disks never takes a disk from anyone.
  HANDLE device = CreateFileW(devicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (device == INVALID_HANDLE_VALUE) return GetLastError();
  bool gaveUp = false;
  DWORD bus = QueryBus(device, &gaveUp);
  std::string head, identifier;
  bool found = false;
  std::vector<BYTE> standard = Inquiry(device, &gaveUp, false, 0);
  // Bytes 8 to 31 hold the vendor and product names; a shorter reply leaves the head empty.
  if (standard.size() > 35) head = SanitizeIdentityBytes(standard.data() + 8, 24);
  std::vector<BYTE> pages = Inquiry(device, &gaveUp, true, 0x00);
  if (Lists(pages, 0x83)) {
    std::vector<BYTE> page = Inquiry(device, &gaveUp, true, 0x83);
    bool intelRaid = standard.size() > 35 && std::memcmp(standard.data() + 8, "Intel   Raid", 12) == 0;
    identifier = PickDeviceIdentifier(page.data(), page.size(), intelRaid);
    found = !identifier.empty();
  }
  if (!found && Lists(pages, 0x80)) {
    std::vector<BYTE> page = Inquiry(device, &gaveUp, true, 0x80);
    if (page.size() >= 4) {
      size_t length = page[3];
      if (4 + length > page.size()) length = page.size() - 4;
      identifier = SanitizeIdentityBytes(page.data() + 4, length);
      found = true;
    }
  }
  std::vector<BYTE> identify;
  if (!found && (bus == BusTypeAtapi || bus == BusTypeAta || bus == BusTypeSata) && SmartIdentify(device, &gaveUp, &identify)) {
    // The ATA text already starts with the model, so the INQUIRY names are dropped.
    head.clear();
    identifier = AtaModelAndSerial(identify.data());
    found = true;
  }
  // The last resort tells where the disk is attached, not which disk it is: port 2, path 0, target
  // 1, unit 0 gives "{02-00-01-00}".
  if (!found) {
    SCSI_ADDRESS address{};
    DWORD returned = 0;
    if (Ask(device, &gaveUp, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned) &&
        returned >= sizeof address) {
      std::wstring a = FormatString(L"{%02X-%02X-%02X-%02X}", static_cast<DWORD>(address.PortNumber),
                                    static_cast<DWORD>(address.PathId), static_cast<DWORD>(address.TargetId),
                                    static_cast<DWORD>(address.Lun));
      for (WCHAR c : a) identifier += static_cast<char>(c);
      found = true;
    }
  }
  CloseHandle(device);
  // The time-out code also covers a stop of the job, since Ask sets the same flag for both.
  if (!found) return gaveUp ? static_cast<DWORD>(ERROR_TIMEOUT) : static_cast<DWORD>(ERROR_NOT_SUPPORTED);
  // A head of 24 and 32 hex digits make 56 characters and fit; a long serial number is cut at 63,
  // which leaves room for the terminator.
  std::string whole = (head + identifier).substr(0, kMaxText);
  size_t n = 0;
  for (; n < whole.size(); ++n) text[n] = static_cast<WCHAR>(static_cast<unsigned char>(whole[n]));
  text[n] = 0;
  return ERROR_SUCCESS;
}
