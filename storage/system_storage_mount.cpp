// The mount manager's list of mount points: the query, and the reading of
// its reply, which is checked entry by entry before any offset is used.
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/fsctl.h"
#include "storage/system_storage.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

constexpr size_t kTextChars = SYSTEM_STORAGE_PATH_CHARS - 1;
// At two digits per byte, 129 bytes make 258 characters, which fit the 259 of kTextChars; 130
// bytes would make 260.
constexpr size_t kHexIdLimit = 130;
constexpr size_t kReplyHeader = 8;

// The offset is tested first so that the subtraction cannot wrap. In a reply of 100 bytes, offset
// 96 passes with length 4 and fails with length 6; offset 100 passes only with length 0.
bool InReply(size_t replyBytes, ULONG offset, USHORT length) {
  return static_cast<size_t>(offset) <= replyBytes && length <= replyBytes - offset;
}

// length counts bytes, so 7 bytes give three characters and the odd one is dropped. Units are
// copied as 16 bits because WCHAR may be wider and the offset may be odd. The range must have
// passed InReply before.
std::wstring WideItem(const BYTE* reply, ULONG offset, USHORT length) {
  std::wstring text;
  const size_t chars = length / sizeof(uint16_t);
  for (size_t i = 0; i < chars && text.size() < kTextChars; ++i) {
    uint16_t unit = 0;
    std::memcpy(&unit, reply + offset + i * 2, 2);
    text.push_back(static_cast<WCHAR>(unit));
  }
  return text;
}

std::wstring UniqueIdText(const BYTE* reply, ULONG offset, USHORT length) {
  const std::wstring asText = WideItem(reply, offset, length);
  // A text id is returned whatever its length, cut to 259 characters. The limit below holds for
  // the hex form alone, where an id that is too long gives an empty text, not a cut one.
  if (asText.rfind(L"\\??\\", 0) == 0 || asText.rfind(L"_??_", 0) == 0) return asText;
  std::wstring hex;
  if (length >= kHexIdLimit) return hex;
  for (USHORT i = 0; i < length; ++i) {
    WCHAR pair[4] = {};
    FormatW(pair, 4, L"%02X", static_cast<DWORD>(reply[offset + i]));
    hex += pair;
  }
  return hex;
}

}  // namespace

DWORD ParseMountPoints(const BYTE* reply, size_t replyBytes, std::vector<MountPointText>& out) {
  out.clear();
  if (reply == nullptr || replyBytes < kReplyHeader) return ERROR_INVALID_DATA;
  ULONG count = 0;
  std::memcpy(&count, reply + 4, 4);
  // An entry takes 24 bytes, so a reply of 80 bytes holds (80 - 8) / 24 = 3 of them and a count of
  // 5 is cut to 3. This keeps the copy in the loop inside the reply.
  const size_t fits = (replyBytes - kReplyHeader) / sizeof(MOUNTMGR_MOUNT_POINT);
  const size_t entries = count < fits ? count : fits;
  for (size_t i = 0; i < entries; ++i) {
    MOUNTMGR_MOUNT_POINT point{};
    std::memcpy(&point, reply + kReplyHeader + i * sizeof(point), sizeof(point));
    Log(TRACE_DEBUG, L"ProbeVolumes(), SymbolicLinkName: %u-%u, UniqueId: %u-%u, DeviceName: %u-%u\n",
        point.SymbolicLinkNameOffset, static_cast<DWORD>(point.SymbolicLinkNameLength), point.UniqueIdOffset,
        static_cast<DWORD>(point.UniqueIdLength), point.DeviceNameOffset, static_cast<DWORD>(point.DeviceNameLength));
    if (!InReply(replyBytes, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength) ||
        !InReply(replyBytes, point.UniqueIdOffset, point.UniqueIdLength) ||
        !InReply(replyBytes, point.DeviceNameOffset, point.DeviceNameLength)) {
      continue;
    }
    MountPointText text;
    text.symbolicLink = WideItem(reply, point.SymbolicLinkNameOffset, point.SymbolicLinkNameLength);
    text.uniqueId = UniqueIdText(reply, point.UniqueIdOffset, point.UniqueIdLength);
    text.deviceName = WideItem(reply, point.DeviceNameOffset, point.DeviceNameLength);
    out.push_back(std::move(text));
  }
  return ERROR_SUCCESS;
}

DWORD QueryMountPoints(std::vector<MountPointText>& out) {
  out.clear();
  HANDLE manager = CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (manager == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(TRACE_ERROR, L"Could not open mount manager(%u)\n", error);
    return error;
  }
  // All offsets and lengths are zero, which sets no filter and so asks for every mount point.
  MOUNTMGR_MOUNT_POINT all{};
  DWORD result = ERROR_SUCCESS;
  // The needed size is not known beforehand, so the buffer doubles from 4096 bytes as long as the
  // answer is ERROR_MORE_DATA. The last try has 16 MiB; if that is too small as well,
  // ERROR_MORE_DATA is the result.
  for (DWORD size = 4096;; size *= 2) {
    BYTE* reply = static_cast<BYTE*>(std::calloc(1, size));
    if (reply == nullptr) {
      result = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    std::memcpy(reply, &size, 4);
    DWORD returned = 0;
    if (DeviceIoControl(manager, IOCTL_MOUNTMGR_QUERY_POINTS, &all, sizeof(all), reply, size, &returned, nullptr)) {
      result = ParseMountPoints(reply, returned < size ? returned : size, out);
      std::free(reply);
      break;
    }
    // Read before std::free, which may change the thread's last error.
    result = GetLastError();
    std::free(reply);
    // The mount manager answers 2 when no mount point exists at all: a
    // machine of blank disks is a machine, not a failure.
    if (result == ERROR_FILE_NOT_FOUND) {
      result = ERROR_SUCCESS;
      break;
    }
    if (result != ERROR_MORE_DATA || size >= SYSTEM_STORAGE_MAX_MOUNT_REPLY) break;
  }
  if (result != ERROR_SUCCESS) Log(TRACE_ERROR, L"Could not query mount points(%u)\n", result);
  CloseHandle(manager);
  return result;
}
