// An extended container answers for itself only by name.
#include "storage/extended_partition.h"

int CExtendedPartition::GetUsedBytes(UINT64*) { return 0; }

int CExtendedPartition::ProbeFileSystem() {
  SetFileSystemName(L"Extended");
  return 1;
}

DWORD CExtendedPartition::BuildUsedBitmap(CStorageBitmap*, int*, int) { return TRX_ERROR_UNSUPPORTED; }

DWORD CExtendedPartition::GetUsedBitmap(CStorageBitmap* bitmap, int* sectorsPerBit, int) {
  return BuildWithoutDifference(bitmap, sectorsPerBit);
}
