// CHbxDiffImage: opening the file, its base and its store, checking the
// versions, closing, and the operations answered by the base or refused.
#include "image/hbx_diff_image.h"

#include <cstring>

#include "image/head_region.h"
#include "image/image_paths.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/uuid.h"
#include "storage/sha1.h"
#include "storage/trace_log.h"

namespace {
// Opens and closes a differential image and answers queries about it. Initialize builds up in a
// fixed order: head region, file, header, base image, then the version store, which is checked
// against the base. Close takes this down again and must run before another Initialize, even after
// a failed one. Disk, partition and backup details come from the base, codec details from the
// store's superblock. Frame operations that this kind of image lacks are logged and refused.
constexpr const WCHAR* kTag = L"ImageBase";

// The text is passed as the format string itself, so it must not contain percent signs.
DWORD NotSupported(const WCHAR* text, DWORD code) {
  Trace(kTag, TRACE_WARNING, text);
  return code;
}
}  // namespace

CHbxDiffImage::CHbxDiffImage(const WCHAR* path, int versionIndex, int openMode, int async, int readOnly, int flag4)
    : CBasicImage(path, BASIC_IMAGE_TYPE_DIFF, async, readOnly, flag4), versionIndex(versionIndex),
      openMode(openMode) {}

// Close can run twice, since it clears what it releases. Its result is lost here, so a caller that
// needs to know of a failed write must call Close first.
CHbxDiffImage::~CHbxDiffImage() { Close(); }

DWORD CHbxDiffImage::Initialize(const HBX_IMAGE_CREATE_PARAMS*) {
  if (headRegion != nullptr || file != INVALID_HANDLE_VALUE) return ERROR_INVALID_PARAMETER;  // already open
  initializeProblem.clear();
  // Unbuffered file access needs aligned memory, which VirtualAlloc gives by returning whole
  // pages.
  headRegion = static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_HEAD_REGION_SIZE, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (headRegion == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD fileFlags = async ? FILE_FLAG_OVERLAPPED : 0;
  DWORD access = GENERIC_READ, share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // A reader lets others write, so it can open a file that a writer holds. A writer shares reading
  // alone, which keeps a second writer out.
  if (readOnly) {
    if (!IsRemotePath(path.c_str())) fileFlags |= FILE_FLAG_NO_BUFFERING;
  } else {
    access |= GENERIC_WRITE;
    share = FILE_SHARE_READ;
    fileFlags |= FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH;
  }
  Trace(kTag, TRACE_INFO, L"Diff image create flags: 0x%08X\n", fileFlags);
  file = CreateFileW(LongPathW(path.c_str()).c_str(), access, share, nullptr, OPEN_EXISTING, fileFlags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Taken before the trace call, which could change the thread's last error.
    DWORD error = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not open image %s, rc: %u\n", path, error);
    return error != 0 ? error : ERROR_FILE_NOT_FOUND;
  }
  DWORD rc = ReadHeaderSection(file, async, headRegion);
  if (rc != 0) return rc;
  // Points into headRegion and so must not outlive it.
  header = reinterpret_cast<HBX_IMAGE_HEADER*>(headRegion);
  if ((header->ImageType & HBX_IMAGE_TYPE_DIFF) == 0) {
    Trace(kTag, TRACE_ERROR, L"%s is not a differential image, type: 0x%08X\n", path, header->ImageType);
    return HBX_ERROR_INVALID_FORMAT;
  }
  WCHAR relative[MAX_PATH] = {};
  if (GetParentLocator(headRegion, &parentId, relative) != 0) {
    Trace(kTag, TRACE_WARNING, L"Could not get parent locator of %s\n", path);
    return HBX_ERROR_INVALID_FORMAT;
  }
  // The base comes before the store because the size, the geometry and the codec check below all
  // depend on it.
  rc = OpenBase(relative, parentId);
  if (rc != 0) return rc;
  diskSize = base->GetDiskSize();
  geometry = base->GetGeometry();

  rc = FileStoreAttach(&device, file, async);
  if (rc != 0) return rc;
  store = new DaStore;
  // A reader never writes the store, so it is not opened for writing.
  rc = DiffAreaOpen(store, &device, readOnly ? 0 : DA_OPEN_WRITABLE | DA_OPEN_SAVE_META);
  if (rc != 0) {
    // The store never opened, so it is deleted without DiffAreaClose, and the device is reset so
    // that a later Close finds it blank.
    delete store;
    store = nullptr;
    DaDeviceClose(&device);
    device = DaDevice{};
    return rc;
  }
  storeOpen = true;
  rc = CheckStoreMatchesBase();
  // In other modes the versions list stays empty after a successful open.
  if (rc == 0 && openMode == HBX_DIFF_OPEN_CHECK_ALL) rc = CheckVersions();
  // The file, head region and base stay in place until Close.
  if (rc != 0) CloseStore();
  return rc;
}

// Opens the base read-only and confirms its identity. Each failure after the path is formed leaves
// a text in initializeProblem and base null, so a non-null base is one that matched.
DWORD CHbxDiffImage::OpenBase(const WCHAR* relative, const GUID& imageId) {
  DWORD rc = MakeFullParentPath(path.c_str(), relative, &parentPath);
  if (rc == HBX_ERROR_BASE_MISMATCH)
    initializeProblem = FormatString(L"The base image name %s stored in this differential image is not a file name of "
                                     L"its folder.",
                                     relative);
  if (rc != 0) return rc;
  // Said in words: a refused chain otherwise shows only a code, and the user
  // must know which file belongs beside the differential image. The stored
  // name is a bare file name of the image's own folder.
  const std::wstring expected = FormatString(L"it expects %s of image id %s", relative, GuidToString(imageId, true));
  base = new CHbxImage(parentPath.c_str(), async, 1, flag4);
  rc = base->Initialize(nullptr);
  if (rc == 0) {
    const HBX_IMAGE_HEADER* h = base->GetImageHeader();
    // A file of the right name may still be another image, so the stored id decides.
    if (h == nullptr || !IsEqualGUID(h->ImageId, imageId)) {
      Trace(kTag, TRACE_ERROR, L"Parent image %s is not the base of %s\n", parentPath, path);
      initializeProblem = FormatString(L"%s is not the base of this differential image; %s", relative, expected);
      rc = HBX_ERROR_BASE_MISMATCH;
    }
  } else if (rc == ERROR_FILE_NOT_FOUND) {
    initializeProblem = FormatString(L"The base image is missing; %s", expected);
    // A missing base gets the same code as a wrong one; the text tells them apart.
    rc = HBX_ERROR_BASE_MISMATCH;
  } else if (const std::wstring damaged = base->GetInitializeProblem(); !damaged.empty()) {
    // The base's own words name it and what is wrong with it.
    initializeProblem = damaged;
  } else {
    initializeProblem = FormatString(L"The base image could not be opened (rc: %u); %s", rc, expected);
  }
  if (rc != 0) {
    delete base;
    base = nullptr;
  }
  return rc;
}

// Versions decode with the base's codec and key: a store made with others
// would hand out bytes nobody can read back the same way.
DWORD CHbxDiffImage::CheckStoreMatchesBase() {
  const HBX_IMAGE_HEADER* h = base->GetImageHeader();
  const BYTE* super = store->super;
  const DWORD compression = DaGet32(super + dasuper::COMPRESSION);
  const DWORD algorithm = DaGet32(super + dasuper::ALGORITHM);
  bool same = compression == h->CompressionId && algorithm == h->EncryptAlgorithm;
  // Key digests matter only with encryption on, so they are not compared when the algorithm is 0.
  if (same && algorithm != 0) same = std::memcmp(super + dasuper::KEY_DIGEST, h->KeyDigest, sizeof(h->KeyDigest)) == 0;
  if (same) return 0;
  Trace(kTag, TRACE_ERROR, L"Store of %s does not match the codec of its base %s\n", path, parentPath);
  initializeProblem = L"The base image is not the base of this differential image: its compression or key differs.";
  return HBX_ERROR_BASE_MISMATCH;
}

// Opens the versions in index order and keeps them open, so a position in versions equals the
// stream index. The list must be empty on entry, because streams are appended. On failure those
// already opened stay listed for CloseStore to close.
DWORD CHbxDiffImage::CheckVersions() {
  const DWORD total = store->streamCount;
  for (DWORD i = 0; i < total; ++i) {
    DaStream* stream = nullptr;
    DWORD rc = DiffAreaOpenStream(store, i, &stream);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Could not open diff image with index %u(0x%08X)\n", i, rc);
      return rc;
    }
    if ((stream->attr.flags & 1) == 0) {
      DiffAreaCloseStream(stream);
      // Only the newest version may be unfinalized, and it is left out of the list. Of three
      // versions, an unfinalized index 2 gives success with two listed, while an unfinalized index
      // 1 is an error.
      if (i + 1 == total) {
        Trace(kTag, TRACE_WARNING, L"Diff image's latest image(index: %u) is not finalized\n", i);
        return 0;
      }
      Trace(kTag, TRACE_WARNING, L"***** Diff image has non-latest un-finalized version(index: %u, total: %u) *****\n",
            i, total);
      return HBX_ERROR_INVALID_FORMAT;
    }
    Trace(kTag, TRACE_DEBUG, L"Diff image with index %u is valid\n", i);
    versions.push_back(stream);
  }
  return 0;
}

// Streams are closed before the store they belong to, and the store before its device. Results are
// dropped, which suits a failed Initialize that already has its error.
void CHbxDiffImage::CloseStore() {
  while (!versions.empty()) {
    DiffAreaCloseStream(versions.back());
    versions.pop_back();
  }
  if (current != nullptr) DiffAreaCloseStream(current);
  current = nullptr;
  if (store != nullptr) {
    DiffAreaClose(store);
    delete store;
    store = nullptr;
  }
  DaDeviceClose(&device);
  device = DaDevice{};
  storeOpen = false;
}

DWORD CHbxDiffImage::Close() {
  // Closes the streams and store here rather than through CloseStore to keep the first error from
  // the current version or the store. CloseStore then finds just the device left to close.
  DWORD result = 0;
  while (!versions.empty()) {
    DiffAreaCloseStream(versions.back());
    versions.pop_back();
  }
  if (current != nullptr) {
    const DWORD rc = DiffAreaCloseStream(current);
    if (result == 0) result = rc;
    current = nullptr;
  }
  if (store != nullptr) {
    const DWORD rc = DiffAreaClose(store);
    if (result == 0) result = rc;
    delete store;
    store = nullptr;
  }
  CloseStore();
  // The header must be written while the head region and the file handle still exist.
  if (headerChanged) {
    const DWORD rc = WriteHeaderSection();
    if (result == 0) result = rc;
    headerChanged = 0;
  }
  if (headRegion != nullptr) VirtualFree(headRegion, 0, MEM_RELEASE);
  headRegion = nullptr;
  header = nullptr;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
  delete base;
  base = nullptr;
  return result;
}

// Read from the store rather than the header, so the answer is 0 until the store is open.
DWORD CHbxDiffImage::GetCompressionType() {
  return store != nullptr ? DaGet32(store->super + dasuper::COMPRESSION) : 0;
}
DWORD CHbxDiffImage::GetEncryptAlgorithm() {
  return store != nullptr ? DaGet32(store->super + dasuper::ALGORITHM) : 0;
}
bool CHbxDiffImage::CheckEncryptKey(const char* keyText) {
  if (store == nullptr || keyText == nullptr) return false;
  BYTE digest[20];
  Sha1OfString(keyText, digest);
  // Compares the SHA-1 of the key text with the superblock's 20-byte digest; the key itself is not
  // kept.
  return std::memcmp(digest, store->super + dasuper::KEY_DIGEST, sizeof(digest)) == 0;
}
const HBX_IMAGE_HEADER* CHbxDiffImage::GetImageHeader() { return header; }
// Only the low 16 bits name the kind, so flags above them are masked off.
bool CHbxDiffImage::IsDiskImage() { return header != nullptr && (header->ImageType & 0xFFFF) == HBX_IMAGE_KIND_DISK; }
DWORD CHbxDiffImage::GetBlockSize() { return header != nullptr ? header->BlockSize : 0; }

DWORD CHbxDiffImage::GetSystemInfo(HBX_SYSTEM_INFO* out) {
  if (base != nullptr) return base->GetSystemInfo(out);
  // The output is cleared so that a caller ignoring the error reads zeros.
  std::memset(out, 0, sizeof(*out));
  return ERROR_INVALID_PARAMETER;
}
DWORD CHbxDiffImage::GetPartitionStyle() { return base != nullptr ? base->GetPartitionStyle() : 2; }
DWORD CHbxDiffImage::GetPartitionExtent(DWORD number, UINT64* offset, UINT64* length) {
  if (base != nullptr) return base->GetPartitionExtent(number, offset, length);
  *offset = 0;
  *length = 0;
  return ERROR_FILE_NOT_FOUND;
}
DWORD CHbxDiffImage::GetBackupInfo(HBX_BACKUP_INFO* out) {
  if (base != nullptr) return base->GetBackupInfo(out);
  return CBasicImage::GetBackupInfo(out);
}

DWORD CHbxDiffImage::PrepareFrameReadContext(void** context, BYTE* buffer) {
  // The context is the caller's buffer: two frame buffers, one after the other.
  if (context != nullptr) *context = buffer;
  return 1;
}
DWORD CHbxDiffImage::ReadFrame(UINT64, DWORD, BASIC_FRAME_HEADER*, void*) {
  return NotSupported(L"CHbxDiffImage::ReadFrame not supported\n", ERROR_NOT_SUPPORTED);
}
DWORD CHbxDiffImage::StartWrite() { return NotSupported(L"Diff image StartWrite not supported\n", ERROR_NOT_SUPPORTED); }
DWORD CHbxDiffImage::WriteFrame(PBASIC_FRAME_HEADER) {
  return NotSupported(L"CHbxDiffImage::WriteFrame(PBASIC_FRAME_HEADER) not supported\n", ERROR_NOT_SUPPORTED);
}
DWORD CHbxDiffImage::GetFrameReadContextSize(bool async) { return async ? 2 * HBX_FRAME_BUFFER_SIZE : 0; }
DWORD CHbxDiffImage::AsyncIoPreWrite(BASIC_FRAME_HEADER&, void**) {
  return NotSupported(L"Diff image AsyncIoPreWrite not supported\n", ERROR_NOT_SUPPORTED);
}
DWORD CHbxDiffImage::AsyncIo(BASIC_FRAME_HEADER&, void*) {
  // This code differs from the ERROR_NOT_SUPPORTED of the other refusals, so a test for that value
  // alone misses it.
  return NotSupported(L"Diff image AsyncIo not supported\n", 0x7000000F);
}
// Succeeds without preparing anything: the null block means that all the work is left to
// FlushFrame.
DWORD CHbxDiffImage::PreWriteFrame(BASIC_FRAME_HEADER&, HBX_PREPARED_BLOCK** block) {
  *block = nullptr;
  return 0;
}
// The reference argument selects the WriteFrame overload that takes a reference, not the refusing
// one above that takes a pointer.
DWORD CHbxDiffImage::FlushFrame(BASIC_FRAME_HEADER& frame, HBX_PREPARED_BLOCK*) { return WriteFrame(frame); }
// Does nothing, so success here does not mean that data has reached the disk.
DWORD CHbxDiffImage::Flush() { return 0; }
bool CHbxDiffImage::Delete() {
  NotSupported(L"Diff image Delete not supported\n", ERROR_NOT_SUPPORTED);
  return false;
}
