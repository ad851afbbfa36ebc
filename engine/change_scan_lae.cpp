// Change files of the filter driver: their names, and the active extents
// their 4096-byte records list.
#include <cstring>
#include <cwchar>
#include <vector>

#include "engine/change_scan.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/strings.h"
#include "platform/uuid.h"
#include "storage/product_settings.h"
#include "storage/trace_log.h"

namespace {
// LoadLaeFile builds the file's path with ChangeFilePath, reads the file record by record and
// passes each full record to FindActiveExtents, which adds to one set shared by the whole load.
// The set becomes the caller's sorted list. The offsets below are bytes within a record and must
// fit its size: 919 context slots of 4 bytes from 420 end exactly at 4096.
constexpr const WCHAR* kTag = L"ImageLib";
constexpr size_t kVolumePrefixChars = 10;  // "\\?\Volume"
constexpr size_t kBracedGuidChars = 38;
constexpr size_t kBasePosition = 22;
constexpr size_t kUpdatePositions = 32;
constexpr size_t kUpdateExtents = 160;
constexpr size_t kContextExtents = 420;

WORD ReadU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD ReadU32(const BYTE* p) {
  // Each byte is widened to DWORD first, since a top byte of 0x80 or more shifted left by 24 would
  // not fit a signed int.
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}
}  // namespace

bool ChangeFilePath(const WCHAR* volumePath, std::wstring* path) {
  if (volumePath == nullptr || g_MetaDirectory[0] == 0) return false;
  // Bounded: a volume path is a short fixed form.
  std::wstring volume(volumePath, wcsnlen(volumePath, kVolumePrefixChars + kBracedGuidChars + 2));
  // Valid forms have 48 characters, or 49 with the backslash. The copy above may hold 50, so an
  // overlong path fails the length check instead of being cut down to a valid one.
  if (volume.size() == kVolumePrefixChars + kBracedGuidChars + 1 && volume.back() == L'\\') volume.pop_back();
  if (volume.size() != kVolumePrefixChars + kBracedGuidChars) return false;
  if (volume.compare(0, 4, L"\\\\?\\") != 0 || CompareNoCase(volume.substr(4, 6), L"Volume") != 0) return false;
  const std::wstring braced = volume.substr(kVolumePrefixChars);
  // The parsed id only proves that the text is a GUID; the file name keeps the caller's own
  // spelling. The path is assigned only on success.
  GUID id;
  if (braced.front() != L'{' || braced.back() != L'}' || !GuidFromString(braced, &id)) return false;
  // Whole at any length; joined in the meta folder's own form of path.
  std::vector<WCHAR> result(PATHCCH_MAX_CCH);
  if (PathCchCombineEx(result.data(), result.size(), g_MetaDirectory, (braced + L".lae").c_str(),
                       PATHCCH_ALLOW_LONG_PATHS) != S_OK)
    return false;
  *path = result.data();
  return true;
}

void FindActiveExtents(const BYTE* record, std::set<UINT64>* extents) {
  // The counter is signed because the loop ends when it drops below 0.
  for (int slot = static_cast<int>(LAE_UPDATE_SLOTS) - 1; slot >= 0; --slot) {
    const DWORD extent = ReadU32(record + kUpdateExtents + 4 * slot);
    if (extent == LAE_EMPTY_SLOT) continue;
    const int position = ReadU16(record + kUpdatePositions + 2 * slot);
    Trace(kTag, TRACE_INFO, L"Find active extent, update %d, pos:%d, extent: %u\n", slot, position, extent);
    extents->insert(extent);
  }
  // Base and positions only feed the trace: with base 100, context slot 5 is logged as position
  // 105. The extent number alone decides what is listed.
  const int base = ReadU16(record + kBasePosition);
  for (int slot = static_cast<int>(LAE_CONTEXT_SLOTS) - 1; slot >= 0; --slot) {
    const DWORD extent = ReadU32(record + kContextExtents + 4 * slot);
    if (extent == LAE_EMPTY_SLOT) continue;
    Trace(kTag, TRACE_INFO, L"Find active extent, context %d, pos:%d, extent: %u\n", slot, slot + base, extent);
    extents->insert(extent);
  }
}

DWORD LoadLaeFile(const WCHAR* volumePath, std::vector<UINT64>* extents, UINT64* extentSize) {
  extents->clear();
  *extentSize = LAE_EXTENT_BYTES;
  std::wstring path;
  // A volume whose change file cannot be named is copied whole, as one
  // without a change file.
  if (!ChangeFilePath(volumePath, &path)) {
    Trace(kTag, TRACE_ERROR, L"No volume LAE file %s\n", volumePath ? volumePath : L"");
    return 0;
  }
  // Sharing only reads makes the open fail while another handle has write access, and keeps new
  // writers out until the file is closed.
  HANDLE file = CreateFileW(LongPathW(path.c_str()).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Taken before tracing, which could replace the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      Trace(kTag, TRACE_ERROR, L"No volume LAE file %s\n", path.c_str());
      return 0;
    }
    Trace(kTag, TRACE_ERROR, L"Failed to open volume LAE file %s(%u)\n", path.c_str(), error);
    return error;
  }
  // Collects across all records, so an extent named in several of them is listed once, in
  // ascending order.
  std::set<UINT64> found;
  BYTE record[LAE_RECORD_BYTES];
  for (;;) {
    DWORD done = 0;
    if (!ReadFile(file, record, LAE_RECORD_BYTES, &done, nullptr) || done == 0) break;
    // A trailing piece shorter than a record is not one.
    if (done == LAE_RECORD_BYTES) FindActiveExtents(record, &found);
  }
  CloseHandle(file);
  extents->assign(found.begin(), found.end());
  return 0;
}
