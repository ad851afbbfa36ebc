// Test machines for the disk and partition tests: a folder of disk images
// made in the test with the partition and file-system tools, and the
// machine description that presents them as physical drives.
#pragma once

#include <string>
#include <vector>

// A folder under the temporary folder, removed with everything in it.
class DiskTestFolder {
 public:
  DiskTestFolder();
  ~DiskTestFolder();
  DiskTestFolder(const DiskTestFolder&) = delete;
  DiskTestFolder& operator=(const DiskTestFolder&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string DiskShellQuote(const std::string& text);
// Runs a shell command in the folder; its standard output, and its exit
// status through `status`.
std::string RunInFolder(const DiskTestFolder& folder, const std::string& command, int* status = nullptr);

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
  std::string Run(const std::string& command, int* status = nullptr) const { return RunInFolder(folder, command, status); }

  DiskTestFolder folder;
  std::vector<Disk> disks;
  std::string lastOutput;
};
