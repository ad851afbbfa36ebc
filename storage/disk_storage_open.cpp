// Disk storage: opening the drive, its geometry and length, loading the
// drive layout and making one partition object per partition.
#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <cstring>
#include <new>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/memory.h"
#include "platform/ntapi.h"
#include "storage/device_io_control.h"
#include "storage/disk_storage.h"
#include "storage/drive_layout_holder.h"
#include "storage/partition_factory.h"
#include "storage/partition_storage.h"
#include "storage/trace_log.h"

namespace {

template <class... A>
void Log(int level, const WCHAR* format, const A&... args) {
  Trace(L"ImageLib", level, format, args...);
}

// A layout the driver claims needs more than this is not believed.
constexpr DWORD kMaxLayoutBytes = 1u << 20;
constexpr DWORD kMaxPropertyBytes = 1u << 16;

// A question to the disk while it is looked at: on a handle opened for
// overlapped I/O a disk that stops answering fails it within the engine's
// time-out, and the job's Cancel ends the wait too.
BOOL AskDisk(HANDLE handle, int overlapped, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
             DWORD* returned) {
  return DeviceIoControlBounded(handle, code, in, inSize, out, outSize, returned, overlapped,
                                ControlStop::AtTimeOutOrJobStop);
}

// Copies the bytes out, so the offset need not be aligned; the value is taken in the machine's
// little-endian order, which GPT fields use too: 5C 00 00 00 gives 92.
uint32_t LoadU32(const BYTE* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

uint64_t LoadU64(const BYTE* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// The memory comes straight from the system in whole pages, so even a one-sector request starts on
// a page boundary. Null on failure, which each caller has to test.
BYTE* AllocateDiskPage(size_t bytes) {
  return static_cast<BYTE*>(VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

void FreeDiskPage(BYTE* page) {
  // MEM_RELEASE takes a size of 0 and gives back the whole reservation, so the pointer must be the
  // one AllocateDiskPage returned.
  if (page != nullptr) VirtualFree(page, 0, MEM_RELEASE);
}

// Touches no disk: it only stores what it is given and builds the device path, \\.\PhysicalDrive3
// for number 3. Geometry, length and layout stay empty until Initialize.
CDiskStorage::CDiskStorage(DWORD number, int openReadOnly, const WCHAR* friendlyName, const WCHAR* identity)
    : CStorageBase(STORAGE_TYPE_DISK), diskNumber(number) {
  readOnly = openReadOnly;
  asyncCapable = 1;
  SetName(friendlyName != nullptr ? friendlyName : L"");
  if (identity != nullptr) FormatW(idText, DISK_PATH_CHARS, L"%s", identity);
  FormatW(path, DISK_PATH_CHARS, L"\\\\.\\PhysicalDrive%u", number);
}

CDiskStorage::~CDiskStorage() {
  // Close walks the partition objects, so it has to run before they are deleted.
  Close(1);
  DeletePartitions();
  FreeDiskPage(firstSector);
  FreeLayout();
}

void CDiskStorage::FreeLayout() {
  // The layout is freed with std::free, so whatever is put in this field must come from calloc or
  // malloc, as in LoadDriveLayout and TakeWithoutTable.
  std::free(layout);
  layout = nullptr;
  layoutSize = 0;
}

// The map holds each partition object once, logical drives included, and is what deletes them;
// topLevel only repeats some of the pointers. Pointers got from the Find methods are dead after
// this.
void CDiskStorage::DeletePartitions() {
  for (auto& [index, partition] : partitions) delete partition;
  partitions.clear();
  topLevel.clear();
}

// Replaces a handle that is already open, so changing between overlapped and plain I/O is just
// another call. Write access is asked for only when the storage is not read-only, and sharing lets
// others keep the disk open for reading and writing meanwhile.
DWORD CDiskStorage::OpenHandle(int asOverlapped) {
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  DWORD access = readOnly ? GENERIC_READ : (GENERIC_READ | GENERIC_WRITE);
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         asOverlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    Log(TRACE_WARNING, L"Could not open disk(%u) device %s, rc: %u\n", diskNumber, path, error);
    return error;
  }
  handle = h;
  overlapped = asOverlapped;
  return ERROR_SUCCESS;
}

// Runs the probe and keeps its code in initializeResult. On success the disk has its layout and
// partition objects but no open handle; a job calls Open before it transfers. It may be called
// again, which rebuilds the partition objects.
DWORD CDiskStorage::Initialize() {
  const DWORD result = Probe();
  initializeResult = result;
  // A probe that stopped early leaves no handle open behind it.
  if (result != ERROR_SUCCESS && handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    overlapped = 0;
  }
  return result;
}

DWORD CDiskStorage::Probe() {
  // The old state goes first, so a probe that fails halfway does not leave the partitions of an
  // earlier one behind with a fresh geometry.
  initialized = 0;
  DeletePartitions();
  FreeLayout();
  partitionStyle = PARTITION_STYLE_RAW;
  // Opened overlapped because AskDisk can only give up on a silent disk with such a handle.
  DWORD result = OpenHandle(1);
  if (result != ERROR_SUCCESS) return result;
  DWORD bytes = 0;
  if (!AskDisk(handle, overlapped, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &bytes)) {
    result = GetLastError();
    Log(TRACE_FATAL, L"Could not get get disk(%u) geometry, return: %u\n", diskNumber, result);
    return result;
  }
  GET_LENGTH_INFORMATION lengthInfo{};
  if (!AskDisk(handle, overlapped, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &lengthInfo, sizeof lengthInfo, &bytes)) {
    result = GetLastError();
    Log(TRACE_FATAL, L"Could not get disk(%u) length, return: %u\n", diskNumber, result);
    return result;
  }
  length = lengthInfo.Length.QuadPart;
  // Checked after geometry is stored, so HasUnsupportedSectorSize can still tell why the disk was
  // refused. It also comes before the first read, whose size is this sector size.
  if (!IsSupportedSectorSize(geometry.BytesPerSector)) {
    Log(TRACE_FATAL, L"Unsupported sector size %u of disk(%u)\n", geometry.BytesPerSector, diskNumber);
    return TRX_ERROR_UNSUPPORTED;
  }
  // Compared as signed numbers, so a negative length is refused along with one too short for the
  // sector read next. Later code casts length to unsigned and relies on this.
  if (length < static_cast<INT64>(geometry.BytesPerSector)) {
    Log(TRACE_FATAL, L"Could not get disk(%u) length, return: %u\n", diskNumber, static_cast<DWORD>(ERROR_INVALID_DATA));
    return ERROR_INVALID_DATA;
  }
  // Kept from one probe to the next and freed in the destructor.
  if (firstSector == nullptr) firstSector = AllocateDiskPage(DISK_PAGE_BYTES);
  if (firstSector == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  result = Read(0, firstSector, geometry.BytesPerSector);
  if (result != ERROR_SUCCESS) return result;
  result = LoadDriveLayout();
  if (result != ERROR_SUCCESS) return result;
  // A failed check only adds a warning: the layout already loaded from the driver stays in use.
  if (partitionStyle == PARTITION_STYLE_GPT && !PrimaryGptSound())
    Log(TRACE_WARNING,
        L"Disk %u: the primary GPT header or its partition entry array fails its check, the backup GPT at the "
        L"disk's end is used\n",
        diskNumber);
  result = BuildPartitions();
  // Set only once every partition object is built; until then HasPartitions and
  // GetFirstPartitionOffset answer 0.
  if (result == ERROR_SUCCESS) initialized = 1;
  CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  overlapped = 0;
  return result;
}

// Asks for the layout with a buffer that doubles while the driver says it is too small, and gives
// up after a try at kMaxLayoutBytes or more. Needs the open handle. The cached layout is replaced
// only when a record passes its check.
DWORD CDiskStorage::LoadDriveLayout() {
  DWORD size = static_cast<DWORD>(DriveLayoutSize(4));
  for (;;) {
    auto* buffer = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(std::calloc(1, size));
    if (buffer == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD returned = 0;
    if (AskDisk(handle, overlapped, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer, size, &returned)) {
      // The count sizes every walk below: it must fit what came back.
      if (returned > size || CheckDriveLayoutRecord(buffer, returned) != ERROR_SUCCESS) {
        std::free(buffer);
        Log(TRACE_FATAL, L"Could not get disk(%u) drive layout, buffer size: %u, return: %u\n", diskNumber, size,
            static_cast<DWORD>(ERROR_INVALID_DATA));
        return ERROR_INVALID_DATA;
      }
      FreeLayout();
      layout = buffer;
      // The bytes returned, not the buffer's size: BuildPartitions copies exactly this much of the
      // record.
      layoutSize = returned;
      partitionStyle = static_cast<int>(layout->PartitionStyle);
      return ERROR_SUCCESS;
    }
    DWORD error = GetLastError();
    std::free(buffer);
    if (error != ERROR_INSUFFICIENT_BUFFER || size >= kMaxLayoutBytes) {
      Log(TRACE_FATAL, L"Could not get disk(%u) drive layout, buffer size: %u, return: %u\n", diskNumber, size, error);
      return error;
    }
    size *= 2;
  }
}

// The layout of a GPT disk whose primary header or entry array fails its
// check comes from the backup pair at the disk's end, as Windows reads it;
// this tells the two apart so that the log can say which copy stands.
bool CDiskStorage::PrimaryGptSound() { return ReadSoundGptCopy(1, nullptr, nullptr); }

// Each check runs only if those before it passed: signature, header size, own position, header
// checksum, array bounds, array checksum. The output vectors may be filled even when the result is
// false, so a caller must look at the result first. An array of 0 bytes is not read and leaves
// arrayOut as it was.
bool CDiskStorage::ReadSoundGptCopy(UINT64 lba, std::vector<BYTE>* headerOut, std::vector<BYTE>* arrayOut) {
  const DWORD ss = geometry.BytesPerSector;
  if (ss == 0 || ss > DISK_PAGE_BYTES) return false;
  BYTE* header = AllocateDiskPage(DISK_PAGE_BYTES);
  if (header == nullptr) return headerOut == nullptr;  // nothing to say without memory
  bool sound = Read(lba * ss, header, ss) == ERROR_SUCCESS && std::memcmp(header, "EFI PART", 8) == 0;
  const DWORD headerSize = sound ? LoadU32(header + 12) : 0;
  // Only one sector was read, so the checksum below may not run past it, and 92 bytes cover the
  // fields used here. The header must also name the sector it was read from, so a backup header
  // copied to LBA 1 does not pass as the primary.
  sound = sound && headerSize >= 92 && headerSize <= ss && LoadU64(header + 24) == lba;
  if (sound) {
    // The header's checksum is computed with its own field as zero. The field is put back
    // afterwards so that headerOut receives the sector as it is on the disk.
    const DWORD crc = LoadU32(header + 16);
    std::memset(header + 16, 0, 4);
    sound = RtlComputeCrc32(0, header, static_cast<INT>(headerSize)) == crc;
    std::memcpy(header + 16, &crc, 4);
  }
  // Multiplied in 64 bits, since two 32-bit fields could overflow 32. The usual 128 entries of 128
  // bytes make 16384 bytes: 32 sectors of 512 bytes or 4 of 4096.
  const UINT64 arrayBytes = sound ? static_cast<UINT64>(LoadU32(header + 80)) * LoadU32(header + 84) : 0;
  const UINT64 arrayLba = LoadU64(header + 72), sectors = static_cast<UINT64>(length) / ss;
  // The same bounds as the layer's reader: a larger array is not read there either.
  sound = sound && arrayBytes <= (1u << 20) && arrayLba >= 2 && arrayLba < sectors &&
          (arrayBytes + ss - 1) / ss <= sectors - arrayLba;
  if (sound && arrayBytes != 0) {
    // Reads take whole sectors, but the checksum covers only the entries: 100 entries of 128 bytes
    // are 12800 bytes, read as 16384 on a disk with 4096-byte sectors and checked over 12800.
    const DWORD readBytes = static_cast<DWORD>((arrayBytes + ss - 1) / ss * ss);
    BYTE* array = AllocateDiskPage(readBytes);
    if (array != nullptr) {
      sound = Read(arrayLba * ss, array, readBytes) == ERROR_SUCCESS &&
              RtlComputeCrc32(0, array, static_cast<INT>(arrayBytes)) == LoadU32(header + 88);
      if (arrayOut != nullptr) arrayOut->assign(array, array + arrayBytes);
      FreeDiskPage(array);
    } else if (arrayOut != nullptr) {
      // Without memory for the array, a caller that wants its bytes gets false; one that asked
      // only for the verdict keeps that of the header.
      sound = false;
    }
  }
  if (headerOut != nullptr) headerOut->assign(header, header + ss);
  FreeDiskPage(header);
  return sound;
}

// Makes the partition objects from a sorted copy, so the cached layout keeps the order the driver
// gave. A layout without entries gives no objects and is no error.
DWORD CDiskStorage::BuildPartitions() {
  DWORD count = LayoutCount();
  if (count == 0) return ERROR_SUCCESS;
  DriveLayoutHolder copy;
  DWORD result = copy.AssignBytes(layout, layoutSize);
  if (result != ERROR_SUCCESS) return result;
  // On MBR only the first four entries may move: the later groups of four belong to the extended
  // boot records, and WalkLayoutEntries finds them by position. A disk of no style is not sorted.
  DWORD sorted = partitionStyle == PARTITION_STYLE_MBR ? std::min<DWORD>(count, 4)
                 : partitionStyle == PARTITION_STYLE_GPT ? count
                                                         : 0;
  // Unused slots go last, the others by where they start; a key keeps the
  // ordering strict.
  PARTITION_INFORMATION_EX* entries = copy.layout->PartitionEntry;
  std::stable_sort(entries, entries + sorted, [](const PARTITION_INFORMATION_EX& a, const PARTITION_INFORMATION_EX& b) {
    bool emptyA = a.PartitionLength.QuadPart == 0, emptyB = b.PartitionLength.QuadPart == 0;
    if (emptyA != emptyB) return emptyB;
    return a.StartingOffset.QuadPart < b.StartingOffset.QuadPart;
  });
  // Indexes count from 1 in the order of the walk and are the keys of the partitions map; they
  // need not equal the partition numbers.
  DWORD nextIndex = 1;
  return WalkLayoutEntries(partitionStyle, entries, count, nullptr, &nextIndex);
}

DWORD CDiskStorage::TakeWithoutTable() {
  // Allocated before anything is torn down, so running out of memory leaves the disk as it was.
  auto* raw = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(std::calloc(1, DriveLayoutSize(0)));
  if (raw == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  raw->PartitionStyle = PARTITION_STYLE_RAW;
  Close(1);
  DeletePartitions();
  FreeLayout();
  layout = raw;
  layoutSize = static_cast<DWORD>(DriveLayoutSize(0));
  partitionStyle = PARTITION_STYLE_RAW;
  Log(TRACE_WARNING, L"Disk %u is taken as a disk without a partition table: every sector is copied\n", diskNumber);
  return ERROR_SUCCESS;
}

DWORD CDiskStorage::ReadBootSector(UINT64 offset, BYTE* page) {
  // The page is used again for the next partition; zeroing it keeps a short read from showing the
  // previous one's bytes.
  std::memset(page, 0, DISK_PAGE_BYTES);
  UINT64 diskLength = static_cast<UINT64>(length);
  if (offset >= diskLength) return ERROR_INVALID_DATA;
  // A partition in the disk's last 4 KiB is read to the disk's end.
  UINT64 available = diskLength - offset;
  DWORD bytes = available < DISK_PAGE_BYTES ? static_cast<DWORD>(available) : DISK_PAGE_BYTES;
  // Whole sectors only: with 1300 bytes left on a disk of 512-byte sectors, 1024 are read. When
  // less than one sector is left nothing can be read, and the entry fails as invalid data.
  bytes -= bytes % geometry.BytesPerSector;
  if (bytes == 0) return ERROR_INVALID_DATA;
  return Read(offset, page, bytes);
}

// Makes objects for one group of entries and calls itself for the next when it meets an extended
// entry. A primary, then an extended partition with two logical drives, comes as groups (primary,
// extended), (logical, link), (logical) and gets indexes 1, 2, 3 and 4. The first error ends the
// walk at every level; objects made until then stay in the map.
DWORD CDiskStorage::WalkLayoutEntries(int style, PARTITION_INFORMATION_EX* entries, DWORD count,
                                      CPartitionStorage* parent, DWORD* nextIndex) {
  DWORD visit = style == PARTITION_STYLE_GPT ? count : std::min<DWORD>(count, 4);
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  if (page == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD result = ERROR_SUCCESS;
  for (DWORD i = 0; i < visit && result == ERROR_SUCCESS; ++i) {
    PARTITION_INFORMATION_EX& entry = entries[i];
    INT64 start = entry.StartingOffset.QuadPart, size = entry.PartitionLength.QuadPart;
    if (size == 0) continue;
    // Written as a subtraction because start + size could overflow; start is already known to lie
    // within 0 and length.
    if (start < 0 || size < 0 || start > length || size > length - start) {
      Log(TRACE_ERROR, L"Disk %u, partition %u at %I64d - %I64d lies outside the disk\n", diskNumber,
          entry.PartitionNumber, start, size);
      result = ERROR_INVALID_DATA;
      break;
    }
    result = ReadBootSector(static_cast<UINT64>(start), page);
    if (result != ERROR_SUCCESS) break;
    bool mbr = entry.PartitionStyle == PARTITION_STYLE_MBR;
    if (mbr && IsMbrContainerType(entry.Mbr.PartitionType)) {
      // No further group follows, so the extended entry has no logical drives to list and gets no
      // object.
      if (count <= 4) continue;
      // Only the outermost extended entry becomes a container. Those inside it merely link to the
      // next group, so their logical drives go to the same parent.
      if (parent == nullptr) {
        CPartitionStorage* container = CreatePartitionStorage(this, entry, *nextIndex, page);
        if (container == nullptr) {
          result = ERROR_NOT_ENOUGH_MEMORY;
          break;
        }
        container->Initialize();
        // The container takes its index before its logical drives are walked, so it comes ahead of
        // them in the map.
        partitions[*nextIndex] = container;
        topLevel.push_back(container);
        ++*nextIndex;
        result = WalkLayoutEntries(style, entries + 4, count - 4, container, nextIndex);
      } else {
        result = WalkLayoutEntries(style, entries + 4, count - 4, parent, nextIndex);
      }
      continue;
    }
    CPartitionStorage* partition = CreatePartitionStorage(this, entry, *nextIndex, page);
    if (partition == nullptr) {
      result = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    partition->Initialize();
    // Logical drives enter the map as well as their parent's children; the map is what deletes
    // them.
    partitions[*nextIndex] = partition;
    if (parent != nullptr) {
      parent->children.push_back(partition);
    } else {
      topLevel.push_back(partition);
    }
    ++*nextIndex;
  }
  FreeDiskPage(page);
  return result;
}

// The partitions opened are those the last Initialize built. The result speaks for the disk's own
// handle only. Containers are passed over, having no data of their own.
DWORD CDiskStorage::Open(int openPartitions, int asOverlapped) {
  DWORD result = OpenHandle(asOverlapped);
  if (result != ERROR_SUCCESS) return result;
  if (openPartitions) {
    for (auto& [index, partition] : partitions) {
      if (!partition->isContainer) partition->Open(asOverlapped);
    }
  }
  return ERROR_SUCCESS;
}

// With 0 only the disk's own handle is closed; QueryBusType and GetGptUsableLba use that to undo
// just what they opened.
void CDiskStorage::Close(int closePartitions) {
  if (closePartitions) {
    for (auto& [index, partition] : partitions) {
      if (!partition->isContainer) partition->Close();
    }
  }
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }
  overlapped = 0;
}

// Answers from the cached layout without asking the disk. Entries numbered 0 do not count.
int CDiskStorage::HasPartitions() {
  if (!initialized) return 0;
  for (DWORD i = 0; i < LayoutCount(); ++i) {
    if (layout->PartitionEntry[i].PartitionNumber != 0) return 1;
  }
  return 0;
}

int CDiskStorage::HasSystemPartition(int* partitionNumber) {
  // Set first, so the caller reads 0 when no partition is a system one. Otherwise it gets the
  // partition number, not the index, of the first in index order.
  if (partitionNumber != nullptr) *partitionNumber = 0;
  for (auto& [index, partition] : partitions) {
    if (partition->IsSystem()) {
      if (partitionNumber != nullptr) *partitionNumber = static_cast<int>(partition->PartitionNumber());
      return 1;
    }
  }
  return 0;
}

// Uses a handle that is already open and leaves it open; otherwise opens one for the question
// alone. A bus outside the three groups leaves busType unchanged and still returns 0.
DWORD CDiskStorage::QueryBusType() {
  bool opened = false;
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD result = OpenHandle(1);
    if (result != ERROR_SUCCESS) return result;
    opened = true;
  }
  STORAGE_PROPERTY_QUERY query{};
  query.PropertyId = StorageDeviceProperty;
  query.QueryType = PropertyStandardQuery;
  DWORD result = ERROR_SUCCESS;
  // Sizes go 168, 336 and so on up to 43008 and 86016; the last is past kMaxPropertyBytes, so a
  // failure there ends the loop with its error.
  for (DWORD size = 168;; size *= 2) {
    BYTE* buffer = static_cast<BYTE*>(std::calloc(1, size));
    if (buffer == nullptr) {
      result = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    DWORD returned = 0;
    if (AskDisk(handle, overlapped, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, buffer, size, &returned)) {
      DWORD bus = BusTypeUnknown;
      // The bus type is read only if the reply reaches to its end; a shorter reply counts as
      // unknown.
      if (returned >= offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + 4) {
        bus = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(buffer)->BusType;
      }
      std::free(buffer);
      if (bus == 1 || bus == 6 || bus == 8 || bus == 9 || bus == 10) {
        busType = DISK_BUS_SCSI;
        Log(TRACE_INFO, L"Disk %u, type: SCSI(%u)\n", diskNumber, bus);
      } else if (bus == 2 || bus == 3 || bus == 11) {
        busType = DISK_BUS_IDE;
        Log(TRACE_INFO, L"Disk %u, type: IDE(%u)\n", diskNumber, bus);
      } else if (bus == 7) {
        busType = DISK_BUS_USB;
        Log(TRACE_INFO, L"Disk %u, type: USB(%u)\n", diskNumber, bus);
      }
      break;
    }
    result = GetLastError();
    std::free(buffer);
    if ((result != ERROR_INSUFFICIENT_BUFFER && result != ERROR_MORE_DATA) || size >= kMaxPropertyBytes) break;
    result = ERROR_SUCCESS;
  }
  if (opened) Close(0);
  return result;
}

// Returns 1 and fills both outputs, or returns 0 and leaves them untouched. Needs the geometry and
// length of an earlier Initialize, but no open handle.
int CDiskStorage::GetGptUsableLba(UINT64* first, UINT64* last) {
  DWORD sector = geometry.BytesPerSector;
  // Sector 0, the header at LBA 1 and the backup header at the end need three separate sectors.
  if (sector == 0 || length < static_cast<INT64>(3 * sector)) return 0;
  bool opened = false;
  if (handle == INVALID_HANDLE_VALUE) {
    if (OpenHandle(1) != ERROR_SUCCESS) return 0;
    opened = true;
  }
  BYTE* page = AllocateDiskPage(DISK_PAGE_BYTES);
  int found = 0;
  UINT64 sectors = static_cast<UINT64>(length) / sector;
  if (page != nullptr) {
    // The backup header at the disk's end first; a disk whose tail was cut
    // or overwritten still has the primary one at LBA 1.
    const UINT64 places[] = {(sectors - 1) * sector, sector};
    for (UINT64 offset : places) {
      if (Read(offset, page, sector) != ERROR_SUCCESS || std::memcmp(page, "EFI PART", 8) != 0) continue;
      UINT64 a = LoadU64(page + 40), b = LoadU64(page + 48);
      // The range must start past sector 0, run forwards and end on the disk. On a disk of 1000
      // sectors a last usable LBA of 1000 is refused, and the other header is tried.
      if (a == 0 || a > b || b >= sectors) continue;
      *first = a;
      *last = b;
      found = 1;
      break;
    }
    FreeDiskPage(page);
  }
  if (opened) Close(0);
  return found;
}

// The lowest start among the numbered entries of an MBR disk: 1048576 for partitions at 1 MiB and
// 500 MiB. Any other style, or an MBR without partitions, gives the disk's length; 0 means not
// initialized.
UINT64 CDiskStorage::GetFirstPartitionOffset() {
  if (!initialized) return 0;
  UINT64 first = static_cast<UINT64>(length);
  if (partitionStyle == PARTITION_STYLE_MBR) {
    for (DWORD i = 0; i < LayoutCount(); ++i) {
      const PARTITION_INFORMATION_EX& e = layout->PartitionEntry[i];
      if (e.PartitionNumber != 0 && e.StartingOffset.QuadPart >= 0 &&
          static_cast<UINT64>(e.StartingOffset.QuadPart) < first) {
        first = static_cast<UINT64>(e.StartingOffset.QuadPart);
      }
    }
  }
  return first;
}

// Looks up the partition number from the layout, while GetPartition takes the index given by the
// walk. Both return null when there is none.
CPartitionStorage* CDiskStorage::FindPartition(DWORD number) {
  for (auto& [index, partition] : partitions) {
    if (partition->PartitionNumber() == number) return partition;
  }
  return nullptr;
}

CPartitionStorage* CDiskStorage::GetPartition(DWORD index) {
  auto it = partitions.find(index);
  return it == partitions.end() ? nullptr : it->second;
}

CPartitionStorage* CDiskStorage::FindPartitionByRange(UINT64 offset, UINT64 bytes) {
  for (auto& [index, partition] : partitions) {
    // An extended partition holds its logical drives' ranges but no data of
    // its own; it comes first in the index order.
    if (partition->isContainer) continue;
    // The range may end exactly where the partition does. For a partition from 1 MiB to 101 MiB, 1
    // MiB at offset 100 MiB is found, while 2 MiB there give null.
    if (partition->Start() <= offset && partition->Start() + partition->Length() >= offset + bytes) return partition;
  }
  return nullptr;
}

CPartitionStorage* CDiskStorage::FindPartitionByVolumeName(const WCHAR* volume) {
  if (volume == nullptr) return nullptr;
  for (auto& [index, partition] : partitions) {
    const WCHAR* a = partition->volumeName;
    const WCHAR* b = volume;
    while (*a != 0 && *b != 0 && towlower(*a) == towlower(*b)) ++a, ++b;
    // Both names must end together, so a name that only begins like the other does not match; case
    // is ignored. A partition without a volume name is not found by an empty search text.
    if (*a == 0 && *b == 0 && partition->volumeName[0] != 0) return partition;
  }
  return nullptr;
}
