// Internal: this computer's volumes when the layer runs over the host's block
// devices. Which partition device backs a partition of a presented disk (from
// a /sys tree), which folders the host mounts it on (from mountinfo text), and
// the letters and mount folders those become. Every function takes its text or
// its root folder, so only ReadHostMountInfo touches the real files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

// One line of /proc/self/mountinfo, escapes (\040 and friends) undone.
struct HostMount {
  unsigned major = 0, minor = 0;
  std::string root;        // the folder of the file system mounted here; "/" for its root
  std::string mountPoint;  // where the host sees it
  std::string fsType;
  std::string source;
};

// Malformed lines are skipped.
std::vector<HostMount> ParseMountInfo(const std::string& text);
// The text of /proc/self/mountinfo; empty when it cannot be read.
std::string ReadHostMountInfo();

// A partition of a host block device as /sys lists it.
struct HostPartitionDevice {
  std::string devicePath;  // devRoot/<name>, "/dev/sda1"
  unsigned major = 0, minor = 0;
  ULONGLONG offset = 0;  // bytes from the disk's start
  ULONGLONG length = 0;  // bytes
};

// The partitions of the block device `diskName` under sysRoot/block.
std::vector<HostPartitionDevice> ListHostPartitions(const std::string& sysRoot, const std::string& devRoot,
                                                    const std::string& diskName);
// The one that starts at `offset` with `length` bytes; null when none does.
const HostPartitionDevice* MatchHostPartition(const std::vector<HostPartitionDevice>& partitions, ULONGLONG offset,
                                              ULONGLONG length);

// What one presented volume gets from the host's mounts.
struct HostVolumePoints {
  std::vector<std::wstring> letters;  // "C:"
  std::vector<std::wstring> folders;  // "C:\boot\efi\"
  bool mounted = false;   // the host has its file system mounted somewhere
  bool holdsRoot = false;  // mounted on "/": the running system lives there
};

// Per volume (by device number or device path, same order as given): a volume whose mount
// point lies on another presented volume becomes a mount folder of it; any
// other mount point takes the next free letter from C:, the shortest mount
// points first. Bind mounts of a sub-folder and over-mounted points count
// for nothing.
std::vector<HostVolumePoints> AssignHostMountPoints(const std::vector<HostPartitionDevice>& volumes,
                                                    const std::vector<HostMount>& mounts);

// Where this computer's volumes are read from. Tests point them at a made-up
// /sys tree, partition files and mountinfo text, may let a description's
// disks stand for host disks (matched by image file name), and may say which
// devices the host holds, since O_EXCL on a plain file never fails.
struct HostVolumeSources {
  std::string sysRoot = "/sys";
  std::string devRoot = "/dev";
  std::function<std::string()> mountInfo;   // empty: ReadHostMountInfo
  bool descriptionDisks = false;
  std::function<bool(const std::string& devicePath)> inUse;  // empty: the kernel decides
};
HostVolumeSources GetHostVolumeSources();
// Takes effect when the volume table is next built; the default record goes back.
void SetHostVolumeSourcesForTest(const HostVolumeSources& sources);

// An exclusive claim on a host partition device: O_EXCL on a block device
// fails while the host has it mounted or another program holds it, which is
// what a volume lock and a dismount must respect. Never unmounts anything.
class HostDeviceClaim {
 public:
  HostDeviceClaim() = default;
  ~HostDeviceClaim() { Release(); }
  HostDeviceClaim(const HostDeviceClaim&) = delete;
  HostDeviceClaim& operator=(const HostDeviceClaim&) = delete;

  // 0, ERROR_ACCESS_DENIED while the device is in use, or the open's error.
  DWORD Claim(const std::string& devicePath);
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Runs a file-system tool of the host ("ntfsresize", found in the system
// folders) with this argument vector and no shell; its exit status, or -1
// when it is not installed or could not be started.
int RunHostProgram(const std::vector<std::string>& argv);

// The answer to a failed exclusive open: in use is access denied, as Windows
// answers a lock of a volume with open files.
DWORD HostClaimError(int err);
