// The size an NTFS cluster bitmap may have for its volume, shared by the
// layer's NTFS reader and the probes that read the file system raw. Free of
// the layer's Windows types, which clash with the NTFS library's own.
#pragma once

#include <cstdint>

// Whether a cluster bitmap of `bytes` bytes belongs to a volume of `clusters`
// clusters of clusterBytes: it holds a bit for each, and is no longer than
// those bits rounded up to whole clusters and one cluster more. A longer one
// is no bitmap of this volume, and counting its bits would walk all of it.
inline bool NtfsBitmapSizeFits(std::uint64_t bytes, std::uint64_t clusters, std::uint32_t clusterBytes) {
  if (clusterBytes == 0) return false;
  const std::uint64_t need = clusters / 8 + (clusters % 8 != 0 ? 1 : 0);
  const std::uint64_t room = (need / clusterBytes + 2) * clusterBytes;
  return bytes >= need && bytes <= room;
}
