// A small machine for the restore tests: an MBR source disk (FAT16, ext2 and
// NTFS in a logical drive), a GPT source disk (FAT16, NTFS, ext4), and blank
// destinations of the same and of a larger size, made with the real tools in
// a fresh folder; with the checks a restored disk must pass.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"
#include "support/test_support.h"

namespace restoretest {

enum Disk : DWORD {
  MBR_SOURCE = 0,
  MBR_SAME = 1,
  MBR_LARGER = 2,
  GPT_SOURCE = 3,
  GPT_SAME = 4,
  GPT_LARGER = 5,
  SPARE = 6,
};

class RestoreMachine {
 public:
  RestoreMachine() : folder_("restore") {}
  ~RestoreMachine();
  RestoreMachine(const RestoreMachine&) = delete;
  RestoreMachine& operator=(const RestoreMachine&) = delete;

  // Makes and presents the machine; false with the tools' output in `log`.
  bool Make();
  std::string Image(DWORD disk) const { return folder_ / ("disk" + std::to_string(disk) + ".img"); }
  std::wstring Wide(const std::string& name) const { return folder_.File(name); }
  const std::string& Folder() const { return folder_.path(); }
  // Runs in the machine's folder with TROVEX_MACHINE set for the driver.
  int Run(const std::string& command, std::string* out) const;
  // The driver's regions of a disk: one line per region.
  std::vector<std::string> Regions(DWORD disk) const;
  // Makes a disk blank again (all zeros, same size).
  void Blank(DWORD disk) const;

  std::string log;

 private:
  testsupport::TempFolder folder_;
};

// The spare disk as a running system's disk: three FAT16 partitions the
// size of the MBR source's first (at sectors 2048, 18432 and 34816, 16384
// sectors each) lettered C:, D: and E: in "machine-letters.json"; and
// "machine-running.json", the same machine with C: its system volume and
// the page file it runs with on D:. Neither is loaded. False with the tools'
// output in the machine's log.
bool MakeRunningSystemSpare(RestoreMachine& machine);

// "" when every check holds, else what differs: the partition tables (sfdisk
// dump without the device and, for a larger GPT disk, its size lines),
// sector 0 (MBR, or same-sized GPT), every used byte of every region of the
// source (the GPT head and tail only on a same-sized disk).
std::string CompareRestoredDisk(const RestoreMachine& machine, DWORD source, DWORD destination, bool gpt,
                                bool sameSize);

// "" when the file system of the partition at [startSector, +sectors) of the
// disk checks clean ("fat", "ext", "ntfs") and its hello.txt reads as made.
std::string CheckFileSystem(const RestoreMachine& machine, DWORD disk, const std::string& kind,
                            unsigned long long startSector, unsigned long long sectors);

// The first `count` bytes of the disk at `offset`.
std::vector<unsigned char> ReadDisk(const RestoreMachine& machine, DWORD disk, unsigned long long offset,
                                    size_t count);

// A volume image at `path` of the `length` bytes at `offset` of a disk, one
// plain extent per 1 MiB block, under a fixed volume name.
DWORD WriteVolumeImage(const RestoreMachine& machine, DWORD disk, unsigned long long offset,
                       unsigned long long length, const std::wstring& path);
// The same of any disk image file.
DWORD WriteVolumeImage(const std::string& diskImage, unsigned long long offset, unsigned long long length,
                       const std::wstring& path);

}  // namespace restoretest
