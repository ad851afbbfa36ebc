// Small helpers that the partition readers and writers share: the GPT's
// CRC-32, the MBR checksum Windows reports, and the recognized MBR types.
#include "platform/src/partition_bytes.h"
#include "platform/src/partition_table.h"

std::uint32_t GptCrc32(const void* data, size_t length) {
  static const auto table = [] {
    std::vector<std::uint32_t> t(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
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
