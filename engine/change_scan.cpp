// The change scan of one volume: inside the active extents of its change
// file, units of the frozen volume that equal the newest version of the image
// chain lose their bit, so the differential backup does not copy them again.
#include "engine/change_scan.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "image/codec_table.h"
#include "image/hbx_diff_image.h"
#include "image/hbx_image.h"
#include "image/image_format.h"
#include "platform/errors.h"
#include "platform/memory.h"
#include "platform/strings.h"
#include "storage/positioned_file_io.h"
#include "storage/trace_log.h"

namespace {
constexpr const WCHAR* kTag = L"ImageLib";
// ERROR_NO_MATCH: the image holds less of the range than the volume.
constexpr DWORD kImageShorterThanDevice = 1169;

// Frees both buffers on every path.
struct ScanBuffers {
  // Either allocation may fail and leave its pointer null; the user of the struct has to test both
  // before scanning.
  ScanBuffers() {
    snapshot = static_cast<BYTE*>(VirtualAlloc(nullptr, SCAN_BUFFER_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    image = static_cast<BYTE*>(VirtualAlloc(nullptr, SCAN_BUFFER_BYTES, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~ScanBuffers() {
    if (snapshot) VirtualFree(snapshot, 0, MEM_RELEASE);
    if (image) VirtualFree(image, 0, MEM_RELEASE);
  }
  BYTE* snapshot;
  BYTE* image;
};

std::wstring ExtensionOf(const WCHAR* path) {
  const std::wstring text = path;
  const size_t dot = text.find_last_of(L'.');
  return dot == std::wstring::npos ? std::wstring() : text.substr(dot + 1);
}

// Compares one piece of at most SCAN_BUFFER_BYTES; 0 to go on, else the
// scan's end (*stop set, result returned).
DWORD ScanPiece(HANDLE device, int overlapped, CBasicImage* image, UINT64 partitionOffset, CStorageBitmap* bitmap,
                DWORD bytesPerBit, UINT64 firstBit, DWORD bits, ScanBuffers& buffers, DWORD* cleared, bool* stop) {
  // Counted from the start of the volume, as the device read needs it; image reads add
  // partitionOffset because the image is addressed by disk position.
  const UINT64 offset = firstBit * bytesPerBit;
  const DWORD length = bits * bytesPerBit;
  DWORD fromDevice = 0;
  DWORD rc = PositionedFileIo(device, offset, buffers.snapshot, length, 0, &fromDevice, overlapped);
  // End of file is not a failure here: bytes that arrived before it are still compared, and the
  // case of none is handled next.
  if (rc != 0 && rc != ERROR_HANDLE_EOF) {
    Trace(kTag, TRACE_ERROR, L"Could not read volume device at %I64u - %u(%u)\n", offset, length, rc);
    *stop = true;
    return rc;
  }
  // Ends the scan with success. Bits not reached stay set, so their units are simply backed up
  // again.
  if (fromDevice == 0) {
    Trace(kTag, TRACE_INFO, L"Read volume device at %I64u - %u, end of file\n", offset, length);
    *stop = true;
    return 0;
  }
  DWORD fromImage = 0;
  // Asks only for as many bytes as the device gave, so a short last piece is compared over equal
  // lengths.
  rc = image->Read(partitionOffset + offset, buffers.image, fromDevice, &fromImage);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not read image at %I64u - %u(%u)\n", partitionOffset + offset, fromDevice, rc);
    *stop = true;
    return rc;
  }
  if (fromImage == 0) {
    Trace(kTag, TRACE_INFO, L"Read image at %I64u - %u\n", partitionOffset + offset, fromDevice);
    *stop = true;
    return 0;
  }
  if (fromImage < fromDevice) {
    Trace(kTag, TRACE_ERROR, L"Read snapshot device at %I64u - %u, %u bytes read, but for image, %u byte read\n",
          offset, length, fromDevice, fromImage);
    *stop = true;
    return kImageShorterThanDevice;
  }
  // A unit the chain does not hold whole is changed whatever its bytes: a
  // hole reads as zeros, but restoring the version would leave the
  // destination's old bytes there.
  std::vector<IMAGE_HELD_RANGE> held;
  rc = image->GetHeldRanges(partitionOffset + offset, fromDevice, &held);
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not read image at %I64u - %u(%u)\n", partitionOffset + offset, fromDevice, rc);
    *stop = true;
    return rc;
  }
  // Held ranges are in image offsets and need not start or end on a unit, so each is taken
  // relative to the piece and shrunk inward to whole units. With 4096-byte units, a range from
  // 1000 to 10000 becomes 4096 to 8192, one unit.
  for (const IMAGE_HELD_RANGE& r : held) {
    const UINT64 from = AlignUp(r.Offset - partitionOffset - offset, bytesPerBit);
    const UINT64 to = AlignDown(r.Offset + r.Length - partitionOffset - offset, bytesPerBit);
    // A range that covers no whole unit ends up with from at or past to; without this test the
    // unsigned difference would wrap to a huge length.
    if (from >= to) continue;
    *cleared += ClearExtentBits(buffers.snapshot + from, buffers.image + from, offset + from,
                                static_cast<DWORD>(to - from), bitmap, bytesPerBit);
  }
  return 0;
}

}  // namespace

DWORD OpenParentImage(CBasicImage** image, const WCHAR* path) {
  *image = nullptr;
  // The extension alone selects the class: hpi opens a full image, hdi a differential one at its
  // newest version, and other names are refused before anything is allocated.
  const std::wstring extension = ExtensionOf(path);
  CBasicImage* opened = nullptr;
  if (CompareNoCase(extension, L"hpi") == 0) {
    opened = new (std::nothrow) CHbxImage(path, 0, 1, 0);
  } else if (CompareNoCase(extension, L"hdi") == 0) {
    opened = new (std::nothrow) CHbxDiffImage(path, HBX_DIFF_VERSION_NEWEST, HBX_DIFF_OPEN_CHECK_ALL, 0, 1, 0);
  } else {
    Trace(kTag, TRACE_WARNING, L"Unknown image type: %s\n", path);
    return ERROR_INVALID_PARAMETER;
  }
  if (opened == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  // Opening can fail after construction, so the object is deleted here. The caller gets an image
  // to delete only on success, and a null pointer otherwise.
  const DWORD rc = opened->Initialize(nullptr);
  if (rc != 0) {
    delete opened;
    return rc;
  }
  *image = opened;
  return 0;
}

DWORD ScanDiffCtxInit(DWORD compressionId, DWORD encryptAlgorithm, const char* key) {
  IMAGE_CTX_PARAMS params{};
  params.compressionId = compressionId;
  params.codecFlags = CODEC_FLAG_DECOMPRESS;
  params.encryptAlgorithm = encryptAlgorithm;
  // The struct starts zeroed and at most CIPHER_KEY_FIELD - 1 characters are copied, so a longer
  // key is cut and still ends in a zero.
  if (key != nullptr) std::strncpy(params.decryptKey, key, CIPHER_KEY_FIELD - 1);
  // The image was made with the padded form of the key.
  PadCipherKey(params.decryptKey, encryptAlgorithm);
  params.cipherFlags = encryptAlgorithm != 0 ? CIPHER_FLAG_DECRYPT : 0;
  params.workBuffer1Size = SCAN_BUFFER_BYTES;
  params.workBuffer2Size = SCAN_BUFFER_BYTES;
  const DWORD rc = ImageCtxInit(&params);
  // Wipes the local copy of the key whether or not the initialization worked; a plain memset could
  // be removed as a dead store.
  SecureZeroMemory(params.decryptKey, sizeof params.decryptKey);
  if (rc != 0)
    Trace(kTag, TRACE_ERROR, L"ScanDiff, ImageCtxInit failed(%u)\n", rc);
  else
    Trace(kTag, TRACE_INFO, L"ScanDiff, ImageCtxInit succeeded\n");
  return rc;
}

DWORD ClearExtentBits(const BYTE* snapshotData, const BYTE* imageData, UINT64 offset, DWORD length,
                      CStorageBitmap* bitmap, DWORD bytesPerBit) {
  // A zero unit size would divide by zero below.
  if (bytesPerBit == 0) return 0;
  DWORD cleared = 0;
  const UINT64 firstBit = offset / bytesPerBit;
  // Only whole units count: 10000 bytes in 4096-byte units give two, and the remaining 1808 bytes
  // keep their bit set.
  for (DWORD unit = 0; unit < length / bytesPerBit; ++unit) {
    const UINT64 bit = firstBit + unit;
    // The data may reach past the last unit the bitmap describes.
    if (bit >= bitmap->bitCount) break;
    const DWORD at = unit * bytesPerBit;
    // Skips units that are already clear, so the returned count is exactly the number of bits this
    // call turned off.
    if (!bitmap->TestBit(static_cast<uint32_t>(bit))) continue;
    if (std::memcmp(snapshotData + at, imageData + at, bytesPerBit) != 0) continue;
    bitmap->ClearRange(static_cast<uint32_t>(bit), 1);
    Trace(kTag, TRACE_DEBUG, L"Scan extent %I64u - %u cleared\n", offset + at, bytesPerBit);
    ++cleared;
  }
  return cleared;
}

DWORD ClearUnchangedClusters(HANDLE device, int overlapped, CBasicImage* image, DWORD partitionNumber,
                             CStorageBitmap* bitmap, DWORD bytesPerBit, const std::vector<UINT64>& extents,
                             UINT64 extentSize, DWORD* cleared) {
  *cleared = 0;
  // A unit must fit a buffer, and every read must cover at least one unit.
  if (bytesPerBit == 0 || bytesPerBit > SCAN_BUFFER_BYTES || extentSize == 0) return ERROR_INVALID_PARAMETER;
  ScanBuffers buffers;
  if (!buffers.snapshot || !buffers.image) return ERROR_NOT_ENOUGH_MEMORY;
  UINT64 partitionOffset = 0;
  // With partition number 0 the offset stays 0, so volume and image positions are the same.
  if (partitionNumber != 0) {
    UINT64 partitionLength = 0;
    const DWORD rc = image->GetPartitionExtent(partitionNumber, &partitionOffset, &partitionLength);
    if (rc != 0) {
      Trace(kTag, TRACE_ERROR, L"Could not get partition %u information from image\n", partitionNumber);
      return rc;
    }
    Trace(kTag, TRACE_INFO, L"Partition %u, staring offset: %I64u, length: %I64u\n", partitionNumber,
          partitionOffset, partitionLength);
  }
  // At least 1, because a unit larger than the buffer was refused above.
  const DWORD bitsPerRead = SCAN_BUFFER_BYTES / bytesPerBit;
  DWORD total = 0;
  DWORD result = 0;
  bool stop = false;
  for (const UINT64 extent : extents) {
    // In bytes first: an extent number times its size may not fit 32 bits,
    // and a unit may be larger than an extent.
    if (extent > ~0ull / extentSize - 1) break;
    // The start rounds down and the end rounds up, so units that only touch the extent are
    // included. Extent 3 of 10000 bytes covers bytes 30000 to 40000, which in 4096-byte units is
    // bits 7 to 9, with endBit 10. Neighbouring extents may share a unit; if the first clears it,
    // the second passes over it.
    const UINT64 firstBit = extent * extentSize / bytesPerBit;
    const UINT64 endBit = std::min<UINT64>(((extent + 1) * extentSize + bytesPerBit - 1) / bytesPerBit,
                                           bitmap->bitCount);
    DWORD inExtent = 0;
    UINT64 bit = firstBit;
    // Joins neighbouring set bits into one read of at most a buffer and steps over clear ones, so
    // units already known to be unchanged cost no I/O.
    while (!stop && bit < endBit) {
      if (!bitmap->TestBit(static_cast<uint32_t>(bit))) {
        ++bit;
        continue;
      }
      UINT64 runEnd = bit + 1;
      while (runEnd < endBit && runEnd - bit < bitsPerRead && bitmap->TestBit(static_cast<uint32_t>(runEnd))) ++runEnd;
      result = ScanPiece(device, overlapped, image, partitionOffset, bitmap, bytesPerBit, bit,
                         static_cast<DWORD>(runEnd - bit), buffers, &inExtent, &stop);
      // Moves past the whole run, including units that differed and kept their bit; looking at
      // those again would never end.
      bit = runEnd;
    }
    Trace(kTag, TRACE_NOTICE, L"FS bit cleared in active extent %I64u: %u\n", extent, inExtent);
    // Added before the stop test, so bits cleared by earlier pieces of an interrupted extent are
    // counted too.
    total += inExtent;
    if (stop) break;
  }
  Trace(kTag, TRACE_NOTICE, L"FS total bit cleared in %u active extent: %u\n", static_cast<DWORD>(extents.size()),
        total);
  // The bits are gone from the bitmap whatever ended the scan: the count
  // says so, so the caller's byte totals stay true to the bitmap.
  *cleared = total;
  // May be 0 for a scan that ended early, since running out of volume or image data stops it
  // without an error.
  return result;
}

DWORD ScanDiff(const WCHAR* volumePath, HANDLE device, int overlapped, CStorageBitmap* bitmap, DWORD bytesPerBit,
               const WCHAR* imagePath, DWORD partitionNumber, const char* key, CImpersonation* impersonation,
               DWORD* cleared) {
  *cleared = 0;
  std::vector<UINT64> extents;
  UINT64 extentSize = 0;
  DWORD rc = LoadLaeFile(volumePath, &extents, &extentSize);
  // With no active extents there is nothing to compare, so the parent image is not opened and the
  // bitmap stays as it was.
  if (rc != 0 || extents.empty()) return rc;
  CBasicImage* image = nullptr;
  // Only the opening of the image runs under the other identity; it is reverted before the result
  // is looked at, so the error path cannot leave it in force.
  if (impersonation) impersonation->Impersonate();
  rc = OpenParentImage(&image, imagePath);
  if (impersonation) impersonation->Revert();
  if (rc != 0) {
    Trace(kTag, TRACE_ERROR, L"Could not construct image %s(%u)\n", imagePath, rc);
    return rc;
  }
  // Needs the opened image, whose own compression and encryption settings configure the decoder.
  // It has to come before the compare, which reads image data.
  rc = ScanDiffCtxInit(image->GetCompressionType(), image->GetEncryptAlgorithm(), key);
  if (rc == 0) {
    rc = ClearUnchangedClusters(device, overlapped, image, partitionNumber, bitmap, bytesPerBit, extents, extentSize,
                                cleared);
    // Paired with a successful initialization only; the image is deleted on both paths.
    ImageCtxUninit();
    Trace(kTag, TRACE_INFO, L"ScanDiff, ImageCtxUninit\n");
  }
  delete image;
  return rc;
}
