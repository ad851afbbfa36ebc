// Reading and checking diff meta blocks.
#include "image/diff_store_meta.h"

#include "image/diff_store.h"
#include "storage/trace_log.h"

// Turns raw meta blocks into entries that callers can use. DaReadMetaBlock rejects bad locations
// before any I/O and reports damage as DA_CRC_MISMATCH, while device errors keep their own code;
// StreamEnd relies on that difference. DaMetaEntriesInUse then bounds the loop over entries and
// DaMetaEntrySound judges each one.
DWORD DaReadMetaBlock(DaStore* store, UINT64 location, BYTE* buffer) {
  if (location == 0 || location % store->blockSize != 0 || location >= DA_MAX_48BIT) return DA_CRC_MISMATCH;
  DWORD rc = DaStoreIo(store, buffer, location, DA_META_SIZE, false);
  if (rc != 0) return rc;
  if (!DaBlockCrcMatches(buffer, DA_META_SIZE, dameta::CRC)) {
    Trace(L"DiffArea", TRACE_ERROR, L"Diff area meta at %I64u checksum mismatch\n", location);
    return DA_CRC_MISMATCH;
  }
  if (DaGet64(buffer + dameta::OWN_LOCATION) != location || DaGet16(buffer + dameta::CAPACITY) != DA_META_CAPACITY ||
      DaGet16(buffer + dameta::COUNT) > DA_META_CAPACITY) {
    Trace(L"DiffArea", TRACE_ERROR, L"Diff area meta at %I64u is malformed\n", location);
    return DA_CRC_MISMATCH;
  }
  return 0;
}

DWORD DaMetaEntriesInUse(const BYTE* block) {
  const DWORD count = DaGet16(block + dameta::COUNT);
  for (DWORD i = 0; i < count && i < DA_META_CAPACITY; ++i) {
    const DaMetaEntry e = DaDecodeMetaEntry(block + DA_META_HEADER + size_t(i) * DA_META_ENTRY_SIZE);
    // Returning i drops everything behind the first unfilled entry too, even entries that look
    // complete.
    if (e.storedLocation == 0 || e.storedLength == 0 || e.originalLength == 0) return i;
  }
  return count <= DA_META_CAPACITY ? count : DA_META_CAPACITY;
}

bool DaMetaEntrySound(const DaMetaEntry& e, DWORD blockSize) {
  if (e.storedLocation % blockSize != 0) return false;
  if (e.originalLength == 0 || e.originalLength > DA_MAX_EXTENT) return false;
  if (e.storedLength == 0 || e.storedLength > e.originalLength) return false;
  if (e.originalOffset + e.originalLength > DA_MAX_48BIT) return false;
  // Space is taken in whole blocks: 5000 stored bytes occupy 8192 when blockSize is 4096, and that
  // end must fit.
  if (e.storedLocation + DaRoundUp(e.storedLength, blockSize) > DA_MAX_48BIT) return false;
  return true;
}
