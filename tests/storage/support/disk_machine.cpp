// Test machines over image files made by the tools, for the storage tests.
#include "disk_machine.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/machine.h"

namespace {
// Every storage test program starts without this computer's disks.
const bool kHostDisksForbidden = (ForbidHostDisks(), true);
}  // namespace

DiskTestFolder::DiskTestFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/trovex-disks-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

DiskTestFolder::~DiskTestFolder() {
  if (!path_.empty()) std::system(("rm -rf " + DiskShellQuote(path_)).c_str());
}

std::string DiskShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string RunInFolder(const DiskTestFolder& folder, const std::string& command, int* status) {
  std::string full = "cd " + DiskShellQuote(folder.path()) + " && PATH=$PATH:/usr/sbin:/sbin; (" + command + ") 2>&1";
  std::string out;
  FILE* pipe = popen(full.c_str(), "r");
  if (pipe == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  int rc = pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

DiskMachine::~DiskMachine() { UseMachineDescription(nullptr); }

bool DiskMachine::AddDisk(const std::string& size, const std::string& script, const std::string& extra) {
  std::string image = "disk" + std::to_string(disks.size()) + ".img";
  int status = -1;
  lastOutput = Run("IMG=" + image + "; rm -f $IMG; truncate -s " + size + " $IMG; " + script, &status);
  if (status != 0) return false;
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
  out.close();
  std::string path = folder / "machine.json";
  std::wstring error;
  DWORD rc = UseMachineDescription(std::wstring(path.begin(), path.end()).c_str(), &error);
  lastOutput = std::string(error.begin(), error.end());
  return rc == 0;
}
