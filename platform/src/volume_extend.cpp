// FSCTL_EXTEND_VOLUME: grows a volume's file system into the rest of its
// partition; ExtendPartitionFileSystem does the same for an ext file system,
// which has no volume. No library here can grow NTFS or ext in place, so the
// host's own tools do it (ntfsresize, resize2fs, each run with an argument
// vector) on a private copy of the partition's bytes, and only the pieces they
// changed go back to the disk, in an order that keeps the old file system
// whole until its last write (grow_write_back.h): a tool or a write that fails
// leaves the partition's file system as it was. Only partitions of a
// description's disk images are grown this way, never a disk of this
// computer; FAT and any other file system cannot be grown here (50).
#include <cstring>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/src/file_io.h"
#include "platform/src/grow_write_back.h"
#include "platform/src/host_volumes.h"
#include "platform/src/machine.h"
#include "platform/src/partition_bytes.h"
#include "platform/src/scratch_file.h"
#include "platform/src/volume_devices.h"
#include "platform/src/volume_table.h"
#include "platform/timeouts.h"
#include "platform/volumes.h"

namespace {

constexpr DWORD kChunk = 1u << 20;

enum class Growable { None, Ntfs, Ext };

// What the head of the volume holds and how many bytes its file system spans now.
Growable Recognize(const std::vector<std::uint8_t>& head, ULONGLONG& current) {
  current = 0;
  BootSectorFacts facts = ReadBootSectorFacts(head.data(), head.size());
  if (facts.fileSystem == L"NTFS") {
    std::uint16_t bps = LoadLe16(head.data() + 11);
    std::uint64_t sectors = LoadLe64(head.data() + 0x28);
    if (bps < 256 || bps > 4096 || (bps & (bps - 1)) != 0 || sectors == 0 || sectors > (~0ull >> 13)) return Growable::None;
    // The last sector holds the boot sector's copy and is not counted.
    current = (sectors + 1) * bps;
    return Growable::Ntfs;
  }
  if (!facts.fileSystem.empty() || head.size() < 2048) return Growable::None;
  const std::uint8_t* sb = head.data() + 1024;
  if (LoadLe16(sb + 56) != 0xEF53) return Growable::None;
  std::uint32_t log = LoadLe32(sb + 24);
  if (log > 6) return Growable::None;  // blocks of 1 KiB to 64 KiB
  std::uint64_t blocks = LoadLe32(sb + 4);
  std::uint32_t incompat = LoadLe32(sb + 96);
  if ((incompat & 0x80) != 0) blocks |= static_cast<std::uint64_t>(LoadLe32(sb + 336)) << 32;  // 64-bit counts
  if (blocks == 0 || blocks > (~0ull >> 17)) return Growable::None;
  current = blocks * (1024ull << log);
  return Growable::Ext;
}

// Where a grown file system of this kind declares its new size: ext in its
// primary superblock, NTFS in its boot sector. Until that record is written
// the old one reads nothing past `current` bytes.
GrowCommit CommitOf(Growable kind, const std::vector<std::uint8_t>& head, ULONGLONG current) {
  GrowCommit c;
  c.oldEnd = current;
  c.commitOffset = kind == Growable::Ext ? 1024 : 0;
  c.commitLength = kind == Growable::Ext ? 1024 : LoadLe16(head.data() + 11);
  return c;
}

// The write-back compares and writes whole sectors of the disk.
DWORD Unit(const VolumeEntry& v) {
  const DWORD s = v.sectorSize;
  return s >= 512 && s <= 4096 && (s & (s - 1)) == 0 ? s : 512;
}

bool AllZero(const std::uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool OnDiskImage(const VolumeEntry& v) {
  if (!v.hostDevice.empty()) return false;
  std::shared_ptr<MachineState> m = CurrentMachine();
  return !m->thisComputer && v.disk < m->description.disks.size() && !m->description.disks[v.disk].blockDevice;
}

// Grows the file system in v's bytes to target bytes (within v.length).
DWORD GrowFileSystem(const VolumeEntry& v, ULONGLONG target, bool extOnly) {
  if (target == 0 || target > v.length) return ERROR_INVALID_PARAMETER;
  VolumeBytes bytes;
  if (DWORD rc = bytes.Open(v, false); rc != ERROR_SUCCESS) return rc;
  std::vector<std::uint8_t> head(static_cast<size_t>(std::min<ULONGLONG>(4096, v.length)));
  if (DWORD rc = bytes.ReadExact(0, head.data(), static_cast<DWORD>(head.size())); rc != ERROR_SUCCESS) return rc;
  ULONGLONG current = 0;
  Growable kind = Recognize(head, current);
  if (kind == Growable::None || (extOnly && kind != Growable::Ext) || !OnDiskImage(v)) return ERROR_NOT_SUPPORTED;
  // An extend never shrinks: a smaller size is not one the file system can take.
  if (target < current) return ERROR_INVALID_PARAMETER;

  ScratchFile copy;
  if (DWORD rc = copy.Create(target); rc != ERROR_SUCCESS) return rc;
  std::vector<std::uint8_t> chunk(kChunk);
  for (ULONGLONG at = 0; at < target; at += kChunk) {
    DWORD n = static_cast<DWORD>(std::min<ULONGLONG>(kChunk, target - at));
    if (DWORD rc = bytes.ReadExact(at, chunk.data(), n); rc != ERROR_SUCCESS) return rc;
    if (AllZero(chunk.data(), n)) continue;  // the copy stays sparse
    if (DWORD rc = copy.Write(at, chunk.data(), n); rc != ERROR_SUCCESS) return rc;
  }

  std::vector<std::string> argv;
  if (kind == Growable::Ntfs)
    argv = {"ntfsresize", "--force", "--no-progress-bar", "--size", std::to_string(target), copy.path()};
  else
    argv = {"resize2fs", copy.path(), std::to_string(target / 1024) + "K"};
  int status = RunHostProgram(argv);
  if (status < 0) return ERROR_NOT_SUPPORTED;  // the tool is not installed here
  if (status != 0) return ERROR_GEN_FAILURE;   // refused: the volume is unchanged

  // A tool may leave its copy shorter than asked: resize2fs cuts it to the
  // whole blocks the file system took. The copy as it ends now is what the
  // grown file system holds; the partition's bytes past it are none of its.
  ULONGLONG kept = 0;
  if (DWORD rc = copy.Size(kept); rc != ERROR_SUCCESS) return rc;
  const ULONGLONG end = std::min(kept, target);
  if (end < head.size()) return ERROR_GEN_FAILURE;
  if (DWORD rc = copy.Read(0, head.data(), head.size()); rc != ERROR_SUCCESS) return rc;
  ULONGLONG grown = 0;
  if (Recognize(head, grown) != kind || grown < current || grown > end) return ERROR_GEN_FAILURE;

  VolumeBytes writer;
  if (DWORD rc = writer.Open(v, true); rc != ERROR_SUCCESS) return rc;
  // A disk that stops answering fails the write in hand after one
  // transfer's time-out, and what was written goes back.
  BoundedSyncTransfers bounded(GetSystemTimeouts().ioTransferMs);
  return WriteBackGrownCopy(writer, copy, end, CommitOf(kind, head, current), Unit(v));
}

}  // namespace

DWORD ExtendVolumeFileSystem(const VolumeEntry& v, const void* in, DWORD inSize) {
  if (in == nullptr || inSize < sizeof(LONGLONG)) return ERROR_INVALID_PARAMETER;
  LONGLONG sectors = 0;
  std::memcpy(&sectors, in, sizeof sectors);
  if (sectors <= 0 || v.sectorSize == 0 || static_cast<ULONGLONG>(sectors) > v.length / v.sectorSize)
    return ERROR_INVALID_PARAMETER;
  return GrowFileSystem(v, static_cast<ULONGLONG>(sectors) * v.sectorSize, false);
}

DWORD ExtendPartitionFileSystem(DWORD disk, DWORD partition, ULONGLONG bytes) {
  // Its caller waits on no request longer than a transfer: a disk that
  // stops answering fails the one in hand with 1460, and a cancel of the
  // calling thread's transfers ends it too.
  BoundedSyncTransfers bounded(GetSystemTimeouts().ioTransferMs);
  // The partition as the disk's table lists it now (after its grow).
  std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  std::vector<std::uint8_t> layout;
  DWORD rc = ReadDiskLayout(h, layout);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return rc;
  const auto* record = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(layout.data());
  if (layout.size() < DriveLayoutSize(0) || record->PartitionCount > (layout.size() - DriveLayoutSize(0)) / 144)
    return ERROR_INVALID_DATA;
  for (DWORD i = 0; i < record->PartitionCount; ++i) {
    const PARTITION_INFORMATION_EX& e = record->PartitionEntry[i];
    if (partition == 0 || e.PartitionNumber != partition || e.PartitionLength.QuadPart <= 0) continue;
    VolumeEntry v;
    v.disk = disk;
    v.partition = partition;
    v.offset = static_cast<ULONGLONG>(e.StartingOffset.QuadPart);
    v.length = static_cast<ULONGLONG>(e.PartitionLength.QuadPart);
    return GrowFileSystem(v, bytes, true);
  }
  return ERROR_NOT_FOUND;
}
