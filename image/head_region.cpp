// Head region checks and the head-or-tail rule for reading it.
#include "image/head_region.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"
#include "platform/memory.h"
#include "storage/crc32c.h"
#include "storage/positioned_file_io.h"
#include "storage/trace_log.h"

namespace {

constexpr const WCHAR* kTag = L"ImageBase";

// A transfer that succeeds but delivers fewer bytes than asked becomes ERROR_HANDLE_EOF, so
// callers can take 0 to mean that the whole buffer was filled.
DWORD ReadExactly(HANDLE file, UINT64 offset, void* buffer, DWORD length, int async) {
  DWORD done = 0;
  const DWORD rc = PositionedFileIo(file, offset, buffer, length, 0, &done, async);
  if (rc != 0) return rc;
  return done == length ? 0 : ERROR_HANDLE_EOF;
}

HANDLE OpenForRead(const WCHAR* path) {
  // FILE_SHARE_WRITE lets the open succeed while another handle has the file open for writing. No
  // overlapped flag is set, which is why the functions here that read through this handle pass 0
  // for async.
  HANDLE file = CreateFileW(LongPathW(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    Trace(kTag, TRACE_ERROR, L"Could not open image %s for read, return: %u\n", path, GetLastError());
  return file;
}

}  // namespace

// The sum runs over three pieces: the 16 bytes before Crc, four zero bytes in its place, and the
// 4076 bytes from offset 20 on. The header itself is not modified, so the result can be compared
// with the stored Crc directly.
DWORD HeaderCrc(const HBX_IMAGE_HEADER* header) {
  const DWORD zero = 0;
  DWORD crc = Crc32cExtend(0, header, offsetof(HBX_IMAGE_HEADER, Crc));
  crc = Crc32cExtend(crc, &zero, sizeof(zero));
  const size_t rest = offsetof(HBX_IMAGE_HEADER, Crc) + sizeof(DWORD);
  return Crc32cExtend(crc, reinterpret_cast<const BYTE*>(header) + rest, sizeof(*header) - rest);
}

// Crc sits at offset 12 here, so the last piece is 32752 bytes long. It takes in unused items and
// data room too, so a change anywhere in the 32 KiB needs a new Crc.
DWORD MetaTableCrc(const HBX_META_TABLE* table) {
  const DWORD zero = 0;
  DWORD crc = Crc32cExtend(0, table, offsetof(HBX_META_TABLE, Crc));
  crc = Crc32cExtend(crc, &zero, sizeof(zero));
  const size_t rest = offsetof(HBX_META_TABLE, Crc) + sizeof(DWORD);
  return Crc32cExtend(crc, reinterpret_cast<const BYTE*>(table) + rest, sizeof(*table) - rest);
}

DWORD CheckImageHeader(const HBX_IMAGE_HEADER* header) {
  if (header->Magic != HBX_IMAGE_MAGIC) {
    Trace(kTag, TRACE_WARNING, L"Invalid image format, incorrect header magic\n");
    return HBX_ERROR_INVALID_FORMAT;
  }
  // Version comes before the CRC so that an image of another version is reported as such, whatever
  // its checksum says.
  if (header->Version != HBX_IMAGE_VERSION) {
    Trace(kTag, TRACE_WARNING, L"Mismatched image version %u, current version %u\n", header->Version,
          HBX_IMAGE_VERSION);
    return HBX_ERROR_VERSION;
  }
  if (HeaderCrc(header) != header->Crc) {
    Trace(kTag, TRACE_WARNING, L"Invalid image header CRC\n");
    return ERROR_CRC;
  }
  return 0;
}

// Only the checksum is compared. Magic, Count and the item offsets are not looked at, so
// CheckMetaDirectory has to run before the items are relied on.
DWORD CheckMetaTable(const HBX_META_TABLE* table) {
  if (MetaTableCrc(table) != table->Crc) {
    Trace(kTag, TRACE_WARNING, L"Invalid meta table CRC\n");
    return ERROR_CRC;
  }
  return 0;
}

// Header and table are judged separately, and only a part that failed at the head is replaced, so
// the result may pair a head header with a tail table or the reverse. On failure the region may
// hold bytes that did not pass.
DWORD ReadHeaderSection(HANDLE file, int async, BYTE* region) {
  DWORD rc = ReadExactly(file, 0, region, HBX_HEAD_REGION_SIZE, async);
  bool headerValid = false, tableValid = false;
  if (rc == 0) {
    headerValid = CheckImageHeader(reinterpret_cast<HBX_IMAGE_HEADER*>(region)) == 0;
    tableValid = CheckMetaTable(reinterpret_cast<HBX_META_TABLE*>(region + HBX_META_TABLE_OFFSET)) == 0;
  } else {
    std::memset(region, 0, HBX_HEAD_REGION_SIZE);  // a short file: try the tail
  }
  if (headerValid) Trace(kTag, TRACE_INFO, L"Head image header is valid\n");
  if (tableValid) Trace(kTag, TRACE_INFO, L"Head meta table is valid\n");
  if (headerValid && tableValid) return 0;

  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    const DWORD error = GetLastError();
    Trace(kTag, TRACE_ERROR, L"Could not get image file size(%u)\n", error);
    return error;
  }
  // A tail copy exists only in a finalized file, which is whole units long.
  if (size.QuadPart < 0x20000 || size.QuadPart % HBX_ALLOC_UNIT != 0) {
    Trace(kTag, TRACE_ERROR, L"Invalid image file size: %I64d\n", size.QuadPart);
    return HBX_ERROR_INVALID_FORMAT;
  }
  // At the minimum size of 0x20000 the two 64 KiB copies just fit without overlapping. A file of
  // 0x30000 bytes has its tail copy at 0x20000 and that copy's meta table at 0x28000.
  const UINT64 tail = static_cast<UINT64>(size.QuadPart) - HBX_HEAD_REGION_SIZE;
  if (!headerValid && !tableValid) {
    rc = ReadExactly(file, tail, region, HBX_HEAD_REGION_SIZE, async);
  } else if (!headerValid) {
    rc = ReadExactly(file, tail, region, HBX_HEADER_SIZE, async);
  } else {
    rc = ReadExactly(file, tail + HBX_META_TABLE_OFFSET, region + HBX_META_TABLE_OFFSET,
                     HBX_META_TABLE_SIZE, async);
  }
  if (rc != 0) return rc;
  if (!headerValid) {
    headerValid = CheckImageHeader(reinterpret_cast<HBX_IMAGE_HEADER*>(region)) == 0;
    if (headerValid) Trace(kTag, TRACE_INFO, L"Tail image header is valid\n");
  }
  if (!tableValid) {
    tableValid = CheckMetaTable(reinterpret_cast<HBX_META_TABLE*>(region + HBX_META_TABLE_OFFSET)) == 0;
    if (tableValid) Trace(kTag, TRACE_INFO, L"Tail meta table is valid\n");
  }
  return headerValid && tableValid ? 0 : HBX_ERROR_INVALID_FORMAT;
}

DWORD ReadImageHead(const WCHAR* path, BYTE* header) {
  HANDLE file = OpenForRead(path);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  const DWORD rc = ReadExactly(file, 0, header, HBX_HEADER_SIZE, 0);
  if (rc == 0)
    Trace(kTag, TRACE_DEBUG, L"Read head of image image %s successfully\n", path);
  else
    Trace(kTag, TRACE_ERROR, L"Could not read header of image %s, return: %u\n", path, rc);
  CloseHandle(file);
  return rc;
}

DWORD ReadImageHeaderSection(const WCHAR* path, BYTE* region) {
  HANDLE file = OpenForRead(path);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  const DWORD rc = ReadHeaderSection(file, 0, region);
  CloseHandle(file);
  return rc;
}

// The return value tells only whether the copies could be read; their state is in the flags. A
// file under 64 KiB gives 0 with all three flags false.
DWORD CheckHeadRegionCopies(const WCHAR* path, bool* headWhole, bool* tailWhole, bool* tailWritten) {
  *headWhole = *tailWhole = *tailWritten = false;
  BYTE* region = static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_HEAD_REGION_SIZE, MEM_COMMIT | MEM_RESERVE,
                                                 PAGE_READWRITE));
  if (region == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  HANDLE file = OpenForRead(path);
  DWORD rc = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  // The region is captured by pointer, so each call judges whatever was read into it last.
  const auto whole = [region] {
    return CheckImageHeader(reinterpret_cast<HBX_IMAGE_HEADER*>(region)) == 0 &&
           CheckMetaTable(reinterpret_cast<HBX_META_TABLE*>(region + HBX_META_TABLE_OFFSET)) == 0;
  };
  LARGE_INTEGER size{};
  if (rc == 0 && !GetFileSizeEx(file, &size)) rc = GetLastError();
  // A file too short for two copies has no tail copy at all.
  if (rc == 0 && size.QuadPart >= HBX_HEAD_REGION_SIZE) rc = ReadExactly(file, 0, region, HBX_HEAD_REGION_SIZE, 0);
  // The verdict on the head has to be stored before the tail is read into the same buffer. The
  // size is tested again because a shorter file leaves rc at 0 with nothing read.
  if (rc == 0) *headWhole = size.QuadPart >= HBX_HEAD_REGION_SIZE && whole();
  if (rc == 0 && size.QuadPart >= 0x20000 && size.QuadPart % HBX_ALLOC_UNIT == 0) {
    rc = ReadExactly(file, static_cast<UINT64>(size.QuadPart) - HBX_HEAD_REGION_SIZE, region, HBX_HEAD_REGION_SIZE, 0);
    if (rc == 0) {
      *tailWritten = std::any_of(region, region + HBX_HEAD_REGION_SIZE, [](BYTE b) { return b != 0; });
      *tailWhole = *tailWritten && whole();
    }
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  VirtualFree(region, 0, MEM_RELEASE);
  return rc;
}

DWORD IsValidBaseImage(const WCHAR* path) {
  BYTE* buffer = static_cast<BYTE*>(VirtualAlloc(nullptr, HBX_HEADER_SIZE, MEM_COMMIT | MEM_RESERVE,
                                                 PAGE_READWRITE));
  if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD rc = ReadImageHead(path, buffer);
  if (rc == 0) {
    const HBX_IMAGE_HEADER* header = reinterpret_cast<HBX_IMAGE_HEADER*>(buffer);
    // The type bit is tested before magic and CRC, so a differential image, with 0x20000 set and
    // 0x10000 clear, returns HBX_ERROR_VERSION even when its header is otherwise valid.
    rc = (header->ImageType & HBX_IMAGE_TYPE_FULL) == 0 ? HBX_ERROR_VERSION : CheckImageHeader(header);
  }
  VirtualFree(buffer, 0, MEM_RELEASE);
  return rc;
}
