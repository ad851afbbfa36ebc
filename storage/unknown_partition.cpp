// Unknown partitions are copied whole, to their last byte.
#include "storage/unknown_partition.h"

#include <cstring>

#include "platform/errors.h"
#include "platform/uuid.h"
#include "storage/trace_log.h"

namespace {
// The GPT types of the two Logical Disk Manager partitions of a dynamic disk; ProbeFileSystem
// names both "Dynamic".
constexpr GUID kLdmMetadataGuid = {0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
constexpr GUID kLdmDataGuid = {0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
}  // namespace

DWORD AllocateWholePartitionBitmap(UINT64 length, int setAll, CStorageBitmap* bitmap, int* sectorsPerBit) {
  // The limit is 2^32 - 8, so a count rounded up to whole bytes still fits 32 bits. A length of 16
  // TiB would need 2^32 bits at 8 sectors, so the unit becomes 16 and the count 2^31.
  UINT64 unit = 8;
  while ((length + unit * 512 - 1) / (unit * 512) > 0xFFFFFFF8ull) unit *= 2;
  UINT64 bits = (length + unit * 512 - 1) / (unit * 512);
  if (!bitmap->Allocate(static_cast<uint32_t>(bits))) return ERROR_NOT_ENOUGH_MEMORY;
  // With 3 bits, for instance, the fill writes 0xFF and the mask below turns the last byte into
  // 0x07.
  if (setAll && bitmap->byteSize > 0) {
    std::memset(bitmap->bits, 0xFF, bitmap->byteSize);
    // Bits past the count stay clear, so the buffer says exactly what it covers.
    if (bitmap->bitCount % 8 != 0) bitmap->bits[bitmap->byteSize - 1] = static_cast<uint8_t>((1u << (bitmap->bitCount % 8)) - 1);
  }
  *sectorsPerBit = static_cast<int>(unit);
  return ERROR_SUCCESS;
}

// Without a file system to ask, the whole length counts as used, even for the reserved partition,
// whose bitmap stays clear.
int CUnknownPartition::GetUsedBytes(UINT64* bytes) {
  *bytes = Length();
  return 1;
}

int CUnknownPartition::ProbeFileSystem() {
  const WCHAR* text = L"Unknown";
  // The Gpt half of the entry has a meaning only under this style; any other style keeps
  // "Unknown".
  if (entry.PartitionStyle == PARTITION_STYLE_GPT) {
    const GUID& type = entry.Gpt.PartitionType;
    if (type == PARTITION_MSFT_RESERVED_GUID) {
      text = L"Reserved";
    } else if (type == kLdmMetadataGuid || type == kLdmDataGuid) {
      text = L"Dynamic";
    }
  }
  SetFileSystemName(text);
  return 1;
}

DWORD CUnknownPartition::BuildUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int) {
  *sectorsPerBit = 0;
  bool reserved = entry.PartitionStyle == PARTITION_STYLE_GPT && entry.Gpt.PartitionType == PARTITION_MSFT_RESERVED_GUID;
  // A local unit keeps *sectorsPerBit at 0 and allocationUnit unchanged when the allocation fails.
  int unit = 0;
  DWORD result = AllocateWholePartitionBitmap(Length(), reserved ? 0 : 1, bitmap, &unit);
  if (result != ERROR_SUCCESS) return result;
  if (reserved) Trace(L"ImageLib", TRACE_INFO, L"Get data for MSFT_RESERVED partition %u\n", PartitionNumber());
  allocationUnit = static_cast<DWORD>(unit);
  *sectorsPerBit = unit;
  return ERROR_SUCCESS;
}

DWORD CUnknownPartition::GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int) {
  return BuildWithoutDifference(bitmap, sectorsPerBit);
}
