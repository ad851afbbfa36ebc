// Creating a ".hdi" beside its base, and the information queries that go
// through the base a ".hdi" names.
#include "image/diff_chain.h"

#include <cstring>
#include <cwchar>

#include "image/diff_store.h"
#include "image/hbx_diff_image.h"
#include "image/head_region.h"
#include "image/image_info.h"
#include "image/image_paths.h"
#include "image/property_list.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "platform/time.h"
#include "platform/uuid.h"
#include "storage/positioned_file_io.h"
#include "storage/sha1.h"
#include "storage/trace_log.h"

namespace {

// Links a full image and its differential image in both directions. Creation checks the base,
// derives the new path, probes for an existing file, writes the head region and only then formats
// the store inside it. The link itself is the parent locator, which holds the base's image id and
// file name; FindDiffImageBase follows it back and trusts the name only when the id matches. The
// queries share one region buffer, which holds the differential image's head first and the base's
// head afterwards, so anything needed from the first must be copied out in time.
constexpr const WCHAR* kTag = L"ImageBase";
constexpr DWORD kLocatorRoom = 2048;
// The longest base name a ".hdi" records: what its readers take back.
constexpr size_t kParentNameChars = 259;

// Owns page-aligned memory that VirtualAlloc hands out zero-filled, so header and table fields
// nobody assigns reach the disk as zero. A failed allocation shows only as a null data pointer,
// which users must test before the first access.
class RegionBuffer {
 public:
  explicit RegionBuffer(size_t size = HBX_HEAD_REGION_SIZE)
      : data(static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {}
  ~RegionBuffer() {
    if (data != nullptr) VirtualFree(data, 0, MEM_RELEASE);
  }
  BYTE* data;
};

// UTC time in 100-nanosecond units, joined from the two FILETIME halves.
UINT64 Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return (static_cast<UINT64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The new chain's store must decode with the base's codec and key.
DWORD CheckCodecMatchesBase(const WCHAR* basePath, DWORD compressionId, DWORD encryptAlgorithm, const char* key) {
  RegionBuffer head(HBX_HEADER_SIZE);
  if (head.data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = ReadImageHead(basePath, head.data);
  if (rc != 0) return rc;
  const auto* h = reinterpret_cast<const HBX_IMAGE_HEADER*>(head.data);
  bool same = h->CompressionId == compressionId && h->EncryptAlgorithm == encryptAlgorithm;
  // Without encryption the key is left out of the comparison, so a key passed along with algorithm
  // 0 has no effect. With encryption a null key is hashed as empty text and must match the digest
  // in the base's header.
  if (same && encryptAlgorithm != 0) {
    BYTE digest[SHA1_DIGEST_SIZE];
    Sha1OfString(key != nullptr ? key : "", digest);
    same = std::memcmp(digest, h->KeyDigest, SHA1_DIGEST_SIZE) == 0;
  }
  if (same) return 0;
  Trace(kTag, TRACE_WARNING, L"Codec or key of the new chain does not match base image %s\n", basePath);
  return ERROR_INVALID_PARAMETER;
}

// Reserves the full 2048 bytes first because the list's final size is known only once both
// properties are in. On failure the half-filled item stays in the table, so the caller must drop
// the whole region.
bool AddParentLocator(HBX_META_TABLE* table, const GUID& baseId, const WCHAR* baseName) {
  BYTE* list = AddMetaItem(table, kItemParentLocator, kLocatorRoom);
  if (list == nullptr || !PropertyListInit(list, kLocatorRoom, 2)) return false;
  const std::wstring id = FormatString(L"{%s}", GuidToString(baseId).c_str());
  if (!PropertyListAdd(list, kLocatorRoom, L"ImageId", id.c_str())) return false;
  if (!PropertyListAdd(list, kLocatorRoom, L"RelativePath", baseName)) return false;
  // The item keeps only what the list uses.
  const DWORD used = PropertyListUsedSize(list);
  // The item just added is the last one, hence Count - 1. Adding another item before this point
  // would trim the wrong one.
  table->Items[table->Count - 1].Size = used;
  return true;
}

}  // namespace

// Builds the complete head region in memory before the file is created, so an unreadable base or
// an overlong name leaves nothing on disk.
DWORD CreateDiffImageFile(const WCHAR* diffPath, const WCHAR* basePath) {
  RegionBuffer baseRegion, region;
  if (baseRegion.data == nullptr || region.data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = ReadImageHeaderSection(basePath, baseRegion.data);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not create image because failed to read header of base image %s , return: %u\n",
          basePath, rc);
    return rc;
  }
  const auto* b = reinterpret_cast<const HBX_IMAGE_HEADER*>(baseRegion.data);
  auto* h = reinterpret_cast<HBX_IMAGE_HEADER*>(region.data);
  h->Magic = HBX_IMAGE_MAGIC;
  h->Version = HBX_IMAGE_VERSION;
  h->HeaderSize = HBX_HEADER_SIZE;
  // Other type bits carry over from the base; only the full bit is exchanged for the differential
  // one.
  h->ImageType = (b->ImageType & ~HBX_IMAGE_TYPE_FULL) | HBX_IMAGE_TYPE_DIFF;
  // The new file gets an identity of its own; the base's id is kept only in the parent locator.
  UuidCreate(&h->ImageId);
  h->CreationTime = h->ModificationTime = h->BackupTime = Now();
  h->SourceSize = b->SourceSize;
  h->TracksPerCylinder = b->TracksPerCylinder;
  h->SectorsPerTrack = b->SectorsPerTrack;
  h->BytesPerSector = b->BytesPerSector;
  h->AllocUnit = b->AllocUnit;
  h->BlockSize = b->BlockSize;
  h->MetaTableOffset = HBX_META_TABLE_OFFSET;
  h->MetaTableSize = HBX_META_TABLE_SIZE;
  h->DataAreaOffset = HBX_HEAD_REGION_SIZE;
  h->DataLength = 0;
  auto* table = reinterpret_cast<HBX_META_TABLE*>(region.data + HBX_META_TABLE_OFFSET);
  table->Magic = HBX_META_MAGIC;
  const WCHAR* baseName = GetFileNamePart(basePath);
  // FindDiffImageBase reads the name back into a MAX_PATH array of 260 characters including the
  // terminator: 259 characters still fit, 260 are refused.
  if (std::wcslen(baseName) > kParentNameChars) {
    Trace(kTag, TRACE_ERROR, L"The file name of base image %s is too long to be recorded in %s\n", basePath, diffPath);
    return ERROR_FILENAME_EXCED_RANGE;
  }
  if (!AddParentLocator(table, b->ImageId, baseName)) return HBX_ERROR_INVALID_FORMAT;
  // Both checksums come last, after the locator was trimmed and the header filled in. A field
  // changed below this point would no longer match them.
  table->Crc = MetaTableCrc(table);
  h->Crc = HeaderCrc(h);

  // CREATE_NEW refuses a path that already exists, so no image is ever overwritten, and share mode
  // 0 keeps other openers out until the handle is closed.
  HANDLE file = CreateFileW(LongPathW(diffPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    rc = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not create file %s for image, return: %u\n", diffPath, rc);
    // A zero error code would read as success to the caller, so it is replaced.
    return rc != 0 ? rc : ERROR_GEN_FAILURE;
  }
  DWORD done = 0;
  rc = PositionedFileIo(file, 0, region.data, HBX_HEAD_REGION_SIZE, 1, &done, 0);
  // A write that reports success but moved fewer bytes counts as a failure too.
  if (rc == 0 && done != HBX_HEAD_REGION_SIZE) rc = ERROR_WRITE_FAULT;
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not create image %s because failed to write header(%u)\n", diffPath, rc);
  } else {
    Trace(kTag, TRACE_NOTICE, L"Create image %s successfully\n", diffPath);
    // The file reaches its size by writing one zeroed region at its end: with a 64 KiB region the
    // write starts at 0x30000 and ends at 0x40000. The range from 0x10000 to 0x30000 is not
    // written here.
    const INT64 extent = 0x40000;
    std::memset(region.data, 0, HBX_HEAD_REGION_SIZE);
    rc = PositionedFileIo(file, extent - HBX_HEAD_REGION_SIZE, region.data, HBX_HEAD_REGION_SIZE, 1, &done, 0);
    if (rc == 0 && done != HBX_HEAD_REGION_SIZE) rc = ERROR_WRITE_FAULT;
    if (rc == 0)
      Trace(kTag, TRACE_INFO, L"Extend image %s to %I64d\n", diffPath, extent);
    else
      Trace(kTag, TRACE_ERROR, L"Could not extend image %s to %I64d(%u)\n", diffPath, extent, rc);
  }
  CloseHandle(file);
  // Deleting has to wait for CloseHandle, because the handle was opened without delete sharing.
  // Removing the file keeps a later attempt from meeting a partial image.
  if (rc != 0) DeleteFileW(LongPathW(diffPath).c_str());
  return rc;
}

DWORD OpenOrCreateDiffImage(const WCHAR* diffPath, const WCHAR* basePath, DWORD compressionId,
                            DWORD encryptAlgorithm, const char* key) {
  DWORD rc = 0;
  {
    // The inner scope destroys the probe object before the file is created and formatted below.
    CHbxDiffImage existing(diffPath, HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_STORE_ONLY, 0, 1, 0);
    rc = existing.Initialize(nullptr);
    existing.Close();
  }
  // A successful probe means there is nothing to create. Only a missing file leads on to creation;
  // any other error is returned, so a damaged or locked file is left untouched.
  if (rc == 0) return ERROR_FILE_EXISTS;
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  rc = CreateDiffImageFile(diffPath, basePath);
  if (rc != 0) return rc;
  // Checksums are always on, while the other two flags follow the ids: compression 4 with
  // algorithm 0 gives checksum and compress, without encrypt.
  const UINT64 flags = DA_FLAG_CHECKSUM | (compressionId != 0 ? DA_FLAG_COMPRESS : 0) |
                       (encryptAlgorithm != 0 ? DA_FLAG_ENCRYPT : 0);
  rc = DiffAreaFormatFile(diffPath, flags, compressionId, encryptAlgorithm, key);
  // A head region without a formatted store is useless, and the next probe would find it instead
  // of a missing file.
  if (rc != 0) DeleteFileW(LongPathW(diffPath).c_str());
  return rc;
}

DWORD HbxCreateDiffImage(const WCHAR* basePath, std::wstring* diffPath, DWORD compressionId, DWORD encryptAlgorithm,
                         const char* key) {
  diffPath->clear();
  if (!HbxIsFullImagePath(basePath)) return ERROR_INVALID_PARAMETER;
  DWORD rc = IsValidBaseImage(basePath);
  if (rc != 0) {
    Trace(kTag, TRACE_WARNING, L"%s is not a valid base type image(%u)\n", basePath, rc);
    return rc;
  }
  rc = CheckCodecMatchesBase(basePath, compressionId, encryptAlgorithm, key);
  if (rc != 0) return rc;
  *diffPath = basePath;
  // Keeps everything up to and including the last dot, so "a.b.ext" becomes "a.b.hdi" in the same
  // folder.
  diffPath->replace(diffPath->rfind(L'.') + 1, std::wstring::npos, L"hdi");
  rc = OpenOrCreateDiffImage(diffPath->c_str(), basePath, compressionId, encryptAlgorithm, key);
  if (rc == ERROR_FILE_EXISTS)
    Trace(kTag, TRACE_NOTICE, L"Create diff image %s for %s, file existed\n", *diffPath, basePath);
  else if (rc == 0)
    Trace(kTag, TRACE_NOTICE, L"Create diff image %s for %s successfully\n", *diffPath, basePath);
  else
    Trace(kTag, TRACE_ERROR, L"Could not create diff image %s for %s, rc: %u\n", *diffPath, basePath, rc);
  return rc;
}

// Appends to the list without clearing it, so entries already there, such as the base's, stay in
// front.
DWORD AddDiffImageVersions(const WCHAR* path, std::vector<ImageVersionEntry>* versions) {
  CHbxDiffImage image(path, HBX_DIFF_VERSION_NONE, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  DWORD rc = image.Initialize(nullptr);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  if (rc != 0) return rc;
  // An image that opens without its store adds no entries and is still no error.
  if (image.StoreOpen()) {
    std::vector<HBX_VERSION_RECORD> records;
    image.GetVersionList(&records);
    for (const HBX_VERSION_RECORD& r : records) {
      ImageVersionEntry entry;
      entry.CreationTime = r.CreationTime;
      entry.Name = r.Name;
      entry.Kind = 1;
      entry.DataBytes = r.DataBytes;
      versions->push_back(std::move(entry));
    }
  }
  // The result of closing is the result of the call, so an error can come back although entries
  // were already appended.
  return image.Close();
}

namespace {
// HbxGetDiffImageBasePath in the caller's head-region buffer, which holds the
// base's head region on success.
DWORD FindDiffImageBase(const WCHAR* path, BYTE* region, std::wstring* basePath) {
  basePath->clear();
  DWORD rc = ReadImageHeaderSection(path, region);
  if (rc != 0) return rc;
  const auto* header = reinterpret_cast<const HBX_IMAGE_HEADER*>(region);
  if ((header->ImageType & HBX_IMAGE_TYPE_DIFF) == 0) {
    Trace(kTag, TRACE_ERROR, L"%s is not a differential image, type: 0x%08X\n", path, header->ImageType);
    return HBX_ERROR_INVALID_FORMAT;
  }
  // The id and name are copied out of the region here because reading the base's head below
  // overwrites it.
  GUID id{};
  WCHAR relative[MAX_PATH];
  if (GetParentLocator(region, &id, relative) != 0) {
    Trace(kTag, TRACE_WARNING, L"Could not get parent locator of %s\n", path);
    return HBX_ERROR_INVALID_FORMAT;
  }
  std::wstring candidate;
  rc = MakeFullParentPath(path, relative, &candidate);
  if (rc == 0) rc = ReadImageHeaderSection(candidate.c_str(), region);
  if (rc != 0) return rc;
  // The region now holds the candidate's head.
  if (!IsEqualGUID(reinterpret_cast<const HBX_IMAGE_HEADER*>(region)->ImageId, id)) {
    Trace(kTag, TRACE_ERROR, L"Parent image %s is not the base of %s\n", candidate, path);
    return HBX_ERROR_BASE_MISMATCH;
  }
  *basePath = std::move(candidate);
  return 0;
}
}  // namespace

DWORD HbxGetDiffImageBasePath(const WCHAR* diffPath, std::wstring* basePath) {
  // Cleared before the allocation, so the path is empty even when memory runs out.
  basePath->clear();
  RegionBuffer region;
  if (region.data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  return FindDiffImageBase(diffPath, region.data, basePath);
}

DWORD HbxDiffImageGetVersionInfo(const WCHAR* path, ImageBackupInfo* info) {
  RegionBuffer region;
  if (region.data == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::wstring basePath;
  DWORD rc = FindDiffImageBase(path, region.data, &basePath);
  if (rc != 0) return rc;
  // The base's entry goes in before the versions that build on it. Nothing is rolled back if
  // reading the versions then fails.
  rc = AddBaseImageVersion(basePath.c_str(), info);
  if (rc != 0) return rc;
  return AddDiffImageVersions(path, &info->Versions);
}

DWORD HbxDiffImageGetBackupInfo(const WCHAR* path, HBX_BACKUP_INFO* out, BYTE* region) {
  if (region == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::wstring basePath;
  DWORD rc = FindDiffImageBase(path, region, &basePath);
  if (rc != 0) return rc;
  // The region now holds the base's head, so the facts describe the full image without a second
  // read.
  return GetBackupInfoFromHeader(region, out) ? 0 : HBX_ERROR_INVALID_FORMAT;
}
