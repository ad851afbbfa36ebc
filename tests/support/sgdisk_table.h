// What sgdisk -p lists of a GPT disk image: each partition's number (its
// entry's slot, counted from 1), first and last sector. The oracle of the
// tests that check GPT entries stay in their slots.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "support/tool_runner.h"

namespace testsupport {

struct SgdiskEntry {
  unsigned number = 0;
  unsigned long long first = 0, last = 0;
  bool operator==(const SgdiskEntry&) const = default;
};

// The rows below sgdisk's "Number  Start (sector) ..." caption.
inline std::vector<SgdiskEntry> SgdiskEntries(const std::string& image) {
  std::vector<SgdiskEntry> out;
  std::istringstream in(RunProgram({"sgdisk", "-p", image}, Errors::kDiscard).output);
  bool body = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Number", 0) == 0) {
      body = true;
      continue;
    }
    std::istringstream fields(line);
    SgdiskEntry e;
    if (body && fields >> e.number >> e.first >> e.last) out.push_back(e);
  }
  return out;
}

}  // namespace testsupport
