// CHbxDiffImage: the differential image file (".hdi"), a chain of versions
// taken after a full image in the same folder. Reads of one version take each
// byte from the newest version at or below it that holds it, else the base.
#pragma once

#include <vector>

#include "image/basic_image.h"
#include "image/diff_store.h"
#include "image/hbx_image.h"

// One version of the chain.
struct HBX_VERSION_RECORD {
  UINT64 Flags;         // bit 0 finalized
  UINT64 CreationTime;  // FILETIME (UTC)
  WCHAR Name[DA_STREAM_NAME_CHARS];
  UINT64 DataBytes;     // source bytes written into the version
};

// One piece of a read plan: source range and where it comes from.
struct HBX_EXTENT {
  UINT64 Offset;
  DWORD Length;
  DWORD Version;  // HBX_EXTENT_BASE for the base
};
constexpr DWORD HBX_EXTENT_BASE = 0xFFFFFFFF;

// Open modes: check every version (readers) or open the store only.
constexpr int HBX_DIFF_OPEN_CHECK_ALL = -1;
constexpr int HBX_DIFF_OPEN_STORE_ONLY = 0x10000000;
// Version indexes with a meaning of their own.
constexpr int HBX_DIFF_VERSION_NONE = -1;
constexpr int HBX_DIFF_VERSION_NEWEST = -2;
// The chain does not belong to the base it names (or the base is missing).
constexpr DWORD HBX_ERROR_BASE_MISMATCH = 0x7000000C;
constexpr DWORD HBX_ERROR_VERSION_NOT_SET = 713;

class CHbxDiffImage : public CBasicImage {
 public:
  CHbxDiffImage(const WCHAR* path, int versionIndex, int openMode, int async, int readOnly, int flag4);
  ~CHbxDiffImage() override;

  DWORD GetCompressionType() override;
  DWORD GetEncryptAlgorithm() override;
  bool CheckEncryptKey(const char* keyText) override;
  DWORD Initialize(const HBX_IMAGE_CREATE_PARAMS* params) override;
  std::wstring GetInitializeProblem() const override { return initializeProblem; }
  const HBX_IMAGE_HEADER* GetImageHeader() override;
  bool IsDiskImage() override;
  DWORD GetBlockSize() override;
  DWORD GetSystemInfo(HBX_SYSTEM_INFO* out) override;
  DWORD GetPartitionStyle() override;
  DWORD GetPartitionExtent(DWORD number, UINT64* offset, UINT64* length) override;
  bool GetDataBytes(DWORD partitionSet, UINT64* bytes) override;
  DWORD HasData(UINT64 offset, DWORD length) override;
  DWORD PrepareFrameReadContext(void** context, BYTE* buffer) override;
  DWORD ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame) override;
  DWORD ReadFrame(UINT64 offset, DWORD length, BASIC_FRAME_HEADER* frame, void* context) override;
  DWORD StartWrite() override;
  DWORD WriteFrame(BASIC_FRAME_HEADER& frame) override;
  DWORD WriteFrame(PBASIC_FRAME_HEADER frame) override;
  DWORD GetFrameReadContextSize(bool async) override;
  DWORD AsyncIoPreWrite(BASIC_FRAME_HEADER& frame, void** context) override;
  DWORD AsyncIo(BASIC_FRAME_HEADER& frame, void* context) override;
  DWORD PreWriteFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK** block) override;
  DWORD FlushFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK* block) override;
  DWORD Read(UINT64 offset, void* buffer, DWORD length, DWORD* done) override;
  DWORD GetHeldRanges(UINT64 offset, DWORD length, std::vector<IMAGE_HELD_RANGE>* ranges) override;
  DWORD Flush() override;
  DWORD Close() override;
  bool Delete() override;
  DWORD GetBackupInfo(HBX_BACKUP_INFO* out) override;

  DWORD CheckVersions();
  DWORD GetVersionList(std::vector<HBX_VERSION_RECORD>* out);
  bool GetVersionDataBytes(int index, DWORD partitionSet, UINT64* bytes);
  DWORD CreateVersion(const WCHAR* name);
  DWORD FinalizeLatestVersion();
  DWORD DeleteLatestVersion();
  DWORD WriteHeaderSection();

  bool StoreOpen() const { return storeOpen; }
  DWORD OpenedVersionCount() const { return static_cast<DWORD>(versions.size()); }
  // The version reads stand for, as it was asked for.
  int VersionIndex() const { return versionIndex; }
  CHbxImage* GetBase() { return base; }

 private:
  struct PlanStep {
    HBX_EXTENT piece;  // the next piece at or after the step's offset
    bool found;        // false: the rest is the base's
  };
  // The version reads stand for as an index into versions; false when none.
  bool ReadVersion(DWORD* index) const;
  PlanStep NextPiece(DWORD top, UINT64 offset, DWORD length, bool frameTexts);
  DWORD ReadVersionPiece(const HBX_EXTENT& piece, BYTE* out);
  DWORD OpenBase(const WCHAR* relativePath, const GUID& imageId);
  DWORD CheckStoreMatchesBase();
  DWORD SaveVersionMeta(DaStream* stream);
  void CloseStore();

  int versionIndex;
  int openMode;
  HANDLE file = INVALID_HANDLE_VALUE;
  int headerChanged = 0;
  BYTE* headRegion = nullptr;
  HBX_IMAGE_HEADER* header = nullptr;
  GUID parentId{};
  std::wstring parentPath;
  std::wstring initializeProblem;
  CHbxImage* base = nullptr;
  DaDevice device{};
  DaStore* store = nullptr;
  bool storeOpen = false;
  std::vector<DaStream*> versions;  // opened versions, in index order
  DaStream* current = nullptr;      // the version being written
};

// The "ParentLocator" of a checked head region: the base's image id and its
// stored file name (at most 259 characters). 0 or HBX_ERROR_INVALID_FORMAT.
DWORD GetParentLocator(const BYTE* headRegion, GUID* imageId, WCHAR* relativePath);
// A stored base name may only be a file name of the image's own folder.
bool IsBareFileName(const WCHAR* name);
// Base path for a ".hdi" from its stored base name: 0, HBX_ERROR_BASE_MISMATCH
// for a name that would leave the folder, 87 when the path cannot be formed.
DWORD MakeParentPath(const WCHAR* diffPath, const WCHAR* relativePath, std::wstring* basePath);
// MakeParentPath for a name that must also be a full image's:
// HBX_ERROR_INVALID_FORMAT for a file name of another kind.
DWORD MakeFullParentPath(const WCHAR* diffPath, const WCHAR* relativePath, std::wstring* basePath);
