// The controls that only a mounted NTFS could answer, read from the volume's
// bytes with libntfs-3g: volume data, the cluster bitmap in pieces, and the
// retrieval pointers of a file opened by a path on the volume.
#include <algorithm>
#include <cstring>

#include "platform/fsctl.h"
#include "platform/src/ntfs_glue.h"
#include "platform/src/partition_bytes.h"
#include "platform/src/volume_devices.h"
#include "platform/src/volume_hooks.h"
#include "platform/strings.h"

namespace {

// Serves NTFS volume data, the cluster bitmap and file contents from the raw bytes of a volume,
// going through MountNtfs for each mount. The volume controls and the label and free space queries
// mount for one request and unmount on return. An NtfsFile mounts once in Open and keeps the
// mount, the file's runs and its size until it is destroyed. The mount's callback holds a
// reference to the VolumeBytes, which therefore has to outlive the mount.
std::unique_ptr<ntfsglue::Volume> MountNtfs(VolumeBytes& bytes, DWORD& error) {
  std::uint32_t rc = 0;
  auto v = ntfsglue::Volume::Mount(
      [&bytes](std::uint64_t offset, void* buffer, std::size_t count) -> std::uint32_t {
        return bytes.ReadExact(offset, buffer, static_cast<DWORD>(count));
      },
      bytes.Length(), rc);
  error = rc;
  return v;
}

// Combines the facts of the mount with two values that they lack and that come from the boot
// sector. The reply is built in a local and copied last, so a failure leaves the caller's buffer
// untouched.
DWORD VolumeData(const VolumeEntry& volume, VolumeBytes& bytes, void* out, DWORD outSize, DWORD& returned) {
  if (out == nullptr || outSize < sizeof(NTFS_VOLUME_DATA_BUFFER)) return ERROR_INSUFFICIENT_BUFFER;
  DWORD error = 0;
  auto ntfs = MountNtfs(bytes, error);
  if (!ntfs) return error;
  const ntfsglue::Facts& f = ntfs->facts();
  std::uint8_t boot[512];
  // The serial number is at byte 72 of this sector and the sector count at byte 40, both
  // little-endian.
  if (DWORD rc = bytes.ReadExact(0, boot, sizeof boot); rc != ERROR_SUCCESS) return rc;
  NTFS_VOLUME_DATA_BUFFER d{};
  d.VolumeSerialNumber.QuadPart = static_cast<LONGLONG>(LoadLe64(boot + 72));
  d.NumberSectors.QuadPart = static_cast<LONGLONG>(LoadLe64(boot + 40));
  d.TotalClusters.QuadPart = static_cast<LONGLONG>(f.totalClusters);
  d.FreeClusters.QuadPart = static_cast<LONGLONG>(f.freeClusters);
  d.BytesPerSector = f.sectorSize;
  d.BytesPerCluster = f.clusterSize;
  d.BytesPerFileRecordSegment = f.mftRecordSize;
  // Whole clusters only: a record of 1024 bytes on clusters of 4096 gives 0.
  d.ClustersPerFileRecordSegment = f.clusterSize != 0 ? f.mftRecordSize / f.clusterSize : 0;
  d.MftValidDataLength.QuadPart = static_cast<LONGLONG>(f.mftValidData);
  d.MftStartLcn.QuadPart = f.mftLcn;
  d.Mft2StartLcn.QuadPart = f.mftMirrLcn;
  d.MftZoneStart.QuadPart = f.mftZoneStart;
  d.MftZoneEnd.QuadPart = f.mftZoneEnd;
  (void)volume;
  std::memcpy(out, &d, sizeof d);
  returned = sizeof d;
  return ERROR_SUCCESS;
}

// Returns the bitmap from the asked cluster's byte on, as far as the buffer reaches. With 100
// clusters and a start at 13, the reply begins at 8, reports 92 remaining clusters and needs 12
// bytes of bits. A buffer of 24 bytes has room for 8 of them, so 24 bytes come back with
// ERROR_MORE_DATA.
DWORD VolumeBitmap(VolumeBytes& bytes, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) {
  if (in == nullptr || inSize < sizeof(STARTING_LCN_INPUT_BUFFER)) return ERROR_INVALID_PARAMETER;
  if (out == nullptr || outSize < offsetof(VOLUME_BITMAP_BUFFER, Buffer)) return ERROR_INSUFFICIENT_BUFFER;
  STARTING_LCN_INPUT_BUFFER request;
  // Copied out, as the caller's buffer need not be aligned for the structure.
  std::memcpy(&request, in, sizeof request);
  DWORD error = 0;
  auto ntfs = MountNtfs(bytes, error);
  if (!ntfs) return error;
  const std::uint64_t total = ntfs->facts().totalClusters;
  if (request.StartingLcn.QuadPart < 0 || static_cast<std::uint64_t>(request.StartingLcn.QuadPart) >= total)
    return ERROR_INVALID_PARAMETER;
  // The reply starts at a whole byte of the bitmap.
  std::uint64_t start = static_cast<std::uint64_t>(request.StartingLcn.QuadPart) & ~7ull;
  // Counts up to the end of the volume, not just what fits, so the caller can tell how much is
  // left.
  std::uint64_t remaining = total - start;
  std::uint64_t need = (remaining + 7) / 8;
  std::uint64_t room = outSize - offsetof(VOLUME_BITMAP_BUFFER, Buffer);
  std::uint64_t copy = std::min(need, room);
  auto* o = static_cast<std::uint8_t*>(out);
  if (DWORD rc = ntfs->ReadBitmap(start / 8, o + 16, static_cast<std::size_t>(copy)); rc != ERROR_SUCCESS) return rc;
  // The header is 16 bytes, the start and the remaining count, and is written only once the bits
  // have been read.
  StoreLe64(o, start);
  StoreLe64(o + 8, remaining);
  returned = static_cast<DWORD>(16 + copy);
  return copy < need ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// A file on an NTFS volume without a host folder: read-only, with its data
// and retrieval pointers from the file system.
class NtfsFile : public FileObject {
 public:
  NtfsFile(const VolumeEntry& v, std::string path) : v_(v), path_(std::move(path)) {}

  // Must succeed before any other method is used, as they rely on the mount it creates. The runs
  // and the size are read once here and not refreshed.
  DWORD Open() {
    if (DWORD rc = bytes_.Open(v_, false); rc != ERROR_SUCCESS) return rc;
    DWORD error = 0;
    ntfs_ = MountNtfs(bytes_, error);
    if (!ntfs_) return error;
    bool dir = false;
    return ntfs_->FileRuns(path_, runs_, size_, dir);
  }

  DWORD ReadAt(ULONGLONG offset, void* buffer, DWORD length, DWORD& moved) override {
    // Threads may share the file object, and the reads go through one VolumeBytes.
    std::lock_guard<std::mutex> guard(lock_);
    size_t got = 0;
    DWORD rc = ntfs_->ReadFile(path_, offset, buffer, length, got);
    moved = static_cast<DWORD>(got);
    return rc;
  }
  DWORD WriteAt(ULONGLONG, const void*, DWORD, DWORD& moved) override {
    moved = 0;
    return ERROR_ACCESS_DENIED;
  }
  DWORD GetSize(ULONGLONG& size) override {
    size = size_;
    return ERROR_SUCCESS;
  }
  DWORD SetSize(ULONGLONG) override { return ERROR_ACCESS_DENIED; }
  DWORD Flush() override { return ERROR_SUCCESS; }

  // Answers from the runs that Open stored. They do not change afterwards, so no lock is taken.
  DWORD DeviceControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD& returned) override {
    returned = 0;
    if (code != FSCTL_GET_RETRIEVAL_POINTERS) return ERROR_INVALID_FUNCTION;
    if (in == nullptr || inSize < sizeof(STARTING_VCN_INPUT_BUFFER)) return ERROR_INVALID_PARAMETER;
    if (out == nullptr || outSize < sizeof(RETRIEVAL_POINTERS_BUFFER)) return ERROR_INSUFFICIENT_BUFFER;
    STARTING_VCN_INPUT_BUFFER request;
    std::memcpy(&request, in, sizeof request);
    if (request.StartingVcn.QuadPart < 0) return ERROR_INVALID_PARAMETER;
    // Skips the runs that end at or before the asked VCN. With runs covering 0 to 9 and 10 to 29,
    // a start of 12 skips the first one, and the reply then gives 10, the start of the run found,
    // as its starting VCN.
    size_t first = 0;
    while (first < runs_.size() && runs_[first].vcn + runs_[first].length <= request.StartingVcn.QuadPart) ++first;
    // No clusters at or after the asked VCN (resident, empty or past the end).
    if (first == runs_.size()) return ERROR_HANDLE_EOF;
    // The header and each extent take 16 bytes, so 40 bytes hold one extent. The size check above
    // guarantees room for at least that one.
    size_t room = (outSize - 16) / 16;
    size_t count = std::min(room, runs_.size() - first);
    auto* o = static_cast<std::uint8_t*>(out);
    StoreLe32(o, static_cast<std::uint32_t>(count));
    StoreLe32(o + 4, 0);
    StoreLe64(o + 8, static_cast<std::uint64_t>(runs_[first].vcn));
    for (size_t i = 0; i < count; ++i) {
      const ntfsglue::Run& r = runs_[first + i];
      // An extent stores the VCN after its end, not its length: the run from 10 to 29 stores 30. A
      // caller told ERROR_MORE_DATA can continue from the last such value.
      StoreLe64(o + 16 + 16 * i, static_cast<std::uint64_t>(r.vcn + r.length));
      // A hole has the LCN -1, which is stored as all one bits.
      StoreLe64(o + 24 + 16 * i, static_cast<std::uint64_t>(r.lcn));
    }
    returned = static_cast<DWORD>(16 + 16 * count);
    return first + count < runs_.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
  }

 private:
  // A copy, because the file may outlive the volume list that its entry came from.
  VolumeEntry v_;
  std::string path_;
  // Declared before the mount, and so destroyed after it: the mount's callback refers to these
  // bytes.
  VolumeBytes bytes_;
  std::unique_ptr<ntfsglue::Volume> ntfs_;
  std::vector<ntfsglue::Run> runs_;
  std::uint64_t size_ = 0;
  std::mutex lock_;
};

}  // namespace

DWORD NtfsVolumeControl(const VolumeEntry& volume, VolumeBytes& bytes, DWORD code, const void* in, DWORD inSize,
                        void* out, DWORD outSize, DWORD& returned) {
  returned = 0;
  // Refused before anything is mounted, so other file systems cost no reads here.
  if (volume.fileSystem != L"NTFS") return ERROR_INVALID_FUNCTION;
  if (code == FSCTL_GET_NTFS_VOLUME_DATA) return VolumeData(volume, bytes, out, outSize, returned);
  if (code == FSCTL_GET_VOLUME_BITMAP) return VolumeBitmap(bytes, in, inSize, out, outSize, returned);
  return ERROR_INVALID_FUNCTION;
}

// An empty result can mean a volume without a label as well as one that could not be opened or
// mounted.
std::wstring NtfsVolumeLabel(const VolumeEntry& volume) {
  VolumeBytes bytes;
  if (bytes.Open(volume, false) != ERROR_SUCCESS) return std::wstring();
  DWORD error = 0;
  auto ntfs = MountNtfs(bytes, error);
  return ntfs ? Utf8ToWide(ntfs->facts().label) : std::wstring();
}

bool NtfsFreeSpace(const VolumeEntry& volume, ULONGLONG& freeBytes, ULONGLONG& totalBytes) {
  VolumeBytes bytes;
  if (bytes.Open(volume, false) != ERROR_SUCCESS) return false;
  DWORD error = 0;
  auto ntfs = MountNtfs(bytes, error);
  if (!ntfs) return false;
  // Clusters times their size: 1000 free clusters of 4096 bytes make 4096000. Both outputs are
  // left alone when the result is false.
  freeBytes = ntfs->facts().freeClusters * ntfs->facts().clusterSize;
  totalBytes = ntfs->facts().totalClusters * ntfs->facts().clusterSize;
  return true;
}

// Returns a file that is already open, or null with the reason in error.
FileObject* NewVolumeFile(const VolumeEntry& volume, const std::wstring& rest, DWORD access, DWORD disposition,
                          DWORD& error) {
  if (volume.fileSystem != L"NTFS" || !volume.mounted) {
    // A volume that is not mounted is not ready; a mounted one with another file system simply has
    // no such file here.
    error = volume.mounted ? ERROR_FILE_NOT_FOUND : ERROR_NOT_READY;
    return nullptr;
  }
  // OPEN_ALWAYS passes because it opens an existing file. If the file is missing, Open fails and
  // nothing is created.
  if ((access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | DELETE)) != 0 ||
      (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
    // The layer reads these file systems; it never writes them.
    error = ERROR_WRITE_PROTECT;
    return nullptr;
  }
  std::wstring p = rest;
  // The library separates path components with forward slashes.
  for (WCHAR& c : p) c = c == L'\\' ? L'/' : c;
  auto* file = new NtfsFile(volume, WideToUtf8(p));
  if (DWORD rc = file->Open(); rc != ERROR_SUCCESS) {
    file->Release();
    error = rc;
    return nullptr;
  }
  // Built from the volume's name and the converted path, so the same path gives one key whichever
  // slashes it was written with.
  file->shareKey = L"ntfs:" + volume.guidName + L":" + p;
  return file;
}

// Null has two meanings, told apart by error. ERROR_SUCCESS means that the path is not one for
// this reader; any other code means that it was, and that opening it failed.
FileObject* OpenVolumePathFile(const std::wstring& path, DWORD access, DWORD disposition, DWORD& error) {
  error = ERROR_SUCCESS;
  // The shortest path accepted is a drive, a separator and one character, such as C:\x.
  if (path.size() < 4 || path[1] != L':' || (path[2] != L'\\' && path[2] != L'/')) return nullptr;
  // The entry found below points into this list, so the list is held until the file has been made.
  std::shared_ptr<const VolumeList> list = CurrentVolumes();
  std::wstring rest;
  const VolumeEntry* v = FindVolumeOfPath(*list, path, &rest);
  // Volumes with a host folder are left to other code, and a rest of one character or less names
  // the root and not a file.
  if (v == nullptr || !v->hostRoot.empty() || v->fileSystem != L"NTFS" || rest.size() <= 1) return nullptr;
  return NewVolumeFile(*v, rest, access, disposition, error);
}
