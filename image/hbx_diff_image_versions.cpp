// CHbxDiffImage: the version list, data byte counts, and the writer's side:
// a new version, its frames, finalizing and deleting the newest.
#include "image/hbx_diff_image.h"

#include <cstring>

#include "platform/files.h"
#include "storage/trace_log.h"

namespace {
// Lists the versions of a diff image, adds up their data, and takes a new version from creation to
// its end. CreateVersion opens a stream and keeps it in current, WriteFrame writes extents into
// that stream, and FinalizeLatestVersion saves its meta blocks and attributes and closes it.
// DeleteLatestVersion drops the newest stream instead. Only one version can be under construction
// at a time, and headerChanged records that the store's content has changed.
constexpr const WCHAR* kTag = L"ImageBase";
constexpr const WCHAR* kStoreTag = L"DiffArea";
}  // namespace

DWORD CHbxDiffImage::GetVersionList(std::vector<HBX_VERSION_RECORD>* out) {
  out->clear();
  for (DaStream* stream : versions) {
    HBX_VERSION_RECORD r{};
    r.Flags = stream->attr.flags;
    r.CreationTime = stream->attr.creationTime;
    std::memcpy(r.Name, stream->attr.name, sizeof(r.Name));
    // The name is copied as a fixed array, so the last character is forced to zero in case the
    // stored name fills it.
    r.Name[DA_STREAM_NAME_CHARS - 1] = 0;
    r.DataBytes = stream->dataBytes;
    out->push_back(r);
  }
  return 0;
}

// A version's total is the base plus every version up to it, with nothing taken off for ranges
// held more than once. With a base of 500 bytes and versions of 30 and 20, index 0 gives 530 and
// index 1 gives 550. Without versions the answer is false, not the base's own count.
bool CHbxDiffImage::GetVersionDataBytes(int index, DWORD partitionSet, UINT64* bytes) {
  *bytes = 0;
  if (index == HBX_DIFF_VERSION_NEWEST) {
    if (versions.empty()) return false;
    index = static_cast<int>(versions.size()) - 1;
    Trace(kTag, TRACE_INFO, L"Get version data, set last index to %u\n", static_cast<DWORD>(index));
  }
  if (index < 0 || static_cast<size_t>(index) >= versions.size() || base == nullptr) return false;
  UINT64 baseBytes = 0;
  if (!base->GetDataBytes(partitionSet, &baseBytes)) return false;
  UINT64 total = baseBytes;
  for (int i = 0; i <= index; ++i) total += versions[static_cast<size_t>(i)]->dataBytes;
  *bytes = total;
  return true;
}

bool CHbxDiffImage::GetDataBytes(DWORD partitionSet, UINT64* bytes) {
  return GetVersionDataBytes(versionIndex, partitionSet, bytes);
}

DWORD CHbxDiffImage::CreateVersion(const WCHAR* name) {
  if (store == nullptr) return ERROR_INVALID_HANDLE;
  // An open version must be finalized or deleted first, or its stream would be lost when current
  // is overwritten.
  if (current != nullptr) return ERROR_INVALID_PARAMETER;
  if (store->streamCount > 0) {
    const DWORD newest = store->streamCount - 1;
    DaStream* last = nullptr;
    DWORD rc = DiffAreaOpenStream(store, newest, &last);
    if (rc != 0) {
      // Building on a chain whose newest version cannot be read would hide the damage.
      Trace(kTag, TRACE_ERROR, L"Could not open last diff image(%u) for %s(%lu)\n", newest, path, rc);
      return rc;
    }
    const bool finalized = (last->attr.flags & 1) != 0;
    DiffAreaCloseStream(last);
    // A newest version without the flag was left behind by a writer that did not finish. It is
    // removed so that the new version does not build on partial data.
    if (!finalized) {
      Trace(kTag, TRACE_NOTICE, L"Last diff image(%u) for %s is not finalized\n", newest, path);
      rc = DiffAreaDeleteStream(store, newest);
      if (rc != 0) {
        Trace(kTag, TRACE_ERROR, L"Could not delete not finalized diff image(%u) for %s(%lu)\n", newest, path, rc);
        return rc;
      }
      Trace(kTag, TRACE_NOTICE, L"Not finalized diff image(%u) for %s is deleted\n", newest, path);
      // Set before the new stream is tried: the deletion has already changed the store, even if
      // the creation then fails.
      headerChanged = 1;
    }
  }
  const DWORD rc = DiffAreaCreateStream(store, name, &current);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not create image for %s(0x%08X)\n", path, rc);
    current = nullptr;
    return rc;
  }
  Trace(kTag, TRACE_NOTICE, L"Create image(index: %u, name: %s) for %s successfully\n", store->streamCount - 1,
        name != nullptr ? name : L"", path);
  headerChanged = 1;
  return 0;
}

// The meta blocks of a version live in memory until saved: they go to the
// file before the version is called finalized, or a crash would leave a
// finalized version without its extents.
DWORD CHbxDiffImage::SaveVersionMeta(DaStream* stream) {
  // The lock is held from sealing to writing, so that code which takes the same lock cannot change
  // a block between its checksum and its write.
  EnterCriticalSection(&store->lock);
  DWORD rc = 0;
  for (DaMetaBlock* meta : stream->metas) {
    if (meta->dirty.load() == 0) continue;
    DaSealBlock(meta->data, DA_META_SIZE, dameta::CRC);
    rc = DaStoreIo(store, meta->data, meta->location, DA_META_SIZE, true);
    if (rc != 0) break;
    // Cleared only after a successful write. If the second of three dirty blocks fails, it and the
    // third stay dirty, and another call picks up from there.
    meta->dirty = 0;
  }
  if (rc == 0) rc = FlushSpaceMap(store);
  LeaveCriticalSection(&store->lock);
  // Forces the meta blocks and the space map to disk before the caller goes on to the attributes.
  // A failure without an error code still returns a nonzero value.
  if (rc == 0 && !FlushFileBuffers(file)) rc = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  return rc;
}

DWORD CHbxDiffImage::FinalizeLatestVersion() {
  if (current == nullptr) {
    Trace(kTag, TRACE_ERROR, L"Could not finalize latest image of %s(0x%08X)\n", path, DA_INVALID_PARAMETER);
    return DA_INVALID_PARAMETER;
  }
  // The order matters: meta blocks and their flush, then the attributes, then a second flush. If a
  // step fails, current stays open, so the caller can try again or call DeleteLatestVersion.
  DWORD rc = SaveVersionMeta(current);
  if (rc == 0) rc = DiffAreaUpdateAttr(current);
  if (rc == 0 && !FlushFileBuffers(file)) rc = GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT;
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not finalize latest image of %s(0x%08X)\n", path, rc);
    return rc;
  }
  Trace(kTag, TRACE_NOTICE, L"Finalize latest image of %s successfully\n", path);
  rc = DiffAreaCloseStream(current);
  current = nullptr;
  return rc;
}

DWORD CHbxDiffImage::DeleteLatestVersion() {
  if (store == nullptr) return ERROR_INVALID_HANDLE;
  // The stream is closed before it is deleted. If no version is under construction, the newest
  // stored one is deleted, finalized or not.
  if (current != nullptr) DiffAreaCloseStream(current);
  current = nullptr;
  if (store->streamCount == 0) {
    Trace(kStoreTag, TRACE_WARNING, L"Delete last diff area, but number of stream is ZERO\n");
    return DA_NO_SUCH_STREAM;
  }
  const DWORD rc = DiffAreaDeleteStream(store, store->streamCount - 1);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not delete latest image of %s(0x%08X)\n", path, rc);
    return rc;
  }
  Trace(kTag, TRACE_NOTICE, L"Delete latest image of %s successfully\n", path);
  headerChanged = 1;
  return 0;
}

// Extents are written one by one, and those before a failing one stay in the stream. The caller
// must then not finalize the version.
DWORD CHbxDiffImage::WriteFrame(BASIC_FRAME_HEADER& frame) {
  if (store == nullptr || (store->openFlags & DA_OPEN_WRITABLE) == 0) {
    Trace(kStoreTag, TRACE_WARNING, L"Write diff area, but SM is read only(0x%016I64X)\n",
          store != nullptr ? store->openFlags : 0);
    return DA_READ_ONLY;
  }
  if (current == nullptr || frame.ExtentCount > BASIC_FRAME_MAX_EXTENTS || frame.Buffer == nullptr)
    return DA_INVALID_PARAMETER;
  for (DWORD i = 0; i < frame.ExtentCount; ++i) {
    const BASIC_FRAME_EXTENT& e = frame.Extents[i];
    const UINT64 offset = frame.Key + e.Offset;
    DWORD rc = DA_INVALID_PARAMETER;
    // Added in 64 bits: position 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32 bits and
    // pass the check.
    if (static_cast<UINT64>(e.Position) + e.SourceLength <= HBX_FRAME_BUFFER_SIZE)
      rc = DiffAreaWrite(current, offset, frame.Buffer + e.Position, e.SourceLength);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Hbx diff image, could not write extent %I64u - %u(0x%08X)\n", offset,
            e.SourceLength, rc);
      return rc;
    }
    Trace(kTag, TRACE_DEBUG, L"HBX diff image, write extent %I64u - %u\n", offset, e.SourceLength);
    headerChanged = 1;
  }
  return 0;
}
