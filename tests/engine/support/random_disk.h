// Random disks for the round-trip test: from a seed, a plan (MBR with
// primaries in random slots and logical drives in random chain order, or GPT
// with used entries in random slots; 512- or 4096-byte sectors; boot code;
// FAT16/32, NTFS, ext2/3/4 and swap with random files; data between
// partitions; now and then an MBR partition ending on the last sector 32
// bits number, on a sparse disk past 2 TiB, or a GPT entry past the disk's
// end) and the shell recipe that makes it with the standard tools.
// Every fact a check needs comes from the plan, never from the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace randomdisk {

enum class Fs { kFat16, kFat32, kNtfs, kExt2, kExt3, kExt4, kSwap };
const char* FsName(Fs fs);

struct RandomFile {
  std::string name;   // relative path, "/" between folders
  std::string bytes;  // its whole contents
};

struct PlannedPartition {
  Fs fs = Fs::kFat16;
  std::uint64_t start = 0, sectors = 0;  // in the disk's sectors
  int slot = 0;      // MBR primary slot 1-4 or GPT entry slot; 0 for a logical drive
  int chain = -1;    // a logical drive's place in the chain of extended boot records
  unsigned number = 0;  // the partition's number: primaries by slot, then logical drives by chain; GPT by slot
  std::string label, uuid, partUuid;
  std::vector<RandomFile> files;
  // Filled with random bytes instead of a file system (a neighbour the
  // partition restore must leave alone).
  bool rawNoise = false;
  // NTFS made as mkntfs makes it on a file: 0 heads and sectors per track.
  bool fileGeometry = false;
  bool logical() const { return slot == 0; }
};

// One disk's table and contents.
struct PlannedDisk {
  bool gpt = false;
  std::uint32_t sectorSize = 512;
  std::uint64_t sectors = 0;  // the disk's length in sectors
  std::string diskId;         // MBR label id (0x........) or GPT disk GUID
  std::uint64_t firstLba = 0;  // GPT's first usable sector when not the tool's own choice
  std::vector<PlannedPartition> partitions;  // in disk order
  int extendedSlot = 0;                      // 0: no extended partition
  std::uint64_t extendedStart = 0, extendedSectors = 0;
  std::string bootCode;  // the first sector's bytes other than the table (empty: none written)
  struct Noise {
    std::uint64_t offset = 0;  // bytes
    std::string bytes;
  };
  std::vector<Noise> gapData;  // outside every partition and record: no image keeps it
  // A boot loader's bytes in the first track (MBR) or in GPT's head area
  // when that reaches to 1 MiB: a whole-disk image keeps them.
  Noise loader;
  // A GPT entry (its slot; 0: none) that runs past the disk's end, to sector
  // pastEndLast, as on a disk image cut shorter; its file system lies on the
  // disk. A backup copies such a disk whole, every sector.
  int pastEndSlot = 0;
  std::uint64_t pastEndLast = 0;
  bool CopiedWhole() const { return pastEndSlot != 0; }
  std::uint64_t Bytes() const { return sectors * sectorSize; }
  // The input of fdisk's script import.
  std::string TableScript() const;
};

struct RoundTripPlan {
  std::uint64_t seed = 0;
  PlannedDisk source;
  std::uint64_t largerSectors = 0;  // the larger blank destination
  std::uint32_t partitionSet = 0;   // bit n-1 for partition n, bit 31 for the areas
  unsigned codec = 0;               // the backups' compression (0 to 5)
  std::string key;                  // their key; empty: not encrypted
  size_t single = 0;                // index in source.partitions restored into `other`
  PlannedDisk other;                // a disk with a larger partition for it
  size_t otherTarget = 0;           // that partition's index in other.partitions
  std::string Describe() const;     // what the seed made, for a failure's report
};

RoundTripPlan MakePlan(std::uint64_t seed);

// The shell script that makes `disk` as file `image` in the folder, the
// files and noise taken from the folder's "<image>.d/" written by WriteInputs.
std::string Recipe(const PlannedDisk& disk, const std::string& image);
// Writes the files, boot code and noise the recipe copies in; false on failure.
bool WriteInputs(const PlannedDisk& disk, const std::string& folder, const std::string& image);

// An MBR type byte or GPT type GUID for a file system.
std::string TypeOf(Fs fs, bool gpt);

}  // namespace randomdisk
