// Small helpers that the partition readers and writers share: the GPT's
// CRC-32, the MBR checksum Windows reports, and the recognized MBR types.
#include <algorithm>

#include "platform/ntapi.h"
#include "platform/src/partition_bytes.h"
#include "platform/src/partition_table.h"

std::uint32_t GptCrc32(const void* data, size_t length) {
  // Continued in pieces: the call takes a signed length.
  const auto* p = static_cast<const BYTE*>(data);
  std::uint32_t crc = 0;
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min<size_t>(length - done, 1u << 30);
    crc = RtlComputeCrc32(crc, p + done, static_cast<INT>(piece));
    done += piece;
  }
  return crc;
}

// The negated sum of the first 128 words of sector 0: what identifies an MBR
// disk when its signature is not unique.
DWORD MbrChecksum(const std::uint8_t* sector) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 128; ++i) sum += LoadLe32(sector + 4 * i);
  return 0u - sum;
}

bool IsRecognizedMbrType(BYTE type) {
  switch (type) {
    case PARTITION_FAT_12:
    case PARTITION_FAT_16:
    case PARTITION_HUGE:
    case PARTITION_IFS:
    case PARTITION_FAT32:
    case PARTITION_FAT32_XINT13:
    case PARTITION_XINT13:
      return true;
    default:
      return false;
  }
}
