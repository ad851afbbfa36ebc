// NtfsReader over the layer's own libntfs-3g glue: one device adapter and
// one mount path serve both the volume controls and raw partition reads.
#include "platform/ntfs_reader.h"

#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/src/ntfs_glue.h"

// Adapts ntfsglue::Volume to the NtfsReader interface, turning its error codes, facts and runs
// into the layer's types. Mount hands out a reader only once its volume is mounted, so the other
// methods use the volume without a null check. The read callback moves into the volume and is
// called for later reads as well, so whatever it refers to must live as long as the reader.
struct NtfsReader::Impl {
  std::unique_ptr<ntfsglue::Volume> volume;
};

NtfsReader::NtfsReader() = default;
// Defined here because destroying Impl needs its full type.
NtfsReader::~NtfsReader() = default;

DWORD NtfsReader::Mount(NtfsReadBytes read, ULONGLONG length, std::unique_ptr<NtfsReader>* reader) {
  // Cleared first, so a failed mount leaves the caller with null and not an earlier reader.
  reader->reset();
  std::unique_ptr<NtfsReader> r(new (std::nothrow) NtfsReader);
  if (!r) return ERROR_NOT_ENOUGH_MEMORY;
  r->impl_.reset(new (std::nothrow) Impl);
  if (!r->impl_) return ERROR_NOT_ENOUGH_MEMORY;
  std::uint32_t error = 0;
  r->impl_->volume = ntfsglue::Volume::Mount(
      [read = std::move(read)](std::uint64_t offset, void* buffer, std::size_t count) -> std::uint32_t {
        return read(offset, buffer, count);
      },
      length, error);
  if (!r->impl_->volume) return error != 0 ? error : ERROR_UNRECOGNIZED_VOLUME;
  *reader = std::move(r);
  return ERROR_SUCCESS;
}

ULONGLONG NtfsReader::ClusterCount() const { return impl_->volume->facts().totalClusters; }
DWORD NtfsReader::ClusterSize() const { return impl_->volume->facts().clusterSize; }
DWORD NtfsReader::SectorSize() const { return impl_->volume->facts().sectorSize; }

DWORD NtfsReader::ReadBitmap(ULONGLONG firstByte, BYTE* out, size_t bytes) {
  return impl_->volume->ReadBitmap(firstByte, out, bytes);
}

DWORD NtfsReader::FileRuns(const char* path, std::vector<NtfsRun>* runs) {
  runs->clear();
  std::vector<ntfsglue::Run> found;
  std::uint64_t size = 0;
  bool isDirectory = false;
  DWORD result = impl_->volume->FileRuns(path, found, size, isDirectory);
  if (result != ERROR_SUCCESS) return result;
  // A directory has no runs to give and is reported like a missing file.
  if (isDirectory) return ERROR_FILE_NOT_FOUND;
  try {
    runs->reserve(found.size());
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  for (const ntfsglue::Run& run : found) runs->push_back({run.vcn, run.lcn, run.length});
  return ERROR_SUCCESS;
}
