/*
 * Sends controls to the filter driver over a volume handle and turns its raw replies into data the
 * caller owns. Extents and metadata paths are fetched as a whole through SendGrowing, and the
 * count the driver gives is checked against the bytes returned before anything is copied. The
 * change bitmap comes in pieces instead, each request naming the first bit still missing. Fields
 * are assembled byte by byte as little-endian, so replies need no particular alignment. No state
 * is kept between calls, and a failed call leaves the caller nothing to free.
 */
#include "storage/hbflt_client.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "storage/device_io_control.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"HbfltCtl";

// The driver's controls: device type 0x804F, buffered, read access.
constexpr DWORD kHbfltGetFileExtents = 0x804F6108;
constexpr DWORD kHbfltGetMetaFiles = 0x804F610C;
constexpr DWORD kHbfltGetVolumeBitmap = 0x804F624C;

DWORD ReadU32(const BYTE* p) {
  // Each byte is widened to unsigned before its shift; a plain byte would be promoted to int, and
  // shifting by 24 could reach the sign bit.
  return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
         (static_cast<DWORD>(p[3]) << 24);
}

ULONGLONG ReadU64(const BYTE* p) {
  return static_cast<ULONGLONG>(ReadU32(p)) | (static_cast<ULONGLONG>(ReadU32(p + 4)) << 32);
}

// Sends the control with a reply buffer that doubles while the driver says it
// is too small, never beyond kHbfltMaxReplyBytes. 0 with the reply and its
// length, or the error (8 when a buffer cannot be had).
DWORD SendGrowing(HANDLE volume, DWORD code, void* in, DWORD inSize, DWORD firstSize, std::vector<BYTE>& reply,
                  DWORD& returned) {
  DWORD size = firstSize;
  for (;;) {
    try {
      // Clears the buffer on every attempt, so nothing from a refused request can be read as part
      // of the reply.
      reply.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    returned = 0;
    // Volume handles may be open for overlapped I/O: the control goes with its
    // own overlapped record, which a synchronous handle takes as well.
    if (DeviceIoControlEx(volume, code, in, inSize, reply.data(), size, &returned, 1)) {
      // The callers check counts against this length, so one larger than the buffer would let them
      // read past its end.
      if (returned > size) return ERROR_INVALID_DATA;
      return ERROR_SUCCESS;
    }
    const DWORD error = GetLastError();
    // Both callers start with a power of two, so doubling lands exactly on the limit: 1024 bytes
    // reach 16 MiB after 14 steps, and one last try is made at that size. A failure that left no
    // error code is given one, since 0 means success to the callers.
    if (error != ERROR_INSUFFICIENT_BUFFER || size >= kHbfltMaxReplyBytes) return error == 0 ? ERROR_INVALID_FUNCTION : error;
    size *= 2;
  }
}

}  // namespace

DWORD HbfltGetFileExtents(HANDLE volumeHandle, const WCHAR* path, HbfltExtent** extents, DWORD* count) {
  *extents = nullptr;
  *count = 0;
  if (path == nullptr) path = L"";
  // Zeroed because the path fills at most 259 * 2 = 518 of the 520 bytes and the last unit must
  // remain as terminator.
  BYTE request[kHbfltPathRequestBytes] = {};
  // The driver takes at most 259 units; a longer path is cut, as it always was.
  WideToUtf16Le(path, request, kHbfltPathUnits);

  std::vector<BYTE> reply;
  DWORD returned = 0;
  const DWORD error =
      SendGrowing(volumeHandle, kHbfltGetFileExtents, request, sizeof(request), 1024, reply, returned);
  if (error != ERROR_SUCCESS) {
    Trace(kTag, TRACE_ERROR, L"Could not get extents for %s, rc: %u\n", path, error);
    return error;
  }
  // The reply opens with an 8-byte header. The subtraction of 8 further down relies on this check,
  // as it is unsigned.
  if (returned < 8) {
    Trace(kTag, TRACE_ERROR, L"Could not get extents for %s, rc: %u\n", path, ERROR_INVALID_DATA);
    return ERROR_INVALID_DATA;
  }
  const DWORD listed = ReadU32(reply.data());
  if (listed == 0) return ERROR_SUCCESS;
  // Multiplied in 64 bits: a count of 0x10000000 times 16 bytes is 2^32, which would wrap to 0 in
  // 32 bits and pass.
  if (static_cast<ULONGLONG>(listed) * sizeof(HbfltExtent) > returned - 8) {
    Trace(kTag, TRACE_ERROR, L"Extents of %s: %u listed in %u bytes\n", path, listed, returned);
    return ERROR_INVALID_DATA;
  }
  HbfltExtent* runs = new (std::nothrow) HbfltExtent[listed];
  if (runs == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  for (DWORD i = 0; i < listed; ++i) {
    const BYTE* p = reply.data() + 8 + static_cast<size_t>(i) * sizeof(HbfltExtent);
    runs[i].offset = ReadU64(p);
    runs[i].length = ReadU64(p + 8);
  }
  *extents = runs;
  *count = listed;
  return ERROR_SUCCESS;
}

DWORD HbfltGetMetaFiles(HANDLE volumeHandle, PtrArray* pointerArray) {
  std::vector<BYTE> reply;
  DWORD returned = 0;
  const DWORD error = SendGrowing(volumeHandle, kHbfltGetMetaFiles, nullptr, 0, 0x4000, reply, returned);
  if (error != ERROR_SUCCESS) {
    Trace(kTag, TRACE_ERROR, L"Could not get meta file, rc: %u\n", error);
    return error;
  }
  if (returned < 8) {
    Trace(kTag, TRACE_ERROR, L"Could not get meta file, rc: %u\n", ERROR_INVALID_DATA);
    return ERROR_INVALID_DATA;
  }
  // The count sits in the second field of this header, while the extents reply has it in the
  // first.
  const DWORD listed = ReadU32(reply.data() + 4);
  if (listed == 0) return ERROR_SUCCESS;

  // Walk the whole list inside the bytes returned before anything is kept.
  const size_t units = (returned - 8) / 2;
  const BYTE* text = reply.data() + 8;
  std::vector<std::wstring> paths;
  size_t at = 0;
  while (paths.size() < listed) {
    // Counts in UTF-16 units, not bytes. For "a", 0, "b", 0 there are 4 units: the first path ends
    // at 1, the second runs from 2 to 3, and a third would start at 4 and be refused for lack of
    // data.
    size_t end = at;
    while (end < units && (text[end * 2] | text[end * 2 + 1]) != 0) ++end;
    if (end >= units || end == at) {
      // Unterminated, or the list ended before the count it gave.
      Trace(kTag, TRACE_ERROR, L"Meta file list holds %u of %u paths in %u bytes\n",
            static_cast<DWORD>(paths.size()), listed, returned);
      return ERROR_INVALID_DATA;
    }
    paths.push_back(Utf16LeToWide(text + at * 2, end - at));
    at = end + 1;
  }

  // Strings below this index were in the array before the call, and the rollback must not free
  // them.
  const DWORD before = pointerArray->count;
  for (const std::wstring& path : paths) {
    if (PtrArrayAddString(pointerArray, path.c_str(), path.size()) == nullptr) {
      // Leave the array as it was: nothing half listed.
      for (DWORD i = before; i < pointerArray->count; ++i) std::free(pointerArray->items[i]);
      pointerArray->count = before;
      return ERROR_NOT_ENOUGH_MEMORY;
    }
  }
  return ERROR_SUCCESS;
}

DWORD HbfltGetVolumeBitmap(HANDLE volumeHandle, BYTE** bits, DWORD* totalBits, DWORD* bytesPerBit, DWORD* noBitmap) {
  *bits = nullptr;
  *totalBits = 0;
  *bytesPerBit = 0;
  *noBitmap = 0;

  BYTE* reply = new (std::nothrow) BYTE[kHbfltBitmapReplyBytes];
  if (reply == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  BYTE* buffer = nullptr;
  DWORD total = 0;
  DWORD unit = 0;
  DWORD next = 0;
  DWORD result = ERROR_SUCCESS;
  for (;;) {
    DWORD request[2] = {next, 0};
    DWORD returned = 0;
    // The same buffer serves every piece, so the previous one is wiped before the next request.
    std::memset(reply, 0, kHbfltBitmapReplyBytes);
    if (!DeviceIoControlEx(volumeHandle, kHbfltGetVolumeBitmap, request, sizeof(request), reply,
                           kHbfltBitmapReplyBytes, &returned, 1)) {
      result = GetLastError();
      if (result == ERROR_SUCCESS) result = ERROR_INVALID_FUNCTION;
      Trace(kTag, TRACE_ERROR, L"Get bitmap failed, starting bit: %u, rc: %u\n", next, result);
      break;
    }
    // The lower bound makes the five header fields readable; whether the piece's bytes are there
    // as well is checked once their number is known.
    if (returned < kHbfltBitmapHeaderBytes || returned > kHbfltBitmapReplyBytes) {
      result = ERROR_INVALID_DATA;
      Trace(kTag, TRACE_ERROR, L"Get bitmap failed, starting bit: %u, rc: %u\n", next, result);
      break;
    }
    if (ReadU32(reply) != 0) {
      // The driver keeps no valid change bitmap: a success the callers act on.
      delete[] buffer;
      buffer = nullptr;
      *noBitmap = 1;
      // This can also come after some pieces were stored. Those are dropped, and all outputs
      // except the flag stay empty.
      total = unit = 0;
      break;
    }
    const DWORD firstBit = ReadU32(reply + 4);
    const DWORD pieceTotal = ReadU32(reply + 8);
    const DWORD pieceUnit = ReadU32(reply + 12);
    const DWORD inPiece = ReadU32(reply + 16);
    // Widened before adding 7, or a count near the 32-bit maximum would wrap to a tiny byte count
    // and slip through the check.
    const ULONGLONG pieceBytes = (static_cast<ULONGLONG>(inPiece) + 7) / 8;
    // A null buffer marks the first piece. It sets the total and unit that the later ones must
    // repeat.
    if (buffer == nullptr) {
      total = pieceTotal;
      unit = pieceUnit;
    }
    // These conditions together keep the copying below within both buffers. A piece must hold at
    // least one bit, so the loop advances every time, and at most 16384 * 8 = 131072. As its end
    // may not exceed total, the next starting bit cannot overflow. A total of 0 fails too, since
    // no piece fits in it.
    const bool consistent = pieceTotal == total && pieceUnit == unit && unit != 0 && firstBit == next &&
                            inPiece != 0 && inPiece <= kHbfltBitmapPieceBytes * 8 &&
                            static_cast<ULONGLONG>(firstBit) + inPiece <= total &&
                            kHbfltBitmapHeaderBytes + pieceBytes <= returned;
    if (!consistent) {
      Trace(kTag, TRACE_ERROR, L"Bad bitmap piece at bit %u: first %u, bits %u, total %u, unit %u, bytes %u\n", next,
            firstBit, inPiece, pieceTotal, pieceUnit, returned);
      result = ERROR_INVALID_DATA;
      break;
    }
    if (buffer == nullptr) {
      const size_t size = static_cast<size_t>((static_cast<ULONGLONG>(total) + 7) / 8);
      // The parentheses zero the memory, which the bitwise path needs because it only ever sets
      // bits.
      buffer = new (std::nothrow) BYTE[size]();
      if (buffer == nullptr) {
        Trace(kTag, TRACE_ERROR, L"Could not allocate bitmap for bit count: %u\n", total);
        result = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
    }
    const BYTE* piece = reply + kHbfltBitmapHeaderBytes;
    if (firstBit % 8 == 0) {
      std::memcpy(buffer + firstBit / 8, piece, static_cast<size_t>(pieceBytes));
      // Bits of the last byte beyond the piece are not the driver's to give.
      if (inPiece % 8 != 0) {
        // For a 12-bit piece pieceBytes is 2 and the mask is (1 << 4) - 1 = 0x0F, so only the low
        // four bits of the second byte are kept.
        BYTE& last = buffer[firstBit / 8 + pieceBytes - 1];
        last = static_cast<BYTE>(last & ((1u << (inPiece % 8)) - 1));
      }
    } else {
      // A piece that starts inside a byte must not overwrite the bits before it.
      for (DWORD i = 0; i < inPiece; ++i) {
        if ((piece[i / 8] >> (i % 8)) & 1) {
          const DWORD bit = firstBit + i;
          buffer[bit / 8] = static_cast<BYTE>(buffer[bit / 8] | (1u << (bit % 8)));
        }
      }
    }
    next = firstBit + inPiece;
    if (next >= total) break;
  }
  delete[] reply;
  // Every way out of the loop arrives here, so the reply is freed once above and a partly gathered
  // bitmap is dropped on any error.
  if (result != ERROR_SUCCESS) {
    delete[] buffer;
    return result;
  }
  // On success the buffer is null only when the driver reported no valid bitmap.
  if (buffer != nullptr) {
    *bits = buffer;
    *totalBits = total;
    *bytesPerBit = unit;
  }
  return ERROR_SUCCESS;
}
