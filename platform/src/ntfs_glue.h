// Internal: a read-only NTFS volume read with libntfs-3g over bytes that the
// caller supplies. Kept free of the layer's Windows types, which clash with
// the library's own; results are Windows error codes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ntfsglue {

// Reads count bytes at offset of the volume; 0 or a Windows error code.
using ReadBytes = std::function<std::uint32_t(std::uint64_t offset, void* buffer, std::size_t count)>;

struct Facts {
  std::uint64_t totalClusters = 0, freeClusters = 0;
  std::uint32_t clusterSize = 0, sectorSize = 0, mftRecordSize = 0;
  std::int64_t mftLcn = 0, mftMirrLcn = 0, mftZoneStart = 0, mftZoneEnd = 0;
  std::uint64_t mftValidData = 0;
  std::string label;  // UTF-8
};

struct Run {
  std::int64_t vcn, lcn, length;  // lcn < 0: no clusters (a hole)
};

class Volume {
 public:
  // Null with `error` (a Windows code) when the bytes hold no NTFS it can mount.
  static std::unique_ptr<Volume> Mount(ReadBytes read, std::uint64_t length, std::uint32_t& error);
  ~Volume();
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  const Facts& facts() const { return facts_; }
  // Bytes of the cluster bitmap from byte `first` on; bits at or past the
  // cluster count read as clear. 0 or an error.
  std::uint32_t ReadBitmap(std::uint64_t first, std::uint8_t* out, std::size_t bytes);
  // The runs of a file's unnamed data ("/pagefile.sys"): 0 with the runs
  // (none for resident or empty data), 2 when the file is missing, else an error.
  std::uint32_t FileRuns(const std::string& path, std::vector<Run>& runs, std::uint64_t& size, bool& isDirectory);
  // Reads the file's data; moved gets the bytes read.
  std::uint32_t ReadFile(const std::string& path, std::uint64_t offset, void* buffer, std::size_t count,
                         std::size_t& moved);

  struct Device;

 private:
  Volume() = default;
  std::unique_ptr<Device> device_;
  void* volume_ = nullptr;  // ntfs_volume
  Facts facts_;
};

}  // namespace ntfsglue
