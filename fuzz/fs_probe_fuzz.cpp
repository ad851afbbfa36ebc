// File-system probes over a partition whose non-zero pieces come from the
// input: FAT
// boot sectors and tables, ext2/3/4 superblocks, group descriptors and block
// bitmaps, NTFS through libntfs-3g, swap headers. The partition lies on a
// machine disk, found and probed as a backup finds it.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/strings.h"
#include "storage/disk_storage.h"
#include "storage/partition_storage.h"
#include "storage/storage_bitmap.h"
#include "support/fuzz_support.h"
#include "support/sparse_input.h"

namespace {

// Room for a FAT32 of 65525 clusters of one sector.
constexpr uint64_t kDiskBytes = 40ull << 20;
constexpr uint64_t kPartitionStart = 64 * 512;
constexpr uint64_t kPartitionBytes = kDiskBytes - kPartitionStart;
constexpr uint8_t kTypes[] = {0x06, 0x07, 0x83, 0x82, 0x0C, 0x01};

struct Machine {
  std::string disk;
  std::vector<std::pair<uint64_t, uint32_t>> dirty;  // ranges the last input wrote
};

Machine& TheMachine() {
  static Machine machine = [] {
    Machine m;
    const std::string folder = WideToUtf8(fuzz::ScratchPath("disks"));
    std::filesystem::create_directories(folder);
    m.disk = folder + "/disk0.img";
    { std::ofstream create(m.disk, std::ios::binary); }
    std::filesystem::resize_file(m.disk, kDiskBytes);
    std::ofstream(folder + "/machine.json") << "{\"disks\": [{\"image\": \"disk0.img\"}]}\n";
    UseMachineDescription(Utf8ToWide(folder + "/machine.json").c_str());
    return m;
  }();
  return machine;
}

// One primary partition from kPartitionStart to the disk's end.
void PutMbr(std::vector<uint8_t>& sector, uint8_t type) {
  sector.assign(512, 0);
  uint8_t* e = sector.data() + 446;
  e[4] = type;
  const uint32_t start = kPartitionStart / 512, count = (kDiskBytes - kPartitionStart) / 512;
  for (int i = 0; i < 4; ++i) e[8 + i] = static_cast<uint8_t>(start >> (8 * i)), e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
  sector[440] = 0x5A, sector[441] = 0xF0;  // disk signature
  sector[510] = 0x55, sector[511] = 0xAA;
}

void WriteDisk(Machine& m, uint8_t type, const std::vector<fuzz::SparsePiece>& pieces) {
  std::fstream file(m.disk, std::ios::binary | std::ios::in | std::ios::out);
  static const std::vector<char> zeros(0x10000, 0);
  for (const auto& [offset, length] : m.dirty) {
    file.seekp(static_cast<std::streamoff>(kPartitionStart + offset));
    file.write(zeros.data(), length);
  }
  m.dirty.clear();
  std::vector<uint8_t> mbr;
  PutMbr(mbr, type);
  file.seekp(0);
  file.write(reinterpret_cast<const char*>(mbr.data()), mbr.size());
  for (const fuzz::SparsePiece& p : pieces) {
    file.seekp(static_cast<std::streamoff>(kPartitionStart + p.offset));
    file.write(reinterpret_cast<const char*>(p.bytes), p.length);
    m.dirty.emplace_back(p.offset, p.length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz::InitImageLibrary();
  Machine& m = TheMachine();
  WriteDisk(m, kTypes[data[0] % sizeof(kTypes)], fuzz::ParseSparse(data + 1, size - 1, kPartitionBytes));
  CDiskStorage disk(0, 1, L"Disk", nullptr);
  if (disk.Initialize() != 0) return 0;
  for (auto& [number, partition] : disk.partitions) {
    UINT64 bytes = 0;
    (void)partition->GetUsedBytes(&bytes);
    CStorageBitmap bitmap;
    int sectorsPerBit = 0;
    (void)partition->BuildUsedBitmap(&bitmap, &sectorsPerBit, 0);
  }
  return 0;
}
