// Test machines over image files made by the tools, for the storage tests.
#include "disk_machine.h"

#include <fstream>

#include "platform/machine.h"

// Builds image files with shell commands, then writes them into a JSON description and hands that
// to the platform layer. AddDisk has to run before Use, because Use lists the disks recorded so
// far. The description is global to the process, so the destructor withdraws it.
DiskMachine::~DiskMachine() { UseMachineDescription(nullptr); }

bool DiskMachine::AddDisk(const std::string& size, const std::string& script, const std::string& extra) {
  std::string image = "disk" + std::to_string(disks.size()) + ".img";
  int status = -1;
  lastOutput = Run("IMG=" + image + "; rm -f $IMG; truncate -s " + size + " $IMG; " + script, &status);
  if (status != 0) return false;
  // Recorded only on success, so a failed disk leaves its number free and stays out of the
  // description.
  disks.push_back({image, extra});
  return true;
}

bool DiskMachine::Use(const std::string& top) {
  std::ofstream out(folder / "machine.json");
  out << "{\"disks\": [";
  for (size_t i = 0; i < disks.size(); ++i) {
    out << (i ? ", " : "") << "{\"image\": \"" << disks[i].image << "\"";
    if (!disks[i].extra.empty()) out << ", " << disks[i].extra;
    out << "}";
  }
  out << "]" << (top.empty() ? "" : ", " + top) << "}\n";
  // Closing flushes the text to disk before the layer is given the path.
  out.close();
  std::string path = folder / "machine.json";
  std::wstring error;
  DWORD rc = UseMachineDescription(std::wstring(path.begin(), path.end()).c_str(), &error);
  lastOutput = std::string(error.begin(), error.end());
  return rc == 0;
}
