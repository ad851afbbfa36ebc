// The head region of a ".hdi": the base it names ("ParentLocator"), checked
// so that a stored name never leads outside the image's folder, and the
// head written at the start and again at the end of the file on close.
#include "image/hbx_diff_image.h"

#include <cwchar>
#include <string>

#include "image/head_region.h"
#include "image/image_paths.h"
#include "image/property_list.h"
#include "platform/files.h"
#include "platform/time.h"
#include "platform/uuid.h"
#include "storage/positioned_file_io.h"
#include "storage/trace_log.h"

namespace {
// Finds and checks the name of the base image that a diff image stores, and stamps the head region
// into the file. GetParentLocator reads the base's id and raw relative name out of the region, and
// MakeParentPath or MakeFullParentPath then turns that name into a path, with IsBareFileName as
// the gate before any path is built. WriteHeaderSection works on the object's own headRegion,
// header and file.
constexpr const WCHAR* kTag = L"ImageBase";
constexpr size_t kGuidChars = 36;
}  // namespace

// On failure relativePath is an empty string. The caller's buffer must hold 260 characters: the
// longest accepted name and its terminator.
DWORD GetParentLocator(const BYTE* headRegion, GUID* imageId, WCHAR* relativePath) {
  relativePath[0] = 0;
  const auto* table = reinterpret_cast<const HBX_META_TABLE*>(headRegion + HBX_META_TABLE_OFFSET);
  if (CheckMetaDirectory(table) != 0) return HBX_ERROR_INVALID_FORMAT;
  DWORD size = 0;
  const BYTE* list = FindMetaItem(table, kItemParentLocator, &size);
  std::wstring id, relative;
  if (list == nullptr || !PropertyListGet(list, size, L"ImageId", &id) ||
      !PropertyListGet(list, size, L"RelativePath", &relative))
    return HBX_ERROR_INVALID_FORMAT;
  std::wstring bare = id;
  // An id may be stored in braces: 38 characters become 37 when the opening brace goes, and the
  // cut to 36 drops the closing one.
  if (!bare.empty() && bare.front() == L'{') bare.erase(0, 1);
  if (bare.size() > kGuidChars) bare.resize(kGuidChars);
  if (bare.size() != kGuidChars || !GuidFromString(bare, imageId)) {
    Trace(kTag, TRACE_WARNING, L"Invalid Id string: \"%s\"\n", id.c_str());
    return HBX_ERROR_INVALID_FORMAT;
  }
  const size_t bytes = relative.size() * 2;
  // The limit counts bytes: a name of 259 characters takes 518 and passes, one of 260 takes 520
  // and is refused.
  if (bytes > 519) {
    Trace(kTag, TRACE_WARNING, L"Too length of relative path: %u\n", static_cast<DWORD>(relative.size()));
    return HBX_ERROR_INVALID_FORMAT;
  }
  std::wmemcpy(relativePath, relative.c_str(), relative.size() + 1);
  return 0;
}

bool IsBareFileName(const WCHAR* name) {
  if (name[0] == 0 || std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) return false;
  // A slash would lead into another folder and a colon could name a drive or a stream, so one such
  // character anywhere refuses the whole name.
  for (const WCHAR* p = name; *p != 0; ++p)
    if (*p == L'\\' || *p == L'/' || *p == L':' || *p < 0x20) return false;
  return true;
}

DWORD MakeParentPath(const WCHAR* diffPath, const WCHAR* relativePath, std::wstring* basePath) {
  if (!IsBareFileName(relativePath)) {
    Trace(kTag, TRACE_ERROR, L"Parent image name %s of %s is not a file name\n", relativePath, diffPath);
    return HBX_ERROR_BASE_MISMATCH;
  }
  if (!MakeSiblingPath(diffPath, relativePath, basePath)) {
    Trace(kTag, TRACE_WARNING, L"Could not setup parent image path with %s and %s\n", diffPath, relativePath);
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

DWORD MakeFullParentPath(const WCHAR* diffPath, const WCHAR* relativePath, std::wstring* basePath) {
  // Only a bare name gets the image type check here. A name with a folder in it goes on to
  // MakeParentPath, which refuses it with HBX_ERROR_BASE_MISMATCH.
  if (IsBareFileName(relativePath) && !HbxIsFullImagePath(relativePath)) {
    Trace(kTag, TRACE_ERROR, L"Unknown parent image type %s of %s\n", relativePath, diffPath);
    return HBX_ERROR_INVALID_FORMAT;
  }
  return MakeParentPath(diffPath, relativePath, basePath);
}

DWORD CHbxDiffImage::WriteHeaderSection() {
  if (headRegion == nullptr || header == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Invalid call WriteHeaderSection while it is NULL\n");
    return ERROR_INVALID_PARAMETER;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  header->ModificationTime = (static_cast<UINT64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  header->Flags |= HBX_FLAG_FINALIZED;
  // Computed after the time and the flag are set, so that the checksum is taken over the header as
  // it is written.
  header->Crc = HeaderCrc(header);
  DWORD done = 0;
  DWORD rc = PositionedFileIo(file, 0, headRegion, HBX_HEAD_REGION_SIZE, 1, &done, async);
  if (rc == 0 && done != HBX_HEAD_REGION_SIZE) rc = ERROR_WRITE_FAULT;
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not write head image header(%u)\n", rc);
    return rc;
  }
  Trace(kTag, TRACE_INFO, L"Write head image header successfully\n");
  LARGE_INTEGER size;
  // The size is taken after the head write, so the tail lands behind the head even in a file that
  // was shorter than the region. The image data must be complete by now, or it would end up after
  // the tail.
  if (!GetFileSizeEx(file, &size)) {
    rc = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not get image file size(%u), handle: %p\n", rc, file);
    return rc != 0 ? rc : ERROR_INVALID_HANDLE;
  }
  rc = PositionedFileIo(file, static_cast<UINT64>(size.QuadPart), headRegion, HBX_HEAD_REGION_SIZE, 1, &done, async);
  if (rc == 0 && done != HBX_HEAD_REGION_SIZE) rc = ERROR_WRITE_FAULT;
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not write tail image header at %I64d(%u)\n", size.QuadPart, rc);
    return rc;
  }
  Trace(kTag, TRACE_INFO, L"Write tail image header at %I64d successfully\n", size.QuadPart);
  return 0;
}
