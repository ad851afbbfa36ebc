#include "support/sparse_disk.h"

#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

namespace fuzz {

bool SparseDisk::Aligned(uint64_t offset, uint32_t length) const {
  // The manager must only ask for whole sectors inside the disk; anything
  // else is a fault of the reader, so the fuzzer is told loudly.
  if (offset % sectorSize_ != 0 || length % sectorSize_ != 0 || offset > length_ || length > length_ - offset)
    std::abort();
  return true;
}

DWORD SparseDisk::ReadAt(uint64_t offset, void* buffer, uint32_t length) {
  Aligned(offset, length);
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t done = 0; done < length; done += sectorSize_) {
    const uint64_t sector = (offset + done) / sectorSize_;
    const auto it = written_.find(sector);
    if (it != written_.end()) {
      std::memcpy(out + done, it->second.data(), sectorSize_);
      continue;
    }
    const uint64_t at = offset + done;
    std::memset(out + done, 0, sectorSize_);
    if (at < head_.size()) {
      const size_t n = head_.size() - at < sectorSize_ ? head_.size() - at : sectorSize_;
      std::memcpy(out + done, head_.data() + at, n);
    }
  }
  return 0;
}

DWORD SparseDisk::WriteAt(uint64_t offset, const void* buffer, uint32_t length) {
  Aligned(offset, length);
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (uint32_t done = 0; done < length; done += sectorSize_)
    written_[(offset + done) / sectorSize_].assign(in + done, in + done + sectorSize_);
  return 0;
}

}  // namespace fuzz
