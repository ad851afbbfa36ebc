// NtfsReader: a read-only NTFS file system read with the NTFS library over
// bytes that the caller supplies, for a partition that has no volume to ask.
// The library's device operations live inside the layer; callers see only
// the cluster bitmap and the runs of a file.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/types.h"

// One run of a file's data: lcn < 0 holds no clusters (a hole).
struct NtfsRun {
  LONGLONG vcn;
  LONGLONG lcn;
  LONGLONG length;
};
static_assert(sizeof(NtfsRun) == 24);

// Reads exactly count bytes at offset from the file system's first byte: 0
// or a Windows error code.
using NtfsReadBytes = std::function<DWORD(ULONGLONG offset, void* buffer, size_t count)>;

class NtfsReader {
 public:
  // 0 with *reader set; 1005 when the bytes hold no NTFS the library mounts,
  // 8 without memory, or the error of a read.
  static DWORD Mount(NtfsReadBytes read, ULONGLONG length, std::unique_ptr<NtfsReader>* reader);
  ~NtfsReader();
  NtfsReader(const NtfsReader&) = delete;
  NtfsReader& operator=(const NtfsReader&) = delete;

  ULONGLONG ClusterCount() const;
  DWORD ClusterSize() const;
  DWORD SectorSize() const;
  // Bytes of the cluster bitmap from byte firstByte on; bits at or past the
  // cluster count read as clear, bytes past it as zero. 0 or an error.
  DWORD ReadBitmap(ULONGLONG firstByte, BYTE* out, size_t bytes);
  // The runs of a file's unnamed data by its path from the root
  // ("/pagefile.sys"): 0 (no runs for resident or empty data), 2 when the
  // file or its data is missing, 8, or a read error.
  DWORD FileRuns(const char* path, std::vector<NtfsRun>* runs);

 private:
  NtfsReader();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
