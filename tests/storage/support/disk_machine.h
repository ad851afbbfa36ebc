// Test machines for the disk and partition tests: a folder of disk images
// made in the test with the partition and file-system tools, and the
// machine description that presents them as physical drives.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

// A machine whose disks are image files in its own folder. Disks are added
// by shell scripts (run in the folder) before Use() loads the description.
class DiskMachine {
 public:
  struct Disk {
    std::string image;
    std::string extra;  // more JSON fields of the disk, e.g. "\"sectorSize\": 4096"
  };
  DiskMachine() = default;
  ~DiskMachine();
  // Makes disk<N>.img of `size` ("64M") with `script` run after it (the
  // image's name is in $IMG); false with the script's output on failure.
  bool AddDisk(const std::string& size, const std::string& script, const std::string& extra = "");
  // Writes machine.json with the disks and presents it; false on failure.
  bool Use(const std::string& top = "");
  std::string Image(int disk) const { return folder / ("disk" + std::to_string(disk) + ".img"); }
  // A shell command run in the folder, its standard error with its output.
  std::string Run(const std::string& command, int* status = nullptr) const {
    return testsupport::RunShell("(" + command + ")", status, folder.path(), testsupport::Errors::kMerge);
  }

  testsupport::TempFolder folder{"disks"};
  std::vector<Disk> disks;
  std::string lastOutput;
};
